// FNV-1a, 64 bits: how the report names the contents of a flash image without carrying them.
// The flash model hashes what it programs; the summary and the fuzzers hash what they expect.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace boardsim {

// The hash of no bytes.
inline constexpr uint64_t fnv1a64_empty = 0xcbf29ce484222325ULL;

// The hash of the bytes so far, then byte.
constexpr uint64_t fnv1a64_add(uint64_t hash, uint8_t byte) {
    constexpr uint64_t prime = 0x100000001b3ULL;
    return (hash ^ byte) * prime;
}

// As the report writes it: 16 lower-case hex digits.
inline std::string fnv1a64_text(uint64_t hash) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace boardsim
