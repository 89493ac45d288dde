// --trace-level: "full" is every operation; "packets" is the same trace except that the writes of
// each complete flash packet window, with the messages that carried them, are one record that
// holds the packet's bytes.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;

constexpr size_t packet_bytes = 256;

using support::hex;

using e2e::read_trace;

bool window_write(const json &e) {
    return e["ev"] == "reg_write" && e["addr"].get<std::string>().rfind("0x1006", 0) == 0;
}

// The records of a full trace that carry no window write, as the packets level keeps them.
std::vector<json> without_window_writes(const std::vector<json> &full) {
    std::vector<json> kept;
    for (size_t i = 0; i < full.size(); ++i) {
        const bool carried = full[i]["ev"] == "spi" && i > 0 && window_write(full[i - 1]);
        if (!window_write(full[i]) && !carried) {
            kept.push_back(full[i]);
        }
    }
    return kept;
}

struct Traces {
    Result packets_run;
    std::vector<json> packets;
    std::vector<json> full;
};

Traces both_levels(const std::string &name, const std::vector<std::string> &scenario_args,
                   const std::vector<std::string> &program) {
    Traces t;
    const std::string packets_path = e2e::scratch_dir() + "/" + name + ".packets.jsonl";
    const std::string full_path = e2e::scratch_dir() + "/" + name + ".full.jsonl";
    std::vector<std::string> args = scenario_args;
    args.insert(args.end(), {"--quiet", "--trace", packets_path, "--"});
    args.insert(args.end(), program.begin(), program.end());
    t.packets_run = e2e::boardsim(args); // packets is the default
    args = scenario_args;
    args.insert(args.end(), {"--quiet", "--trace-level=full", "--trace", full_path, "--"});
    args.insert(args.end(), program.begin(), program.end());
    e2e::boardsim(args);
    t.packets = read_trace(packets_path);
    t.full = read_trace(full_path);
    return t;
}

TEST(TraceLevel, PacketsLevelMakesEachCompleteWindowOneRecord) {
    const std::string data =
        "\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(592, '\x5a') + std::string(100, '\x3c');
    const std::string file = e2e::write_file("levels.bit", "design=top;\n" + data);
    const Traces t = both_levels("clean", {}, {"flashload", "1", "0x400000", file});
    ASSERT_EQ(t.packets_run.status, 0) << t.packets_run.err;

    std::string received;
    std::vector<json> rest;
    for (const json &e : t.packets) {
        EXPECT_FALSE(window_write(e)) << e;
        if (e["ev"] == "packet") {
            EXPECT_EQ(e["target"], 1);
            EXPECT_EQ(e["window"], "0x10060000");
            EXPECT_EQ(e["packet"], received.size() / (2 * packet_bytes) + 1);
            EXPECT_LT(e["n"].get<uint64_t>(), e["n_last"].get<uint64_t>());
            EXPECT_LT(e["start_ns"].get<uint64_t>(), e["t_ns"].get<uint64_t>());
            received += e["bytes"].get<std::string>();
        } else {
            rest.push_back(e);
        }
    }
    // The packets hold the file's data padded to whole packets, and nothing else changed.
    std::string padded = data + std::string(3 * packet_bytes - data.size(), '\0');
    EXPECT_EQ(received, hex(padded));
    EXPECT_EQ(rest, without_window_writes(t.full));
    size_t full_window_writes = 0;
    for (const json &e : t.full) {
        full_window_writes += window_write(e) ? 1U : 0U;
    }
    EXPECT_EQ(full_window_writes, 3 * 64) << "full keeps every write";
}

TEST(TraceLevel, AWindowThatIsNotCompleteStaysAsItIs) {
    const std::string data = "\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(504, '\x5a');
    const std::string file = e2e::write_file("broken-window.bit", "design=top;\n" + data);
    // The 20th write into the window of the second packet fails: that packet never completes.
    const std::string scenario = e2e::write_file(
        "broken-window.json", R"({"faults": [{"device": "spi", "op": "transfer", "nth": 100}]})");
    const Traces t =
        both_levels("broken", {"--scenario", scenario}, {"flashload", "1", "0x400000", file});
    size_t packets = 0;
    size_t writes = 0;
    size_t faults = 0;
    for (const json &e : t.packets) {
        packets += e["ev"] == "packet" ? 1U : 0U;
        writes += window_write(e) ? 1U : 0U;
        faults += e["ev"] == "fault" ? 1U : 0U;
    }
    EXPECT_EQ(packets, 1u);
    EXPECT_EQ(faults, 1u);
    EXPECT_GT(writes, 0u) << "the broken window's writes stay";
    EXPECT_LT(writes, 64u);
    // Apart from the first packet, the trace is the full one.
    std::vector<json> full_rest;
    size_t first_window_writes = 0;
    bool carried = false; // the previous record was a write of the first packet
    for (const json &e : t.full) {
        if (first_window_writes < 64 && window_write(e)) {
            ++first_window_writes;
            carried = true;
            continue;
        }
        if (!(carried && e["ev"] == "spi")) {
            full_rest.push_back(e);
        }
        carried = false;
    }
    std::vector<json> packets_rest;
    for (const json &e : t.packets) {
        if (e["ev"] != "packet") {
            packets_rest.push_back(e);
        }
    }
    EXPECT_EQ(packets_rest, full_rest);
}

// The packets of each complete window, in order, and the records the packets level keeps
// besides them.
struct Split {
    std::vector<std::string> packets; // bytes in hex
    std::vector<json> rest;
};

Split split(const std::vector<json> &trace) {
    Split out;
    for (const json &e : trace) {
        if (e["ev"] == "packet") {
            out.packets.push_back(e["bytes"].get<std::string>());
        } else {
            out.rest.push_back(e);
        }
    }
    return out;
}

// The board's trace buffer is shared by the processes of a run: each tool of a script has its
// windows made packets; a window left open by a program that a signal kills stays as the writes
// it got, written out by the launcher.
TEST(TraceLevel, PacketsAcrossTheProgramsOfARun) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const std::string first = "\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(248, '\x11');
    const std::string second = "\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(504, '\x22');
    const std::string a = e2e::write_file("script-a.bit", "design=a;\n" + first);
    const std::string b = e2e::write_file("script-b.bit", "design=b;\n" + second);
    const std::string bin = e2e::bin_dir() + "/";
    const Traces t = both_levels(
        "script", {},
        {"sh", "-c",
         bin + "flashload 1 0x400000 " + a + " && " + bin + "flashload 1 0x800000 " + b});
    ASSERT_EQ(t.packets_run.status, 0) << t.packets_run.err;
    const Split s = split(t.packets);
    // Each file is whole packets, and flashload ends each update with a packet of zeros.
    const std::string zeros = hex(std::string(packet_bytes, '\0'));
    EXPECT_EQ(s.packets,
              (std::vector<std::string>{hex(first), zeros, hex(second.substr(0, packet_bytes)),
                                        hex(second.substr(packet_bytes)), zeros}));
    EXPECT_EQ(s.rest, without_window_writes(t.full));
    size_t exits = 0;
    for (const json &e : s.rest) {
        exits += e["ev"] == "exit" ? 1U : 0U;
    }
    EXPECT_EQ(exits, 2u) << "each tool's records are in the one trace";
}

TEST(TraceLevel, AWindowOpenWhenAProgramIsKilledStaysAsItCame) {
    const std::string second = "\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(504, '\x22');
    const std::string b = e2e::write_file("killed.bit", "design=b;\n" + second);
    // SIGKILL arrives with the 100th message: the 36th write of the second packet.
    const std::string killed = e2e::write_file(
        "killed-window.json",
        R"({"faults": [{"device": "spi", "op": "transfer", "nth": 100, "signal": "SIGKILL"}]})");
    const Traces k =
        both_levels("killed", {"--scenario", killed}, {"flashload", "1", "0x400000", b});
    EXPECT_EQ(k.packets_run.status, 137) << k.packets_run.err;
    const Split ks = split(k.packets);
    EXPECT_EQ(ks.packets, (std::vector<std::string>{hex(second.substr(0, packet_bytes))}));
    // The full trace without the first window's writes and their messages.
    std::vector<json> full_rest;
    size_t first_writes = 0;
    bool carried = false;
    for (const json &e : k.full) {
        if (first_writes < 64 && window_write(e)) {
            ++first_writes;
            carried = true;
            continue;
        }
        if (!(carried && e["ev"] == "spi")) {
            full_rest.push_back(e);
        }
        carried = false;
    }
    EXPECT_EQ(ks.rest, full_rest);
    ASSERT_FALSE(ks.rest.empty());
    EXPECT_EQ(ks.rest.back()["ev"], "signal") << "the trace ends where the program died";
}

// A file of n bytes that starts with 0xFF (flashload's first data byte) and the sync word, and
// goes on at random.
std::string raw_bitstream(size_t n) {
    std::mt19937 random(7);
    std::string data(n, '\xff');
    for (size_t i = 1; i < n; ++i) {
        data[i] = static_cast<char>(random() & 0xFF);
    }
    data.replace(1, 4, "\xaa\x99\x55\x66"); // the sync word
    return data;
}

// A window write's value as the bytes it carries, in hex (the value's digits, most significant
// byte first).
std::string value_bytes(const json &write) {
    const std::string v = write["value"].get<std::string>().substr(2);
    return std::string(8 - v.size(), '0') + v;
}

// Thousands of packets fill the run's trace buffer several times over, in the program and in the
// launcher's last flush: where the buffer fills has no say in which windows become packets.
// Every packet of the run is one record, and the full level of the same run still has every
// write, with the same bytes.
TEST(TraceLevel, EveryWindowOfALongRunIsOnePacketWhereverTheBufferFills) {
    constexpr size_t packets = 3000; // the records of some 1500 packets fill the buffer once
    const std::string data = raw_bitstream(packets * packet_bytes);
    const std::string file = e2e::write_file("long.bit", data);
    const std::string packets_path = e2e::scratch_dir() + "/long.packets.jsonl";
    const std::string full_path = e2e::scratch_dir() + "/long.full.jsonl";
    const Result p =
        e2e::boardsim({"--quiet", "--trace", packets_path, "--", "flashload", "1", "0", file});
    ASSERT_EQ(p.status, 0) << p.err;
    const Result f = e2e::boardsim({"--quiet", "--trace-level", "full", "--trace", full_path, "--",
                                    "flashload", "1", "0", file});
    ASSERT_EQ(f.status, 0) << f.err;

    std::string received;
    std::vector<json> rest;
    uint64_t number = 0;
    for (const json &e : read_trace(packets_path)) {
        ASSERT_FALSE(window_write(e)) << "a window left as its writes: " << e.dump().substr(0, 200);
        if (e["ev"] == "packet") {
            ASSERT_EQ(e["packet"], ++number);
            received += e["bytes"].get<std::string>();
        } else {
            rest.push_back(e);
        }
    }
    // The file's packets and flashload's closing packet of zeros.
    const std::string expected = hex(data + std::string(packet_bytes, '\0'));
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the packets' bytes are not the file's";

    // The full trace, a line at a time (it is some 60 MB): its window writes carry the same
    // bytes, and what remains without them is what the packets level kept.
    std::ifstream in(full_path);
    std::string written;
    size_t kept = 0;
    bool carried = false;
    for (std::string line; std::getline(in, line);) {
        const json e = json::parse(line);
        if (window_write(e)) {
            written += value_bytes(e);
            carried = true;
            continue;
        }
        if (!(carried && e["ev"] == "spi")) {
            ASSERT_LT(kept, rest.size()) << e;
            ASSERT_EQ(e, rest[kept]) << "record " << kept;
            ++kept;
        }
        carried = false;
    }
    EXPECT_EQ(kept, rest.size());
    EXPECT_TRUE(written == expected) << "the full level's writes are not the file's bytes";
}

// boardsim writes a regular file of its own past the page cache in whole blocks, and a
// descriptor the run inherits through it: the same long run's full trace is the same bytes in
// both, over many fillings of the buffer and to the last part of a block.
TEST(TraceLevel, ALongTraceIsTheSameInAFileAsThroughADescriptor) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the shell starts boardsim natively";
    }
    constexpr size_t packets = 300; // some 6.5 MB of lines
    const std::string file = e2e::write_file("blocks.bit", raw_bitstream(packets * packet_bytes));
    const std::string dir = e2e::scratch_dir();
    const std::string run = e2e::bin_dir() + "/boardsim --quiet --trace-level full --trace ";
    const std::string program = " -- " + e2e::bin_dir() + "/flashload 1 0 " + file;
    // The same descriptors in both runs, so that the device gets the same number.
    const Result r = e2e::shell(run + dir + "/blocks.jsonl" + program + " 9>/dev/null && " + run +
                                "/dev/fd/9" + program + " 9>" + dir + "/through.jsonl");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string own = support::read_file(dir + "/blocks.jsonl");
    const std::string through = support::read_file(dir + "/through.jsonl");
    EXPECT_GT(own.size(), size_t{4} << 20);
    EXPECT_NE(own.size() % 4096, 0U);
    EXPECT_EQ(own.size(), through.size());
    EXPECT_TRUE(own == through) << "the file's trace is not the descriptor's";
}

// A trace that cannot be written is said in one line after the program's account, and the run
// ends with 125. Standard output on a full device: every write fails. A FIFO whose reader goes
// away after a few bytes: the program's own flushes meet a broken pipe, and the program runs
// on to its end rather than die of SIGPIPE.
TEST(TraceLevel, ATraceThatCannotBeWrittenIsSaid) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the shell starts boardsim natively";
    }
    // Some 350 KB of trace: more than the pipe holds once its reader has gone.
    const std::string file = e2e::write_file("unwritten.bit", raw_bitstream(500 * packet_bytes));
    const std::string fifo = e2e::scratch_dir() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string boardsim = "'" + e2e::bin_dir() + "/boardsim' ";
    const std::string flashload = "'" + e2e::bin_dir() + "/flashload' 1 0 '" + file + "'";
    const std::string bridgeid = "'" + e2e::bin_dir() + "/bridgeid' 4";
    // The reader is in its open of the FIFO (asleep, as head) before boardsim looks for one.
    const std::string reader = "head -c 100 '" + fifo +
                               "' > /dev/null & until [ \"$(cut -d' ' -f2,3 /proc/$!/stat)\" = "
                               "'(head) S' ]; do :; done; ";
    std::string messages = "'" + e2e::bin_dir() + "/spi_messages'";
    for (int i = 0; i < 4000; ++i) { // some 1.3 MB of trace
        messages += " t10";
    }
    struct Case {
        std::string name;
        std::string script;
        std::string err;
        std::string summary; // a line the summary holds, when it is shown
    };
    const std::vector<Case> cases = {
        {"bridgeid, standard output full",
         boardsim + "--quiet --trace - -- " + bridgeid + " > /dev/full",
         "boardsim: cannot write the trace to standard output: No space left on device\n", ""},
        {"flashload, standard output full",
         boardsim + "--quiet --trace - -- " + flashload + " > /dev/full",
         "boardsim: cannot write the trace to standard output: No space left on device\n", ""},
        {"flashload, a FIFO read for 100 bytes",
         reader + boardsim + "--trace '" + fifo + "' -- " + flashload +
             "; status=$?; wait; exit $status",
         "boardsim: cannot write the trace to " + fifo + ": Broken pipe\n",
         "== boardsim: flashload exited with status 0;"},
        // A program that keeps SIGPIPE's default (the tools ignore it) and fills the buffer,
        // so that its own process meets the broken pipe.
        {"a program that dies of SIGPIPE, a FIFO read for 100 bytes",
         reader + boardsim + "--trace '" + fifo + "' -- " + messages +
             "; status=$?; wait; exit $status",
         "boardsim: cannot write the trace to " + fifo + ": Broken pipe\n",
         "== boardsim: spi_messages exited with status 0;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::shell(c.script);
        EXPECT_EQ(r.status, 125);
        EXPECT_TRUE(r.err.size() >= c.err.size() &&
                    r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    }
    // The same runs to /dev/null write the trace and end with the program's status.
    const Result r = e2e::shell(boardsim + "--quiet --trace - -- " + flashload + " > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
}

TEST(TraceLevel, RefusedLevels) {
    Result r = e2e::boardsim({"--trace-level", "some", "--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "boardsim: --trace-level is full or packets, not \"some\"\n");
}

// The wires come from a record of their own: any trace level, and a trace to standard output,
// go with --vcd, and the wires drawn are the same.
TEST(TraceLevel, WiresDrawnWhateverTheTrace) {
    const std::string dir = e2e::scratch_dir();
    const Result alone =
        e2e::boardsim({"--quiet", "--vcd", dir + "/alone.vcd", "--", "bridgeid", "4"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Result packets =
        e2e::boardsim({"--quiet", "--trace-level", "packets", "--trace", dir + "/p.jsonl", "--vcd",
                       dir + "/packets.vcd", "--", "bridgeid", "4"});
    ASSERT_EQ(packets.status, 0) << packets.err;
    const Result streamed = e2e::boardsim(
        {"--quiet", "--trace", "-", "--vcd", dir + "/streamed.vcd", "--", "bridgeid", "4"});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_NE(streamed.out.find("\"ev\":\"spi\""), std::string::npos) << streamed.out;
    const std::string wires = support::read_file(dir + "/alone.vcd");
    EXPECT_NE(wires.find("$var wire 1 ! spi_sclk $end"), std::string::npos);
    EXPECT_EQ(support::read_file(dir + "/packets.vcd"), wires);
    EXPECT_EQ(support::read_file(dir + "/streamed.vcd"), wires);
}

} // namespace

namespace {

// Every line is written as text, key by key: each must be the very line a JSON writer gives
// for what it holds (keys sorted, numbers and escapes alike), at both levels, for each kind of
// record the tools and the models leave: register traffic, refused messages, I2C transfers,
// frames, waits, rules and packet records.
TEST(TraceLevel, EveryLineIsWhatAJsonWriterWrites) {
    const std::string dir = e2e::scratch_dir();
    std::string bits = "design;\n\xff\xff\xff\xff\xaa\x99\x55\x66";
    for (int i = 0; i < 1500; ++i) {
        bits.push_back(static_cast<char>(i * 13));
    }
    const std::string bitstream = e2e::write_file("lines.bit", bits);
    const std::string image = e2e::write_file("lines.img", std::string(300, '\x22'));
    const std::string small_bufsiz =
        e2e::write_file("lines-bufsiz.json", R"({"spidev": {"bufsiz": 1024}})");
    const std::vector<std::vector<std::string>> runs = {
        {"--", "bridgeid", "4"},
        {"--", "flashload", "1", "0", bitstream},
        {"--scenario", small_bufsiz, "--", "flashload", "--batch", "32", "0", "0", bitstream},
        {"--scenario", "nak-storm", "--", "i2cload", "0x50", image},
        {"--", "rule_breaker"},
    };
    std::set<std::string> kinds;
    for (const char *level : {"full", "packets"}) {
        for (const auto &run : runs) {
            SCOPED_TRACE(std::string(level) + " " + run.back());
            const std::string trace = dir + "/lines.jsonl";
            std::vector<std::string> args = {"--quiet", "--trace", trace, "--trace-level", level};
            args.insert(args.end(), run.begin(), run.end());
            const Result r = e2e::boardsim(args);
            ASSERT_NE(r.status, 125) << r.err;
            std::ifstream in(trace);
            size_t lines = 0;
            for (std::string line; std::getline(in, line); ++lines) {
                const json e = json::parse(line);
                ASSERT_EQ(e.dump(), line);
                kinds.insert(e["ev"].get<std::string>());
            }
            EXPECT_GT(lines, 10U);
        }
    }
    for (const char *kind : {"spi", "reg_write", "reg_read", "packet", "wait", "rule", "uart_tx",
                             "i2c_write", "i2c_read", "ymodem_frame", "i2c_board", "flash_start",
                             "flash_end", "spi_speed", "i2c_slave"}) {
        EXPECT_EQ(kinds.count(kind), 1U) << kind;
    }
}

} // namespace
