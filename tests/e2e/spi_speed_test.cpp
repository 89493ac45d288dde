// --speed HZ of the two tools on spidev: the clock asked for reaches the device, the wire time
// follows it, the summary names it, a malformed or refused speed ends the run untouched, and a
// clock faster than the FPGA takes is a broken rule in which the FPGA finds no frame.
#include "sim/core/time_units.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boardsim::ns_per_s;
using e2e::count;
using e2e::has;
using e2e::json;
using e2e::Result;

const std::string bitstream = e2e::write_file(
    "speed.bit", std::string("head\xff\xaa\x99\x55\x66", 9) + std::string(600, '\x21'));
const json quick_erase = {{"flash", {{"erase_seconds", 0}}}};

struct Tool {
    std::string name;
    std::vector<std::string> args; // after the options
    uint32_t own_hz;
    int wrong_argument_status;
    int refused_clock_status;
    std::string before_clock; // what the tool prints before it sets the clock
};

const Tool tools[] = {
    {"bridgeid", {"4"}, 20000000, 1, 1, ""},
    {"flashload", {"0", "0", bitstream}, 10000000, 255, 254, "subcard_cmd = 0x1\n"},
};

std::vector<std::string> with_speed(const Tool &t, const std::string &speed) {
    std::vector<std::string> args = {"--speed", speed};
    args.insert(args.end(), t.args.begin(), t.args.end());
    return args;
}

// The wire time of the run's messages at the clocks the trace gives them, as the model charges
// a message at one clock: all its bits at once.
uint64_t wire_ns_of(const Result &r) {
    uint64_t ns = 0;
    for (const json &e : r.events("spi")) {
        if (e.contains("errno")) {
            continue;
        }
        uint64_t bytes = 0;
        for (const json &t : e["transfers"]) {
            bytes += t["len"].get<uint64_t>();
        }
        ns += bytes * 8 * ns_per_s / e["hz"].get<uint64_t>();
    }
    return ns;
}

TEST(SpiSpeed, TheClockAskedForReachesTheDeviceAndTheWire) {
    for (const Tool &t : tools) {
        // Slower and faster than the tool's own, in both number forms, and the tool's own.
        for (const auto &[word, hz] : std::vector<std::pair<std::string, uint32_t>>{
                 {"1000000", 1000000}, {"0x1312D00", 20000000}, {"", t.own_hz}}) {
            SCOPED_TRACE(t.name + " --speed " + word);
            const std::vector<std::string> args = word.empty() ? t.args : with_speed(t, word);
            const Result r = e2e::run(t.name, args, {.scenario = quick_erase});
            EXPECT_EQ(r.status, 0) << r.out;
            const auto speeds = r.events("spi_speed");
            ASSERT_EQ(speeds.size(), 1u);
            EXPECT_EQ(speeds[0]["hz"], hz);
            ASSERT_GT(count(r, "spi"), 0u);
            for (const json &e : r.events("spi")) {
                EXPECT_EQ(e["hz"], hz) << e.dump();
            }
            const auto wire = r.report["time"]["wire_ns"].get<uint64_t>();
            EXPECT_EQ(wire, wire_ns_of(r));
            EXPECT_GT(wire, 0u);
            EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
            const json &clocks = r.report["fpga"]["clocks"];
            ASSERT_EQ(clocks.size(), 1u) << clocks.dump();
            EXPECT_EQ(clocks[0]["hz"], hz);
            EXPECT_EQ(clocks[0]["frames"], count(r, "reg_read") + count(r, "reg_write"));
        }
        // The wire time scales with the clock: the same frames at a tenth of the clock.
        const Result own = e2e::run(t.name, t.args, {.scenario = quick_erase});
        const Result slow = e2e::run(t.name, with_speed(t, std::to_string(t.own_hz / 10)),
                                     {.scenario = quick_erase});
        EXPECT_EQ(slow.report["time"]["wire_ns"].get<uint64_t>(),
                  10 * own.report["time"]["wire_ns"].get<uint64_t>());
    }
}

// The option stands before, between or after the arguments, in either form; given twice, the
// last counts, and each value given must be right.
TEST(SpiSpeed, TheOptionAnywhereAndGivenTwice) {
    using Words = std::vector<std::string>;
    for (const Tool &t : tools) {
        const auto around = [&](const Words &before, const Words &after) {
            Words args = before;
            args.insert(args.end(), t.args.begin(), t.args.end());
            args.insert(args.end(), after.begin(), after.end());
            return args;
        };
        Words between = t.args;
        between.insert(between.begin() + 1, {"--speed", "4000000"});
        const std::vector<std::pair<Words, uint32_t>> cases = {
            // hz 0: a wrong argument
            {around({}, {"--speed", "3000000"}), 3000000},
            {between, 4000000},
            {around({"--speed=1000000"}, {"--speed", "0x2625a0"}), 2500000},
            {around({"--speed", "2500000", "--speed=010"}, {}), 10},
            {around({"--speed", "0", "--speed", "2500000"}, {}), 0},
            {around({"--speed", "2500000"}, {"--speed", "fast"}), 0},
        };
        for (const auto &[args, hz] : cases) {
            std::string line;
            for (const std::string &a : args) {
                line += " " + a;
            }
            SCOPED_TRACE(t.name + line);
            const Result r = e2e::run(t.name, args, {.scenario = quick_erase});
            if (hz == 0) {
                EXPECT_EQ(r.status, t.wrong_argument_status) << r.out;
                EXPECT_EQ(count(r, "open"), 0u);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.out;
            ASSERT_EQ(r.events("spi_speed").size(), 1u);
            EXPECT_EQ(r.events("spi_speed")[0]["hz"], hz);
        }
    }
}

TEST(SpiSpeed, TheSummaryNamesTheClock) {
    const Result r = e2e::boardsim({"--", "bridgeid", "--speed", "1000000", "4"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\nSPI clock: 1000000 Hz in "));
    EXPECT_TRUE(has(r.out, " frames (the FPGA takes up to 20000000 Hz)\n")) << r.out;
}

// 0, a word, a number past 32 bits or a negative one is a wrong argument: the option's line,
// the usage, the tool's status, and nothing opened.
TEST(SpiSpeed, AMalformedSpeedIsAWrongArgument) {
    for (const Tool &t : tools) {
        for (const char *word : {"0", "fast", "4294967296", "0x100000000", "10MHz", "-1", ""}) {
            SCOPED_TRACE(t.name + " --speed \"" + word + "\"");
            std::vector<std::string> args = t.args;
            args.insert(args.begin(), std::string("--speed=") + word);
            const Result r = e2e::run(t.name, args);
            const std::string line =
                *word == '\0' ? "Option --speed needs a value, not an empty word\n"
                              : "Option --speed takes a number from 1 to 4294967295, not \"" +
                                    std::string(word) + "\"\n";
            EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), line) << r.out;
            EXPECT_EQ(r.status, t.wrong_argument_status);
            EXPECT_EQ(count(r, "open"), 0u);
        }
        // The largest clock the ioctl takes is a speed like any other.
        const Result r = e2e::run(t.name, with_speed(t, "4294967295"),
                                  {.scenario = {{"fpga", {{"max_clock_hz", 4294967295U}}},
                                                {"flash", {{"erase_seconds", 0}}}}});
        EXPECT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(r.events("spi_speed").size(), 1u);
        EXPECT_EQ(r.events("spi_speed")[0]["hz"], 4294967295U);
    }
}

// A speed past the controller's fastest clock (50 MHz) reaches the device as asked, and the
// controller clamps each transfer to its own: the wire, the FPGA and the summary see 50 MHz.
TEST(SpiSpeed, AClockPastTheControllersIsClamped) {
    const json any_clock = {{"fpga", {{"max_clock_hz", 4294967295U}}},
                            {"flash", {{"erase_seconds", 0}}}};
    for (const Tool &t : tools) {
        const Result at_max = e2e::run(t.name, with_speed(t, "50000000"), {.scenario = any_clock});
        for (const char *word : {"50000001", "4294967295"}) {
            SCOPED_TRACE(t.name + " --speed " + word);
            const Result r = e2e::run(t.name, with_speed(t, word), {.scenario = any_clock});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, at_max.out);
            ASSERT_EQ(r.events("spi_speed").size(), 1u);
            EXPECT_EQ(r.events("spi_speed")[0]["hz"].get<uint64_t>(), std::stoull(word));
            for (const json &e : r.events("spi")) {
                EXPECT_EQ(e["hz"], 50000000) << e.dump();
            }
            const auto wire = r.report["time"]["wire_ns"].get<uint64_t>();
            EXPECT_EQ(wire, at_max.report["time"]["wire_ns"].get<uint64_t>());
            EXPECT_EQ(wire, wire_ns_of(r));
            ASSERT_EQ(r.report["fpga"]["clocks"].size(), 1u);
            EXPECT_EQ(r.report["fpga"]["clocks"][0]["hz"], 50000000);
        }
    }
    // Past the FPGA's own limit the broken rule names the clock the frames were sent at.
    const Result r = e2e::run("bridgeid", with_speed(tools[0], "4294967295"));
    ASSERT_EQ(r.report["rules"].size(), 1u) << r.report["rules"].dump();
    EXPECT_EQ(r.report["rules"][0]["what"],
              "frames at 50000000 Hz, faster than the 20000000 Hz that the FPGA takes: it finds no "
              "valid frame in them");
}

// A device that refuses the clock asked for ends the run with the speed line, nothing sent.
TEST(SpiSpeed, ARefusedSpeedIsTheSpeedLine) {
    const json refused = {
        {"faults", {{{"device", "spi"}, {"op", "ioctl"}, {"nth", 1}, {"errno", "EINVAL"}}}}};
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.name);
        const Result r = e2e::run(t.name, with_speed(t, "3000000"), {.scenario = refused});
        EXPECT_EQ(r.out, t.before_clock +
                             "Cannot set the SPI clock of /dev/spidev1.0 to 3000000 Hz: Invalid "
                             "argument\n");
        EXPECT_EQ(r.status, t.refused_clock_status);
        EXPECT_EQ(count(r, "spi"), 0u);
    }
}

// The FPGA takes frames up to its fastest clock (fpga.max_clock_hz, by default the faster of
// the tools' own 10 and 20 MHz): a faster frame is a broken rule, and the FPGA finds no frame
// in it, so that nothing reaches a register and a read's reply floats high.
TEST(SpiSpeed, AClockFasterThanTheFpgaTakesIsABrokenRule) {
    struct Case {
        const char *name;
        const Tool &tool;
        std::string speed; // "" for the tool's own
        json fpga;
        bool too_fast;
        std::string out_has;
        int status;
    };
    const Case cases[] = {
        {"bridgeid above the default limit", tools[0], "20000001", json::object(), true,
         "stayed full", 1},
        {"bridgeid at the default limit", tools[0], "", json::object(), false, "cmd=", 0},
        {"flashload's own clock above a slower FPGA",
         tools[1],
         "",
         {{"max_clock_hz", 5000000}},
         true,
         "No such subcard!\n",
         253},
        {"flashload at a slower FPGA's limit",
         tools[1],
         "5000000",
         {{"max_clock_hz", 5000000}},
         false,
         "Update finish!\n",
         0},
        {"flashload above the default limit", tools[1], "25000000", json::object(), true,
         "No such subcard!\n", 253},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = quick_erase;
        scenario["fpga"] = c.fpga;
        const Result r =
            e2e::run(c.tool.name, c.speed.empty() ? c.tool.args : with_speed(c.tool, c.speed),
                     {.scenario = scenario});
        EXPECT_TRUE(has(r.out, c.out_has)) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out;
        const json &rules = r.report["rules"];
        if (!c.too_fast) {
            EXPECT_TRUE(rules.empty()) << rules.dump();
            continue;
        }
        const uint64_t hz = c.speed.empty() ? c.tool.own_hz : std::stoull(c.speed);
        const uint32_t limit = c.fpga.empty() ? 20000000 : c.fpga["max_clock_hz"].get<uint32_t>();
        ASSERT_EQ(rules.size(), 1u) << "said once for the run: " << rules.dump();
        EXPECT_EQ(rules[0]["model"], "fpga");
        EXPECT_EQ(rules[0]["what"], "frames at " + std::to_string(hz) + " Hz, faster than the " +
                                        std::to_string(limit) +
                                        " Hz that the FPGA takes: it finds no valid frame in them");
        // No register saw an access, and no flash a start.
        EXPECT_EQ(count(r, "reg_read") + count(r, "reg_write"), 0u);
        for (const auto &item : r.report["flash"].items()) {
            EXPECT_FALSE(item.value()["started"].get<bool>()) << item.key();
        }
        EXPECT_GT(r.report["fpga"]["clocks"][0]["frames"].get<uint64_t>(), 0u);
    }
}

} // namespace
