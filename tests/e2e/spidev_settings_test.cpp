// spidev's settings as the kernel keeps them: the mode, word size and bit order on the device
// for as long as the board runs, the speed until the device's last close, through descriptors,
// closes and processes; a scenario that starts the board with a mode left by an earlier program;
// and the FPGA, which takes only the settings its bus interface samples right.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;

std::vector<std::string> rules(const Result &r) {
    std::vector<std::string> what;
    for (const json &rule : r.report["rules"]) {
        what.push_back(rule["model"].get<std::string>() + ": " + rule["what"].get<std::string>());
    }
    return what;
}

TEST(SpidevSettings, TheDeviceKeepsThemAsSpidevDoes) {
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        json scenario;
        const char *out;
    };
    const Case cases[] = {
        {"the mode outlives the last close, the speed goes back to the device's",
         {"open", "mode=3", "speed=5000000", "show", "close", "open", "show"},
         nullptr,
         "mode 3 bits 8 lsb 0 speed 5000000\nmode 3 bits 8 lsb 0 speed 1000000\n"},
        {"a second descriptor sees what the first set, the speed as written above the maximum",
         {"open", "mode=1", "speed=100000000", "open", "show", "close", "show"},
         nullptr,
         "mode 1 bits 8 lsb 0 speed 100000000\nmode 1 bits 8 lsb 0 speed 100000000\n"},
        {"a forked child's copy keeps the open, and its speed, alive",
         {"open", "speed=7000000", "hold", "close", "open", "show"},
         nullptr,
         "mode 0 bits 8 lsb 0 speed 7000000\n"},
        {"settings the controller refuses change nothing",
         {"open", "mode=2", "bits=16", "lsb=1", "mode=8", "speed=0", "show"},
         nullptr,
         "bits=16: EINVAL\nlsb=1: EINVAL\nmode=8: EINVAL\nspeed=0: EINVAL\n"
         "mode 2 bits 8 lsb 0 speed 1000000\n"},
        {"the scenario's mode and the device's own maximum speed at the run's start",
         {"open", "show", "speed=3000000", "close", "open", "show"},
         {{"spidev", {{"mode", 7}, {"default_speed_hz", 2000000}}}},
         "mode 7 bits 8 lsb 0 speed 2000000\nmode 7 bits 8 lsb 0 speed 2000000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("spi_settings", c.steps, {.scenario = c.scenario});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(SpidevSettings, TheScenarioRefusesAModeTheControllerLacks) {
    for (const int mode : {8, 16, 256}) {
        SCOPED_TRACE(mode);
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = {{"spidev", {{"mode", mode}}}}});
        EXPECT_EQ(r.status, 125) << r.out << r.err;
        EXPECT_NE(r.err.find("mode"), std::string::npos) << r.err;
    }
}

// The tools set no mode: the device's applies. In a mode the FPGA does not take, it sees no
// valid frame and the tool's command goes nowhere, each window a rule broken.
TEST(SpidevSettings, TheFpgaTakesOnlyTheSettingsItSamplesRight) {
    struct Case {
        const char *name;
        json scenario;
        int status;
        const char *rule; // the one rule of the refused windows, nullptr for none
    };
    const Case cases[] = {
        {"mode 0", nullptr, 0, nullptr},
        {"mode 3 samples on the same edge", {{"spidev", {{"mode", 3}}}}, 0, nullptr},
        {"mode 1",
         {{"spidev", {{"mode", 1}}}},
         1,
         "fpga: chip-select windows in SPI mode 1: the FPGA takes modes 0 and 3 and finds no valid "
         "frame in them"},
        {"mode 2",
         {{"spidev", {{"mode", 2}}}},
         1,
         "fpga: chip-select windows in SPI mode 2: the FPGA takes modes 0 and 3 and finds no valid "
         "frame in them"},
        {"an active-high chip select",
         {{"spidev", {{"mode", 4}}}},
         1,
         "fpga: chip-select windows with an active-high chip select: the FPGA's is active low, and "
         "it finds no valid frame in them"},
        {"an FPGA that takes mode 1 only",
         {{"fpga", {{"spi_modes", {1}}}}},
         1,
         "fpga: chip-select windows in SPI mode 0: the FPGA takes mode 1 and finds no valid frame "
         "in them"},
        {"an FPGA that takes modes 0, 1 and 3, in mode 1",
         {{"spidev", {{"mode", 1}}}, {"fpga", {{"spi_modes", {3, 0, 1}}}}},
         0,
         nullptr},
        {"an FPGA that takes 16-bit words",
         {{"fpga", {{"spi_bits_per_word", 16}}}},
         1,
         "fpga: chip-select windows in 8-bit words: the FPGA takes 16-bit words and finds no valid "
         "frame in them"},
        {"an FPGA that takes LSB first",
         {{"fpga", {{"spi_lsb_first", true}}}},
         1,
         "fpga: chip-select windows sent MSB first: the FPGA takes LSB first and finds no valid "
         "frame in them"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = c.scenario});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::vector<std::string> got = rules(r);
        if (c.rule == nullptr) {
            EXPECT_TRUE(got.empty()) << r.report["rules"].dump();
            EXPECT_EQ(r.report["uart"]["0x50000"]["text"], "\r:M0:ID 4\r");
            continue;
        }
        // Said once, though every window of the run was refused.
        EXPECT_EQ(got, std::vector<std::string>{c.rule});
        EXPECT_GT(r.events("spi").size(), 1u);
        EXPECT_EQ(r.report["uart"]["0x50000"]["text"], "");
        EXPECT_TRUE(r.events("reg_write").empty()) << "the FPGA took no access";
        EXPECT_TRUE(r.events("reg_read").empty()) << "the FPGA took no access";
    }
}

// A mode that an earlier program left on the device applies to the tool run after it, as on
// the board: the rehearsal of a board left in mode 1.
TEST(SpidevSettings, AModeLeftByAnEarlierProgramAppliesToTheNextTool) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const std::string bin = e2e::bin_dir();
    struct Case {
        const char *name;
        std::string script;
        int status;
        bool rule;
    };
    const Case cases[] = {
        {"left in mode 1", bin + "/spi_settings open mode=1 close; " + bin + "/bridgeid 4", 1,
         true},
        {"put back to mode 0",
         bin + "/spi_settings open mode=1 close; " + bin + "/spi_settings open mode=0; " + bin +
             "/bridgeid 4",
         0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("sh", {"-c", c.script});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::vector<std::string> got = rules(r);
        EXPECT_EQ(!got.empty(), c.rule) << r.report["rules"].dump();
        if (c.rule) {
            EXPECT_EQ(got.front(), "fpga: chip-select windows in SPI mode 1: the FPGA takes modes "
                                   "0 and 3 and finds no valid frame in them");
            // No frame: the status reads float high, the transmitter shows full.
            EXPECT_NE(
                r.out.find("UART at 0x50004 stayed full for 1000 ms: 0 of 10 characters sent"),
                std::string::npos)
                << r.out;
        }
    }
}

// The speed stays while any process holds an open of the device: here the shell, whose
// descriptor each program it starts inherits; it goes back once the last open has gone.
TEST(SpidevSettings, TheSpeedStaysWhileAProcessHoldsTheDevice) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const std::string tool = e2e::bin_dir() + "/spi_settings";
    const Result r = e2e::run("sh", {"-c", "exec 3<>/dev/spidev1.0; " + tool +
                                               " open speed=7000000 mode=3 close; " + tool +
                                               " open show; exec 3>&-; " + tool + " open show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mode 3 bits 8 lsb 0 speed 7000000\nmode 3 bits 8 lsb 0 speed 1000000\n");
}

} // namespace
