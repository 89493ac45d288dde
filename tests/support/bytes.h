// Byte strings for the tests: hex text as the trace writes it, seeded pseudo-random contents,
// whole files read back, and the parts a bitstream file is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace support {

// Two lower-case hex digits per byte, as the trace writes data: "0100ff".
inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(digits[u >> 4]);
        out.push_back(digits[u & 0x0F]);
    }
    return out;
}

// "0x" and the value in lower-case hex without leading zeros, as the trace writes addresses and
// register values: "0x50004".
inline std::string hex_word(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%x", v);
    return t;
}

// n bytes from a Mersenne twister seeded with `seed` (the low byte of each draw); with_ff false
// draws again for every 0xFF, so the bytes hold none.
inline std::string random_bytes(size_t n, uint32_t seed, bool with_ff = true) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char &c : out) {
        auto b = static_cast<uint8_t>(rng());
        while (!with_ff && b == 0xff) {
            b = static_cast<uint8_t>(rng());
        }
        c = static_cast<char>(b);
    }
    return out;
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Bitstream files -------------------------------------------------------------------------

// The 13 bytes that open a file with fields. Inline variables, so that test tables built during
// static initialisation find them initialised.
inline const std::string bitstream_preamble("\x00\x09\x0f\xf0\x0f\xf0\x0f\xf0\x0f\xf0\x00\x00\x01",
                                            13);
// The dummy word and the sync word that open configuration data.
inline const std::string sync_words("\xff\xff\xff\xff\xaa\x99\x55\x66", 8);

// v as n bytes, most significant first.
inline std::string be(uint32_t v, unsigned n) {
    std::string out;
    for (unsigned i = n; i > 0; --i) {
        out.push_back(static_cast<char>(v >> (8 * (i - 1))));
    }
    return out;
}

// A text field: its key, a two-byte length and the text.
inline std::string text_field(char key, const std::string &text) {
    return std::string(1, key) + be(static_cast<uint32_t>(text.size()), 2) + text;
}

} // namespace support
