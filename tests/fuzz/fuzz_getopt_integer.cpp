// Command-line words are outside input: getopt_integer takes exactly the decimal and "0x"
// hexadecimal words that fit in 64 bits, with their value, and refuses everything else.
#include "common/getopt_integer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using boardtools::getopt_integer;

namespace {

// The grammar, written the other way round: a slow but obvious reader.
bool reference(const std::string &word, uint64_t &value) {
    const bool hex = word.size() >= 2 && word[0] == '0' && word[1] == 'x';
    const std::string digits = hex ? word.substr(2) : word;
    if (digits.empty()) {
        return false;
    }
    unsigned __int128 v = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        }
        if (d < 0) {
            return false;
        }
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        if (v > UINT64_MAX) {
            return false;
        }
    }
    value = static_cast<uint64_t>(v);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string word(reinterpret_cast<const char *>(data), size);
    if (word.find('\0') != std::string::npos) {
        return 0; // a command-line word has no zero byte
    }
    uint64_t expected = 0;
    const bool valid = reference(word, expected);
    uint64_t value = 0x5A5A5A5A;
    const int result = getopt_integer(word.c_str(), &value);
    if ((result == 0) != valid || (valid && value != expected) || (!valid && value != 0x5A5A5A5A)) {
        std::abort();
    }
    return 0;
}
