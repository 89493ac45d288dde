#include "common/getopt_integer.h"

namespace boardtools {

namespace {

constexpr uint64_t no_digit = 0xFF;
constexpr char digits[] = "0123456789abcdef";

// The value of a digit in the base, or no_digit; hexadecimal digits may be of either case.
uint64_t digit_value(char c, uint64_t base) {
    const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    for (uint64_t d = 0; d < base; ++d) {
        if (digits[d] == lower) {
            return d;
        }
    }
    return no_digit;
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

} // namespace boardtools
