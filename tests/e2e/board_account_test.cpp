// The account boardsim gives is true however the run ends: one board across the processes of a
// script, a program that dies by a signal (SIGKILL too) still shows what the board held then,
// signals to boardsim go on to the program, and the comparison follows the file the tool opened.
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;
using e2e::summary;
using e2e::tool;

using e2e::read_trace;

// A bitstream with data from byte 0: an 0xFF, the sync word, then n - 5 bytes.
std::string bitstream_file(const std::string &name, size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<char>(i * 7 + 1);
    }
    data.replace(0, 5, "\xff\xaa\x99\x55\x66"); // the data start, then the sync word
    return e2e::write_file(name, data);
}

// Scripts run by sh, and a script under --emulator is refused: these run natively only.
#define NATIVE_ONLY()                                                                              \
    if (!e2e::run_prefix().empty()) {                                                              \
        GTEST_SKIP() << "a shell script does not run under the emulator";                          \
    }

// A script's tools are the ones beside boardsim, also where PATH has others first or none: a
// folder of the run holding just the three leads the run's PATH, and the rest of PATH follows in
// its order. The example of the simulator's page, as it is written.
TEST(BoardAccount, AScriptFindsTheToolsBesideBoardsimFirst) {
    NATIVE_ONLY();
    const std::string here = e2e::scratch_dir() + "/path-first";
    const std::string other = here + "/other-tools";
    std::filesystem::create_directories(other);
    for (const char *name : {"flashload", "i2cload"}) {
        const std::string fake = other + "/" + name;
        std::ofstream(fake) << "#!/bin/sh\necho not the tool beside boardsim\n";
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    }
    std::filesystem::copy_file(bitstream_file("path-first.bit", 1000), here + "/a.bit",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(here + "/fw.img") << std::string(300, 'f');
    const std::string path = other + ":/usr/bin:/bin";
    const Result r =
        e2e::shell("cd " + here + " && PATH=" + path + " exec " + tool("boardsim") +
                   " -- sh -c 'flashload 1 0 a.bit; i2cload 0x50 fw.img; echo \"$PATH\"; "
                   "for f in \"${PATH%%:*}\"/*; do echo \"${f##*/}\"; done'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("not the tool beside boardsim"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update finish!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("update result ok!"), std::string::npos) << r.out;
    const std::regex run_path("\n(/[^\n:]*/tools):" + other +
                              ":/usr/bin:/bin\nbridgeid\nflashload\ni2cload\n");
    EXPECT_TRUE(std::regex_search(r.out, run_path)) << r.out;
    EXPECT_TRUE(std::regex_search(
        summary(r), std::regex("  flashload \\(pid [0-9]+\\): exited with status 0; board time "
                               "[0-9.]+ s to [0-9.]+ s\n"
                               "  i2cload \\(pid [0-9]+\\): exited with status 0; board time "
                               "[0-9.]+ s to [0-9.]+ s\n")))
        << summary(r);
}

TEST(BoardAccount, TwoToolsInOneScriptShareOneBoardTraceAndSummary) {
    NATIVE_ONLY();
    const std::string bit = bitstream_file("two.bit", 1000);
    const std::string img = e2e::write_file("two.img", std::string(300, 'f'));
    const std::string trace = e2e::scratch_dir() + "/two.jsonl";
    const Result r = e2e::boardsim({"--trace", trace, "--", "sh", "-c",
                                    tool("flashload") + " 1 0x400000 " + bit + " >/dev/null; " +
                                        tool("i2cload") + " 0x50 " + img + " >/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string s = summary(r);
    // One after the other in board time: the second starts where the first ended, and the run
    // ends with the second.
    const std::regex programs("Programs on the board, in the order they came:\n"
                              "  flashload \\(pid [0-9]+\\): exited with status 0; board time "
                              "0.000000 s to ([0-9.]+) s\n"
                              "  i2cload \\(pid [0-9]+\\): exited with status 0; board time "
                              "([0-9.]+) s to ([0-9.]+) s\n"
                              "Board time: ([0-9.]+) s");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, programs)) << s;
    EXPECT_EQ(m[1], m[2]) << s;
    EXPECT_EQ(m[3], m[4]) << s;
    EXPECT_NE(s.find("Flash of card 1: start address 0x400000, 1024 bytes received in 4 packets, "
                     "erase done, update ended with 0: yes\n  data: equals " +
                     bit +
                     " from its first 0xFF byte at offset 0, 1000 bytes, padded with zeros to 4 "
                     "packets\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("I2C board: image equals " + img +
                     " (300 bytes) padded with zeros to 384 "
                     "bytes\n"),
              std::string::npos)
        << s;
    // flashload waits 3 s for the erase and 1 s per erase poll; i2cload 5 s after the start
    // sequence: both on the one clock.
    EXPECT_NE(s.find("Board time: 8."), std::string::npos) << s;

    // One trace in order: the shell leaves no record; flashload's records, then i2cload's, each
    // ending with its exit, the operation numbers running on across both.
    const std::vector<json> t = read_trace(trace);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front()["ev"], "open");
    EXPECT_EQ(t.front()["dev"], "spi");
    std::vector<std::string> story;
    uint64_t last_n = 0;
    uint64_t last_t = 0;
    for (const json &e : t) {
        EXPECT_GE(e["n"].get<uint64_t>(), last_n);
        EXPECT_GE(e["t_ns"].get<uint64_t>(), last_t);
        last_n = e["n"].get<uint64_t>();
        last_t = e["t_ns"].get<uint64_t>();
        const std::string ev = e["ev"].get<std::string>();
        if (ev == "open" || ev == "exit") {
            story.push_back(ev + (e.contains("dev") ? " " + e["dev"].get<std::string>() : ""));
        }
    }
    EXPECT_EQ(story, (std::vector<std::string>{"open spi", "exit", "open i2c", "exit"}));
}

// The input faults act on each program's own input file: the second tool of a script finds
// its file cut short just as the first did, though the first one's faults were spent.
TEST(BoardAccount, EachProgramOfAScriptGetsTheInputFaultsAnew) {
    NATIVE_ONLY();
    // Cut short past the 64 KiB read before the erase, so that each run stops mid-stream.
    const std::string a = bitstream_file("first.bit", 70000);
    const std::string b = bitstream_file("second.bit", 70000);
    const std::string scenario = e2e::write_file(
        "shrinks.json", R"({"flash": {"erase_seconds": 0}, "input": {"shrinks_at": 66000}})");
    const std::string trace = e2e::scratch_dir() + "/shrinks.jsonl";
    const Result r = e2e::boardsim(
        {"--scenario", scenario, "--trace", trace, "--", "sh", "-c",
         tool("flashload") + " 1 0x400000 " + a + "; " + tool("flashload") + " 2 0x400000 " + b});
    EXPECT_EQ(r.status, 253) << r.err;
    for (const std::string &file : {a, b}) {
        EXPECT_NE(
            r.out.find(file + " changed while it was sent: 65792 of 70000 data bytes were sent"),
            std::string::npos)
            << r.out;
    }
    const std::regex programs(
        "Programs on the board, in the order they came:\n"
        "  flashload \\(pid [0-9]+\\): exited with status 253; board time [0-9.]+ s to [0-9.]+ s\n"
        "  flashload \\(pid [0-9]+\\): exited with status 253; board time [0-9.]+ s to [0-9.]+ "
        "s\n");
    EXPECT_TRUE(std::regex_search(summary(r), programs)) << summary(r);
    std::vector<std::string> story;
    for (const json &e : read_trace(trace)) {
        if (e["ev"] == "input_open") {
            story.push_back("open " + e["path"].get<std::string>());
        } else if (e["ev"] == "input_fault") {
            story.push_back(e["kind"].get<std::string>() + " at " + e["at"].dump());
        }
    }
    EXPECT_EQ(story, (std::vector<std::string>{"open " + a, "shrinks at 66000", "open " + b,
                                               "shrinks at 66000"}));
}

// The scenario is read once, before the program starts, and every process of the run has that
// one: not a file of the same name in the folder a script moved to, nor /dev/stdin read again
// where a script gave a tool another standard input.
TEST(BoardAccount, EveryProcessOfTheRunHasTheOneScenario) {
    NATIVE_ONLY();
    const std::string dir = e2e::scratch_dir() + "/one-scenario";
    std::filesystem::create_directories(dir + "/sub");
    e2e::write_file("one-scenario/my.json", R"({"spidev": {"present": false}})");
    e2e::write_file("one-scenario/sub/my.json", "{}");
    const std::string bridgeid = tool("bridgeid") + " 4";
    struct Case {
        const char *name;
        std::string boardsim_args; // after boardsim, before the program
        std::string script;        // the run's program, sh -c
        std::string header;        // the scenario as the summary names it
    };
    const Case cases[] = {
        {"a script that moves to a folder with a file of the name", "--scenario my.json",
         "cd sub && " + bridgeid, "scenario: my.json"},
        {"a script that moves to a folder without it", "--scenario my.json", "cd / && " + bridgeid,
         "scenario: my.json"},
        {"standard input, given to a tool as another file", "--scenario /dev/stdin < my.json",
         bridgeid + " < /dev/null", "scenario: /dev/stdin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::shell("cd " + dir + " && " + tool("boardsim") + " " +
                                    c.boardsim_args + " -- sh -c '" + c.script + "'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Cant' open /dev/spidev1.0\n/dev/spidev1.0: No such file or "
                             "directory\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.header), std::string::npos) << r.out;
    }
}

TEST(BoardAccount, AProcessThatTouchesNoDeviceLeavesNoMark) {
    NATIVE_ONLY(); // the host's true is refused under an emulator for another machine
    const std::string trace = e2e::scratch_dir() + "/none.jsonl";
    const Result r = e2e::boardsim({"--trace", trace, "--", "true"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(summary(r).find("\nThe board kept no record of the run (no program opened one of "
                              "its devices under the simulator).\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(read_trace(trace).empty());
}

// The pid by which this test reaches a process of a run, which the run's PID namespace numbers
// `inner`: the process whose innermost number that is and whose command line holds `mark`.
pid_t outer_pid(pid_t inner, const std::string &mark) {
    std::error_code failed;
    // Processes come and go while it is read: no step of the walk may throw.
    for (auto it = std::filesystem::directory_iterator("/proc", failed);
         !failed && it != std::filesystem::directory_iterator(); it.increment(failed)) {
        const std::filesystem::directory_entry &e = *it;
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(e.path() / "status");
        std::string line;
        pid_t last = 0;
        while (std::getline(status, line)) {
            if (line.rfind("NSpid:", 0) == 0) {
                std::istringstream ids(line.substr(6));
                for (pid_t id = 0; ids >> id;) {
                    last = id;
                }
            }
        }
        std::ifstream cmdline(e.path() / "cmdline");
        const std::string words((std::istreambuf_iterator<char>(cmdline)),
                                std::istreambuf_iterator<char>());
        if (last == inner && words.find(mark) != std::string::npos) {
            return std::stoi(name);
        }
    }
    return 0;
}

// Starts flashload on a long bitstream and sends it sig once it is streaming: to flashload, a
// shell's child inside the run, or to boardsim itself. The test learns that from the output:
// flashload prints and flushes its first dot after its 200th packet. The process to signal
// writes its pid into a file and then becomes the program whose output comes through a FIFO,
// which the test reads; the output and the summary read there are the result's out.
Result killed_mid_stream(const std::string &sig, bool to_boardsim, std::string &bit,
                         std::string &trace) {
    bit = bitstream_file("long-" + sig + ".bit", 16 << 20);
    trace = e2e::scratch_dir() + "/long-" + sig + ".jsonl";
    const std::string out = e2e::scratch_dir() + "/long-" + sig + ".out";
    const std::string pid_file = e2e::scratch_dir() + "/long-" + sig + ".pid";
    EXPECT_EQ(mkfifo(out.c_str(), 0600), 0);
    const std::string flashload = tool("flashload") + " 1 0x400000 " + bit;
    std::future<Result> run = std::async(std::launch::async, [&] {
        const Result r =
            to_boardsim
                ? e2e::shell("echo $$ > " + pid_file + "; exec " + tool("boardsim") +
                             " --trace-level full --trace " + trace + " -- " + flashload + " > " +
                             out)
                : e2e::boardsim({"--trace-level", "full", "--trace", trace, "--", "sh", "-c",
                                 "sh -c 'echo $$ > " + pid_file + "; exec " + flashload + " > " +
                                     out + "' & wait $!"});
        // A run that ended before its program opened the FIFO: the reader sees the end.
        const int unblock = open(out.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) {
            close(unblock);
        }
        return r;
    });
    // Without waiting in the open; poll waits for the first writer's bytes or its end.
    const int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::string text;
    bool signalled = false;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            break;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (!signalled && text.find('.') != std::string::npos) {
            signalled = true;
            pid_t pid = 0;
            std::ifstream(pid_file) >> pid;
            if (!to_boardsim) { // written inside the run
                pid = outer_pid(pid, bit);
            }
            EXPECT_GT(pid, 0);
            if (pid > 0) {
                kill(pid, sig == "KILL" ? SIGKILL : SIGTERM);
            }
        }
    }
    close(fd);
    EXPECT_TRUE(signalled) << "flashload printed no dot: " << text;
    Result r = run.get();
    r.out = text + r.out;
    return r;
}

// What the summary says the card holds must be what the trace shows the program wrote. A
// program killed between the trace record of a word and the word's arrival in the flash has one
// word more in the trace.
void expect_flash_as_traced(const std::string &s, const std::string &bit,
                            const std::string &trace) {
    uint64_t traced_words = 0;
    for (const json &e : read_trace(trace)) {
        if (e["ev"] == "reg_write" && e.value("target", 0) == 1 &&
            e["addr"].get<std::string>().rfind("0x100600", 0) == 0) {
            ++traced_words;
        }
    }
    const std::regex line("Flash of card 1: start address 0x400000, ([0-9]+) bytes received in "
                          "([0-9]+) packets, erase done, update ended with 0: no\n"
                          "(  packet ([0-9]+): ([0-9]+) of its 256 bytes reached the window and "
                          "were not programmed \\(the packet was never completed\\)\n)?");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, line)) << s;
    const uint64_t words = std::stoull(m[1]) / 4;
    const uint64_t packets = std::stoull(m[2]);
    EXPECT_TRUE(words == traced_words || words + 1 == traced_words)
        << words << " words received, " << traced_words << " in the trace";
    // The words that reached the window and are not programmed: the last packet's, or a whole
    // packet's when the kill came after its last word and before the write that completes it.
    const uint64_t held = m[3].matched ? std::stoull(m[5]) : 0;
    EXPECT_EQ(packets * 256 + held, words * 4) << s;
    EXPECT_TRUE(held == words % 64 * 4 || (held == 256 && words % 64 == 0)) << s;
    if (m[3].matched) {
        EXPECT_EQ(std::stoull(m[4]), packets + 1) << s;
    }
    ASSERT_GE(packets, 200u) << "signalled before the first dot";
    ASSERT_LT(packets, 65537u) << "the run ended before the signal";
    const std::string bytes = std::to_string(packets * 256);
    const std::string want = "  data: DIFFERS from " + bit +
                             " from its first 0xFF byte at offset 0, 16777216 bytes, padded with "
                             "zeros to 65537 packets: " +
                             bytes +
                             " bytes received, 16777472 expected (first difference at "
                             "image byte " +
                             bytes + ")\n";
    EXPECT_NE(s.find(m.str() + want), std::string::npos) << want << s;
}

TEST(BoardAccount, SigkillStillShowsWhatTheBoardHolds) {
    NATIVE_ONLY();
    std::string bit;
    std::string trace;
    const Result r = killed_mid_stream("KILL", false, bit, trace);
    EXPECT_EQ(r.status, 137) << r.err;
    const std::string s = summary(r);
    EXPECT_NE(s.find("== boardsim: sh exited with status 137; scenario"), std::string::npos) << s;
    const std::regex killed("Programs on the board, in the order they came:\n"
                            "  flashload \\(pid [0-9]+\\): killed by signal 9, SIGKILL; board "
                            "time 0.0000[0-9]+ s to [1-9][0-9.]+ s\n");
    EXPECT_TRUE(std::regex_search(s, killed)) << s;
    expect_flash_as_traced(s, bit, trace);
    std::filesystem::remove(bit);
}

// The processes whose command line holds mark, by the pids this test reaches them by.
// A process's command line, or "" once it has gone. Read with read(2): a process that ends
// between the open and the read makes the read fail with ESRCH, which a file stream throws.
std::string command_line_of(const std::filesystem::path &path) {
    std::string words;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return words;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        words.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return words;
}

std::vector<pid_t> processes_with(const std::string &mark) {
    std::vector<pid_t> found;
    std::error_code failed;
    // Processes come and go while it is read: no step of the walk may throw.
    for (auto it = std::filesystem::directory_iterator("/proc", failed);
         !failed && it != std::filesystem::directory_iterator(); it.increment(failed)) {
        const std::filesystem::directory_entry &e = *it;
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(name) == getpid()) {
            continue;
        }
        if (command_line_of(e.path() / "cmdline").find(mark) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The run folder of boardsim's run, from the lock that the run's init holds open in it.
std::string run_folder_of(pid_t boardsim) {
    std::ifstream children("/proc/" + std::to_string(boardsim) + "/task/" +
                           std::to_string(boardsim) + "/children");
    std::error_code failed;
    for (pid_t init = 0; children >> init;) {
        const std::string fds = "/proc/" + std::to_string(init) + "/fd";
        for (auto it = std::filesystem::directory_iterator(fds, failed);
             !failed && it != std::filesystem::directory_iterator(); it.increment(failed)) {
            std::error_code ignored;
            const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
            const size_t at = target.find("/boardsim.");
            if (at != std::string::npos && target.size() > 5 &&
                target.compare(target.size() - 5, 5, "/lock") == 0) {
                return target.substr(0, target.size() - 5);
            }
        }
    }
    return "";
}

// boardsim killed with SIGKILL mid-flashload ends its run whole: the program and a process it
// left running end, the run folder goes, and none of the outputs, whole or in part, is there
// under its name or any other. Each is polled for, with a generous limit. When the run's init is
// killed at the same moment, nothing removes the folder at once: the next boardsim does.
TEST(BoardAccount, ASigkilledBoardsimLeavesNothingOfItsRun) {
    NATIVE_ONLY();
    for (const bool init_too : {false, true}) {
        SCOPED_TRACE(init_too ? "boardsim and its init killed" : "boardsim killed");
        const std::string dir = e2e::scratch_dir() + "/killed-whole-" + (init_too ? "2" : "1");
        std::filesystem::create_directories(dir);
        const std::string bit = bitstream_file("killed-whole.bit", 16 << 20);
        const std::string out = dir + "/out";
        const std::string pid_file = dir + "/pid";
        const std::string spinner = "killed-whole-spinner";
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
        // The process left behind waits on the board's clock: one that spins without a library
        // call would hold every move of the clock until the schedule's bound lets it go.
        const std::string program = "sh -c 'while :; do sleep 1; done' " + spinner + " & exec " +
                                    tool("flashload") + " 1 0x400000 " + bit;
        std::future<Result> run = std::async(std::launch::async, [&] {
            return e2e::shell("echo $$ > " + pid_file + "; exec " + tool("boardsim") + " --trace " +
                              dir + "/trace.jsonl --report " + dir + "/report.json --vcd " + dir +
                              "/wires.vcd -- sh -c \"" + program + "\" > " + out);
        });
        const int fd = open(out.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string text;
        char buf[4096];
        for (ssize_t n = 0;
             text.find('.') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<size_t>(n));
        }
        ASSERT_NE(text.find('.'), std::string::npos) << "flashload printed no dot: " << text;
        pid_t boardsim = 0;
        std::ifstream(pid_file) >> boardsim;
        ASSERT_GT(boardsim, 0);
        const std::string folder = run_folder_of(boardsim);
        EXPECT_NE(folder, "") << "no run folder found";
        EXPECT_FALSE(processes_with(spinner).empty()) << "the spinner should run by now";
        if (init_too) {
            std::ifstream children("/proc/" + std::to_string(boardsim) + "/task/" +
                                   std::to_string(boardsim) + "/children");
            for (pid_t init = 0; children >> init;) {
                kill(init, SIGKILL);
            }
        }
        kill(boardsim, SIGKILL);
        const Result r = run.get();
        EXPECT_EQ(r.status, 137);
        close(fd); // not read to its end: a process left running would hold it open
        if (init_too) {
            EXPECT_EQ(e2e::boardsim({"--quiet", "--", "true"}).status, 0);
        }

        std::vector<pid_t> left;
        std::vector<std::string> files;
        for (int tries = 0; tries < 200; ++tries) {
            left = processes_with(spinner);
            for (const pid_t p : processes_with(bit)) {
                left.push_back(p);
            }
            files.clear();
            for (const auto &e : std::filesystem::directory_iterator(dir)) {
                const std::string name = e.path().filename().string();
                if (name != "out" && name != "pid") {
                    files.push_back(name);
                }
            }
            if (left.empty() && files.empty() && !std::filesystem::exists(folder)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes of the run still run";
        for (const pid_t p : left) { // not left spinning on a build without the namespace
            kill(p, SIGKILL);
        }
        EXPECT_TRUE(files.empty()) << "left beside the outputs: " << files.front();
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        std::filesystem::remove(bit);
    }
}

TEST(BoardAccount, SigtermToBoardsimGoesOnToTheProgram) {
    NATIVE_ONLY();
    std::string bit;
    std::string trace;
    const Result r = killed_mid_stream("TERM", true, bit, trace);
    EXPECT_EQ(r.status, 143) << r.err;
    const std::string s = summary(r);
    EXPECT_NE(s.find("== boardsim: flashload exited with status 143 (killed by signal 15, "
                     "SIGTERM); scenario"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("Programs on the board"), std::string::npos) << s;
    expect_flash_as_traced(s, bit, trace);
    std::filesystem::remove(bit);
}

// A program that ends while a process it started still runs: boardsim ends that process after
// a grace (--grace, here a short one), SIGTERM first and SIGKILL when that is not enough, and the
// summary names it and says how it ended. With no grace at all it gets SIGKILL at once, though
// SIGTERM would have ended it.
TEST(BoardAccount, ProcessesLeftBehindAreEndedAndNamed) {
    NATIVE_ONLY();
    struct Case {
        const char *mode;
        const char *grace;
        const char *end;
    };
    const Case cases[] = {
        {"plain", "0.25",
         "killed by signal 15, SIGTERM, sent by boardsim after leaves_child ended"},
        {"stubborn", "0.25",
         "killed by signal 9, SIGKILL, sent by boardsim after leaves_child ended"},
        {"plain", "0", "killed by signal 9, SIGKILL, sent by boardsim after leaves_child ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", --grace " + c.grace);
        const Result r = e2e::boardsim({"--grace", c.grace, "--", tool("leaves_child"), c.mode});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("left pid ([0-9]+)\n"))) << r.out;
        const std::string want = "Processes of the run that outlived their parent:\n"
                                 "  leaves_child (pid " +
                                 m[1].str() + "): " + c.end + "\n";
        EXPECT_NE(summary(r).find(want), std::string::npos) << want << summary(r);
    }
}

// A stop signal to boardsim after the program has ended reaches the processes of the run that
// still live (never the program's reaped pid), SIGQUIT as SIGTERM and SIGINT.
TEST(BoardAccount, SignalsAfterTheProgramEndedReachTheProcessesLeft) {
    NATIVE_ONLY();
    for (const std::string sig : {"INT", "TERM", "QUIT"}) {
        SCOPED_TRACE(sig);
        const std::string out = e2e::scratch_dir() + "/left-" + sig + ".out";
        const Result r = e2e::shell(tool("boardsim") + " -- " + tool("leaves_child") + " tells > " +
                                    out + " 2>&1 & b=$!; until grep -q 'left pid' " + out +
                                    "; do sleep 0.01; done; kill -" + sig +
                                    " $b; wait $b; echo \"boardsim: $?\"; cat " + out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("boardsim: 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("left process got SIG" + sig + "\n"), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("Processes of the run that outlived their "
                                                        "parent:\n"
                                                        "  leaves_child \\(pid [0-9]+\\): exited "
                                                        "with status 0\n")))
            << r.out;
    }
}

// The comparison follows the file the tool opened and the target the wire addressed, not the
// arguments as boardsim might read them ("01" is card 1 to flashload).
TEST(BoardAccount, ComparesWithTheFileTheToolRead) {
    const std::string bit = bitstream_file("cmp.bit", 1000);
    const Result r = e2e::boardsim({"--", "flashload", "01", "0x400000", bit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(summary(r).find("Flash of card 1: start address 0x400000, 1024 bytes received in 4 "
                              "packets, erase done, update ended with 0: yes\n  data: equals " +
                              bit + " from its first 0xFF byte at offset 0"),
              std::string::npos)
        << summary(r);
}

// A file far longer than what the board received is read only as far as the board received
// data: here 1 GiB (sparse) of which the stuck ready register lets 99 packets through.
TEST(BoardAccount, ALongInputIsReadOnlyAsFarAsTheBoardReceived) {
    const std::string bit = bitstream_file("long.bit", 100000);
    std::filesystem::resize_file(bit, std::uintmax_t{1} << 30);
    const Result r =
        e2e::boardsim({"--scenario", "flash-ready-sticks", "--", "flashload", "1", "0", bit});
    EXPECT_EQ(r.status, 253) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(summary(r).find("Flash of card 1: start address 0x0, 25344 bytes received in 99 "
                              "packets, erase done, update ended with 0: no\n"
                              "  data: DIFFERS from " +
                              bit +
                              " from its first 0xFF byte at offset 0, 1073741824 bytes, padded "
                              "with zeros to 4194305 packets: 25344 bytes received, 1073742080 "
                              "expected (first difference at image byte 25344)\n"),
              std::string::npos)
        << summary(r);
    // Reading the whole file to compare would take a resident gigabyte.
    EXPECT_LT(r.max_rss_kb, 256 * 1024);
    std::filesystem::remove(bit);
}

} // namespace
