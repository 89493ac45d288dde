// The run's one clock: every process of the run (a shell, date, a tool on the board) reads it
// through every clock id of the board's, it never goes back, it moves only by the models' costs,
// the waits and the clock reads (100 ns each), and every pure wait is on it.
#include "sim/core/time_units.h"
#include "tests/support/e2e_run.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boardsim::ns_per_s;
using e2e::json;
using e2e::Result;
using e2e::tool;

constexpr uint64_t read_ns = 100; // what one clock read costs on the board's clock
constexpr uint64_t ms = 1000000;

#define NATIVE_ONLY()                                                                              \
    if (!e2e::run_prefix().empty()) {                                                              \
        GTEST_SKIP() << "a shell script does not run under the emulator";                          \
    }

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct ClockRun {
    Result r;
    json report;
    std::vector<json> trace;
};

ClockRun run_script(const std::string &name, const std::vector<std::string> &command) {
    const std::string base = e2e::scratch_dir() + "/" + name;
    std::vector<std::string> args = {"--quiet", "--report",      base + ".json",
                                     "--trace", base + ".jsonl", "--"};
    args.insert(args.end(), command.begin(), command.end());
    ClockRun run;
    run.r = e2e::boardsim(args);
    std::ifstream report(base + ".json");
    if (report) {
        report >> run.report;
    }
    run.trace = e2e::read_trace(base + ".jsonl");
    return run;
}

// clock_user MODE ARG, in a process that opened a device first ("open") or in one that never
// does; each run's files are named after the mode.
ClockRun run_clock_user(const std::string &mode, const std::string &arg, bool on_board) {
    std::vector<std::string> command = {tool("clock_user"), mode, arg};
    if (on_board) {
        command.insert(command.begin() + 1, "open");
    }
    return run_script(on_board ? mode + "-board" : mode, command);
}

uint64_t host_ns(clockid_t id) {
    timespec t = {};
    clock_gettime(id, &t);
    return static_cast<uint64_t>(t.tv_sec) * ns_per_s + static_cast<uint64_t>(t.tv_nsec);
}

// A shell's date before and after a tool, and a program on the board between them, all read one
// clock: in order, and what passed between the two dates is the board's time, the tool's second
// of waiting in it, not the real time of the run.
TEST(BoardClock, DatesAroundAToolReadTheBoardsTimeInOrder) {
    NATIVE_ONLY();
    const ClockRun run =
        run_script("dates", {"sh", "-c",
                             "date +%s%N; " + tool("bridgeid") + " 4 >/dev/null; " +
                                 tool("clock_user") + " open realtime monotonic; date +%s%N"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<std::string> out = lines_of(run.r.out);
    ASSERT_EQ(out.size(), 4u) << run.r.out;
    const uint64_t before = std::stoull(out[0]);
    const uint64_t between = std::stoull(out[1].substr(out[1].find(' ') + 1));
    const uint64_t after = std::stoull(out[3]);
    EXPECT_LE(before, between) << run.r.out;
    EXPECT_LE(between, after) << run.r.out;
    const uint64_t total = run.report["time"]["total_ns"].get<uint64_t>();
    // bridgeid waits 1 s on the board; the second date comes after all of it and after nothing
    // else than the board's time.
    EXPECT_GE(after - before, 1000 * ms) << run.r.out;
    EXPECT_LE(after - before, total) << run.r.out;
    EXPECT_GE(run.report["time"]["reads"].get<uint64_t>(), 4u);
    EXPECT_EQ(run.report["time"]["read_ns"].get<uint64_t>(),
              run.report["time"]["reads"].get<uint64_t>() * read_ns);
}

// CLOCK_MONOTONIC does not jump back when the program opens its first device; the run started
// it at the host's clock, so it stands at or past what the host's read when the run started.
TEST(BoardClock, MonotonicGoesOnAcrossTheFirstDeviceOpen) {
    const uint64_t host_before = host_ns(CLOCK_MONOTONIC);
    const ClockRun run = run_script(
        "open", {tool("clock_user"), "monotonic", "boottime", "open", "monotonic", "boottime"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<std::string> out = lines_of(run.r.out);
    ASSERT_EQ(out.size(), 4u) << run.r.out;
    const auto value = [&](size_t i) { return std::stoull(out[i].substr(out[i].find(' ') + 1)); };
    EXPECT_GE(value(0), host_before);
    EXPECT_EQ(value(2), value(0) + 2 * read_ns) << run.r.out;
    EXPECT_EQ(value(3), value(1) + 2 * read_ns) << run.r.out;
}

// CLOCK_TAI keeps the host's distance from CLOCK_REALTIME; the CPU-time clocks are the host's:
// 30 ms of CPU are 30 ms on them, while the board's clock moved only by the reads.
TEST(BoardClock, TaiIsRealtimesPeerAndCpuClocksAreTheHosts) {
    const auto host_offset = static_cast<int64_t>(host_ns(CLOCK_TAI) - host_ns(CLOCK_REALTIME));
    const ClockRun run =
        run_script("cpu", {tool("clock_user"), "open", "realtime", "tai", "cpu", "30"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<std::string> out = lines_of(run.r.out);
    ASSERT_EQ(out.size(), 3u) << run.r.out;
    const uint64_t realtime = std::stoull(out[0].substr(out[0].find(' ') + 1));
    const uint64_t tai = std::stoull(out[1].substr(out[1].find(' ') + 1));
    // The two host reads above lie some microseconds apart.
    EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(tai - realtime - read_ns)),
                static_cast<double>(host_offset), 1e6)
        << run.r.out;
    std::istringstream cpu(out[2]);
    std::string word;
    std::vector<uint64_t> numbers;
    while (cpu >> word) {
        if (std::isdigit(static_cast<unsigned char>(word[0])) != 0) {
            numbers.push_back(std::stoull(word));
        }
    }
    ASSERT_EQ(numbers.size(), 5u) << out[2];
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(numbers[i], 30 * ms) << out[2];
    }
    EXPECT_LT(numbers[4], 1 * ms) << "the monotonic time the CPU burning took: " << out[2];
}

// A loop that polls the clock until a board deadline ends: each read costs 100 ns, so 100 ms
// are exactly a million reads, on the board or not.
TEST(BoardClock, APollingLoopEndsAtItsDeadline) {
    for (const bool on_board : {false, true}) {
        const ClockRun run = run_clock_user("poll", "100", on_board);
        ASSERT_FALSE(run.r.timed_out);
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.r.out, "reads 1000000\n");
        EXPECT_GE(run.report["time"]["read_ns"].get<uint64_t>(), 100 * ms);
        EXPECT_EQ(run.report["time"]["wait_ns"].get<uint64_t>(), 0u);
    }
}

// A script's sleep 5 is five seconds of the board's clock, in the trace as a wait, and takes
// no five real seconds.
TEST(BoardClock, AScriptsSleepIsBoardTime) {
    NATIVE_ONLY();
    const auto start = std::chrono::steady_clock::now();
    const ClockRun run = run_script("sleep", {"sh", "-c",
                                              tool("clock_user") + " monotonic; sleep 5; " +
                                                  tool("clock_user") + " monotonic"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<std::string> out = lines_of(run.r.out);
    ASSERT_EQ(out.size(), 2u) << run.r.out;
    const uint64_t first = std::stoull(out[0].substr(out[0].find(' ') + 1));
    const uint64_t second = std::stoull(out[1].substr(out[1].find(' ') + 1));
    EXPECT_GE(second - first, 5000 * ms + read_ns);
    EXPECT_LT(second - first, 5001 * ms) << "only the reads of the processes between";
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(run.report["time"]["wait_ns"].get<uint64_t>(), 5000 * ms);
    EXPECT_EQ(run.report["time"]["waits"].get<uint64_t>(), 1u);
    std::vector<json> waits;
    for (const json &e : run.trace) {
        if (e["ev"] == "wait") {
            waits.push_back(e);
        }
    }
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]["us"], 5000000);
}

// Every pure wait takes its timeout on the board's clock and ends as a timeout: 250 ms each,
// and the read that follows; a wait on a descriptor that is ready stays real and ends at once.
TEST(BoardClock, PureWaitsAreBoardTime) {
    const ClockRun run = run_script("waits", {tool("clock_user"), "open", "waits", "250", "ready"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.out, "select 0 250000100\n"
                         "pselect 0 250000100\n"
                         "poll 0 250000100\n"
                         "ppoll 0 250000100\n"
                         "epoll_wait 0 250000100\n"
                         "epoll_pwait 0 250000100\n"
                         "sigtimedwait(EAGAIN) -1 250000100\n"
                         "ready 1 100\n");
    std::vector<std::string> calls;
    for (const json &e : run.trace) {
        if (e["ev"] == "wait") {
            EXPECT_EQ(e["us"], 250000) << e.dump();
            calls.push_back(e["call"].get<std::string>());
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"select", "pselect", "poll", "ppoll", "epoll_wait",
                                               "epoll_pwait", "sigtimedwait"}));
}

// A timerfd of the board's clock expires on it: a read waits to the expiry, poll and select
// wake at it (or at their own timeout when that comes first), a read that does not block finds
// nothing before it, a poll without timeout finds it expired, and a periodic one counts the
// periods that passed.
TEST(BoardClock, TimerfdsExpireOnTheBoardsClock) {
    for (const bool on_board : {false, true}) {
        const ClockRun run = run_clock_user("timerfd", "100", on_board);
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.r.out, "read 1 100000000\n"
                             "gettime 99999900 100000000\n"
                             "nonblocking -1 EAGAIN\n"
                             "poll 1 99999900\n"
                             "revents 1 read 1\n"
                             "poll-timeout 0 50000100\n"
                             "select 1 49999700\n"
                             "set 1 read 1\n"
                             "poll-at-once 1 100\n"
                             "overrun read 3\n"
                             "abstime 1 100000000\n");
        std::vector<std::string> calls;
        for (const json &e : run.trace) {
            if (e["ev"] == "wait") {
                calls.push_back(e["call"].get<std::string>() + " " + e["us"].dump());
            }
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"read 99999", "poll 99999", "poll 50000",
                                                   "select 49999", "usleep 350000", "read 99999"}));
    }
}

// An epoll instance cannot wait on the board's clock: watching a timerfd of it stops the run,
// with why, rather than leave the program waiting for a timer that never fires.
TEST(BoardClock, EpollOnATimerfdOfTheBoardStopsTheRun) {
    const ClockRun run = run_script("epoll", {tool("clock_user"), "epoll-timerfd"});
    EXPECT_EQ(run.r.status, 125);
    // What the program wrote before, still in its buffer (its output is a pipe), goes out.
    EXPECT_EQ(run.r.out, "adding a timerfd to an epoll instance\n");
    EXPECT_NE(run.r.err.find("boardsim: clock_user watches a timerfd of the board's clock with "
                             "epoll, which the simulated board cannot take: the run stops\n"),
              std::string::npos)
        << run.r.err;
}

// clock_nanosleep with TIMER_ABSTIME sleeps until that time of the clock it names, in a process
// that never opened a device too.
TEST(BoardClock, AbsoluteSleepsEndAtTheirTimeOnEachClock) {
    for (const bool on_board : {false, true}) {
        const ClockRun run = run_clock_user("abstime", "1500", on_board);
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.r.out, "abstime monotonic 0 1500000100\n"
                             "abstime realtime 0 1500000100\n"
                             "abstime boottime 0 1500000100\n"
                             "abstime tai 0 1500000100\n");
        EXPECT_EQ(run.report["time"]["wait_ns"].get<uint64_t>(), 4 * 1500 * ms);
    }
}

} // namespace
