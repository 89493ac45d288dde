/*
 * Runs getopt_integer over a table of words and checks both the result and the output: 0 and the
 * number for decimal digits or lower-case 0x with hex digits, up to 64 bits, and -1 for the rest.
 * A separate test covers the narrowing to 32 bits that is left to callers.
 */
#include "common/getopt_integer.h"

#include <gtest/gtest.h>

using boardtools::getopt_integer;

namespace {

// For a refused word the value is a filler and is not compared.
struct Case {
    const char *word;
    bool accepted;
    uint64_t value;
};

const Case cases[] = {
    {"0", true, 0},
    {"4", true, 4},
    {"010", true, 10}, // a leading zero is no octal prefix
    {"0x4", true, 4},
    {"0x50", true, 0x50},
    {"80", true, 80},
    {"0x400000", true, 0x400000},
    {"0xABCdef", true, 0xABCDEF},
    {"0x0", true, 0},
    {"18446744073709551615", true, UINT64_MAX},
    {"0xffffffffffffffff", true, UINT64_MAX},
    {"4294967300", true, 4294967300ULL}, // callers keep the low 32 bits: 4
    {"18446744073709551616", false, 0},  // one past 64 bits
    {"0x10000000000000000", false, 0},
    {"", false, 0},
    {"0x", false, 0},
    {"0X10", false, 0},
    {"0X400000", false, 0},
    {"abc", false, 0},
    {"12abc", false, 0},
    {"0x12g", false, 0},
    {"-1", false, 0},
    {"+1", false, 0},
    {" 1", false, 0},
    {"1 ", false, 0},
    {"x10", false, 0},
    {"00x10", false, 0},
};

TEST(GetoptInteger, ReadsOnlyWholeNumbers) {
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("word \"") + c.word + "\"");
        // A marker that no accepted word yields, so a write on refusal would show.
        uint64_t value = 0x5A5A;
        const int result = getopt_integer(c.word, &value);
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(value, 0x5A5Au) << "a refused word must leave the value untouched";
        }
    }
}

TEST(GetoptInteger, CallersKeepTheLow32Bits) {
    uint64_t value = 0;
    ASSERT_EQ(getopt_integer("4294967300", &value), 0);
    // 4294967300 is 2^32 + 4, so the cast leaves 4.
    EXPECT_EQ(static_cast<uint32_t>(value), 4u);
}

} // namespace
