// The one number reader of the board tools.
#pragma once

#include <cstdint>

namespace boardtools {

// Reads a command-line word as an unsigned 64-bit number. A word is a number only when it is
// "0x" followed by one or more hexadecimal digits, or one or more decimal digits, with nothing
// before or after, and its value fits in 64 bits. A leading zero is no octal prefix ("010" is
// ten). Returns 0 with the value stored, or -1 with the value untouched for any other word, so
// that a typo ("0X400000", "12abc") is refused instead of read as 0 or 12.
int getopt_integer(const char *word, uint64_t *value);

} // namespace boardtools
