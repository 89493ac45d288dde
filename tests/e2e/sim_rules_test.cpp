// The device models notice when a program breaks a rule of the bus, and say which.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

namespace {

TEST(SimulatorRules, BrokenBusRulesAreReported) {
    const e2e::Result r = e2e::run("rule_breaker", {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> what;
    for (const auto &rule : r.report["rules"]) {
        what.push_back(rule["model"].get<std::string>() + ": " + rule["what"].get<std::string>());
    }
    const std::vector<std::string> expected = {
        "spidev: transfer 0 sets speed_hz to 1000000 instead of 0",
        "fpga: chip-select window of 6 bytes instead of 10",
        "fpga: write of 0x1 to 0x12345678 on target 0, which is no register",
        "fpga: write select byte 0x3 names several targets",
    };
    EXPECT_EQ(what, expected);
}

} // namespace
