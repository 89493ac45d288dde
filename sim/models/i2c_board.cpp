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
constexpr size_t max_name_len = ymodem_name_bytes;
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
        if (r.bytes.size() > reply_bytes) {
            where.fail(key, "an answer has at most " + std::to_string(reply_bytes) + " bytes");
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
enum class Kind : uint8_t { header, data, eot1, eot2, end, unexpected };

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

enum class Stage : uint8_t {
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
    explicit FirmwareBoard(Board &board)
        : board_(board), s_(board.state().i2c), image_(board.image_store("i2c")) {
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
        if (stage() != Stage::start && is_abort(data, n)) {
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
            board_.rule("i2c-board", "read before the start sequence");
            return 0;
        }
        if (stage() == Stage::handshake) {
            const size_t last = handshake_.size() - 1;
            const Reply &r = handshake_[s_.handshake_reads < last ? s_.handshake_reads : last];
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
            return repeat_without_frame_ ? deliver(last_answer(), data, n) : 0;
        }
        const Pending p = pending();
        if (s_.reads_since_frame == 1) {
            const ssize_t got = deliver(p.answer, data, n);
            judge(got != 0);
            return got;
        }
        if (s_.awaiting_confirm == 0) {
            board_.rule("i2c-board", "second read after a frame that was not answered with CAN");
            if (repeat_without_frame_) {
                return deliver(last_answer(), data, n);
            }
        }
        const ssize_t got = deliver(p.confirm, data, n);
        if (s_.awaiting_confirm != 0 && got != 0 && s_.master[0] == can) {
            set_stage(Stage::cancelled);
        } else if (s_.awaiting_confirm != 0 && ++s_.unconfirmed > max_failed_attempts) {
            failed_attempt();
        }
        s_.awaiting_confirm = 0;
        return got;
    }

    void reset() override {
        s_ = {};
        s_.pending_rule = -1;
        s_.program = -1;
        s_.next_block = 1;
        image_->clear();
    }

    void report(json &out) const override {
        out["start_sequence"] = s_.start_sequence != 0;
        out["handshake_reads"] = s_.handshake_reads;
        out["frames"] = s_.frames;
        out["name"] = std::string(s_.name);
        out["announced_size"] = s_.has_announced != 0 ? json(s_.announced_size) : json(nullptr);
        out["blocks_expected"] = s_.blocks_expected;
        out["blocks_accepted"] = s_.image_size / data_len;
        uint64_t repeats = 0;
        json by_frame = json::object();
        for (const Kind k : {Kind::header, Kind::data, Kind::eot1, Kind::eot2, Kind::end}) {
            const uint64_t sent = s_.attempts[static_cast<int>(k)];
            const bool attempted = sent > 0 || (k == Kind::data && s_.next_block > 1);
            if (!attempted) {
                continue;
            }
            const uint64_t extra =
                k == Kind::data ? s_.data_repeats : sent - 1; // data: over all its blocks
            repeats += extra;
            by_frame[kind_name(k)] = extra;
        }
        out["repeats"] = repeats;
        out["unexpected_frames"] = s_.attempts[static_cast<int>(Kind::unexpected)];
        out["repeats_by_frame"] = by_frame;
        out["eot_frames"] = s_.eot_frames;
        out["end_block"] = s_.end_block != 0;
        out["stage"] = stage_name(stage());
        out["image_size"] = s_.image_size;
        const std::vector<uint8_t> image = image_->bytes(s_.image_size);
        out["image_hex"] = hex_bytes(image.data(), image.size());
        out["program"] = s_.program;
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

    Stage stage() const { return static_cast<Stage>(s_.stage); }

    // The last answer that delivered bytes; nothing before the first.
    Reply last_answer() const {
        Reply r;
        if (s_.has_last_answer != 0) {
            r.kind = Reply::Kind::bytes;
            r.bytes.assign(s_.last_answer, s_.last_answer + s_.last_answer_len);
        }
        return r;
    }

    // The frame waiting for its answer, from what the state keeps of it.
    Pending pending() const {
        const auto kind = static_cast<Kind>(s_.pending_kind);
        Pending p{kind, s_.pending_block, default_answer(kind, s_.pending_ok != 0), {}};
        std::optional<Reply> confirm;
        if (s_.pending_rule >= 0) {
            const AnswerRule &r = rules_[static_cast<size_t>(s_.pending_rule)];
            p.answer = r.answer;
            confirm = r.confirm;
        }
        p.confirm = confirm ? *confirm : p.answer.starts_with(can) ? Reply::of({can}) : Reply{};
        return p;
    }

    static bool is_start_sequence(const uint8_t *data, size_t n) {
        return n == sizeof start_sequence &&
               std::equal(start_sequence, start_sequence + sizeof start_sequence, data);
    }

    void set_stage(Stage s) {
        if (s != stage()) {
            s_.stage = static_cast<uint8_t>(s);
            board_.event({{"ev", "i2c_board"}, {"stage", stage_name(s)}});
        }
    }

    // The sender's answer byte is cleared and its failure count restarts with each new frame.
    void begin_item(bool clear_answer) {
        s_.errors = 0;
        s_.unconfirmed = 0;
        if (clear_answer) {
            s_.master[0] = 0;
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
        put_text(s_.name, name.c_str());
        s_.has_announced = 1;
        s_.announced_size = std::stoull(digits);
        s_.blocks_expected = (s_.announced_size + data_len - 1) / data_len;
        return "";
    }

    void frame(const uint8_t *data, size_t n) {
        ++s_.frames;
        s_.reads_since_frame = 0;
        s_.awaiting_confirm = 0;
        Kind kind = Kind::unexpected;
        uint64_t block = 0;
        std::string problem;
        const bool is_eot = n > 0 && data[0] == eot;
        const uint64_t next_block = s_.next_block;
        switch (stage()) {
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
            block = next_block;
            if (n >= 2 && data[0] == soh && data[1] == static_cast<uint8_t>(next_block)) {
                kind = Kind::data;
                problem = block_problem(data, n);
            } else if (is_eot) {
                problem = "EOT frame before block " + std::to_string(next_block) + " of " +
                          std::to_string(s_.blocks_expected);
            } else {
                problem = "expected data block " + std::to_string(next_block) + " (number " +
                          std::to_string(next_block & 0xFF) + ")";
            }
            break;
        case Stage::eot1:
        case Stage::eot2:
            if (is_eot) {
                kind = stage() == Stage::eot1 ? Kind::eot1 : Kind::eot2;
                ++s_.eot_frames;
                if (n != frame_len) {
                    problem = "EOT frame of " + std::to_string(n) + " bytes";
                }
            } else {
                problem = std::string("expected the ") +
                          (stage() == Stage::eot1 ? "first" : "second") + " EOT frame";
            }
            break;
        case Stage::end:
            if (n >= 2 && data[0] == soh && data[1] == 0) {
                kind = Kind::end;
                s_.end_block = 1;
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
            problem = std::string("frame after the transfer ended (") + stage_name(stage()) + ")";
            break;
        }

        const uint64_t attempt = ++s_.attempts[static_cast<int>(kind)];
        if (kind == Kind::data && attempt > 1) {
            ++s_.data_repeats;
        }
        if (kind != Kind::unexpected && attempt == 1) {
            begin_item(kind == Kind::data || kind == Kind::eot1 || kind == Kind::eot2);
        }
        if (kind == Kind::data) {
            // Kept as it came, so that a damaged block shows in the image.
            const size_t from = std::min(n, data_offset);
            const size_t to = std::min(n, data_offset + data_len);
            std::fill(std::begin(s_.block_data), std::end(s_.block_data), 0);
            std::copy(data + from, data + to, s_.block_data);
        }
        if (!problem.empty()) {
            board_.rule("i2c-board", problem);
        }

        s_.has_pending = 1;
        s_.pending_kind = static_cast<uint8_t>(kind);
        s_.pending_block = block;
        s_.pending_ok = problem.empty() ? 1 : 0;
        s_.pending_rule = -1;
        for (size_t i = 0; i < rules_.size(); ++i) {
            if (matches(rules_[i], kind, block, attempt)) {
                s_.pending_rule = static_cast<int32_t>(i);
                break;
            }
        }

        if (board_.trace().on()) {
            json e = {{"ev", "ymodem_frame"},
                      {"kind", kind_name(kind)},
                      {"attempt", attempt},
                      {"nth", s_.frames},
                      {"ok", problem.empty()},
                      {"answer", pending().answer.text()},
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
        return r.nths.empty() || r.nths.count(s_.frames) != 0;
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

    void failed_attempt() {
        ++s_.errors;
        if (s_.errors > max_failed_attempts) {
            set_stage(Stage::failed);
        }
    }

    // Judges the answer to the pending frame as the sender will.
    void judge(bool answered) {
        const auto kind = static_cast<Kind>(s_.pending_kind);
        if (kind == Kind::unexpected) {
            return;
        }
        if (kind == Kind::end) {
            set_stage(answered && s_.master[0] == can ? Stage::cancelled : Stage::complete);
            return;
        }
        if (!answered) {
            failed_attempt();
            return;
        }
        const uint8_t b = s_.master[0];
        switch (kind) {
        case Kind::header:
            if (b == ack) {
                s_.next_block = 1;
                set_stage(s_.blocks_expected > 0 ? Stage::data : Stage::eot1);
            } else if (b == can && s_.master[1] == can) {
                set_stage(Stage::cancelled);
            } else {
                failed_attempt();
            }
            return;
        case Kind::data:
            if (b == ack) {
                image_->write_at(s_.image_size, s_.block_data, data_len);
                s_.image_size += data_len;
                ++s_.next_block;
                s_.attempts[static_cast<int>(Kind::data)] = 0;
                if (s_.next_block > s_.blocks_expected) {
                    set_stage(Stage::eot1);
                }
            } else if (b == can) {
                s_.awaiting_confirm = 1;
            } else {
                failed_attempt();
            }
            return;
        case Kind::eot1:
        case Kind::eot2: {
            const uint8_t pass = kind == Kind::eot1 ? nak : ack;
            if (b == pass) {
                set_stage(kind == Kind::eot1 ? Stage::eot2 : Stage::end);
            } else if (b == can) {
                s_.awaiting_confirm = 1;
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
    I2cBoardState &s_;
    std::unique_ptr<ImageStore> image_;
    std::vector<Reply> handshake_;
    std::vector<AnswerRule> rules_;
    bool repeat_without_frame_ = false;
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
