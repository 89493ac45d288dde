/*
 * Writes a JSON value as text by walking it from the top and appending to one string. json_text
 * starts put_value at level 0, and put_value calls itself one level deeper for what an object or
 * array holds. Keys and string values go through put_string to escape_json, which calls
 * utf8_sequence where it meets a byte of 0x80 or more.
 */
#include "sim/core/json_text.h"

namespace boardsim {

size_t utf8_sequence(const unsigned char *s, size_t left) {
    const unsigned char b = s[0];
    size_t n = 0;
    unsigned char lo = 0x80; // the range of the second byte, which rules out overlong forms,
    unsigned char hi = 0xBF; // surrogates and code points past U+10FFFF
    if (b < 0x80) {
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        // Lead bytes 0xC0 and 0xC1 are left out above, since they could begin only overlong forms.
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // E0 9F BF would spell U+07FF, which fits two bytes, and ED A0 80 the surrogate U+D800:
        // both fail on their second byte.
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // left is compared first, so a sequence cut at the end of the text gives 0 and s[1] is not
    // read past it.
    if (left < n || s[1] < lo || s[1] > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        if (s[k] < 0x80 || s[k] > 0xBF) {
            return 0;
        }
    }
    return n;
}

namespace {

void put_string(std::string &out, std::string_view s) {
    out += '"';
    escape_json(s, [&out](const char *p, size_t n) { out.append(p, n); });
    out += '"';
}

void put_value(std::string &out, const nlohmann::json &v, int indent, int level) {
    // Called only with an indent of 0 or more: a negative one would turn into a huge count of
    // spaces.
    const auto newline = [&](int at) {
        out += '\n';
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(at), ' ');
    };
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto &item : v.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (indent >= 0) {
                newline(level + 1);
            }
            put_string(out, item.key());
            out += indent >= 0 ? ": " : ":";
            put_value(out, item.value(), indent, level + 1);
        }
        if (indent >= 0) {
            newline(level);
        }
        out += '}';
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto &element : v) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (indent >= 0) {
                newline(level + 1);
            }
            put_value(out, element, indent, level + 1);
        }
        if (indent >= 0) {
            newline(level);
        }
        out += ']';
    } else if (v.is_string()) {
        put_string(out, v.get_ref<const std::string &>());
    } else {
        out += v.dump(); // numbers, true, false, null: nothing in them to escape
    }
}

} // namespace

std::string json_text(const nlohmann::json &value, int indent) {
    std::string out;
    put_value(out, value, indent, 0);
    return out;
}

} // namespace boardsim
