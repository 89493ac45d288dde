#include "getopt_integer.h"

namespace {

constexpr uint64_t no_digit = 0xFF;

uint64_t digit_value(char c, uint64_t base) {
    uint64_t d = no_digit;
    if (c >= '0' && c <= '9') {
        d = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = static_cast<uint64_t>(c - 'A' + 10);
    }
    return d < base ? d : no_digit;
}

} // namespace

int getopt_integer(const char *word, uint64_t *value) {
    if (word == nullptr) {
        return -1;
    }
    uint64_t base = 10;
    const char *p = word;
    if (p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    }
    if (*p == '\0') {
        return -1; // "" and "0x" carry no digit
    }
    uint64_t result = 0;
    for (; *p != '\0'; ++p) {
        const uint64_t d = digit_value(*p, base);
        if (d == no_digit) {
            return -1;
        }
        if (result > (UINT64_MAX - d) / base) {
            return -1; // does not fit in 64 bits
        }
        result = result * base + d;
    }
    *value = result;
    return 0;
}
