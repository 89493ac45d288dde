// The i2c board's answer-rule language: what its scenario section says the reads get.
//
// Scenario keys, "i2c": {"board": {...}}:
//   "handshake": [entry, ...]  what the reads after the start sequence get, in order; the last
//                              entry answers every later one. Default ["C"].
//   "read_without_frame": "none" | "repeat"   what a read gets that follows no new frame (the
//                              frame was lost on the way): nothing, or the last answer again, as
//                              firmware that leaves its answer in place does. Default "none".
//   "answers": [rule, ...]     answers to YMODEM frames; the first rule that matches a frame
//                              gives its answer, a frame that none matches gets the default.
//     "frame":   "header" | "data" | "eot1" | "eot2" | "end" | "any"   (default "any")
//     "block":   n          only data block n (1 is the first; wire numbers wrap at 256)
//     "attempt": k | [k..]  only the k-th transmission of that frame, from 1 (default: every)
//     "nth":     k | [k..]  only the k-th frame the board received, from 1 (the first block 0)
//     "answer":  entry      what the read after the frame gets
//     "confirm": entry      what a second read before the next frame gets; default CAN after an
//                           answer that starts with CAN, otherwise nothing is delivered
//   entry: "ACK", "NAK", "CAN", "EOT", "SOH", "CANCAN" (two CAN bytes), a one-character text
//          ("C"), a byte value 0..255, a list of those for a longer answer (["ACK", "C"]), "none"
//          (the read delivers nothing and returns 0) or "fail" (the read returns -1, buffer
//          untouched).
//          A read longer than the answer gets 0xFF after it, as an idle bus reads.
// Defaults: ACK 'C' to block 0, ACK to each data block, NAK to the first EOT frame, ACK 'C' to
// the second, ACK to the end block; NAK to a frame that fails the checks or comes out of order.
#pragma once

#include "sim/core/board.h"
#include "sim/models/ymodem.h"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace boardsim {

// What one read transaction gets.
struct Reply {
    enum class Kind { bytes, none, fail };
    Kind kind = Kind::none;
    std::vector<uint8_t> bytes;

    static Reply of(std::initializer_list<uint8_t> b) { return {Kind::bytes, b}; }
    bool starts_with(uint8_t b) const {
        return kind == Kind::bytes && !bytes.empty() && bytes[0] == b;
    }
    std::string text() const;
};

struct AnswerRule {
    std::string frame = "any";
    std::optional<uint64_t> block;
    std::set<uint64_t> attempts;
    std::set<uint64_t> nths;
    Reply answer;
    std::optional<Reply> confirm;
};

// What the read after a frame gets, and what a second read before the next frame gets.
struct Answer {
    Reply answer;
    Reply confirm;
};

class AnswerRules {
  public:
    AnswerRules(); // the handshake answers 'C'

    // Takes the rules from the board's scenario section; refuses what the language does not know.
    void configure(const Section &s);

    // What the read-th read after the start sequence gets, from 0; the last entry answers every
    // later one.
    const Reply &handshake(uint64_t read) const;
    bool repeat_without_frame() const { return repeat_without_frame_; }

    // The first rule that matches the attempt-th transmission of a frame, the nth frame the
    // board received; -1 when none does.
    int32_t match(Kind kind, uint64_t block, uint64_t attempt, uint64_t nth) const;
    // The answer to a frame: that of the rule it matched (-1: none), else the default.
    Answer answer(Kind kind, bool ok, int32_t rule) const;

  private:
    static bool matches(const AnswerRule &r, Kind kind, uint64_t block, uint64_t attempt,
                        uint64_t nth);
    static Reply default_answer(Kind kind, bool ok);

    std::vector<Reply> handshake_;
    std::vector<AnswerRule> rules_;
    bool repeat_without_frame_ = false;
};

} // namespace boardsim
