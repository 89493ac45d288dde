// A fortified build (-O2 -D_FORTIFY_SOURCE=2, the default of several distributions) calls
// __read_chk, __open_2 and __fread_chk in place of read, open and fread; the simulated board must
// see those calls as it sees the plain ones, so that a run of either build gives the same account.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iterator>
#include <string>
#include <vector>

namespace {

using e2e::Result;

#if BOARDTOOLS_FORTIFIED_TOOLS
// In this build the tools are fortified: i2cload's device reads go to __read_chk. Every other
// test of the suite checks their exact output here too; these cases go through each fortified
// path once, with the line that shows the board took part.
TEST(Fortified, ToolsOfThisBuildMeetTheBoard) {
    const std::string i2cload = support::read_file(e2e::bin_dir() + "/i2cload");
    ASSERT_NE(i2cload.find("__read_chk"), std::string::npos)
        << "i2cload of this build does not call __read_chk: the build is not fortified";
    const std::string image = e2e::write_file("fortified.img", std::string(1000, '\x5a'));
    const std::string bitstream = e2e::write_file(
        "fortified.bit", "design=top;\n\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(70000, 'b'));
    const std::string shrinks =
        e2e::write_file("shrinks.json", R"({"input": {"shrinks_at": 300}})");
    const std::string read_fails =
        e2e::write_file("read-fails.json", R"({"input": {"read_fails_at": 65948}})");
    const std::string sigterm =
        e2e::write_file("sigterm.json", R"({"faults": [{"device": "i2c", "op": "read", "nth": 3,
                                         "signal": "SIGTERM"}]})");
    struct Case {
        const char *name;
        const char *program;
        std::vector<std::string> args; // boardsim's options, "--", then the program's
        const char *board_line;        // a line the account must have, to show the board took part
    };
    const Case cases[] = {
        {"bridgeid", "bridgeid", {"4"}, "UART 0x50000: received 10 characters"},
        {"i2cload", "i2cload", {"0x50", image}, "CRC16 ReadBack 67"},
        {"flashload",
         "flashload",
         {"1", "0x400000", bitstream},
         "Flash of card 1: start address 0x400000"},
        // The input file's reads go through the stdio wrappers in both builds.
        {"i2cload, image shrinks", "i2cload", {"0x50", image}, "I2C board: image of 256 bytes"},
        {"flashload, read fails",
         "flashload",
         {"1", "0x400000", bitstream},
         "failed after 65792 of 70008 data bytes were sent"},
        {"i2cload, SIGTERM in a read",
         "i2cload",
         {"0x50", image},
         "(killed by signal 15, SIGTERM)"},
    };
    const std::string scenarios[] = {"", "", "", shrinks, read_fails, sigterm};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (!scenarios[i].empty()) {
            args = {"--scenario", scenarios[i]};
        }
        args.insert(args.end(), {"--", c.program});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = e2e::boardsim(args);
        EXPECT_NE(r.out.find(c.board_line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Rules broken: none"), std::string::npos) << r.out;
    }
}
#endif

// The tools read their input with a size the compiler cannot check, so their fread stays plain;
// a program that reads into a buffer of known size calls __fread_chk, whose reads the scenario's
// input faults must reach as well, with the fortified check kept.
TEST(Fortified, CheckedFreadOfTheInputFile) {
    const std::string file = e2e::write_file("reader.bin", std::string(200, 'r'));
    struct Case {
        const char *name;
        const char *scenario; // "": the healthy board
        const char *count;
        int status;
        const char *out;
    };
    const Case cases[] = {
        {"no fault", "", "100", 0, "read 100, error 0, end 0\n"},
        {"file shrinks", R"({"input": {"shrinks_at": 10}})", "100", 0, "read 10, error 0, end 1\n"},
        {"read fails", R"({"input": {"read_fails_at": 20}})", "100", 0,
         "read 20, error 1, end 0\n"},
        {"file grows", R"({"input": {"grows_by": 30}})", "250", 0, "read 230, error 0, end 1\n"},
        // More than the buffer holds: the C library's check ends the program.
        {"past the buffer", R"({"input": {"shrinks_at": 10}})", "300", 128 + SIGABRT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--quiet"};
        if (*c.scenario != '\0') {
            args.insert(args.end(), {"--scenario", e2e::write_file("reader.json", c.scenario)});
        }
        args.insert(args.end(), {"--", "fortified_reader", file, c.count});
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

} // namespace
