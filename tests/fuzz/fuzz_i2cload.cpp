// The board's answers are outside input. Whatever the board answers, i2cload ends within a
// bounded number of frames, breaks no rule of the bus or of the board, reports the outcome that
// the board reached, and prints "update result ok!" only for a transfer that the board accepted
// as the bus shows it: block 0 and every data block answered ACK, an EOT frame answered NAK and a
// later one ACK, the end block sent last and not answered CAN; and the board then holds exactly
// the image, padded with zeros to whole blocks. An empty image is refused before the bus.
//
// Input: byte 0 sets the image size, byte 1 the address word and whether the handshake is
// scripted; then the answers: three for the handshake reads when scripted, then one for each
// frame in turn, each with an optional confirming answer. Frames past the script get a healthy
// board's answers, so every script can end.

#include "i2cload/run.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/fuzz/inprocess.h"
#include "ymodem/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using boardtools::block_data_len;
using boardtools::i2cload_run;

namespace i2cload_fuzz {

using inprocess::json;

// Byte 0 times this: 0 to 4080 bytes, 0 to 32 blocks, past the first reported block (30) and
// short of the wrap of the block numbers (the end-to-end tests send the largest image).
constexpr size_t image_step = 16;
constexpr size_t max_scripted_frames = 96;
constexpr unsigned handshake_reads_scripted = 3;
constexpr uint8_t address_choice_mask = 0x03;
constexpr uint8_t scripted_handshake_flag = 0x04;
// The board sits at 0x50; "0x51" reaches nothing, so every transfer fails; "0X50" is no number.
const char *const address_words[] = {"0x50", "80", "0X50", "0x51"};
const char *const refused_address = "0X50";

// A reply's tag byte: the kind in the low three bits; for a frame, whether a confirming reply
// follows; for a raw reply, whether it is two bytes long.
constexpr uint8_t reply_kind_mask = 0x07;
constexpr uint8_t raw_reply = 7;
constexpr uint8_t confirm_flag = 0x08;
constexpr uint8_t two_bytes_flag = 0x10;
const char *const named_replies[] = {"ACK", "NAK", "CAN", "CANCAN", "none", "fail", "C"};

constexpr uint8_t frame_eot = 0x04;
constexpr uint8_t answer_ack = 0x06;
constexpr uint8_t answer_nak = 0x15;
constexpr uint8_t answer_can = 0x18;
constexpr size_t frame_bytes = 133;
constexpr size_t frame_data = 3; // the data bytes' offset in a frame
constexpr size_t start_sequence_len = 8;
constexpr uint64_t device_ops_limit = 100000;

[[noreturn]] void fail(const std::string &what, const inprocess::Outcome &o) {
    std::fprintf(stderr, "fuzz_i2cload: %s\n--- i2cload printed:\n%s\n--- board:\n%s\n",
                 what.c_str(), o.out.c_str(), o.report["i2c"].dump().c_str());
    std::abort();
}

class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

json reply(Input &in, uint8_t tag) {
    const unsigned kind = tag & reply_kind_mask;
    if (kind != raw_reply) {
        return named_replies[kind];
    }
    const uint8_t first = in.next();
    if ((tag & two_bytes_flag) == 0) {
        return first;
    }
    const uint8_t second = in.next();
    return json::array({first, second});
}

struct Script {
    size_t image_size = 0;
    std::string address;
    size_t frames = 0; // frames with a scripted answer
    json scenario;
};

Script decode(const uint8_t *data, size_t size) {
    Input in(data, size);
    Script s;
    s.image_size = in.next() * image_step;
    const uint8_t flags = in.next();
    s.address = address_words[flags & address_choice_mask];
    json board = json::object();
    if ((flags & scripted_handshake_flag) != 0) {
        json handshake = json::array();
        for (unsigned i = 0; i < handshake_reads_scripted; ++i) {
            handshake.push_back(reply(in, in.next()));
        }
        board["handshake"] = handshake;
    }
    json answers = json::array();
    while (s.frames < max_scripted_frames && !in.done()) {
        const uint8_t tag = in.next();
        ++s.frames;
        json rule = {{"nth", s.frames}, {"answer", reply(in, tag)}};
        if ((tag & confirm_flag) != 0) {
            rule["confirm"] = reply(in, in.next());
        }
        answers.push_back(rule);
    }
    board["answers"] = answers;
    // "none" is a read that delivers nothing, as the tool is written to handle.
    s.scenario = {{"i2c", {{"board", board}, {"short_reads", true}}}};
    return s;
}

std::string image_bytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i * 37 + 11);
    }
    return bytes;
}

// One frame on the bus and the first byte of every read after it that delivered bytes.
struct Exchange {
    enum Kind { header, data, eot, end } kind = header;
    unsigned block = 0;
    std::vector<uint8_t> answers;

    bool answered(uint8_t b) const {
        for (uint8_t a : answers) {
            if (a == b) {
                return true;
            }
        }
        return false;
    }
};

bool data_is(const std::vector<uint8_t> &frame, const uint8_t *bytes, size_t n) {
    return std::equal(bytes, bytes + n, frame.begin() + frame_data);
}

std::vector<Exchange> exchanges(const inprocess::Outcome &o) {
    static const uint8_t header_start[] = {'C', 'o', 'r', 'v', 'a', 'n', 't', 'a', 0};
    static const uint8_t zeros[block_data_len] = {};
    std::vector<Exchange> out;
    for (const inprocess::I2cTransfer &t : o.i2c) {
        if (t.write && t.len == start_sequence_len && out.empty()) {
            continue;
        }
        if (t.write) {
            if (t.len != frame_bytes) {
                fail("a write that is neither the start sequence nor a frame", o);
            }
            Exchange x;
            const std::vector<uint8_t> &f = t.bytes;
            // Block 0 carries the name, the end block only zeros; the image never looks so.
            if (f[0] == frame_eot) {
                x.kind = Exchange::eot;
            } else if (f[1] == 0 && data_is(f, header_start, sizeof header_start)) {
                x.kind = Exchange::header;
            } else if (f[1] == 0 && data_is(f, zeros, sizeof zeros)) {
                x.kind = Exchange::end;
            } else {
                x.kind = Exchange::data;
                x.block = f[1];
            }
            out.push_back(x);
        } else if (t.result > 0 && !out.empty()) {
            out.back().answers.push_back(t.bytes[0]);
        }
    }
    return out;
}

// Success read off the bus, without the program's output.
void check_accepted(const inprocess::Outcome &o, const Script &s, size_t blocks) {
    const std::vector<Exchange> xs = exchanges(o);
    bool header_acked = false;
    std::vector<bool> block_acked(blocks + 1, false);
    bool eot_naked = false;
    bool later_eot_acked = false;
    for (const Exchange &x : xs) {
        switch (x.kind) {
        case Exchange::header:
            header_acked = header_acked || x.answered(answer_ack);
            break;
        case Exchange::data:
            if (x.block < 1 || x.block > blocks) {
                fail("a data block that the image does not have", o);
            }
            block_acked[x.block] = block_acked[x.block] || x.answered(answer_ack);
            break;
        case Exchange::eot:
            later_eot_acked = later_eot_acked || (eot_naked && x.answered(answer_ack));
            eot_naked = eot_naked || x.answered(answer_nak);
            break;
        case Exchange::end:
            break;
        }
    }
    if (!header_acked) {
        fail("success, but block 0 was never answered ACK", o);
    }
    for (size_t k = 1; k <= blocks; ++k) {
        if (!block_acked[k]) {
            fail("success, but data block " + std::to_string(k) + " was never answered ACK", o);
        }
    }
    if (!eot_naked || !later_eot_acked) {
        fail("success without an EOT frame answered NAK and a later one answered ACK", o);
    }
    if (xs.empty() || xs.back().kind != Exchange::end || xs.back().answered(answer_can)) {
        fail("success without an end block sent last and not cancelled", o);
    }
    const json &board = o.report["i2c"];
    std::string padded = image_bytes(s.image_size);
    padded.resize(blocks * block_data_len, '\0');
    if (board["image_hex"] !=
            boardsim::hex_bytes(reinterpret_cast<const uint8_t *>(padded.data()), padded.size()) ||
        board["name"] != "Corvanta" || board["announced_size"] != blocks * block_data_len) {
        fail("success, but the board holds another image, name or size", o);
    }
}

void check(const uint8_t *data, size_t size) {
    const Script s = decode(data, size);
    const std::string image = image_bytes(s.image_size);
    const char *path = file_holding(reinterpret_cast<const uint8_t *>(image.data()), image.size());

    const inprocess::Outcome o =
        inprocess::run(i2cload_run, {"i2cload", s.address, path}, s.scenario, device_ops_limit);

    if (o.status != 0) {
        fail("exit status other than 0", o);
    }
    if (!o.report["rules"].empty()) {
        fail("a rule of the bus or the board broken: " + o.report["rules"].dump(), o);
    }
    if (s.address == refused_address) {
        if (o.out != std::string("Wrong iicaddress \"") + refused_address +
                         "\": not a number (decimal, or hexadecimal after 0x)\n"
                         "Invalid arguments, should be ./i2cload iicaddress fileaddress\n" ||
            !o.i2c.empty()) {
            fail("a refused address word, and not the line naming it and the usage line alone, "
                 "or traffic on the bus",
                 o);
        }
        return;
    }
    if (s.image_size == 0) {
        if (o.out != "file_name = " + std::string(path) + "\nThe upgrade file " + path +
                         " is empty\nUpdate End\n" ||
            !o.i2c.empty()) {
            fail("an empty image, and not its refusal alone, or traffic on the bus", o);
        }
        return;
    }
    const size_t blocks = (s.image_size + block_data_len - 1) / block_data_len;
    const std::vector<Exchange> xs = exchanges(o);
    // Past the script a healthy board leads through block 0, the data blocks, two EOT frames
    // and the end block.
    if (xs.size() > s.frames + blocks + 4) {
        fail(std::to_string(xs.size()) + " frames for a script of " + std::to_string(s.frames), o);
    }

    const std::string ok = "update result ok!\n";
    const std::string failed = "update result fail!Fail type ";
    const size_t at = o.out.find("update result ");
    if (at == std::string::npos || o.out.find("update result ", at + 1) != std::string::npos) {
        fail("not exactly one result line", o);
    }
    const std::string stage = o.report["i2c"]["stage"].get<std::string>();
    if (o.out.compare(at, ok.size(), ok) == 0 && at + ok.size() == o.out.size()) {
        if (stage != "complete") {
            fail("success reported, the board is at " + stage, o);
        }
        check_accepted(o, s, blocks);
        return;
    }
    if (o.out.compare(at, failed.size(), failed) != 0 || at + failed.size() + 2 != o.out.size()) {
        fail("a result line of another form", o);
    }
    const char type = o.out[at + failed.size()];
    const bool agrees = (type == '1' && stage == "failed") ||
                        (type == '2' && stage == "cancelled") ||
                        (type == '3' && (stage == "handshake" || stage == "start") && xs.empty());
    if (!agrees) {
        fail(std::string("fail type ") + type + " reported, the board is at " + stage, o);
    }
}

} // namespace i2cload_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    i2cload_fuzz::check(data, size);
    return 0;
}
