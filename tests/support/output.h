// What several tests look for in what a program printed: a text in it, boardsim's summary at
// its end, and a tool's answer to a wrong argument.
#pragma once

#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {

inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// boardsim's summary, from its first line after the program's own output; "" where there is
// none.
inline std::string summary(const Result &r) {
    const size_t at = r.out.find("\n== boardsim:");
    return at == std::string::npos ? "" : r.out.substr(at);
}

// A wrong argument: one line that names it and why, then the tool's usage text (the lines
// themselves are checked in bad_input_test and options_test).
inline void expect_one_line_then_usage(const std::string &out, const std::string &usage) {
    ASSERT_GT(out.size(), usage.size()) << out;
    EXPECT_EQ(out.substr(out.size() - usage.size()), usage) << out;
    const std::string line = out.substr(0, out.size() - usage.size());
    EXPECT_GT(line.size(), 1u) << out;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << out;
}

} // namespace e2e
