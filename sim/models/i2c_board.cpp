// The board that takes firmware over I2C. It waits for the start sequence 0x80..0x87, answers
// the handshake reads (with 'C': "send me a CRC-mode YMODEM transfer"), then receives one file
// by YMODEM: block 0 with name and size, data blocks 1..n in order, two EOT frames and the end
// block (an empty block 0). Each frame is one write transaction; each answer is fetched by one
// read transaction. It checks every frame (SOH, block number, complement, CRC-16/XMODEM), the
// order of the frames and the EOT frames, and keeps the data of the blocks it acknowledged.
//
// To know which frame comes next the board follows the sender's rules: an answer is judged by
// the first byte the master holds after the read (a failed read leaves the master's buffer as
// it was; the sender clears that byte at the start of each data block and each EOT phase), a
// CAN needs a CAN on a second read to cancel (CAN CAN in one two-byte read for block 0), the
// tenth and every later CAN at one frame that the second read does not confirm is a failed
// attempt, and ten failed attempts at one frame end the transfer. Faults from the top-level
// "faults" list bypass the board, which then follows only the reads it saw.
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
//   entry: "ACK", "NAK", "CAN", "EOT", "SOH", "CANCAN" (two CAN bytes), a one-character text ("C"),
//   a byte
//          value 0..255, a list of those for a longer answer (["ACK", "C"]), "none" (the read
//          delivers nothing and returns 0) or "fail" (the read returns -1, buffer untouched).
//          A read longer than the answer gets 0xFF after it, as an idle bus reads.
// Defaults: ACK 'C' to block 0, ACK to each data block, NAK to the first EOT frame, ACK 'C' to
// the second, ACK to the end block; NAK to a frame that fails the checks or comes out of order.
//
// Report ("i2c"): start_sequence, handshake_reads, frames, name, announced_size (null without a
// valid block 0), blocks_expected, blocks_accepted, repeats (transmissions of a frame after its
// first) and repeats_by_frame, unexpected_frames, eot_frames, end_block, stage ("complete",
// "cancelled", "failed", or where it stopped), image_size and image_hex (the data of the blocks
// acknowledged, in order). Trace: "ymodem_frame" for every frame (kind, block, attempt, nth, ok,
// problem, the answer set for it, the whole frame as hex) and "i2c_board" at each change of stage.
#include "board.h"

#include <algorithm>
#include <map>
#include <set>

namespace boardsim {

namespace {

constexpr uint8_t soh = 0x01;
constexpr uint8_t eot = 0x04;
constexpr uint8_t ack = 0x06;
constexpr uint8_t nak = 0x15;
constexpr uint8_t can = 0x18;
constexpr uint8_t crc_request = 'C';
constexpr uint8_t idle_bus = 0xFF;

constexpr uint8_t start_sequence[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};

constexpr size_t frame_len = 133;
constexpr size_t data_offset = 3;
constexpr size_t data_len = 128;
constexpr size_t crc_offset = data_offset + data_len;
constexpr size_t max_name_len = 64;
constexpr uint64_t max_failed_attempts = 9;

uint16_t crc16_xmodem(const uint8_t *bytes, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// What one read transaction gets.
struct Reply {
    enum class Kind { bytes, none, fail };
    Kind kind = Kind::none;
    std::vector<uint8_t> bytes;

    static Reply of(std::initializer_list<uint8_t> b) { return {Kind::bytes, b}; }
    bool starts_with(uint8_t b) const {
        return kind == Kind::bytes && !bytes.empty() && bytes[0] == b;
    }
    std::string text() const {
        if (kind == Kind::none) {
            return "none";
        }
        if (kind == Kind::fail) {
            return "fail";
        }
        return hex_bytes(bytes.data(), bytes.size());
    }
};

bool named_byte(const std::string &text, uint8_t &b) {
    static const std::pair<const char *, uint8_t> names[] = {
        {"ACK", ack}, {"NAK", nak}, {"CAN", can}, {"EOT", eot}, {"SOH", soh}};
    for (const auto &n : names) {
        if (text == n.first) {
            b = n.second;
            return true;
        }
    }
    if (text.size() == 1) {
        b = static_cast<uint8_t>(text[0]);
        return true;
    }
    return false;
}

void parse_answer_byte(const json &v, const Section &where, const std::string &key,
                       std::vector<uint8_t> &out) {
    uint8_t b = 0;
    if (v.is_string() && v.get<std::string>() == "CANCAN") {
        out.push_back(can);
        out.push_back(can);
    } else if (v.is_string() && named_byte(v.get<std::string>(), b)) {
        out.push_back(b);
    } else if (v.is_number()) {
        out.push_back(static_cast<uint8_t>(parse_number(v, where, key, 0, 0xFF)));
    } else {
        where.fail(key, "must be \"ACK\", \"NAK\", \"CAN\", \"CANCAN\", a one-character text, a "
                        "byte value, a list of those, \"none\" or \"fail\"");
    }
}

Reply parse_reply(const json &v, const Section &where, const std::string &key) {
    Reply r;
    if (v.is_string() && v.get<std::string>() == "none") {
        return r;
    }
    if (v.is_string() && v.get<std::string>() == "fail") {
        r.kind = Reply::Kind::fail;
        return r;
    }
    r.kind = Reply::Kind::bytes;
    if (v.is_array()) {
        for (const json &item : v) {
            parse_answer_byte(item, where, key, r.bytes);
        }
        if (r.bytes.empty()) {
            where.fail(key, "an answer has at least one byte");
        }
    } else {
        parse_answer_byte(v, where, key, r.bytes);
    }
    return r;
}

std::set<uint64_t> parse_counts(const Section &s, const char *key) {
    std::set<uint64_t> out;
    if (!s.has(key)) {
        return out;
    }
    const json &v = s.value().at(key);
    if (v.is_array()) {
        for (const json &k : v) {
            out.insert(parse_number(k, s, key, 1));
        }
    } else {
        out.insert(parse_number(v, s, key, 1));
    }
    return out;
}

// Which frame the board takes a write for. "unexpected" frames are matched by "any" only.
enum class Kind { header, data, eot1, eot2, end, unexpected };

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::header:
        return "header";
    case Kind::data:
        return "data";
    case Kind::eot1:
        return "eot1";
    case Kind::eot2:
        return "eot2";
    case Kind::end:
        return "end";
    case Kind::unexpected:
        break;
    }
    return "unexpected";
}

struct AnswerRule {
    std::string frame = "any";
    std::optional<uint64_t> block;
    std::set<uint64_t> attempts;
    std::set<uint64_t> nths;
    Reply answer;
    std::optional<Reply> confirm;
};

enum class Stage {
    start,
    handshake,
    header,
    data,
    eot1,
    eot2,
    end,
    complete,
    cancelled,
    failed,
    aborted
};

const char *stage_name(Stage s) {
    static const char *const names[] = {"start",     "handshake", "header", "data",
                                        "eot1",      "eot2",      "end",    "complete",
                                        "cancelled", "failed",    "aborted"};
    return names[static_cast<int>(s)];
}

bool ended(Stage s) {
    return s == Stage::complete || s == Stage::cancelled || s == Stage::failed ||
           s == Stage::aborted;
}

class FirmwareBoard : public I2cSlave {
  public:
    explicit FirmwareBoard(Board &board) : board_(board) {
        handshake_.push_back(Reply::of({crc_request}));
    }

    void configure(const Section &s) {
        s.allow_only({"handshake", "answers", "read_without_frame"});
        const std::string without_frame = s.get_string("read_without_frame", "none");
        if (without_frame != "none" && without_frame != "repeat") {
            s.fail("read_without_frame", "must be \"none\" or \"repeat\"");
        }
        repeat_without_frame_ = without_frame == "repeat";
        if (s.has("handshake")) {
            const json &list = s.value().at("handshake");
            if (!list.is_array() || list.empty()) {
                s.fail("handshake", "must be a list of answers with at least one entry");
            }
            handshake_.clear();
            for (const json &entry : list) {
                handshake_.push_back(parse_reply(entry, s, "handshake"));
            }
        }
        if (s.has("answers")) {
            const json &list = s.value().at("answers");
            if (!list.is_array()) {
                s.fail("answers", "must be a list of answer rules");
            }
            for (size_t i = 0; i < list.size(); ++i) {
                const Section r(list[i], s.file(), s.path() + ".answers." + std::to_string(i));
                r.allow_only({"frame", "block", "attempt", "nth", "answer", "confirm"});
                AnswerRule rule;
                rule.frame = r.get_string("frame", "any");
                static const char *const frames[] = {"header", "data", "eot1",
                                                     "eot2",   "end",  "any"};
                bool known = false;
                for (const char *f : frames) {
                    known = known || rule.frame == f;
                }
                if (!known) {
                    r.fail("frame", "must be header, data, eot1, eot2, end or any");
                }
                if (r.has("block")) {
                    rule.block = r.get_uint("block", 0, 1);
                }
                rule.attempts = parse_counts(r, "attempt");
                rule.nths = parse_counts(r, "nth");
                if (!r.has("answer")) {
                    r.fail("answer", "missing");
                }
                rule.answer = parse_reply(r.value().at("answer"), r, "answer");
                if (r.has("confirm")) {
                    rule.confirm = parse_reply(r.value().at("confirm"), r, "confirm");
                }
                rules_.push_back(std::move(rule));
            }
        }
    }

    bool write(const uint8_t *data, size_t n) override {
        if (stage_ != Stage::start && is_abort(data, n)) {
            if (ended(stage_)) {
                board_.rule("i2c-board", std::string("abort after the transfer ended (") +
                                             stage_name(stage_) + ")");
            } else {
                set_stage(Stage::aborted);
            }
            pending_.reset();
            return true;
        }
        if (stage_ == Stage::start || stage_ == Stage::handshake) {
            if (is_start_sequence(data, n)) {
                if (stage_ == Stage::handshake) {
                    board_.rule("i2c-board", "start sequence sent a second time");
                }
                start_sequence_ = true;
                set_stage(Stage::handshake);
                return true;
            }
            if (stage_ == Stage::start) {
                board_.rule("i2c-board",
                            "write of " + std::to_string(n) + " bytes before the start sequence");
                return true;
            }
            if (last_handshake_byte_ != crc_request) {
                board_.rule("i2c-board", "frame sent although the board did not ask with 'C'");
            }
            set_stage(Stage::header);
        }
        frame(data, n);
        return true;
    }

    ssize_t read(uint8_t *data, size_t n) override {
        if (stage_ == Stage::start) {
            board_.rule("i2c-board", "read before the start sequence");
            return 0;
        }
        if (stage_ == Stage::handshake) {
            const Reply &r = handshake_[std::min(handshake_reads_, handshake_.size() - 1)];
            ++handshake_reads_;
            const ssize_t got = deliver(r, data, n);
            if (got > 0) {
                last_handshake_byte_ = data[0];
            }
            return got;
        }
        ++reads_since_frame_;
        if (!pending_ || reads_since_frame_ > 2) {
            board_.rule("i2c-board", "read with no frame to answer");
            return repeat_without_frame_ ? deliver(last_answer_, data, n) : 0;
        }
        if (reads_since_frame_ == 1) {
            const ssize_t got = deliver(pending_->answer, data, n);
            judge(got != 0);
            return got;
        }
        if (!awaiting_confirm_) {
            board_.rule("i2c-board", "second read after a frame that was not answered with CAN");
            if (repeat_without_frame_) {
                return deliver(last_answer_, data, n);
            }
        }
        const ssize_t got = deliver(pending_->confirm, data, n);
        if (awaiting_confirm_ && got != 0 && master_[0] == can) {
            set_stage(Stage::cancelled);
        } else if (awaiting_confirm_ && ++unconfirmed_ > max_failed_attempts) {
            failed_attempt();
        }
        awaiting_confirm_ = false;
        return got;
    }

    void report(json &out) const override {
        out["start_sequence"] = start_sequence_;
        out["handshake_reads"] = handshake_reads_;
        out["frames"] = frames_;
        out["name"] = name_;
        out["announced_size"] = announced_size_ ? json(*announced_size_) : json(nullptr);
        out["blocks_expected"] = blocks_expected_;
        out["blocks_accepted"] = image_.size() / data_len;
        uint64_t repeats = 0;
        json by_frame = json::object();
        for (const auto &[key, count] : attempts_) {
            const std::string kind = key.substr(0, key.find(':'));
            if (kind == kind_name(Kind::unexpected)) {
                out["unexpected_frames"] = count;
                continue;
            }
            const uint64_t extra = count - 1;
            repeats += extra;
            by_frame[kind] = by_frame.value(kind, uint64_t{0}) + extra;
        }
        out["repeats"] = repeats;
        if (!out.contains("unexpected_frames")) {
            out["unexpected_frames"] = 0;
        }
        out["repeats_by_frame"] = by_frame;
        out["eot_frames"] = eot_frames_;
        out["end_block"] = end_block_;
        out["stage"] = stage_name(stage_);
        out["image_size"] = image_.size();
        out["image_hex"] = hex_bytes(image_.data(), image_.size());
    }

  private:
    struct Pending {
        Kind kind;
        uint64_t block;
        Reply answer;
        Reply confirm;
    };

    // The sender's abort: two CAN bytes in one write.
    static bool is_abort(const uint8_t *data, size_t n) {
        return n == 2 && data[0] == can && data[1] == can;
    }

    static bool is_start_sequence(const uint8_t *data, size_t n) {
        return n == sizeof start_sequence &&
               std::equal(start_sequence, start_sequence + sizeof start_sequence, data);
    }

    void set_stage(Stage s) {
        if (s != stage_) {
            stage_ = s;
            board_.event({{"ev", "i2c_board"}, {"stage", stage_name(s)}});
        }
    }

    // The sender's answer byte is cleared and its failure count restarts with each new frame.
    void begin_item(bool clear_answer) {
        errors_ = 0;
        unconfirmed_ = 0;
        if (clear_answer) {
            master_[0] = 0;
        }
    }

    // What a block frame has wrong, or "".
    static std::string block_problem(const uint8_t *data, size_t n) {
        if (n != frame_len) {
            return "frame of " + std::to_string(n) + " bytes, not " + std::to_string(frame_len);
        }
        if (data[0] != soh) {
            return "frame starts with " + hex32(data[0]) + ", not SOH";
        }
        if (data[2] != static_cast<uint8_t>(~data[1])) {
            return "block number " + std::to_string(data[1]) + " with complement " +
                   std::to_string(data[2]);
        }
        const uint16_t crc = crc16_xmodem(data + data_offset, data_len);
        const uint16_t sent = static_cast<uint16_t>(data[crc_offset] << 8 | data[crc_offset + 1]);
        if (crc != sent) {
            return "CRC " + hex32(sent) + ", the data give " + hex32(crc);
        }
        return "";
    }

    // Reads name and size from block 0; "" or what is wrong.
    std::string read_header(const uint8_t *data) {
        const uint8_t *d = data + data_offset;
        size_t at = 0;
        std::string name;
        while (at < data_len && d[at] != 0) {
            name.push_back(static_cast<char>(d[at]));
            ++at;
        }
        if (name.empty()) {
            return "block 0 names no file";
        }
        if (name.size() > max_name_len) {
            return "file name of " + std::to_string(name.size()) + " characters";
        }
        ++at;
        std::string digits;
        while (at < data_len && d[at] >= '0' && d[at] <= '9') {
            digits.push_back(static_cast<char>(d[at]));
            ++at;
        }
        if (digits.empty() || digits.size() > 10 || at >= data_len || d[at] != 0) {
            return "block 0 has no decimal size after the name";
        }
        for (; at < data_len; ++at) {
            if (d[at] != 0) {
                return "block 0 has a byte other than 0 after the size";
            }
        }
        name_ = name;
        announced_size_ = std::stoull(digits);
        blocks_expected_ = (*announced_size_ + data_len - 1) / data_len;
        return "";
    }

    void frame(const uint8_t *data, size_t n) {
        ++frames_;
        reads_since_frame_ = 0;
        awaiting_confirm_ = false;
        Kind kind = Kind::unexpected;
        uint64_t block = 0;
        std::string problem;
        const bool is_eot = n > 0 && data[0] == eot;
        switch (stage_) {
        case Stage::header:
            if (n >= 2 && data[0] == soh && data[1] == 0) {
                kind = Kind::header;
                problem = block_problem(data, n);
                if (problem.empty()) {
                    problem = read_header(data);
                }
            } else {
                problem = "expected block 0";
            }
            break;
        case Stage::data:
            block = next_block_;
            if (n >= 2 && data[0] == soh && data[1] == static_cast<uint8_t>(next_block_)) {
                kind = Kind::data;
                problem = block_problem(data, n);
            } else if (is_eot) {
                problem = "EOT frame before block " + std::to_string(next_block_) + " of " +
                          std::to_string(blocks_expected_);
            } else {
                problem = "expected data block " + std::to_string(next_block_) + " (number " +
                          std::to_string(next_block_ & 0xFF) + ")";
            }
            break;
        case Stage::eot1:
        case Stage::eot2:
            if (is_eot) {
                kind = stage_ == Stage::eot1 ? Kind::eot1 : Kind::eot2;
                ++eot_frames_;
                if (n != frame_len) {
                    problem = "EOT frame of " + std::to_string(n) + " bytes";
                }
            } else {
                problem = std::string("expected the ") +
                          (stage_ == Stage::eot1 ? "first" : "second") + " EOT frame";
            }
            break;
        case Stage::end:
            if (n >= 2 && data[0] == soh && data[1] == 0) {
                kind = Kind::end;
                end_block_ = true;
                problem = block_problem(data, n);
                for (size_t i = data_offset; problem.empty() && i < data_offset + data_len; ++i) {
                    if (data[i] != 0) {
                        problem = "end block with data";
                    }
                }
            } else {
                problem = "expected the end block";
            }
            break;
        default:
            problem = std::string("frame after the transfer ended (") + stage_name(stage_) + ")";
            break;
        }

        const std::string key =
            std::string(kind_name(kind)) + (kind == Kind::data ? ":" + std::to_string(block) : "");
        const uint64_t attempt = ++attempts_[key];
        if (kind != Kind::unexpected && attempt == 1) {
            begin_item(kind == Kind::data || kind == Kind::eot1 || kind == Kind::eot2);
        }
        if (kind == Kind::data) {
            // Kept as it came, so that a damaged block shows in the image.
            block_data_.assign(data + std::min(n, data_offset),
                               data + std::min(n, data_offset + data_len));
            block_data_.resize(data_len, 0);
        }
        if (!problem.empty()) {
            board_.rule("i2c-board", problem);
        }

        Reply answer = default_answer(kind, problem.empty());
        std::optional<Reply> confirm;
        for (const AnswerRule &r : rules_) {
            if (matches(r, kind, block, attempt)) {
                answer = r.answer;
                confirm = r.confirm;
                break;
            }
        }
        if (!confirm) {
            confirm = answer.starts_with(can) ? Reply::of({can}) : Reply{};
        }

        if (board_.trace().on()) {
            json e = {{"ev", "ymodem_frame"},
                      {"kind", kind_name(kind)},
                      {"attempt", attempt},
                      {"nth", frames_},
                      {"ok", problem.empty()},
                      {"answer", answer.text()},
                      {"len", n},
                      {"data", hex_bytes(data, n)}};
            if (kind == Kind::data) {
                e["block"] = block;
            }
            if (!problem.empty()) {
                e["problem"] = problem;
            }
            board_.event(e);
        }
        pending_ = Pending{kind, block, answer, *confirm};
    }

    bool matches(const AnswerRule &r, Kind kind, uint64_t block, uint64_t attempt) const {
        if (r.frame != "any" && r.frame != kind_name(kind)) {
            return false;
        }
        if (r.block && (kind != Kind::data || *r.block != block)) {
            return false;
        }
        if (!r.attempts.empty() && r.attempts.count(attempt) == 0) {
            return false;
        }
        return r.nths.empty() || r.nths.count(frames_) != 0;
    }

    static Reply default_answer(Kind kind, bool ok) {
        if (!ok) {
            return Reply::of({nak});
        }
        switch (kind) {
        case Kind::header:
        case Kind::eot2:
            return Reply::of({ack, crc_request});
        case Kind::data:
        case Kind::end:
            return Reply::of({ack});
        case Kind::eot1:
            return Reply::of({nak});
        case Kind::unexpected:
            break;
        }
        return Reply::of({nak});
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
        if (stage_ != Stage::handshake) {
            for (size_t i = 0; i < n && i < sizeof master_; ++i) {
                master_[i] = data[i];
            }
            last_answer_ = r;
        }
        return static_cast<ssize_t>(n);
    }

    void failed_attempt() {
        ++errors_;
        if (errors_ > max_failed_attempts) {
            set_stage(Stage::failed);
        }
    }

    // Judges the answer to the pending frame as the sender will.
    void judge(bool answered) {
        const Pending &p = *pending_;
        if (p.kind == Kind::unexpected) {
            return;
        }
        if (p.kind == Kind::end) {
            set_stage(answered && master_[0] == can ? Stage::cancelled : Stage::complete);
            return;
        }
        if (!answered) {
            failed_attempt();
            return;
        }
        const uint8_t b = master_[0];
        switch (p.kind) {
        case Kind::header:
            if (b == ack) {
                next_block_ = 1;
                set_stage(blocks_expected_ > 0 ? Stage::data : Stage::eot1);
            } else if (b == can && master_[1] == can) {
                set_stage(Stage::cancelled);
            } else {
                failed_attempt();
            }
            return;
        case Kind::data:
            if (b == ack) {
                image_.insert(image_.end(), block_data_.begin(), block_data_.end());
                ++next_block_;
                if (next_block_ > blocks_expected_) {
                    set_stage(Stage::eot1);
                }
            } else if (b == can) {
                awaiting_confirm_ = true;
            } else {
                failed_attempt();
            }
            return;
        case Kind::eot1:
        case Kind::eot2: {
            const uint8_t pass = p.kind == Kind::eot1 ? nak : ack;
            if (b == pass) {
                set_stage(p.kind == Kind::eot1 ? Stage::eot2 : Stage::end);
            } else if (b == can) {
                awaiting_confirm_ = true;
            } else {
                failed_attempt();
            }
            return;
        }
        default:
            return;
        }
    }

    Board &board_;
    std::vector<Reply> handshake_;
    std::vector<AnswerRule> rules_;
    bool repeat_without_frame_ = false;
    Reply last_answer_; // the last answer that delivered bytes; nothing before the first

    Stage stage_ = Stage::start;
    bool start_sequence_ = false;
    size_t handshake_reads_ = 0;
    int last_handshake_byte_ = -1;

    uint64_t frames_ = 0;
    std::map<std::string, uint64_t> attempts_; // transmissions of each frame ("data:3")
    std::optional<Pending> pending_;
    size_t reads_since_frame_ = 0;
    bool awaiting_confirm_ = false;
    uint8_t master_[2] = {}; // what the sender's answer buffer holds
    uint64_t errors_ = 0;
    uint64_t unconfirmed_ = 0; // CANs of the current frame that the second read did not confirm

    std::string name_;
    std::optional<uint64_t> announced_size_;
    uint64_t blocks_expected_ = 0;
    uint64_t next_block_ = 1;
    std::vector<uint8_t> block_data_;
    std::vector<uint8_t> image_;
    uint64_t eot_frames_ = 0;
    bool end_block_ = false;
};

} // namespace

std::unique_ptr<I2cSlave> make_i2c_board(Board &board, const Section *settings) {
    auto b = std::make_unique<FirmwareBoard>(board);
    if (settings != nullptr) {
        b->configure(*settings);
    }
    return b;
}

} // namespace boardsim
