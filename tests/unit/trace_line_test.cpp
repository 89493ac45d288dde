// The trace's lines as text: each the object's JSON with its keys sorted (as json_text lays it
// out), which readers of the trace compare byte for byte; numbers of every width, hex without
// leading zeros.
#include "sim/core/json_text.h"
#include "sim/core/trace.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <linux/spi/spidev.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Compares the lines a TraceLine produces with text built from a JSON object or by hand from the
// same values, so that a difference in key order, digits or escaping shows as a difference in
// text. Each test reuses one output string for all its lines, and each result must hold its own
// line alone, ended by a newline. Register values are expected in the form made here: lower-case
// hex without leading zeros, 0 being "0x0".
std::string hex_text(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

TEST(TraceLine, NumbersOfEveryWidthAreWrittenInFull) {
    std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
    // The bound keeps 10 * p within 64 bits: the last p is 10^18, and the final step to 10^19
    // still fits.
    for (uint64_t p = 1; p <= std::numeric_limits<uint64_t>::max() / 10; p *= 10) {
        // Values on both sides of each change in digit count; p = 100 gives 99, 100, 101 and 999.
        values.insert(values.end(), {p - 1, p, p + 1, 10 * p - 1});
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Shifting by 0 to 63 bits spreads the values over all widths, where plain random numbers
        // would nearly all be long. The fixed seed makes a failure repeat.
        values.push_back(rng() >> (rng() % 64));
    }
    std::string out;
    for (const uint64_t v : values) {
        // hex32 takes 32 bits, so only the low half of the value is checked in hex.
        const auto v32 = static_cast<uint32_t>(v);
        boardsim::TraceLine l(out, v, v);
        const std::string line(l.number("a", v).hex32("b", v32).end());
        // The keys n and t_ns come from the constructor's arguments, not from a call in the chain.
        EXPECT_EQ(line, "{\"a\":" + std::to_string(v) + ",\"b\":\"" + hex_text(v32) + "\",\"n\":" +
                            std::to_string(v) + ",\"t_ns\":" + std::to_string(v) + "}\n");
    }
}

TEST(TraceLine, RegisterWriteLineIsTheRecordsObject) {
    // The middle row has no target, so the key must be missing and not 0; the last has the largest
    // numbers.
    const boardsim::RegWriteRecord cases[] = {
        {501, 28926000, 0x10060090, 0xa89c4a55, 2, 2, true, 1},
        {0, 0, 0, 0, 0, 0, false, 0},
        {UINT64_MAX, UINT64_MAX, 0xffffffff, 0x10, 255, 255, true, UINT32_MAX},
    };
    std::string out;
    for (const auto &r : cases) {
        // nlohmann's json keeps object keys sorted, so the order in this list does not matter, and
        // dump() without arguments adds no spaces.
        json j = {{"addr", hex_text(r.address)}, {"byte5", r.byte5},
                  {"ev", "reg_write"},           {"n", r.n},
                  {"select", r.select},          {"t_ns", r.t_ns},
                  {"value", hex_text(r.value)}};
        if (r.has_target) {
            j["target"] = r.target;
        }
        boardsim::TraceLine l(out, r.n, r.t_ns);
        EXPECT_EQ(std::string(boardsim::reg_write_line(l, r)), j.dump() + "\n");
    }
}

TEST(TraceLine, SpiLineIsTheMessagesObject) {
    // These bytes are independent of the transfers' len: the record carries their count, 6,
    // itself.
    const uint8_t out_bytes[] = {0x02, 0x10, 0x06, 0x00, 0x8c, 0xff};
    const uint8_t in_bytes[] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x7f};
    spi_ioc_transfer plain = {};
    plain.tx_buf = 1;
    plain.len = 6;
    // Each optional field is set, some at their largest value, so that each key appears in the
    // line.
    spi_ioc_transfer every = {};
    every.rx_buf = 1;
    every.len = 4294967295U;
    every.speed_hz = 4294967295U;
    every.delay_usecs = 65535;
    every.bits_per_word = 255;
    every.cs_change = 1;
    every.tx_nbits = 4;
    every.rx_nbits = 2;
    every.word_delay_usecs = 9;
    every.pad = 3;
    spi_ioc_transfer only_delay = {};
    only_delay.delay_usecs = 10;
    spi_ioc_transfer plain_rx = plain;
    plain_rx.rx_buf = 2;
    // Alike transfers in a row, and ones that differ from the one before in a buffer only.
    const spi_ioc_transfer transfers[] = {plain, plain, plain_rx, every, every, only_delay};
    const auto transfer_json = [](const spi_ioc_transfer &t) {
        json j = {{"len", t.len}, {"rx", t.rx_buf != 0}, {"tx", t.tx_buf != 0}};
        const std::pair<const char *, unsigned> optional[] = {
            {"bits_per_word", t.bits_per_word}, {"cs_change", t.cs_change},
            {"delay_usecs", t.delay_usecs},     {"pad", t.pad},
            {"rx_nbits", t.rx_nbits},           {"speed_hz", t.speed_hz},
            {"tx_nbits", t.tx_nbits},           {"word_delay_usecs", t.word_delay_usecs}};
        for (const auto &[key, value] : optional) {
            // A field left at zero has no key in the line, which keeps a plain transfer to len, rx
            // and tx.
            if (value != 0) {
                j[key] = value;
            }
        }
        return j;
    };
    struct Case {
        unsigned count;
        const char *errno_text;
        std::string refused;
        const char *late_errno;
    };
    // In order: one transfer, all six, none (an empty list), a message refused before it moved any
    // bytes, and one that failed after its bytes had moved.
    const Case cases[] = {
        {1, nullptr, "", nullptr},
        {6, nullptr, "", nullptr},
        {0, nullptr, "", nullptr},
        {2, "EINVAL", "transfer 1: \"len\" \\ beyond\n\x01 caf\xc3\xa9 \xff", nullptr},
        {1, nullptr, "", "EFAULT"},
    };
    std::string out;
    for (const Case &c : cases) {
        const boardsim::SpiRecord r = {77,          2000000000000,    1999999992000, 0x40206b00,
                                       10000000,    transfers,        c.count,       out_bytes,
                                       in_bytes,    sizeof out_bytes, c.errno_text,  c.refused,
                                       c.late_errno};
        const bool moved = c.errno_text == nullptr;
        json j = {{"ev", "spi"},
                  {"hz", r.hz},
                  {"n", r.n},
                  {"req", hex_text(r.request)},
                  {"start_ns", r.start_ns},
                  {"t_ns", r.t_ns},
                  {"transfers", json::array()}};
        for (unsigned i = 0; i < c.count; ++i) {
            j["transfers"].push_back(transfer_json(transfers[i]));
        }
        if (moved) {
            j["in"] = boardsim::hex_bytes(in_bytes, sizeof in_bytes);
            j["out"] = boardsim::hex_bytes(out_bytes, sizeof out_bytes);
        } else {
            j["refused"] = c.refused;
        }
        // A late error keeps the in and out bytes but still reports -1 and its errno; only a
        // message without either error gives the byte count.
        if (!moved || c.late_errno != nullptr) {
            j["errno"] = moved ? c.late_errno : c.errno_text;
            j["result"] = -1;
        } else {
            j["result"] = sizeof out_bytes;
        }
        boardsim::TraceLine l(out, r.n, r.t_ns);
        // The refusal text ends in 0xff, which is not valid UTF-8, and nlohmann's dump() throws on
        // that by default; the expected text therefore comes from json_text.
        EXPECT_EQ(std::string(boardsim::spi_line(l, r)), boardsim::json_text(j) + "\n") << c.count;
    }
}

} // namespace
