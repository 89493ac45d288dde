// The bitstream layout read a second way: over the bytes in memory, by index, where the
// program reads a stream. Both fuzzers of the bitstream file judge by it.
#pragma once

#include "bitstream/bitstream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reference {

struct Layout {
    boardtools::bitstream_check check = boardtools::no_ff_byte;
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
    static const char *const magics[] = {"\x1f\x8b",   "\x28\xb5\x2f\xfd", "PK\x03\x04",
                                         "PK\x05\x06", "PK\x07\x08",       "\x7f\x45\x4c\x46"};
    for (const char *m : magics) {
        const size_t len = std::strlen(m);
        if (n >= len && std::memcmp(d, m, len) == 0) {
            return true;
        }
    }
    // xz's magic number ends in a zero byte.
    if (n >= 6 && std::memcmp(d, "\xfd\x37\x7a\x58\x5a\x00", 6) == 0) {
        return true;
    }
    return n >= 4 && std::memcmp(d, "BZh", 3) == 0 && d[3] >= '1' && d[3] <= '9';
}

inline Layout header_layout(const uint8_t *d, size_t n) {
    Layout r;
    if (packed(d, n)) {
        r.check = boardtools::packed_file;
        return r;
    }
    r.fields =
        n >= boardtools::bitstream_preamble_len &&
        std::memcmp(d, boardtools::bitstream_preamble, boardtools::bitstream_preamble_len) == 0;
    if (!r.fields) {
        const void *ff = n > 0 ? std::memchr(d, 0xFF, n) : nullptr;
        if (ff != nullptr) {
            r.check = boardtools::layout_found;
            r.data_start = static_cast<size_t>(static_cast<const uint8_t *>(ff) - d);
        }
        return r;
    }
    // Text fields 'a'..'d': key, 2-byte length, text. 'e': key, 4-byte length, then the data.
    for (size_t at = boardtools::bitstream_preamble_len;;) {
        r.bad_offset = at;
        if (at == n) {
            r.check = boardtools::fields_past_end;
            return r;
        }
        const uint8_t key = d[at];
        if (key >= 'a' && key <= 'd') {
            if (n - at < 3 || n - at - 3 < be(d + at + 1, 2)) {
                r.check = boardtools::fields_past_end;
                return r;
            }
            at += 3 + be(d + at + 1, 2);
        } else if (key == 'e') {
            if (n - at < 5) {
                r.check = boardtools::fields_past_end;
                return r;
            }
            r.declared_length = be(d + at + 1, 4);
            r.data_start = at + 5;
            if (n - r.data_start < r.declared_length) {
                r.check = boardtools::data_truncated;
            } else if (holds_ff(d + r.data_start, n - r.data_start)) {
                r.check = boardtools::layout_found;
            }
            return r;
        } else {
            r.check = boardtools::unknown_field_key;
            r.bad_key = key;
            return r;
        }
    }
}

// The header's reading, then the data's first bytes: a magic number at their start, and the
// sync word AA 99 55 66 within their first 64 KiB.
inline Layout layout(const uint8_t *d, size_t n) {
    Layout r = header_layout(d, n);
    if (r.check != boardtools::layout_found) {
        return r;
    }
    const uint8_t *data = d + r.data_start;
    const size_t len = n - r.data_start;
    if (packed(data, len)) {
        r.check = boardtools::packed_data;
        return r;
    }
    const size_t scan = len < 65536 ? len : 65536;
    static const uint8_t sync[] = {0xAA, 0x99, 0x55, 0x66};
    if (scan < 4 || memmem(data, scan, sync, sizeof sync) == nullptr) {
        r.check = boardtools::no_sync_word;
    }
    return r;
}

} // namespace reference
