// bridgeid on the simulated board: output, exit status and the register traffic on the wire.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace {

using e2e::accesses;
using e2e::count;
using e2e::expect_one_line_then_usage;
using e2e::json;
using e2e::Result;
using support::hex_word;

const std::string usage = "Usage: bridgeid <Id(0-4)>\nExample: bridgeid 3\n";

std::string cmd_echo(int id) {
    return "cmd=\r:M0:ID " + std::to_string(id) + "\r\n";
}

std::string command_text(int id) {
    return "\r:M0:ID " + std::to_string(id) + "\r";
}

// The accesses of a clean send: a status read, then the character, for each character.
std::vector<std::string> clean_send(uint32_t base, const std::string &text) {
    std::vector<std::string> out;
    for (const char c : text) {
        out.push_back("r " + hex_word(base + 8));
        out.push_back("w " + hex_word(base + 4) + " " + hex_word(static_cast<unsigned char>(c)));
    }
    return out;
}

TEST(Bridgeid, WrongArgumentsPrintUsageAndTouchNoHardware) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"3", "4"}, {"abc"}, {"0X4"}, {"12abc"}, {""}, {"-1"}, {"0x"}, {"4 "},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("no argument") : "\"" + args[0] + "\"");
        const Result r = e2e::run("bridgeid", args);
        expect_one_line_then_usage(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count(r, "open"), 0u);
        EXPECT_EQ(r.report["device_ops"], 0);
    }
}

// The open's line, then the system's reason.
TEST(Bridgeid, DeviceThatCannotBeOpened) {
    struct Case {
        const char *name;
        json scenario;
        std::string reason;
    };
    const Case cases[] = {
        {"no device", {{"spidev", {{"present", false}}}}, "No such file or directory"},
        {"no permission",
         {{"faults", {{{"device", "spi"}, {"op", "open"}, {"errno", "EACCES"}}}}},
         "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = c.scenario});
        EXPECT_EQ(r.out, "Cant' open /dev/spidev1.0\n/dev/spidev1.0: " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count(r, "spi"), 0u);
        EXPECT_EQ(count(r, "spi_speed"), 0u);
    }
}

// A device that refuses the bus clock would be driven at a speed the tool did not choose: one
// line with the path and the reason, status 1, nothing sent.
TEST(Bridgeid, RefusedClockEndsTheRunBeforeAnyFrame) {
    struct Case {
        const char *name;
        json fault;
        std::string reason;
    };
    const Case cases[] = {
        {"not a spidev",
         {{"device", "spi"}, {"op", "ioctl"}, {"nth", 1}, {"errno", "ENOTTY"}},
         "Inappropriate ioctl for device"},
        {"controller set-up fails",
         {{"device", "spi"}, {"op", "ioctl"}, {"nth", 1}, {"errno", "EINVAL"}},
         "Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = {{"faults", {c.fault}}}});
        EXPECT_EQ(r.out,
                  "Cannot set the SPI clock of /dev/spidev1.0 to 20000000 Hz: " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count(r, "spi"), 0u);
        EXPECT_EQ(r.report["uart"]["0x50000"]["text"], "");
        EXPECT_TRUE(e2e::waits_us(r).empty()) << "no pause after a command never sent";
    }
}

// One run per device: a device that another run holds, or that cannot be locked, ends the run
// as one that cannot be opened, before any frame.
TEST(Bridgeid, DeviceThatCannotBeLocked) {
    struct Case {
        const char *name;
        json scenario;
        std::string out;
    };
    const Case cases[] = {
        {"another run holds it",
         {{"spidev", {{"held_by_other_run", true}}}},
         "/dev/spidev1.0 is busy: another run is using it\n"},
        {"no locks",
         {{"faults", {{{"op", "flock"}, {"errno", "ENOLCK"}}}}},
         "Cannot lock /dev/spidev1.0: No locks available\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = c.scenario});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count(r, "spi"), 0u);
        EXPECT_EQ(count(r, "spi_speed"), 0u);
        EXPECT_TRUE(r.report["rules"].empty()) << "the lock is asked for without waiting";
    }
}

TEST(Bridgeid, IdTableSelectsTheBlock) {
    struct Case {
        const char *arg;
        int id;
        uint32_t base;
    };
    const Case cases[] = {
        {"4", 4, 0x50000}, {"0x4", 4, 0x50000}, {"4294967300", 4, 0x50000},
        {"3", 3, 0x60000}, {"0x3", 3, 0x60000}, {"0", 3, 0x60000},
        {"2", 3, 0x60000}, {"7", 3, 0x60000},   {"4294967299", 3, 0x60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        const Result r = e2e::run("bridgeid", {c.arg});
        EXPECT_EQ(r.out, cmd_echo(c.id));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(accesses(r), clean_send(c.base, command_text(c.id)));
        const uint32_t other = c.base == 0x50000 ? 0x60000 : 0x50000;
        EXPECT_EQ(r.report["uart"][hex_word(c.base)]["text"], command_text(c.id));
        EXPECT_EQ(r.report["uart"][hex_word(other)]["text"], "");
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

TEST(Bridgeid, DeviceSetUpFramesPauseAndClose) {
    const Result r = e2e::run("bridgeid", {"4"});
    ASSERT_EQ(r.status, 0);
    const auto opens = r.events("open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["flags"], 0x902); // O_RDWR | O_NOCTTY | O_NONBLOCK
    const auto speeds = r.events("spi_speed");
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_EQ(speeds[0]["hz"], 20000000);

    // Exactly ten characters, the terminating zero not among them; each access one window: the
    // status read of block 0x50000, then the character into its transmit register.
    std::vector<std::string> windows;
    for (const char c : command_text(4)) {
        windows.emplace_back("a1000500080000000000");
        windows.push_back("010005000400000000" + support::hex(std::string(1, c)));
    }
    const auto spi = r.events("spi");
    std::vector<std::string> outs;
    for (const json &e : spi) {
        outs.push_back(e["out"].get<std::string>());
    }
    ASSERT_EQ(outs, windows);
    EXPECT_EQ(spi[0]["req"], "0x40406b00");
    EXPECT_EQ(spi[0]["out"], "a1000500080000000000");
    EXPECT_EQ(spi[1]["req"], "0x40206b00");
    EXPECT_EQ(spi[1]["out"], "0100050004000000000d");
    EXPECT_EQ(spi[5]["out"], "0100050004000000004d"); // "M"

    // One pause of a second after the send, then the close, then nothing.
    EXPECT_EQ(e2e::waits_us(r), std::vector<uint64_t>{1000000});
    size_t last_spi = 0, wait_at = 0, close_at = 0;
    for (size_t i = 0; i < r.trace.size(); ++i) {
        const std::string ev = r.trace[i].value("ev", "");
        last_spi = ev == "spi" ? i : last_spi;
        wait_at = ev == "wait" ? i : wait_at;
        close_at = ev == "close" ? i : close_at;
    }
    EXPECT_LT(last_spi, wait_at);
    EXPECT_LT(wait_at, close_at);
}

TEST(Bridgeid, FullTransmitterDelaysInMillisecondSteps) {
    const json scenario = {{"uart", {{"0x50000", {{"busy", {{"0", 2}, {"8", 3}}}}}}}};
    const Result r = e2e::run("bridgeid", {"4"}, {.scenario = scenario});
    EXPECT_EQ(r.out, cmd_echo(4));
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected = clean_send(0x50000, command_text(4));
    // Two extra status reads before the first character, three before the ID digit.
    expected.insert(expected.begin() + 16, 3, "r 0x50008");
    expected.insert(expected.begin(), 2, "r 0x50008");
    EXPECT_EQ(accesses(r), expected);
    std::vector<uint64_t> waits(5, 1000);
    waits.push_back(1000000);
    EXPECT_EQ(e2e::waits_us(r), waits);
    EXPECT_EQ(r.report["uart"]["0x50000"]["text"], command_text(4));
    EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
}

// Unacknowledged status reads hold no character back; but a block that acknowledged none of
// them has given no sign that it is there: after the pause one line says so, and the run fails.
// One acknowledged read among them is enough.
TEST(Bridgeid, UnacknowledgedStatusReadsDoNotHoldTheCharacters) {
    std::vector<int> all_but_the_last; // ten status reads, each with its retry
    for (int k = 1; k < 20; ++k) {
        all_but_the_last.push_back(k);
    }
    struct Case {
        const char *name;
        json unacknowledged;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"every status read", "all",
         "UART at 0x60004 acknowledged no status read: the 10 characters went out unchecked\n", 1},
        {"all but the last retry", all_but_the_last, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const json scenario = {{"uart", {{"0x60000", {{"unacknowledged", c.unacknowledged}}}}}};
        const Result r = e2e::run("bridgeid", {"3"}, {.scenario = scenario});
        EXPECT_EQ(r.out, cmd_echo(3) + c.line);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> expected;
        for (const char ch : command_text(3)) {
            expected.push_back("r 0x60008");
            expected.push_back("retry 0x60008");
            expected.push_back("w 0x60004 " + hex_word(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(accesses(r), expected);
        EXPECT_EQ(r.report["uart"]["0x60000"]["text"], command_text(3));
        EXPECT_EQ(e2e::waits_us(r), std::vector<uint64_t>{1000000}) << "the pause stays";
    }
}

TEST(Bridgeid, UnacknowledgedReadKeepsTheLastStatusSeen) {
    // Status read 2 shows the transmitter full; reads 3 and 4 (and their retries) go
    // unanswered, so the loop keeps waiting on the full status it saw, then goes on.
    const json scenario = {
        {"uart", {{"0x50000", {{"busy", {{"1", 1}}}, {"unacknowledged", {3, 4, 5, 6}}}}}}};
    const Result r = e2e::run("bridgeid", {"4"}, {.scenario = scenario});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report["uart"]["0x50000"]["text"], command_text(4));
    const std::vector<uint64_t> waits = e2e::waits_us(r);
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(waits[0], 1000u);
    EXPECT_EQ(waits[1], 1000u);
    EXPECT_EQ(waits[2], 1000u);
    EXPECT_EQ(waits[3], 1000000u);
}

TEST(Bridgeid, TransmitterThatStaysFullEndsTheSend) {
    struct Case {
        const char *name;
        json uart;
        size_t sent;
    };
    const Case cases[] = {
        {"full from the start", {{"busy_from", 0}}, 0},
        {"full after four characters", {{"busy_from", 4}}, 4},
        {"full, then status reads unanswered",
         {{"busy", {{"2", 1}}}, {"unacknowledged", "all"}},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json uart = c.uart;
        if (std::string(c.name).find("unanswered") != std::string::npos) {
            // The third status read shows full; every later one goes unanswered.
            std::vector<int> later;
            for (int k = 4; k < 2100; ++k) {
                later.push_back(k);
            }
            uart = {{"busy", {{"2", 1}}}, {"unacknowledged", later}};
        }
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = {{"uart", {{"0x50000", uart}}}}});
        EXPECT_EQ(r.out, cmd_echo(4) + "UART at 0x50004 stayed full for 1000 ms: " +
                             std::to_string(c.sent) + " of 10 characters sent\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.report["uart"]["0x50000"]["text"], command_text(4).substr(0, c.sent));
        // A thousand polls of a millisecond, and no pause after a send that stopped.
        EXPECT_EQ(e2e::waits_us(r), std::vector<uint64_t>(1000, 1000));
        EXPECT_EQ(count(r, "reg_write"), c.sent);
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

TEST(Bridgeid, FailedCharacterWriteStopsTheSend) {
    // Transfers alternate status read, character write: transfer 6 is the third character.
    const json scenario = {
        {"faults", {{{"device", "spi"}, {"op", "transfer"}, {"nth", 6}, {"errno", "EIO"}}}}};
    const Result r = e2e::run("bridgeid", {"4"}, {.scenario = scenario});
    EXPECT_EQ(r.out, cmd_echo(4) +
                         "Write to UART at 0x50004 failed: Input/output error: 2 of 10 characters "
                         "sent\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.report["uart"]["0x50000"]["text"], "\r:");
    EXPECT_EQ(count(r, "spi"), 5u) << "nothing is sent after the failed write";
    EXPECT_EQ(count(r, "close"), 1u);
    EXPECT_TRUE(e2e::waits_us(r).empty()) << "no pause after a send that stopped";
}

// The pause of a second belongs to a sent command, whether or not its status reads were
// acknowledged; a send that stopped on a failure ends the run at once. Read on the virtual clock:
// the waits in the trace and the board time of the run.
TEST(Bridgeid, PauseFollowsOnlyASentCommand) {
    const auto transfer_fault = [](int nth, const char *err) {
        return json{
            {"faults", {{{"device", "spi"}, {"op", "transfer"}, {"nth", nth}, {"errno", err}}}}};
    };
    struct Case {
        const char *name;
        json scenario;
        int status;
        bool pause;
    };
    const Case cases[] = {
        {"a clean send", nullptr, 0, true},
        {"no status read acknowledged",
         {{"uart", {{"0x50000", {{"unacknowledged", "all"}}}}}},
         1,
         true},
        {"the first character's write failed", transfer_fault(2, "EIO"), 1, false},
        {"the last character's write failed", transfer_fault(20, "ESHUTDOWN"), 1, false},
        {"the transmitter stayed full", {{"uart", {{"0x50000", {{"busy_from", 9}}}}}}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = c.scenario});
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::vector<uint64_t> waits = e2e::waits_us(r);
        const bool paused = !waits.empty() && waits.back() == 1000000;
        EXPECT_EQ(paused, c.pause);
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000000), c.pause ? 1 : 0);
        // On the virtual clock: from the last transfer to the close, the pause or nothing.
        uint64_t last_spi_ns = 0;
        uint64_t close_ns = 0;
        for (const json &e : r.trace) {
            const std::string ev = e.value("ev", "");
            last_spi_ns = ev == "spi" ? e["t_ns"].get<uint64_t>() : last_spi_ns;
            close_ns = ev == "close" ? e["t_ns"].get<uint64_t>() : close_ns;
        }
        ASSERT_EQ(count(r, "close"), 1u);
        ASSERT_GE(close_ns, last_spi_ns);
        EXPECT_EQ(close_ns - last_spi_ns, c.pause ? 1000000000u : 0u);
    }
}

TEST(Bridgeid, FailedStatusReadTransfersDoNotHoldTheCharacters) {
    // Every status read and its retry fail as transfers: unacknowledged, the characters go out,
    // the pause follows, and then the line that no status read was acknowledged.
    json faults = json::array();
    for (int k = 1; k <= 30; k += 3) {
        faults.push_back({{"device", "spi"}, {"op", "transfer"}, {"nth", k}, {"count", 2}});
    }
    const Result r = e2e::run("bridgeid", {"4"}, {.scenario = {{"faults", faults}}});
    EXPECT_EQ(r.out, cmd_echo(4) + "UART at 0x50004 acknowledged no status read: the 10 "
                                   "characters went out unchecked\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::waits_us(r), std::vector<uint64_t>{1000000});
    EXPECT_EQ(r.report["uart"]["0x50000"]["text"], command_text(4));
    // Each character: its status read and the retry fail, then the character goes out.
    std::vector<std::string> expected;
    for (const char c : command_text(4)) {
        expected.insert(expected.end(), {"fault", "fault"});
        expected.push_back("w 0x50004 " + hex_word(static_cast<unsigned char>(c)));
    }
    std::vector<std::string> seen;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if (ev == "fault") {
            seen.push_back(ev);
        } else if (ev == "reg_read") {
            seen.push_back("r " + e["addr"].get<std::string>());
        } else if (ev == "reg_write") {
            seen.push_back("w " + e["addr"].get<std::string>() + " " +
                           e["value"].get<std::string>());
        }
    }
    EXPECT_EQ(seen, expected);
}

} // namespace

namespace {

// A register access is complete only when its whole window moved: a short character write is a
// failed write, a short status read an unacknowledged one.
TEST(Bridgeid, ShortTransfersAreIncompleteAccesses) {
    struct Case {
        const char *name;
        uint64_t transfer; // status read, character write, ... : 6 is the third character
        bool reaches_device;
        std::string out;
        int status;
        std::string text; // what the UART block received
        size_t transfers;
    };
    const Case cases[] = {
        {"a character write moves 5 bytes", 6, false,
         cmd_echo(4) +
             "Write to UART at 0x50004 failed: 5 of 10 bytes moved: 2 of 10 characters sent\n",
         1, "\r:", 6},
        {"a character write moves 5 bytes that reach the block", 6, true,
         cmd_echo(4) +
             "Write to UART at 0x50004 failed: 5 of 10 bytes moved: 2 of 10 characters sent\n",
         1, "\r:M", 6},
        // The reply came in whole, but the transfer reports 5 bytes: the retry reads again.
        {"a status read moves 5 bytes", 5, true, cmd_echo(4), 0, command_text(4), 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const json scenario = {{"faults",
                                {{{"device", "spi"},
                                  {"op", "transfer"},
                                  {"nth", c.transfer},
                                  {"result", 5},
                                  {"reaches_device", c.reaches_device}}}}};
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = scenario});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.report["uart"]["0x50000"]["text"], c.text);
        EXPECT_EQ(count(r, "spi"), c.transfers - (c.reaches_device ? 0 : 1));
        // The pause follows a sent command only.
        EXPECT_EQ(e2e::waits_us(r),
                  c.status == 0 ? std::vector<uint64_t>{1000000} : std::vector<uint64_t>{});
        if (c.status == 0) {
            // The transfer after the short read is its retry (select 0x01 | 0xC0).
            EXPECT_EQ(r.events("spi").at(c.transfer)["out"].get<std::string>().substr(0, 2), "c1");
        }
    }
}

// SIGINT and SIGTERM stop the send before the next access (the status read or character write
// in flight finished) with one line that says what the block was given, and the run ends by the
// signal; before the first access (here at the lock) and once every character went out, at
// once. Every other signal keeps its default action. What was printed before either end is in
// the log: standard output goes out line by line.
TEST(Bridgeid, AStopSignalSaysWhatWasSent) {
    struct Case {
        const char *name;
        const char *signal;
        int number;
        json fault; // where the signal arrives, as the operation returns
        json uart;  // the block's settings
        std::string out;
        size_t characters; // that the block took
    };
    const auto at_transfer = [](int nth) {
        return json{{"device", "spi"}, {"op", "transfer"}, {"nth", nth}};
    };
    const json plain = json::object();
    const json unacknowledged = {{"unacknowledged", "all"}};
    const std::string line = cmd_echo(4) + "Stopped by ";
    const Case cases[] = {
        {"the lock",
         "SIGTERM",
         SIGTERM,
         {{"device", "spi"}, {"op", "flock"}},
         plain,
         "Stopped by SIGTERM: nothing was sent to the board\n",
         0},
        {"the first status read", "SIGTERM", SIGTERM, at_transfer(1), plain,
         line + "SIGTERM: 0 of 10 characters sent to the UART at 0x50004\n", 0},
        {"the second status read", "SIGINT", SIGINT, at_transfer(3), plain,
         line + "SIGINT: 1 of 10 characters sent to the UART at 0x50004\n", 1},
        {"the second character", "SIGTERM", SIGTERM, at_transfer(4), plain,
         line + "SIGTERM: 2 of 10 characters sent to the UART at 0x50004\n", 2},
        {"the last character", "SIGINT", SIGINT, at_transfer(20), plain,
         line + "SIGINT: the command was sent to the UART at 0x50004\n", 10},
        {"the last character, no status read acknowledged", "SIGTERM", SIGTERM, at_transfer(30),
         unacknowledged,
         line + "SIGTERM: the 10 characters were sent to the UART at 0x50004, which acknowledged "
                "no status read\n",
         10},
        {"SIGHUP", "SIGHUP", SIGHUP, at_transfer(3), plain, cmd_echo(4), 1},
        {"SIGKILL", "SIGKILL", SIGKILL, at_transfer(3), plain, cmd_echo(4), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["signal"] = c.signal;
        const json scenario = {{"faults", {fault}}, {"uart", {{"0x50000", c.uart}}}};
        const Result r = e2e::run("bridgeid", {"4"}, {.scenario = scenario});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 128 + c.number);
        EXPECT_EQ(r.report["uart"]["0x50000"]["text"], command_text(4).substr(0, c.characters));
        EXPECT_TRUE(e2e::waits_us(r).empty()) << "no pause after a stop";
    }
}

} // namespace
