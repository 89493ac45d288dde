// Programs side by side on one board, in board-time order: the same run gives the same result on
// two cores and on all, the run takes the board time the board would take, and timers, signals
// and waits for ever behave as they would on the board.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;
using e2e::tool;

constexpr uint64_t ms = 1000000;
constexpr uint64_t s = 1000 * ms;

#define NATIVE_ONLY()                                                                              \
    if (!e2e::run_prefix().empty()) {                                                              \
        GTEST_SKIP() << "a shell script does not run under the emulator";                          \
    }

std::string quoted(const std::string &word) {
    std::string q = "'";
    for (const char c : word) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct BoardRun {
    Result r;
    json report;
    std::string trace; // as written
};

// boardsim --quiet with a report and a trace, on every core or only on those of cpus
// (taskset's list).
BoardRun board_run(const std::string &name, const std::vector<std::string> &command,
                   const std::string &cpus = "") {
    const std::string base = e2e::scratch_dir() + "/" + name;
    std::vector<std::string> args = {"--quiet", "--report",      base + ".json",
                                     "--trace", base + ".jsonl", "--"};
    args.insert(args.end(), command.begin(), command.end());
    BoardRun run;
    if (cpus.empty()) {
        run.r = e2e::boardsim(args);
    } else {
        std::string line = "exec taskset -c " + cpus + " " + quoted(tool("boardsim"));
        for (const std::string &a : args) {
            line += " " + quoted(a);
        }
        run.r = e2e::shell(line);
    }
    std::ifstream report(base + ".json");
    if (report) {
        report >> run.report;
    }
    run.trace = read_text(base + ".jsonl");
    return run;
}

BoardRun script_run(const std::string &name, const std::string &script,
                    const std::string &cpus = "") {
    return board_run(name, {"sh", "-c", script}, cpus);
}

uint64_t total_ns(const BoardRun &run) {
    return run.report["time"]["total_ns"].get<uint64_t>();
}

// A bitstream with data from byte 0: an 0xFF, the sync word, then n - 5 bytes.
std::string bitstream_file(const std::string &name, size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<char>(i * 7 + 1);
    }
    data.replace(0, 5, "\xff\xaa\x99\x55\x66");
    return e2e::write_file(name, data);
}

std::string image_file(const std::string &name, size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<char>(i * 13 + 5);
    }
    return e2e::write_file(name, data);
}

const json *program(const BoardRun &run, const std::string &name) {
    for (const json &p : run.report["programs"]) {
        if (p["name"] == name) {
            return &p;
        }
    }
    return nullptr;
}

const char *const core_sets[] = {"", "0,1"};

// flashload holds the device through its 3-second erase, so bridgeid at 1 s finds it busy: in
// every run, however the host schedules the two.
TEST(BoardTime, ASecondToolFindsTheFirstBusyInEveryRun) {
    NATIVE_ONLY();
    const std::string bit = bitstream_file("busy.bit", 4096);
    const std::string script = tool("flashload") + " 1 0 " + bit + " > " + e2e::scratch_dir() +
                               "/fl.log & sleep 1; " + tool("bridgeid") +
                               " 4 > /dev/null; echo $?; wait";
    for (const char *cpus : core_sets) {
        for (int i = 0; i < 20; ++i) {
            const BoardRun run = script_run("busy", script, cpus);
            ASSERT_EQ(run.r.status, 0) << run.r.err;
            ASSERT_EQ(run.r.out, "1\n") << "run " << i << " on cores '" << cpus << "'";
            ASSERT_EQ(run.report["time"]["bound_fired"], 0) << "run " << i;
        }
    }
}

// Two programs at once take the longer of their times, not the sum.
TEST(BoardTime, SideBySideTheRunTakesTheLongerOfItsPrograms) {
    NATIVE_ONLY();
    const BoardRun sleeper = script_run("sleeper", "sleep 30 & " + tool("bridgeid") + " 4; wait");
    // (To within the shell's own clock reads before it started them, 100 ns each.)
    EXPECT_EQ(sleeper.r.status, 0) << sleeper.r.err;
    EXPECT_GE(total_ns(sleeper), 30 * s);
    EXPECT_LT(total_ns(sleeper), 30 * s + ms);

    const std::string bit = bitstream_file("side.bit", 65536);
    const std::string img = image_file("side.img", 5000);
    const BoardRun flash = board_run("flash", {tool("flashload"), "1", "0", bit});
    const BoardRun load = board_run("load", {tool("i2cload"), "0x50", img});
    ASSERT_EQ(flash.r.status, 0) << flash.r.err;
    ASSERT_EQ(load.r.status, 0) << load.r.err;
    const BoardRun both =
        script_run("both", tool("flashload") + " 1 0 " + bit + " > /dev/null & " + tool("i2cload") +
                               " 0x50 " + img + " > /dev/null; wait");
    ASSERT_EQ(both.r.status, 0) << both.r.err;
    // Each takes the time it takes alone, from where the shell started it.
    const json *f = program(both, "flashload");
    const json *l = program(both, "i2cload");
    ASSERT_TRUE(f != nullptr && l != nullptr) << both.report.dump();
    const uint64_t f_start = (*f)["start_ns"].get<uint64_t>();
    const uint64_t l_start = (*l)["start_ns"].get<uint64_t>();
    EXPECT_LT(f_start, ms);
    EXPECT_LT(l_start, ms);
    EXPECT_EQ((*f)["end_ns"].get<uint64_t>() - f_start, total_ns(flash));
    EXPECT_EQ((*l)["end_ns"].get<uint64_t>() - l_start, total_ns(load));
    EXPECT_EQ(total_ns(both),
              std::max((*f)["end_ns"].get<uint64_t>(), (*l)["end_ns"].get<uint64_t>()));
    EXPECT_LT(total_ns(both), std::max(total_ns(flash), total_ns(load)) + ms);
    // The trace lists the operations in the order they began in board time: the waits of both
    // (each line at its start) come in order.
    std::istringstream lines(both.trace);
    uint64_t last = 0;
    size_t waits = 0;
    for (std::string line; std::getline(lines, line);) {
        const json e = json::parse(line);
        if (e["ev"] == "wait") {
            EXPECT_GE(e["t_ns"].get<uint64_t>(), last) << line;
            last = e["t_ns"].get<uint64_t>();
            ++waits;
        }
    }
    EXPECT_EQ(waits, both.report["time"]["waits"].get<size_t>());
}

// Timers and signals on the board's clock: a script's timeout guard ends the program at the
// board time it names.
TEST(BoardTime, TimersAndSignalsRunOnTheBoardsClock) {
    NATIVE_ONLY();
    const std::string py_setitimer = "import signal, time\n"
                                     "def stop(*a): raise KeyboardInterrupt\n"
                                     "signal.signal(signal.SIGALRM, stop)\n"
                                     "signal.setitimer(signal.ITIMER_REAL, 0.5)\n"
                                     "t = time.monotonic()\n"
                                     "try:\n"
                                     "    time.sleep(5)\n"
                                     "except KeyboardInterrupt:\n"
                                     "    print('interrupted at %.3f' % (time.monotonic() - t))\n";
    const std::string py_alarm_exec =
        "import signal, os\nsignal.alarm(2)\nos.execvp('sleep', ['sleep', '10'])\n";
    // board_ns: when the run ended, to within the clock reads that Python makes (100 ns each).
    struct Case {
        const char *name;
        std::vector<std::string> command;
        int status;
        uint64_t board_ns;
        const char *out;
    };
    const Case cases[] = {
        {"timeout-short",
         {"timeout", "0.5", tool("bridgeid"), "4"},
         124,
         500 * ms,
         "cmd=\r:M0:ID 4\r\nStopped by SIGTERM: the command was sent to the UART at 0x50004\n"},
        {"timeout-sigint",
         {"timeout", "-s", "INT", "0.5", tool("bridgeid"), "4"},
         124,
         500 * ms,
         "cmd=\r:M0:ID 4\r\nStopped by SIGINT: the command was sent to the UART at 0x50004\n"},
        {"sigterm-alone",
         {"sh", "-c", tool("bridgeid") + " 4 & sleep 0.5; kill $!; wait $!"},
         128 + 15,
         500 * ms,
         "cmd=\r:M0:ID 4\r\nStopped by SIGTERM: the command was sent to the UART at 0x50004\n"},
        {"timeout-long",
         {"timeout", "5", tool("bridgeid"), "4"},
         0,
         1001130000,
         "cmd=\r:M0:ID 4\r\n"},
        {"timeout-kill",
         {"timeout", "-k", "1", "0.5", "sh", "-c", "trap '' TERM; sleep 10"},
         137,
         1500 * ms,
         ""},
        {"setitimer", {"python3", "-c", py_setitimer}, 0, 500 * ms, "interrupted at 0.500\n"},
        {"alarm-exec", {"python3", "-c", py_alarm_exec}, 128 + 14, 2 * s, ""},
    };
    for (const Case &c : cases) {
        const BoardRun run = board_run(c.name, c.command);
        EXPECT_EQ(run.r.status, c.status) << c.name << ": " << run.r.err;
        EXPECT_EQ(run.r.out, c.out) << c.name;
        EXPECT_GE(total_ns(run), c.board_ns) << c.name;
        EXPECT_LT(total_ns(run), c.board_ns + ms) << c.name;
    }
    // bridgeid ended by timeout's SIGTERM at 0.5 s of board time, in its 1-second pause, with its
    // own line.
    const BoardRun guarded = board_run("guarded", {"timeout", "0.5", tool("bridgeid"), "4"});
    const json *b = program(guarded, "bridgeid");
    ASSERT_NE(b, nullptr) << guarded.report.dump();
    EXPECT_EQ((*b)["signal"], 15);
    EXPECT_GE((*b)["end_ns"].get<uint64_t>(), 500 * ms);
    EXPECT_LT((*b)["end_ns"].get<uint64_t>(), 501 * ms);
}

// What bus_sharer's steps printed: "NAME STEP" to its result and the monotonic clock then.
struct Step {
    std::string result;
    uint64_t ns;
};
std::map<std::string, Step> steps_seen(const std::string &out) {
    std::map<std::string, Step> seen;
    const std::regex line("([a-z]+ [a-z-]+): (.*) at ([0-9]+)");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            seen[m[1]] = {m[2], std::stoull(m[3])};
        }
    }
    return seen;
}

// A blocking flock on a device that another process's open holds waits on the board's clock
// until that lock goes, however it goes, and then takes it: at the board time the holder let it
// go. LOCK_NB is refused at once; a handled signal ends the wait unless its handler restarts
// calls; a conversion lets the lock held go first, as the kernel's does.
TEST(BoardTime, ABlockingFlockWaitsForItsHolder) {
    NATIVE_ONLY();
    const std::string sharer = tool("bus_sharer") + " steps ";
    const std::string busy = "Resource temporarily unavailable";
    struct Expect {
        const char *step; // "NAME STEP"
        std::string result;
        uint64_t at_ms; // after the holder's first lock
    };
    struct Case {
        const char *name;
        std::string holder; // the script's words that start it
        const char *waiter; // steps of w, started 100 ms later
        std::vector<Expect> expect;
    };
    const Case cases[] = {
        {"an unlock", sharer + "h ex sleep:1000 un sleep:1000", "ex", {{"w ex", "0", 1000}}},
        {"the last close",
         sharer + "h ex sleep:1000 close sleep:1000",
         "ex",
         {{"w ex", "0", 1000}}},
        {"the holder's exit", sharer + "h ex sleep:1000", "ex", {{"w ex", "0", 1000}}},
        {"the holder killed",
         "timeout -s KILL 1 " + sharer + "h ex sleep:5000",
         "ex",
         {{"w ex", "0", 1000}}},
        {"a downgrade", sharer + "h ex sleep:1000 sh sleep:1000", "sh", {{"w sh", "0", 1000}}},
        {"an upgrade waits for the other shared lock",
         sharer + "h sh sleep:1000 un",
         "sh ex",
         {{"w sh", "0", 100}, {"w ex", "0", 1000}}},
        {"an upgrade refused lets the shared lock go",
         sharer + "h sh sleep:500 ex-nb",
         "sh ex-nb sleep:1000",
         {{"w sh", "0", 100}, {"w ex-nb", busy, 100}, {"h ex-nb", "0", 500}}},
        {"LOCK_NB", sharer + "h ex sleep:1000", "ex-nb", {{"w ex-nb", busy, 100}}},
        {"a signal",
         sharer + "h ex sleep:2000 un",
         "alarm:500 ex",
         {{"w ex", "Interrupted system call", 600}, {"h un", "0", 2000}}},
        {"a signal whose handler restarts calls",
         sharer + "h ex sleep:2000 un",
         "alarm-restart:500 ex",
         {{"w ex", "0", 2000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BoardRun run =
            script_run("flock", c.holder + " & sleep 0.1; " + sharer + "w " + c.waiter + "; wait");
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.report["rules_broken"], 0) << run.report["rules"].dump();
        const std::map<std::string, Step> seen = steps_seen(run.r.out);
        const auto first = seen.count("h ex") != 0 ? seen.find("h ex") : seen.find("h sh");
        ASSERT_NE(first, seen.end()) << run.r.out;
        for (const Expect &e : c.expect) {
            const auto it = seen.find(e.step);
            ASSERT_NE(it, seen.end()) << e.step << " in " << run.r.out;
            EXPECT_EQ(it->second.result, e.result) << e.step;
            // Within the clock reads (100 ns each, the sanitizer runtime's too) and the calls
            // between; the timeout's timer starts before its holder's first lock.
            const auto at = static_cast<int64_t>(it->second.ns - first->second.ns);
            EXPECT_LT(std::llabs(at - static_cast<int64_t>(e.at_ms * ms)), 50000) << e.step;
        }
    }
}

// flock's operation as the kernel reads it, before it looks at the file: one that is not exactly
// LOCK_SH, LOCK_EX or LOCK_UN is refused, and the removed LOCK_MAND is done without a lock.
TEST(BoardTime, AFlockOperationIsTakenAsTheKernelTakesIt) {
    NATIVE_ONLY();
    const std::string sharer = tool("bus_sharer") + " steps ";
    const std::string invalid = "Invalid argument";
    const struct {
        int operation;
        std::string result;
    } cases[] = {{0, invalid},
                 {LOCK_SH | LOCK_EX, invalid},
                 {LOCK_NB, invalid},
                 {LOCK_EX | LOCK_UN, invalid},
                 {16, invalid},
                 {LOCK_MAND, "0"},
                 {LOCK_MAND | LOCK_EX, "0"},
                 {LOCK_EX | LOCK_NB, "0"}};
    for (const auto &c : cases) {
        const std::string op = "op:" + std::to_string(c.operation);
        SCOPED_TRACE(op);
        // A second open then asks for the lock: only a granted request holds it.
        const BoardRun run =
            script_run("flock-op",
                       sharer + "a " + op + " sleep:1000 & sleep 0.1; " + sharer + "b ex-nb; wait");
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_NE(run.r.out.find("a " + op + ": " + c.result + "\n"), std::string::npos)
            << run.r.out;
        const bool held = c.operation == (LOCK_EX | LOCK_NB);
        EXPECT_NE(run.r.out.find(std::string("b ex-nb: ") +
                                 (held ? "Resource temporarily unavailable" : "0 at")),
                  std::string::npos)
            << run.r.out;
    }
}

// A factory script's guard with util-linux's flock(1): the second command waits for the first
// one's lock, on the board's clock, and runs when the first has ended.
TEST(BoardTime, FlockOfAScriptWaitsForTheFirstCommand) {
    NATIVE_ONLY();
    if (e2e::shell("command -v flock").status != 0) {
        GTEST_SKIP() << "no flock(1) here";
    }
    const BoardRun run =
        script_run("flock-command", "flock /dev/spidev1.0 -c 'sleep 1' & sleep 0.1; "
                                    "flock /dev/spidev1.0 -c 'echo second'; wait");
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.out, "second\n");
    std::vector<uint64_t> locked; // board times of the flocks, as they returned
    std::istringstream lines(run.trace);
    for (std::string l; std::getline(lines, l);) {
        const json e = json::parse(l);
        if (e["ev"] == "flock") {
            EXPECT_EQ(e["result"], 0) << l;
            locked.push_back(e["t_ns"].get<uint64_t>());
        }
    }
    ASSERT_EQ(locked.size(), 2u) << run.trace;
    EXPECT_LT(locked[0], ms);    // at once, within the clock reads of the sanitizer runtime
    EXPECT_GE(locked[1], 1 * s); // once the first flock(1) and its sleep have ended
    EXPECT_LT(locked[1], 1 * s + ms);
}

// A flock that waits for a holder that waits for ever is a wait for ever too: with nothing else to
// come the run hangs, and boardsim's line names the flock.
TEST(BoardTime, AFlockWhoseHolderNeverLetsGoIsAHang) {
    NATIVE_ONLY();
    const std::string sharer = tool("bus_sharer") + " steps ";
    const BoardRun run = script_run(
        "flock-hang", sharer + "h ex sleep:10000000000000 & sleep 0.1; " + sharer + "w ex; wait");
    EXPECT_EQ(run.r.status, 125);
    EXPECT_TRUE(std::regex_search(
        run.r.err, std::regex("every thread of the run waits for ever: .*bus_sharer \\(pid "
                              "[0-9]+\\) in nanosleep, bus_sharer \\(pid [0-9]+\\) in flock; "
                              "the run stops")))
        << run.r.err;
    EXPECT_EQ(run.r.out.find("w ex"), std::string::npos) << run.r.out;
}

// A blocking flock that could never be granted, against the lock of another run or of another
// open of its own process, is refused at once as a broken rule.
TEST(BoardTime, AFlockThatCouldNeverBeGrantedIsABrokenRule) {
    NATIVE_ONLY();
    const std::string scenario =
        e2e::write_file("held.json", R"({"spidev": {"held_by_other_run": true}})");
    const std::string sharer = tool("bus_sharer") + " steps ";
    struct Case {
        const char *name;
        std::vector<std::string> command;
        std::string out;
        std::string rule;
    };
    const Case cases[] = {
        {"another run",
         {"--scenario", scenario, "--", tool("bus_sharer"), "steps", "w", "ex"},
         "w ex: Resource temporarily unavailable",
         "flock without LOCK_NB on a device another run holds: it would wait for that run to end"},
        {"its own other open",
         {"--", tool("bus_sharer"), "flocks"},
         "b LOCK_EX: Resource temporarily unavailable",
         "flock without LOCK_NB on a device that another open of the same process holds locked: "
         "it would wait for ever"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = e2e::scratch_dir() + "/never.json";
        std::vector<std::string> args = {"--quiet", "--report", report};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        std::ifstream in(report);
        json rep;
        in >> rep;
        ASSERT_EQ(rep["rules"].size(), 1u) << rep["rules"].dump();
        EXPECT_EQ(rep["rules"][0]["what"], c.rule);
    }
}

// Text with what changes from one run to the next (process ids, the run's folder) put aside.
std::string normalised(std::string text) {
    text = std::regex_replace(text, std::regex("\"(pid|parent)\": ?[0-9]+"), "\"$1\":P");
    text = std::regex_replace(text, std::regex("\"pids\": ?\\[[0-9, \n]*\\]"), "\"pids\":[P]");
    text = std::regex_replace(text, std::regex("\"(run_folder_bytes|image_file)\": ?[^,\n}]+"),
                              "\"$1\":X");
    return text;
}

// Three programs side by side, bridgeid in a loop beside flashload, which writes into a pipe:
// the same trace and report in every run, on two cores and on all. (A shell loop that reads
// flashload's output and runs bridgeid for each line does not yet give one trace every time on
// a loaded host: bench/three_programs_loop.sh counts its runs that differ, docs/simulator.md
// gives the figure.)
TEST(BoardTime, ThreeProgramsSideBySideGiveTheSameTraceAndReportEveryTime) {
    NATIVE_ONLY();
    const std::string bit = bitstream_file("three.bit", 8192);
    const std::string img = image_file("three.img", 1000);
    const std::string dir = e2e::scratch_dir();
    const std::string script = tool("i2cload") + " 0x50 " + img + " > " + dir + "/i2c.log &\n" +
                               "(for i in 1 2 3; do " + tool("bridgeid") + " 4; sleep 1; done) > " +
                               dir + "/loop.log &\n" + tool("flashload") + " 1 0x400000 " + bit +
                               " | cat > " + dir + "/flash.log\nwait\n";
    std::string first_trace;
    std::string first_report;
    for (const char *cpus : core_sets) {
        for (int i = 0; i < 20; ++i) {
            const BoardRun run = script_run("three", script, cpus);
            ASSERT_EQ(run.r.status, 0) << run.r.err;
            ASSERT_EQ(run.report["time"]["bound_fired"], 0);
            const std::string trace = normalised(run.trace);
            const std::string report = normalised(run.report.dump(1));
            if (first_trace.empty()) {
                first_trace = trace;
                first_report = report;
                // bridgeid finds the device busy through flashload's erase, every time.
                EXPECT_EQ(read_text(dir + "/loop.log"),
                          "/dev/spidev1.0 is busy: another run is using it\n"
                          "/dev/spidev1.0 is busy: another run is using it\n"
                          "/dev/spidev1.0 is busy: another run is using it\n");
                EXPECT_NE(read_text(dir + "/flash.log").find("Update finish!"), std::string::npos);
                EXPECT_NE(read_text(dir + "/i2c.log").find("update result ok!"), std::string::npos);
                continue;
            }
            ASSERT_EQ(trace, first_trace) << "run " << i << " on cores '" << cpus << "'";
            ASSERT_EQ(report, first_report) << "run " << i << " on cores '" << cpus << "'";
        }
    }
}

// Threads and processes made while the run goes on take their places in board time from their
// maker's at the making, whatever the host runs first: a posix_spawn child and a system child
// start where their maker was, however far the maker's clock reads (100000 of them: 10 ms of
// board time, longer on the host than the child's exec) have gone meanwhile, and threads made
// one after the other start in that order. The same trace every time, on two cores
// and on all.
TEST(BoardTime, ThreadsAndProcessesMadeInTheLibraryTakeTheirMakersPlace) {
    NATIVE_ONLY();
    const std::string makers = tool("run_makers");
    struct Case {
        const char *name;
        std::vector<std::string> command;
        std::string out;
    };
    const Case cases[] = {
        {"spawn", {makers, "spawn", "100000", tool("bridgeid"), "4"}, "cmd=\r:M0:ID 4\r\n"},
        {"system", {makers, "system", "5000", tool("bridgeid") + " 4"}, "cmd=\r:M0:ID 4\r\n"},
        {"threads", {makers, "threads", "4", "30"}, "done\n"},
    };
    for (const Case &c : cases) {
        std::string first;
        for (const char *cpus : core_sets) {
            for (int i = 0; i < 20; ++i) {
                const BoardRun run = board_run(c.name, c.command, cpus);
                ASSERT_EQ(run.r.status, 0) << c.name << ": " << run.r.err;
                ASSERT_EQ(run.r.out, c.out) << c.name;
                const std::string trace = normalised(run.trace);
                if (first.empty()) {
                    first = trace;
                    continue;
                }
                ASSERT_EQ(trace, first) << c.name << ", run " << i << " on cores '" << cpus << "'";
            }
        }
        if (std::string(c.name) == "threads") {
            // Each thread's first message goes out in the order the threads were made.
            size_t at = 0;
            for (const char *ch :
                 {"\"out\":\"01000600040000000061\"", "\"out\":\"01000600040000000062\"",
                  "\"out\":\"01000600040000000063\"", "\"out\":\"01000600040000000064\""}) {
                const size_t found = first.find(ch);
                ASSERT_NE(found, std::string::npos) << ch;
                EXPECT_GE(found, at) << ch;
                at = found;
            }
        }
    }
}

// No clock goes back, a wait past 2^63 ns is for ever, and a run whose every thread waits for
// ever ends with one line.
TEST(BoardTime, NoClockGoesBackAndAWaitForEverEndsTheRun) {
    NATIVE_ONLY();
    const BoardRun dates = script_run("dates", "a=$(date +%s); sleep 1000000000; b=$(date +%s); "
                                               "sleep 1000000000; c=$(date +%s); "
                                               "echo $((b - a)) $((c - b))");
    EXPECT_EQ(dates.r.status, 0) << dates.r.err;
    EXPECT_EQ(dates.r.out, "1000000000 1000000000\n");

    const BoardRun beside = board_run(
        "beside", {"sh", "-c", "sleep infinity & " + tool("bridgeid") + " 4 > /dev/null"});
    EXPECT_EQ(beside.r.status, 0) << beside.r.err;
    EXPECT_GE(total_ns(beside), 1001130000); // bridgeid's own time, the clock reads aside
    EXPECT_LT(total_ns(beside), 1001130000 + ms);

    struct Case {
        const char *name;
        std::vector<std::string> command;
        const char *line; // as a regex
    };
    const Case cases[] = {
        {"infinity",
         {"sh", "-c", "sleep infinity; echo never"},
         "boardsim: every thread of the run waits for ever: sh \\(pid [0-9]+\\) in a wait for a "
         "child, sleep \\(pid [0-9]+\\) in pause; the run stops\n"},
        {"ten-billion",
         {"sleep", "10000000000"},
         "boardsim: every thread of the run waits for ever: sleep \\(pid [0-9]+\\) in "
         "nanosleep; the run stops\n"},
    };
    for (const Case &c : cases) {
        const BoardRun run = board_run(c.name, c.command);
        EXPECT_EQ(run.r.status, 125) << c.name;
        EXPECT_EQ(run.r.out, "") << c.name;
        EXPECT_TRUE(std::regex_match(run.r.err, std::regex(c.line))) << c.name << ": " << run.r.err;
    }
}

} // namespace
