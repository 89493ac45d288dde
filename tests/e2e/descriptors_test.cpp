// What programs and scripts do to their own descriptors must neither reach the board's files nor
// be reached by them: the trace is written by boardsim alone, so a program's descriptors hold
// nothing of the simulator's, a script may take any number for its own log, and a program that
// closes every descriptor it did not open itself still runs whole.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;
using support::read_file;

// The lines of text that are trace lines (JSON objects), and the others.
struct Split {
    std::vector<json> trace;
    std::vector<std::string> other;
};
Split split(const std::string &text) {
    Split s;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_object() && e.contains("t_ns")) {
            s.trace.push_back(e);
        } else {
            s.other.push_back(line);
        }
    }
    return s;
}

size_t count_ev(const std::vector<json> &trace, const std::string &ev) {
    size_t n = 0;
    for (const json &e : trace) {
        n += e.value("ev", "") == ev ? 1U : 0U;
    }
    return n;
}

TEST(TraceDescriptors, NoneInTheProgramWhereverTheTraceGoes) {
    const std::string program = e2e::bin_dir() + "/descriptor_user";
    const std::string file = e2e::scratch_dir() + "/fds-trace.jsonl";
    for (const std::string &trace : {file, std::string("-")}) {
        const Result r = e2e::boardsim({"--trace", trace, "--quiet", "--", program, "fds"});
        ASSERT_EQ(r.status, 0) << trace << ": " << r.err;
        const Split out = split(r.out);
        // What standard output is, and what each of the program's descriptors is.
        std::map<int, std::string> fds;
        for (const std::string &line : out.other) {
            int fd = -1;
            char what[4096] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "fd %d -> %4095[^\n]", &fd, what), 2) << line;
            fds[fd] = what;
        }
        ASSERT_TRUE(fds.count(1) == 1 && fds.count(3) == 1) << r.out;
        for (const auto &[fd, what] : fds) {
            if (fd > 2) {
                EXPECT_NE(what, fds[1]) << trace << ": descriptor " << fd << " is standard output";
                EXPECT_EQ(what.find("fds-trace"), std::string::npos)
                    << trace << ": descriptor " << fd << " is the trace's file";
            }
        }
        const std::vector<json> lines = trace == "-" ? out.trace : split(read_file(file)).trace;
        EXPECT_EQ(count_ev(lines, "spi"), 1u) << trace;
    }
}

TEST(TraceDescriptors, AProgramThatClosesEveryOtherDescriptorRunsWhole) {
    const Result r = e2e::boardsim({"--trace", "-", "--trace-level", "full", "--quiet", "--",
                                    e2e::bin_dir() + "/descriptor_user", "closefrom"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Split out = split(r.out);
    EXPECT_TRUE(out.other.empty()) << out.other.front();
    EXPECT_EQ(count_ev(out.trace, "spi"), 1u) << r.out;
    EXPECT_EQ(count_ev(out.trace, "exit"), 1u) << r.out;
}

// A script's own logs on the numbers a shell gives them: they get the script's lines only, and
// the trace all of its lines, more than the run's buffer holds, each whole.
TEST(TraceDescriptors, AScriptsOwnLogsStayItsOwn) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const std::string dir = e2e::scratch_dir();
    const std::string bin = e2e::bin_dir() + "/";
    // Enough flash packets that the run's trace buffer fills while flashload runs.
    const std::string bitstream = e2e::write_file(
        "logs.bit", "design=top;\n\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(64 << 10, 'b'));
    std::string script =
        "exec 9>" + dir + "/log9; exec 10>" + dir + "/log10; exec 11>" + dir + "/log11; ";
    script += bin + "bridgeid 4 >/dev/null && " + bin + "flashload 1 0 " + bitstream +
              " >/dev/null && " + bin + "bridgeid 4 >/dev/null; ";
    script += "echo mine >&10; echo mine >&11";
    const Result r = e2e::boardsim(
        {"--trace", "-", "--trace-level", "full", "--quiet", "--", "bash", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[log, expected] :
         {std::pair{"log9", ""}, {"log10", "mine\n"}, {"log11", "mine\n"}}) {
        const std::string text = read_file(dir + "/" + log);
        EXPECT_TRUE(text == expected) << log << " holds " << text.size() << " bytes";
    }
    const Split out = split(r.out);
    EXPECT_TRUE(out.other.empty()) << out.other.front();
    EXPECT_EQ(count_ev(out.trace, "exit"), 3u);
    EXPECT_GT(r.out.size(), size_t{1} << 20) << "more than the trace buffer holds";
}

// A device is the file behind its descriptor: the number that the C library closed unseen is
// the program's next file, and every copy of the descriptor is the device.
TEST(DeviceDescriptors, ANumberClosedUnseenIsTheNextFile) {
    const std::string log = e2e::scratch_dir() + "/reused.log";
    const Result r = e2e::run("descriptor_user", {"fdopen", log});
    ASSERT_EQ(r.status, 0) << r.err;
    int log_fd = -1;
    int device_fd = -2;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "log fd %d, device fd %d", &log_fd, &device_fd), 2);
    EXPECT_EQ(log_fd, device_fd) << "the log has the device's number";
    EXPECT_EQ(read_file(log), "log line\n");
    EXPECT_EQ(r.events("spi").size(), 1u);
    EXPECT_TRUE(r.events("write").empty());
    EXPECT_EQ(r.events("close").size(), 1u);
    for (const json &rule : r.events("rule")) {
        ADD_FAILURE() << rule.dump();
    }
}

TEST(DeviceDescriptors, EveryCopyOfTheDescriptorIsTheDevice) {
    const Result r = e2e::run("descriptor_user", {"copies"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> messages = r.events("spi");
    ASSERT_EQ(messages.size(), 4u) << r.out;
    for (const json &m : messages) {
        EXPECT_EQ(m["result"], 10) << m.dump();
    }
    // Each reached the FPGA: the UART took the four characters.
    EXPECT_EQ(r.events("uart_tx").size(), 4u);
    // The device is closed once, with the last of its descriptors.
    EXPECT_EQ(r.events("close").size(), 1u);
    std::vector<std::string> evs;
    for (const json &e : r.trace) {
        evs.push_back(e.value("ev", ""));
    }
    ASSERT_GE(evs.size(), 2u);
    EXPECT_EQ(evs[evs.size() - 2], "close") << r.trace[evs.size() - 2].dump();
}

TEST(DeviceDescriptors, BytesWrittenUnseenAreABrokenRule) {
    const Result r = e2e::boardsim({"--", e2e::bin_dir() + "/descriptor_user", "unseen"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("8 bytes written to spidev1.0 by pid "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("they never reached the device"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rules: none broken"), std::string::npos) << r.out;
}

} // namespace
