// The board that takes firmware over I2C. It waits for the start sequence 0x80..0x87, answers
// the handshake reads (with 'C': "send me a CRC-mode YMODEM transfer"), then receives one file
// by YMODEM: block 0 with name and size, data blocks 1..n in order, two EOT frames and the end
// block (an empty block 0). Each frame is one write transaction; each answer is fetched by one
// read transaction. It checks every frame (SOH, block number, complement, CRC-16/XMODEM), the
// order of the frames and the EOT frames, and keeps the data of the blocks it acknowledged.
//
// This file ties three parts to the bus: the answer-rule language of its scenario section
// (i2c_answer_rules.h, which lists the keys), the YMODEM receiver (ymodem_receiver.h) and the
// mirror of the sender's rules that tells it which frame comes next (ymodem_sender_rules.h).
// Each frame is classified by the receiver, then answered as the rules say; the stage moves on
// at the read, as the sender takes the answer, except at the end block, after which the sender
// ends whatever its read gives: the board holds the finished transfer (or, answering CAN, the
// cancelled one) as the end block comes. Faults from the top-level "faults" list bypass
// the board, which then follows only the reads it saw.
//
// Report ("i2c"): start_sequence, pre_start (the reads and writes taken before any start
// sequence), handshake_reads, frames, name, announced_size (null without a
// valid block 0), blocks_expected, blocks_accepted, repeats (transmissions of a frame after its
// first) and repeats_by_frame, unexpected_frames, eot_frames, end_block, stage ("complete",
// "cancelled", "failed", or where it stopped), image_size and image_hex (the data of the blocks
// acknowledged, in order). Trace: "ymodem_frame" for every frame (kind, block, attempt, nth, ok,
// problem, the answer set for it, the whole frame as hex) and "i2c_board" at each change of stage.
#include "sim/models/i2c_board.h"

#include "sim/models/i2c_answer_rules.h"
#include "sim/models/ymodem_receiver.h"
#include "sim/models/ymodem_sender_rules.h"

#include <algorithm>

namespace boardsim {

namespace {

constexpr uint8_t idle_bus = 0xFF;

constexpr uint8_t start_sequence[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};

class FirmwareBoard : public I2cSlave {
  public:
    explicit FirmwareBoard(Board &board)
        : board_(board), s_(board.state().i2c), receiver_(board, s_), sender_(s_, receiver_) {}

    void configure(const Section &s) { rules_.configure(s); }

    bool write(const uint8_t *data, size_t n) override {
        if (stage() != Stage::start && SenderRules::is_abort(data, n)) {
            if (ended(stage())) {
                board_.rule("i2c-board", std::string("abort after the transfer ended (") +
                                             stage_name(stage()) + ")");
            } else {
                set_stage(Stage::aborted);
            }
            s_.has_pending = 0;
            return true;
        }
        if (stage() == Stage::start || stage() == Stage::handshake) {
            if (is_start_sequence(data, n)) {
                if (stage() == Stage::handshake) {
                    board_.rule("i2c-board", "start sequence sent a second time");
                }
                s_.start_sequence = 1;
                s_.program = board_.program();
                set_stage(Stage::handshake);
                return true;
            }
            if (stage() == Stage::start) {
                ++s_.writes_before_start;
                board_.rule("i2c-board",
                            "write of " + std::to_string(n) + " bytes before the start sequence");
                return true;
            }
            if (s_.has_handshake_byte == 0 || s_.last_handshake_byte != crc_request) {
                board_.rule("i2c-board", "frame sent although the board did not ask with 'C'");
            }
            set_stage(Stage::header);
        }
        frame(data, n);
        return true;
    }

    ssize_t read(uint8_t *data, size_t n) override {
        if (stage() == Stage::start) {
            ++s_.reads_before_start;
            board_.rule("i2c-board", "read before the start sequence");
            return 0;
        }
        if (stage() == Stage::handshake) {
            const Reply &r = rules_.handshake(s_.handshake_reads);
            ++s_.handshake_reads;
            const ssize_t got = deliver(r, data, n);
            if (got > 0) {
                s_.has_handshake_byte = 1;
                s_.last_handshake_byte = data[0];
            }
            return got;
        }
        ++s_.reads_since_frame;
        if (s_.has_pending == 0 || s_.reads_since_frame > 2) {
            board_.rule("i2c-board", "read with no frame to answer");
            return rules_.repeat_without_frame() ? deliver(last_answer(), data, n) : 0;
        }
        const Answer p = pending();
        if (s_.reads_since_frame == 1) {
            const ssize_t got = deliver(p.answer, data, n);
            sender_.judge(got != 0);
            return got;
        }
        if (s_.awaiting_confirm == 0) {
            board_.rule("i2c-board", "second read after a frame that was not answered with CAN");
            if (rules_.repeat_without_frame()) {
                return deliver(last_answer(), data, n);
            }
        }
        const ssize_t got = deliver(p.confirm, data, n);
        sender_.confirm(got != 0);
        return got;
    }

    void reset() override {
        s_ = {};
        s_.pending_rule = -1;
        s_.program = -1;
        receiver_.reset();
    }

    json report() const override {
        json r = receiver_.report();
        r["pre_start"] = {{"reads", s_.reads_before_start}, {"writes", s_.writes_before_start}};
        return r;
    }

  private:
    Stage stage() const { return receiver_.stage(); }
    void set_stage(Stage s) { receiver_.set_stage(s); }

    // The last answer that delivered bytes; nothing before the first.
    Reply last_answer() const {
        Reply r;
        if (s_.has_last_answer != 0) {
            r.kind = Reply::Kind::bytes;
            r.bytes.assign(s_.last_answer, s_.last_answer + s_.last_answer_len);
        }
        return r;
    }

    // The answer to the frame waiting for it, from what the state keeps of the frame.
    Answer pending() const {
        return rules_.answer(static_cast<Kind>(s_.pending_kind), s_.pending_ok != 0,
                             s_.pending_rule);
    }

    static bool is_start_sequence(const uint8_t *data, size_t n) {
        return n == sizeof start_sequence &&
               std::equal(start_sequence, start_sequence + sizeof start_sequence, data);
    }

    void frame(const uint8_t *data, size_t n) {
        const Frame f = receiver_.classify(data, n);
        answer(f, data, n);
    }

    // The answer step: reports what the frame has wrong, and sets the answer the rules give it
    // for the reads that follow.
    void answer(const Frame &f, const uint8_t *data, size_t n) {
        s_.reads_since_frame = 0;
        sender_.frame_sent(f.kind, f.attempt);
        if (!f.problem.empty()) {
            board_.rule("i2c-board", f.problem);
        }

        s_.has_pending = 1;
        s_.pending_kind = static_cast<uint8_t>(f.kind);
        s_.pending_block = f.block;
        s_.pending_ok = f.problem.empty() ? 1 : 0;
        s_.pending_rule = rules_.match(f.kind, f.block, f.attempt, s_.frames);

        if (board_.trace().on()) {
            TraceLine l = board_.trace_line();
            l.text("answer", pending().answer.text()).number("attempt", f.attempt);
            if (f.kind == Kind::data) {
                l.number("block", f.block);
            }
            l.hex("data", data, n)
                .literal("ev", "ymodem_frame")
                .text("kind", kind_name(f.kind))
                .number("len", n)
                .number("nth", s_.frames)
                .boolean("ok", f.problem.empty());
            if (!f.problem.empty()) {
                l.text("problem", f.problem);
            }
            board_.record(l);
        }
        if (f.kind == Kind::end) {
            sender_.end_received(pending().answer.starts_with(can));
        }
    }

    ssize_t deliver(const Reply &r, uint8_t *data, size_t n) {
        if (r.kind == Reply::Kind::none) {
            return 0;
        }
        if (r.kind == Reply::Kind::fail) {
            return -1;
        }
        for (size_t i = 0; i < n; ++i) {
            data[i] = i < r.bytes.size() ? r.bytes[i] : idle_bus;
        }
        if (stage() != Stage::handshake) {
            for (size_t i = 0; i < n && i < sizeof s_.master; ++i) {
                s_.master[i] = data[i];
            }
            s_.has_last_answer = 1;
            s_.last_answer_len = static_cast<uint8_t>(r.bytes.size());
            std::copy(r.bytes.begin(), r.bytes.end(), s_.last_answer);
        }
        return static_cast<ssize_t>(n);
    }

    Board &board_;
    I2cBoardState &s_;
    YmodemReceiver receiver_;
    SenderRules sender_;
    AnswerRules rules_;
};

} // namespace

std::unique_ptr<I2cSlave> make_i2c_board(Board &board, const Section &settings) {
    auto b = std::make_unique<FirmwareBoard>(board);
    b->configure(settings);
    return b;
}

} // namespace boardsim
