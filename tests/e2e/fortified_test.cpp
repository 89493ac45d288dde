// A fortified build (-O2 -D_FORTIFY_SOURCE=2, the default of several distributions) calls
// __read_chk and __open_2 in place of read and open; the simulated board must see those calls as
// it sees the plain ones, so that a run of each build gives the same account.
#include "run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::Result;

TEST(Fortified, RunsGiveTheSameAccountAsThePlainBuild) {
    const std::string image = e2e::write_file("fortified.img", std::string(1000, '\x5a'));
    const std::string bitstream = e2e::write_file(
        "fortified.bit", "design=top;\n\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(600, 'b'));
    struct Case {
        const char *name;
        std::vector<std::string> args; // after the program
        const char *board_line;        // a line the account must have, to show the board took part
    };
    const Case cases[] = {
        {"bridgeid", {"4"}, "UART 0x50000: received 10 characters"},
        {"i2cload", {"0x50", image}, "CRC16 ReadBack 67"},
        {"flashload", {"1", "0x400000", bitstream}, "Flash of card 1: start address 0x400000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](const std::string &program) {
            std::vector<std::string> args = {"--", program};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return e2e::boardsim(args);
        };
        const Result plain = run(c.name);
        const Result fortified = run(std::string(BOARDTOOLS_FORTIFIED_BIN_DIR) + "/" + c.name);
        EXPECT_NE(plain.out.find(c.board_line), std::string::npos) << plain.out;
        EXPECT_NE(plain.out.find("Rules broken: none"), std::string::npos) << plain.out;
        EXPECT_EQ(fortified.out, plain.out);
        EXPECT_EQ(fortified.status, plain.status);
    }
}

} // namespace
