// The spidev and i2c-dev models answer as the Linux kernel does: every request of the probe's
// table, run under boardsim, gets the answer that Debian's 6.1 kernels gave in qemu guests
// (scripts/kernel-check, over the boardbridge module), on arm64 and, with its 8-byte alignment,
// on x86-64. The table keeps those answers beside its requests (sim/kernel/probe.cpp); the
// kernel check compares the same table against the live kernels on every CI run, and this test
// keeps the model to the recorded answers where no guest is at hand.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

TEST(KernelAnswers, TheModelAnswersAsTheKernel) {
    struct Guest {
        const char *name;
        e2e::json scenario;
    };
    const Guest guests[] = {
        {"arm64", nullptr},
        {"amd64", {{"spidev", {{"alignment", 8}}}}},
    };
    for (const Guest &g : guests) {
        SCOPED_TRACE(g.name);
        const e2e::Result r =
            e2e::run("boardbridge-probe", {"--expect", g.name}, {.scenario = g.scenario});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Every row answered, none otherwise than the guest did.
        size_t answered = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(line.rfind("differs: ", 0), 0u) << line;
            answered += line.find(": ") != std::string::npos ? 1u : 0u;
        }
        std::smatch asked;
        ASSERT_TRUE(std::regex_search(r.out, asked, std::regex("\n([0-9]+) requests asked\n")))
            << r.out;
        EXPECT_EQ(answered, std::stoul(asked[1]));
        EXPECT_GT(answered, 100u);
    }
}

} // namespace
