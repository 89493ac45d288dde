// Programs share the board as processes share a spidev device: every device operation is whole
// across the threads and processes of a run, both opens of two programs succeed, a flock is the
// open's and keeps another open out, and the account names every process that used a device (a
// forked child too) and each stretch in which two used one at once.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using e2e::json;
using e2e::Result;
using e2e::summary;
using e2e::tool;

// Scripts run by sh, which does not run under an emulator.
#define NATIVE_ONLY()                                                                              \
    if (!e2e::run_prefix().empty()) {                                                              \
        GTEST_SKIP() << "a shell script does not run under the emulator";                          \
    }

// A run's trace file: its records, and the lines that are not one whole record each.
struct Trace {
    std::vector<json> records;
    std::vector<std::string> torn;
};

Trace read_lines(const std::string &path) {
    Trace t;
    std::istringstream in(support::read_file(path));
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            t.torn.push_back(line.substr(0, 120));
        } else {
            t.records.push_back(std::move(j));
        }
    }
    return t;
}

json read_report(const std::string &path) {
    return json::parse(support::read_file(path), nullptr, false);
}

// Two threads of one program, each issuing SPI messages on the one descriptor: every operation
// counted, every character on the UART, every record in the trace whole.
TEST(SharedBus, TwoThreadsLoseNoOperation) {
    const long n = 40000;
    const std::string report = e2e::scratch_dir() + "/threads.json";
    const std::string trace = e2e::scratch_dir() + "/threads.jsonl";
    const Result r = e2e::boardsim({"--report", report, "--trace", trace, "--", tool("bus_sharer"),
                                    "threads", std::to_string(n)});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 5), "done\n") << r.out;
    const json rep = read_report(report);
    ASSERT_TRUE(rep.is_object());
    EXPECT_EQ(rep["device_ops"], n + 1) << "the open and each ioctl, none lost";
    EXPECT_EQ(rep["time"]["calls"], n);
    EXPECT_EQ(rep["uart"]["0x60000"]["characters"], n);
    const Trace t = read_lines(trace);
    EXPECT_TRUE(t.torn.empty()) << t.torn.size() << " torn lines, the first: " << t.torn[0];
    std::map<char, long> chars;
    std::map<uint64_t, int> per_op;
    for (const json &e : t.records) {
        if (e["ev"] == "uart_tx") {
            ++chars[static_cast<char>(e["char"].get<int>())];
            ++per_op[e["n"].get<uint64_t>()];
        }
    }
    EXPECT_EQ(chars['a'], n / 2);
    EXPECT_EQ(chars['b'], n / 2);
    EXPECT_EQ(per_op.size(), static_cast<size_t>(n)) << "one character per operation";
}

// A child that outlives its parent keeps writing while the next program runs: both write whole
// messages of four characters, which may interleave only between messages; both and their
// overlap are in the account.
TEST(SharedBus, AChildThatOutlivesItsParentSharesTheBusWithTheNextProgram) {
    NATIVE_ONLY();
    const long n = 3000;
    const std::string go = e2e::scratch_dir() + "/go";
    const std::string report = e2e::scratch_dir() + "/child.json";
    const std::string trace = e2e::scratch_dir() + "/child.jsonl";
    const std::string count = std::to_string(n);
    const Result r = e2e::boardsim({"--report", report, "--trace", trace, "--", "sh", "-c",
                                    tool("bus_sharer") + " leaves c " + count + " " + go + "; " +
                                        tool("bus_sharer") + " writes p " + count + " " + go});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch left;
    ASSERT_TRUE(std::regex_search(r.out, left, std::regex("left pid ([0-9]+)\n"))) << r.out;
    const std::string child = left[1];

    const json rep = read_report(report);
    ASSERT_TRUE(rep.is_object());
    const std::string text = rep["uart"]["0x60000"]["text"].get<std::string>();
    EXPECT_EQ(rep["uart"]["0x60000"]["characters"], 2 * n * 4);
    EXPECT_EQ(text.size(), 4096u);
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        ASSERT_EQ(text.substr(i, 4), std::string(4, text[i])) << "a message torn at " << i;
    }
    EXPECT_NE(text.find('c'), std::string::npos);
    EXPECT_NE(text.find('p'), std::string::npos);

    const Trace t = read_lines(trace);
    EXPECT_TRUE(t.torn.empty()) << t.torn.size() << " torn lines, the first: " << t.torn[0];
    std::map<uint64_t, std::string> per_op;
    uint64_t last_n = 0;
    for (const json &e : t.records) {
        EXPECT_GE(e["n"].get<uint64_t>(), last_n);
        last_n = e["n"].get<uint64_t>();
        if (e["ev"] == "uart_tx") {
            per_op[e["n"].get<uint64_t>()] += static_cast<char>(e["char"].get<int>());
        }
    }
    EXPECT_EQ(per_op.size(), static_cast<size_t>(2 * n));
    for (const auto &[op, chars] : per_op) {
        ASSERT_TRUE(chars == "cccc" || chars == "pppp") << "operation " << op << ": " << chars;
    }

    // The parent, the next program, and the child with its parent; the two that wrote at once.
    const std::string s = summary(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        s, m,
        std::regex(
            "Programs on the board, in the order they came:\n"
            "  bus_sharer \\(pid ([0-9]+)\\): exited with status 0; board time [0-9.]+ s to "
            "[0-9.]+ s\n"
            "  bus_sharer \\(pid ([0-9]+)\\): exited with status 0; board time [0-9.]+ s to "
            "[0-9.]+ s\n"
            "  bus_sharer \\(pid " +
            child +
            ", forked by pid ([0-9]+)\\): exited with status 0; board time [0-9.]+ s to [0-9.]+ s\n"
            "Devices used by two or more processes at once:\n"
            "  spi, from [0-9.]+ s to [0-9.]+ s: pids ([0-9]+) and ([0-9]+)\n")))
        << s;
    const std::string parent = m[1];
    const std::string next = m[2];
    EXPECT_EQ(m[3], parent);
    EXPECT_EQ(std::set<std::string>({m[4], m[5]}), std::set<std::string>({next, child}));
    ASSERT_EQ(rep["overlaps"].size(), 1u);
    const json &o = rep["overlaps"][0];
    EXPECT_EQ(o["dev"], "spi");
    EXPECT_LT(o["from_ns"].get<uint64_t>(), o["to_ns"].get<uint64_t>());
    EXPECT_LE(o["to_ns"].get<uint64_t>(), rep["time"]["total_ns"].get<uint64_t>());
    bool child_entry = false;
    for (const json &p : rep["programs"]) {
        if (std::to_string(p["pid"].get<int>()) == child) {
            child_entry = true;
            EXPECT_EQ(std::to_string(p["parent"].get<int>()), parent);
            EXPECT_EQ(p["ended"], true);
        }
    }
    EXPECT_TRUE(child_entry) << rep["programs"].dump();
}

// Two programs with /dev/spidev1.0 open at the same time: both opens succeed, as the kernel's
// spidev lets them.
TEST(SharedBus, TwoProgramsOpenTheDeviceAtOnce) {
    NATIVE_ONLY();
    const std::string a = e2e::scratch_dir() + "/met-a";
    const std::string b = e2e::scratch_dir() + "/met-b";
    const std::string report = e2e::scratch_dir() + "/meet.json";
    const Result r =
        e2e::boardsim({"--report", report, "--", "sh", "-c",
                       tool("bus_sharer") + " meet " + a + " " + b + " & " + tool("bus_sharer") +
                           " meet " + b + " " + a + "; s=$?; wait $! && exit $s"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(a + ": opened\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b + ": opened\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    const json rep = read_report(report);
    ASSERT_TRUE(rep.is_object());
    EXPECT_EQ(rep["programs"].size(), 2u);
    ASSERT_EQ(rep["overlaps"].size(), 1u);
    EXPECT_EQ(rep["overlaps"][0]["pids"].size(), 2u);
}

// A flock is the open's: a second open is kept out (LOCK_NB: EWOULDBLOCK; a blocking request of
// the same process is refused the same, and a broken rule, since it would wait for ever on the
// program's own lock),
// the descriptor a forked child inherited is the same open, and a lock goes with its open's
// last close.
TEST(SharedBus, AFlockBelongsToTheOpen) {
    const Result r = e2e::boardsim({"--", tool("bus_sharer"), "flocks"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string busy = "Resource temporarily unavailable";
    EXPECT_EQ(r.out.substr(0, r.out.find("\n== boardsim:")),
              "a LOCK_EX|LOCK_NB: 0\n"
              "b LOCK_EX|LOCK_NB: " +
                  busy +
                  "\n"
                  "b LOCK_SH|LOCK_NB: " +
                  busy +
                  "\n"
                  "child a LOCK_EX|LOCK_NB: 0\n"
                  "child b LOCK_EX|LOCK_NB: " +
                  busy +
                  "\n"
                  "b LOCK_EX: " +
                  busy +
                  "\n"
                  "a LOCK_UN: 0\n"
                  "b LOCK_EX|LOCK_NB: 0\n"
                  "c LOCK_EX|LOCK_NB after b closed: 0\n");
    EXPECT_NE(summary(r).find("Rules broken: 1\n  at 0.000000 s, spidev: flock without LOCK_NB on "
                              "a device that another open of the same process holds locked: it "
                              "would wait for ever\n"),
              std::string::npos)
        << summary(r);
}

// The tools' own lock keeps two bridgeid runs apart: while one holds the device (stopped in
// its last write to a full pipe, its descriptor still open), the next is told the device is
// busy and sends nothing; once the first has ended, a third runs.
TEST(SharedBus, TheToolsLockKeepsTwoBridgeidRunsApart) {
    NATIVE_ONLY();
    const std::string dir = e2e::scratch_dir();
    const std::string pid_file = dir + "/first.pid";
    const std::string second = dir + "/second.done";
    const std::string bridgeid = tool("bridgeid");
    // The first bridgeid writes into a pipe that 64 KiB already fill, and nobody reads it until
    // the second has run; it holds the device and its lock until then. The loops that wait for
    // each step sleep on the board's clock: a loop that never waits would hold the clock back
    // until the schedule's bound lets it go.
    const std::string script = "(exec sh -c 'echo $$ > " + pid_file +
                               "; head -c 65536 /dev/zero; exec " + bridgeid +
                               " 3') | (while [ ! -e " + second +
                               " ]; do sleep 0.01; done; tail -c +65537) &\n"
                               "while [ ! -s " +
                               pid_file + " ]; do sleep 0.01; done; p=$(cat " + pid_file +
                               ")\n"
                               "until ls -l /proc/$p/fd 2>/dev/null | grep -q spi- && "
                               "[ \"$(cut -d' ' -f3 /proc/$p/stat)\" = S ]; do sleep 0.01; done\n" +
                               bridgeid + " 3; echo \"second: $?\"; touch " + second + "; wait\n" +
                               bridgeid + " 4; echo \"third: $?\"\n";
    const Result r = e2e::boardsim({"--", "sh", "-c", script});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/dev/spidev1.0 is busy: another run is using it\nsecond: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cmd=\r:M0:ID 3\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cmd=\r:M0:ID 4\r\nthird: 0\n"), std::string::npos) << r.out;
    // The UART got the first run's command and the third's, and nothing of the second's.
    EXPECT_NE(summary(r).find("UART 0x60000: received 10 characters \"\\r:M0:ID 3\\r\""),
              std::string::npos)
        << summary(r);
    EXPECT_NE(summary(r).find("UART 0x50000: received 10 characters \"\\r:M0:ID 4\\r\""),
              std::string::npos)
        << summary(r);
}

} // namespace
