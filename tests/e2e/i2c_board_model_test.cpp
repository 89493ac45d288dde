// The simulated I2C firmware board on its own: a program that breaks the YMODEM rules one by
// one, and what the board reports and keeps of it.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/i2cload_out.h"

#include <gtest/gtest.h>

namespace {

using e2e::json;
using e2e::Result;
using i2cload_out::board_with;
using support::hex;

TEST(FirmwareBoard, BrokenYmodemRulesAreReported) {
    const std::vector<std::string> broken = {
        "write of 5 bytes before the start sequence",
        "CRC 0xe764, the data give 0xe664",
        "expected data block 1 (number 1)",
        "block number 1 with complement 0",
        "EOT frame before block 2 of 2",
        "frame of 100 bytes, not 133",
        "second read after a frame that was not answered with CAN",
        "read with no frame to answer",
        "end block with data",
        "frame after the transfer ended (complete)",
    };
    struct Case {
        const char *name;
        json scenario;
        std::vector<std::string> rules;
    };
    std::vector<std::string> without_c = broken;
    without_c.insert(without_c.begin() + 1, "frame sent although the board did not ask with 'C'");
    const Case cases[] = {
        {"the board asked with 'C'", nullptr, broken},
        {"the board never asked", board_with({{"handshake", {"none"}}}), without_c},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("ymodem_breaker", {}, {.scenario = c.scenario});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> what;
        for (const json &rule : r.report["rules"]) {
            EXPECT_EQ(rule["model"], "i2c-board");
            what.push_back(rule["what"].get<std::string>());
        }
        EXPECT_EQ(what, c.rules);
        // Only the two good data blocks are kept; the damaged ones are not.
        const json &board = r.report["i2c"];
        EXPECT_EQ(board["blocks_accepted"], 2);
        EXPECT_EQ(board["image_hex"], hex(std::string(128, '\x01') + std::string(128, '\x02')));
    }
}

} // namespace
