// JSON as this simulator writes it (trace lines, the report): strings keep every byte of a name.
// A byte that is not part of a valid UTF-8 sequence (a file name in Latin-1, a cut name) is
// written as the escape \u00XX of its value, so that no name or argument can stop a run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace boardsim {

// The length of the valid UTF-8 sequence at s (1 to 4 bytes, the shortest form, no surrogate,
// at most U+10FFFF), or 0 when the byte at s begins none. left: the bytes from s on (> 0).
size_t utf8_sequence(const unsigned char *s, size_t left);

// The string's text between its quotes, given to put(const char *, size_t) piece by piece.
// Escaped: '"', '\\', the control bytes (\b \f \n \r \t, else \u00xx) and every byte outside a
// valid UTF-8 sequence (\u00xx); valid sequences stay as they are.
template <class Put> void escape_json(std::string_view value, Put &&put) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto *s = reinterpret_cast<const unsigned char *>(value.data());
    size_t plain = 0; // where the run of bytes that need no escape starts
    size_t i = 0;
    while (i < value.size()) {
        const unsigned char u = s[i];
        if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
            ++i;
            continue;
        }
        if (u >= 0x80) {
            const size_t n = utf8_sequence(s + i, value.size() - i);
            if (n > 0) {
                i += n;
                continue;
            }
        }
        put(value.data() + plain, i - plain);
        switch (u) {
        case '"':
            put("\\\"", 2);
            break;
        case '\\':
            put("\\\\", 2);
            break;
        case '\b':
            put("\\b", 2);
            break;
        case '\f':
            put("\\f", 2);
            break;
        case '\n':
            put("\\n", 2);
            break;
        case '\r':
            put("\\r", 2);
            break;
        case '\t':
            put("\\t", 2);
            break;
        default: {
            const char escaped[6] = {'\\', 'u', '0', '0', digits[u >> 4], digits[u & 0x0F]};
            put(escaped, sizeof escaped);
        }
        }
        plain = ++i;
    }
    put(value.data() + plain, value.size() - plain);
}

// value as JSON text, laid out as nlohmann's dump(indent) lays it out (-1: on one line), with
// strings and keys escaped by escape_json.
std::string json_text(const nlohmann::json &value, int indent = -1);

} // namespace boardsim
