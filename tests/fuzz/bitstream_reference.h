// The bitstream layout read a second way: over the bytes in memory, by index, where the
// program reads a stream. Both fuzzers of the bitstream file judge by it.
#pragma once

#include "bitstream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reference {

struct Layout {
    bitstream_check check = no_ff_byte;
    bool fields = false;
    size_t data_start = 0;        // layout_found, data_truncated
    size_t bad_offset = 0;        // fields_past_end, unknown_field_key
    uint8_t bad_key = 0;          // unknown_field_key
    uint32_t declared_length = 0; // fields layout, once the 'e' length is read
};

inline uint32_t be(const uint8_t *b, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v << 8 | b[i];
    }
    return v;
}

inline bool holds_ff(const uint8_t *b, size_t n) {
    return n > 0 && std::memchr(b, 0xFF, n) != nullptr;
}

// A compressed file, an archive or a program, by the first bytes.
inline bool packed(const uint8_t *d, size_t n) {
    static const char *const magics[] = {"\x1f\x8b",
                                         "\x28\xb5\x2f\xfd",
                                         "PK\x03\x04",
                                         "PK\x05\x06",
                                         "PK\x07\x08",
                                         "\x7f"
                                         "ELF"};
    for (const char *m : magics) {
        const size_t len = std::strlen(m);
        if (n >= len && std::memcmp(d, m, len) == 0) {
            return true;
        }
    }
    // xz's magic number ends in a zero byte.
    if (n >= 6 && std::memcmp(d,
                              "\xfd"
                              "7zXZ\0",
                              6) == 0) {
        return true;
    }
    return n >= 4 && std::memcmp(d, "BZh", 3) == 0 && d[3] >= '1' && d[3] <= '9';
}

inline Layout layout(const uint8_t *d, size_t n) {
    Layout r;
    if (packed(d, n)) {
        r.check = packed_file;
        return r;
    }
    r.fields = n >= bitstream_preamble_len &&
               std::memcmp(d, bitstream_preamble, bitstream_preamble_len) == 0;
    if (!r.fields) {
        const void *ff = n > 0 ? std::memchr(d, 0xFF, n) : nullptr;
        if (ff != nullptr) {
            r.check = layout_found;
            r.data_start = static_cast<size_t>(static_cast<const uint8_t *>(ff) - d);
        }
        return r;
    }
    // Text fields 'a'..'d': key, 2-byte length, text. 'e': key, 4-byte length, then the data.
    for (size_t at = bitstream_preamble_len;;) {
        r.bad_offset = at;
        if (at == n) {
            r.check = fields_past_end;
            return r;
        }
        const uint8_t key = d[at];
        if (key >= 'a' && key <= 'd') {
            if (n - at < 3 || n - at - 3 < be(d + at + 1, 2)) {
                r.check = fields_past_end;
                return r;
            }
            at += 3 + be(d + at + 1, 2);
        } else if (key == 'e') {
            if (n - at < 5) {
                r.check = fields_past_end;
                return r;
            }
            r.declared_length = be(d + at + 1, 4);
            r.data_start = at + 5;
            if (n - r.data_start < r.declared_length) {
                r.check = data_truncated;
            } else if (holds_ff(d + r.data_start, n - r.data_start)) {
                r.check = layout_found;
            }
            return r;
        } else {
            r.check = unknown_field_key;
            r.bad_key = key;
            return r;
        }
    }
}

} // namespace reference
