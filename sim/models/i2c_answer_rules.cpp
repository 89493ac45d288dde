/*
 * Turns the board's scenario section into a list of handshake replies and a list of answer rules,
 * then looks replies up in them. configure fills both lists and has to run before the lookups,
 * because match returns a position in the rule list and answer takes that position back. The
 * lookups change nothing: the caller keeps the read, attempt and frame counts and passes them in,
 * so the same arguments give the same reply again.
 */
#include "sim/models/i2c_answer_rules.h"

namespace boardsim {

namespace {

// Names are tried first; any other one-character text stands for its character code, so "C" gives
// 0x43 and "7" gives 0x37, not 7. On false, b is left as it was.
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

// Appends to out because "CANCAN" adds two bytes where the other forms add one. "none" and "fail"
// describe a whole answer, so inside a list they are refused here, as is a nested list.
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
        // An empty list would otherwise become a bytes reply with nothing in it, which the board's
        // deliver would pad to a full read of 0xFF instead of delivering nothing.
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

// An empty set means no restriction, so a missing key and an empty list both let every count
// match. Counting starts at 1, hence the lower bound.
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

} // namespace

std::string Reply::text() const {
    if (kind == Kind::none) {
        return "none";
    }
    if (kind == Kind::fail) {
        return "fail";
    }
    return hex_bytes(bytes.data(), bytes.size());
}

AnswerRules::AnswerRules() {
    handshake_.push_back(Reply::of({crc_request}));
}

void AnswerRules::configure(const Section &s) {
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
        // Entries from the scenario replace the built-in one rather than follow it; the check
        // above keeps the list from ending up empty.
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
            static const char *const frames[] = {"header", "data", "eot1", "eot2", "end", "any"};
            // matches compares frame names as text, so a misspelt name let through here would give
            // a rule that silently never applies.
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
            // Without this check a rule lacking its answer would keep the default Reply, which is
            // a valid "none".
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

// Relies on at least one entry, since size() - 1 would wrap on an empty list. With three entries,
// reads 0 and 1 get their own and read 2 and later get entry 2.
const Reply &AnswerRules::handshake(uint64_t read) const {
    const size_t last = handshake_.size() - 1;
    return handshake_[read < last ? read : last];
}

// Gives an index rather than a pointer so that the board can keep it as a plain number in its
// state and rebuild the answer at each read.
int32_t AnswerRules::match(Kind kind, uint64_t block, uint64_t attempt, uint64_t nth) const {
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (matches(rules_[i], kind, block, attempt, nth)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// A matched rule overrides the default whatever ok says, so a scenario can acknowledge a bad
// frame.
Answer AnswerRules::answer(Kind kind, bool ok, int32_t rule) const {
    Answer a{default_answer(kind, ok), {}};
    std::optional<Reply> confirm;
    if (rule >= 0) {
        const AnswerRule &r = rules_[static_cast<size_t>(rule)];
        a.answer = r.answer;
        confirm = r.confirm;
    }
    // An explicit "none" still counts as a confirm and suppresses the CAN. Without one, "CANCAN"
    // is confirmed by a single CAN, and ACK 'C' by nothing.
    a.confirm = confirm ? *confirm : a.answer.starts_with(can) ? Reply::of({can}) : Reply{};
    return a;
}

// All given conditions must hold together. With block 2 and attempt 1, the first transmission of
// data block 2 matches; its repeat falls through to later rules or the default.
bool AnswerRules::matches(const AnswerRule &r, Kind kind, uint64_t block, uint64_t attempt,
                          uint64_t nth) {
    if (r.frame != "any" && r.frame != kind_name(kind)) {
        return false;
    }
    // A block number limits the rule to data frames even when frame is "any".
    if (r.block && (kind != Kind::data || *r.block != block)) {
        return false;
    }
    if (!r.attempts.empty() && r.attempts.count(attempt) == 0) {
        return false;
    }
    return r.nths.empty() || r.nths.count(nth) != 0;
}

Reply AnswerRules::default_answer(Kind kind, bool ok) {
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

} // namespace boardsim
