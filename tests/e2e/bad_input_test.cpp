// Bad input, end to end: every tool refuses what it cannot use with a clear line and its
// wrong-input status, and touches no hardware where the input is refused.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using e2e::json;
using e2e::Result;

// Runs bridgeid, flashload and i2cload as whole programs with arguments, files and stop signals
// that must end them early, and compares their output and exit status. Plain refusals are rows of
// a table that one helper runs, which also requires an empty standard error and no device
// transfer. Inputs come from a set of files written to the scratch folder, each with a single
// defect or none, so that a refusal can be traced to one cause. Other tests use a simulator
// scenario to turn the input into a FIFO or to raise a signal inside a device call. One test goes
// the other way: a large valid bitstream has to be accepted without the memory use growing with
// it.
const std::string bridgeid_usage = "Usage: bridgeid <Id(0-4)>\nExample: bridgeid 3\n";
const std::string flashload_usage =
    "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit\n";
const std::string i2cload_usage = "Invalid arguments, should be ./i2cload iicaddress fileaddress\n";

// The number words that every tool refuses.
const char *const refused_words[] = {"",   "abc", "0X10", "12abc", "-1",  "0x",
                                     "+4", " 4",  "4 ",   "0x1g",  "1e3", "18446744073709551616"};

// Transfers and set-up calls that reach a device (opening one is not yet touching it).
size_t hardware_touches(const Result &r) {
    // Only these five event kinds count. A run that opened a device and then refused its input
    // still gives 0, so a new kind of transfer event has to be added to this list to be noticed.
    size_t n = 0;
    for (const char *ev : {"spi", "spi_speed", "i2c_slave", "i2c_write", "i2c_read"}) {
        n += r.events(ev).size();
    }
    return n;
}

// One run and everything it must show: args leaves out the program's name, and out is the complete
// standard output, not a part of it.
struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string out;
    int status;
};

void check(const Case &c) {
    // Names the case in each failure message, as the checks below are shared by every row.
    SCOPED_TRACE(c.name);
    const Result r = e2e::run(c.program, c.args);
    // An exact comparison, so a change to a tool's wording or usage text has to be made in this
    // file too.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hardware_touches(r), 0u) << "refused input touches no hardware";
}

// This refusal mentions --force because that option lifts it. The refusals of gzip and ELF data
// carry no such hint, and the ELF row passes --force and is refused all the same.
const std::string no_sync =
    "its configuration data hold no sync word AA 99 55 66 in their first 65536 bytes, so no FPGA "
    "would configure from them (--force programs them anyway)";

// The input files, written anew each time a test creates this struct. The names are fixed, so a
// second instance writes the same paths again.
struct Files {
    std::string dir = e2e::scratch_dir() + "/a-directory";
    // Nothing creates this path; the rows that use it expect the system's "No such file or
    // directory".
    std::string missing = e2e::scratch_dir() + "/no-such-file";
    std::string empty = e2e::write_file("empty.bin", "");
    std::string no_ff = e2e::write_file("no-ff.bit", std::string(1000, 'h'));
    // A usable bitstream: 0xFF at offset 6 with the sync word right behind it. Rows that pass it
    // are refused for another argument.
    std::string bitstream = e2e::write_file("good.bit", "header\xff\xaa\x99\x55\x66\x01\x02\x03");
    // A firmware image given by mistake: random bytes, 0xFF among them, and no sync word.
    std::string firmware = e2e::write_file("firmware.img", support::random_bytes(58 * 1024, 16));
    // A header in front of packed data.
    std::string fields_gzip = e2e::write_file(
        "gzip.bit", support::bitstream_preamble + "e" + support::be(12, 4) +
                        std::string("\x1f\x8b\x08\x00\xff\xff\xff\xff\xaa\x99\x55\x66", 12));
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape. The length 12 is 1 + 3 + 2 + 2 + 4 bytes and matches the length field in
    // front, and these 12 bytes start at the offset 18 that the refusal names.
    std::string fields_elf =
        e2e::write_file("elf.bit", support::bitstream_preamble + "e" + support::be(12, 4) +
                                       std::string("\x7f"
                                                   "ELF\x02\x01\xff\xff\xaa\x99\x55\x66",
                                                   12));
    // Short enough for i2cload to accept, so only the address can be at fault.
    std::string image = e2e::write_file("good.img", std::string(100, 'i'));
    // 58369 is 57 * 1024 + 1, a single byte more than i2cload takes.
    std::string over_limit = e2e::write_file("big.img", std::string(58369, 'i'));
    // Until here dir is only a name. create_directories accepts a folder that is already there, so
    // a second instance does not fail.
    Files() { std::filesystem::create_directories(dir); }
};

// The line before the usage text: the argument and why. A word that starts with '-' is an
// option, an unknown one.
std::string refusal(const std::string &argument, const std::string &word) {
    // The size check keeps a lone "-" among the wrong numbers. Of the refused words only "-1"
    // takes this branch, and its message does not name the argument; "+4" goes on to the number
    // message.
    if (word.size() > 1 && word[0] == '-') {
        return "Unknown option \"" + word + "\"\n";
    }
    return "Wrong " + argument + " \"" + word +
           "\": not a number (decimal, or hexadecimal after 0x)\n";
}

// Puts each word in each numeric position while the other arguments stay valid, so the word alone
// causes the refusal. The last word is 2^64, one more than an unsigned 64-bit integer holds.
TEST(BadInput, RefusedNumberWords) {
    const Files f;
    for (const char *w : refused_words) {
        const std::string word = w;
        check({"bridgeid \"" + word + "\"",
               "bridgeid",
               {word},
               refusal("Id", word) + bridgeid_usage,
               1});
        check({"flashload subcard \"" + word + "\"",
               "flashload",
               {word, "0", f.bitstream},
               refusal("subcard", word) + flashload_usage,
               255});
        check({"flashload start \"" + word + "\"",
               "flashload",
               {"1", word, f.bitstream},
               refusal("start-address", word) + flashload_usage,
               255});
        // i2cload ends with 0 even when it refuses its arguments, so here the printed text is the
        // only sign of the refusal.
        check({"i2cload address \"" + word + "\"",
               "i2cload",
               {word, f.image},
               refusal("iicaddress", word) + i2cload_usage,
               0});
    }
}

TEST(BadInput, ValuesOutOfRangeFilesAndArgumentCounts) {
    const Files f;
    // flashload ends with 255 for wrong arguments, followed by the usage text, and with 254 for a
    // file it refuses, without it. i2cload ends with 0 in both cases unless --status is given,
    // which makes the empty image a 2. The subcard 4294967297 would become the valid card 1 if it
    // were cut to 32 bits, so that row shows that the range is checked on the full value.
    const Case cases[] = {
        {"flashload subcard 8",
         "flashload",
         {"8", "0", f.bitstream},
         "Wrong subcard \"8\": not from 0 to 4\n" + flashload_usage,
         255},
        {"flashload subcard 2^32 + 1",
         "flashload",
         {"4294967297", "0", f.bitstream},
         "Wrong subcard \"4294967297\": not from 0 to 4\n" + flashload_usage,
         255},
        {"flashload two arguments",
         "flashload",
         {"1", "0"},
         "Missing argument bitstream-file\n" + flashload_usage,
         255},
        {"flashload missing file",
         "flashload",
         {"1", "0", f.missing},
         "Failed to open " + f.missing + ": No such file or directory\n",
         254},
        {"flashload directory",
         "flashload",
         {"1", "0", f.dir},
         "Refused " + f.dir + ": it is not a regular file; the flash was not touched\n",
         254},
        {"flashload empty file",
         "flashload",
         {"1", "0", f.empty},
         "Refused " + f.empty +
             ": it holds no 0xFF byte, so no configuration data; the flash was not touched\n",
         254},
        {"flashload file without 0xFF",
         "flashload",
         {"1", "0", f.no_ff},
         "Refused " + f.no_ff +
             ": it holds no 0xFF byte, so no configuration data; the flash was not touched\n",
         254},
        {"flashload data without a sync word",
         "flashload",
         {"1", "0", f.firmware},
         "Refused " + f.firmware + ": " + no_sync + "; the flash was not touched\n",
         254},
        {"flashload gzip data after a header",
         "flashload",
         {"1", "0", f.fields_gzip},
         "Refused " + f.fields_gzip +
             ": its configuration data from offset 18 are a gzip file, not a bitstream; the "
             "flash was not touched\n",
         254},
        {"flashload ELF data after a header, --force",
         "flashload",
         {"--force", "1", "0", f.fields_elf},
         "Refused " + f.fields_elf +
             ": its configuration data from offset 18 are an ELF program, not a bitstream; the "
             "flash was not touched\n",
         254},
        {"i2cload address 0x80",
         "i2cload",
         {"0x80", f.image},
         "Wrong iicaddress \"0x80\": not from 0x03 to 0x77\n" + i2cload_usage,
         0},
        {"i2cload address 2^32 + 0x80",
         "i2cload",
         {"4294967424", f.image},
         "Wrong iicaddress \"4294967424\": not from 0x03 to 0x77\n" + i2cload_usage,
         0},
        {"i2cload one argument",
         "i2cload",
         {"0x50"},
         "Missing argument fileaddress\n" + i2cload_usage,
         0},
        {"i2cload missing image",
         "i2cload",
         {"0x50", f.missing},
         "file_name = " + f.missing +
             "\nThe upgrade file required for the address requesting upgrade does not exist\n"
             "Cannot open " +
             f.missing + ": No such file or directory\nUpdate End\n",
         0},
        {"i2cload empty image",
         "i2cload",
         {"0x50", f.empty},
         "file_name = " + f.empty + "\nThe upgrade file " + f.empty + " is empty\nUpdate End\n",
         0},
        {"i2cload empty image, --status",
         "i2cload",
         {"--status", "0x50", f.empty},
         "file_name = " + f.empty + "\nThe upgrade file " + f.empty + " is empty\nUpdate End\n",
         2},
        {"i2cload directory",
         "i2cload",
         {"0x50", f.dir},
         "file_name = " + f.dir + "\nThe upgrade file " + f.dir +
             " is not a regular file\nUpdate End\n",
         0},
        {"i2cload image one byte over the limit",
         "i2cload",
         {"0x50", f.over_limit},
         "file_name = " + f.over_limit + "\nUpdate size overrange\n",
         0},
        {"flashload no argument",
         "flashload",
         {},
         "Missing arguments subcard, start-address and bitstream-file\n" + flashload_usage,
         255},
        {"flashload four arguments",
         "flashload",
         {"1", "0", f.bitstream, "5"},
         "Unexpected argument \"5\": flashload takes 3 arguments\n" + flashload_usage,
         255},
        {"i2cload no argument",
         "i2cload",
         {},
         "Missing arguments iicaddress and fileaddress\n" + i2cload_usage,
         0},
        {"bridgeid no argument", "bridgeid", {}, "Missing argument Id\n" + bridgeid_usage, 1},
        {"bridgeid two arguments",
         "bridgeid",
         {"3", "4"},
         "Unexpected argument \"4\": bridgeid takes 1 argument\n" + bridgeid_usage,
         1},
    };
    // The checks in a row do not abort the test, so one failing row does not hide the ones after
    // it.
    for (const Case &c : cases) {
        check(c);
    }
}

// A 32 MiB bitstream streams through in constant memory: the program's peak memory with it is
// no more than a little above that of a run with 64 KiB.
TEST(BadInput, LargeBitstreamStreamsInConstantMemory) {
    // Builds a 17-byte header and then data_len bytes that start with 0xFF. The length counts from
    // that byte, as the data the loader sends does.
    auto bitstream = [](size_t data_len) {
        std::string s = "header-without-ff";
        s.reserve(s.size() + data_len);
        uint32_t x = 12345;
        s += '\xff';
        for (size_t i = 1; i < data_len; ++i) {
            // The unsigned product wraps modulo 2^32, and the fixed seed gives the same file on
            // every run.
            x = x * 1103515245 + 12345;
            // Takes the top byte because the low bits of such a generator repeat after short
            // periods.
            s += static_cast<char>(x >> 24);
        }
        // The position is 17 + 1 = 18, right after the 0xFF. Four bytes replace four, so the
        // length stays as it was.
        s.replace(s.size() - data_len + 1, 4, "\xaa\x99\x55\x66");
        return s;
    };
    const json scenario = {{"flash", {{"erase_seconds", 0}, {"keep_image", false}}}};
#if defined(BOARDTOOLS_SANITIZED)
    // AddressSanitizer's quarantine of the simulator's freed memory swamps the figure.
    const bool memory_compared = false;
#else
    // Under an emulator the figure is the emulator's.
    const bool memory_compared = e2e::run_prefix().empty();
#endif
    const size_t small_len = 64 * 1024;
    // Where the peak memory is not compared, the large run shows that a file of many reading
    // buffers goes through whole, which 4 MiB shows as well as 32.
    const size_t large_len = size_t{memory_compared ? 32U : 4U} * 1024 * 1024;
    const std::string small = e2e::write_file("small.bit", bitstream(small_len));
    // The baseline. Both runs share the scenario and have no trace, which leaves the length of the
    // file as the difference between them.
    const Result s =
        e2e::run("flashload", {"0", "0", small}, {.scenario = scenario, .trace = false});
    ASSERT_EQ(s.status, 0) << s.out;
    const std::string large = e2e::write_file("large.bit", bitstream(large_len));
    const Result l =
        e2e::run("flashload", {"0", "0", large}, {.scenario = scenario, .trace = false});
    // Comes before the assertion, which leaves the test when it fails and would leave the large
    // file behind.
    std::filesystem::remove(large);
    ASSERT_EQ(l.status, 0) << l.out.substr(0, 2000);
    EXPECT_NE(l.out.find("Update finish!\n"), std::string::npos);
    const json &flash = l.report["flash"]["0"];
    // The length is a multiple of 256, and one further packet is still expected: 32 MiB gives
    // 131072 + 1 packets, or 33554688 bytes.
    EXPECT_EQ(flash["bytes"], (large_len / 256 + 1) * 256);
    EXPECT_TRUE(flash["ended"].get<bool>());
    if (memory_compared) {
        // The allowance is 4 MiB, counted in KiB. A loader that held the whole 32 MiB file would
        // go far beyond it.
        EXPECT_LT(l.max_rss_kb, s.max_rss_kb + 4 * 1024)
            << "peak memory grew from " << s.max_rss_kb << " KiB to " << l.max_rss_kb << " KiB";
    }
}

// A path that names a regular file when the loader first looks at it and a FIFO right after:
// the loader neither blocks in the open nor reads the FIFO; it refuses it as not a regular file.
TEST(BadInput, APathThatBecomesAFifoAfterTheFirstLookIsRefused) {
    struct Loader {
        std::string program;
        std::vector<std::string> args; // the file's path follows
        std::string out;               // after the path
        int status;
    };
    const std::string path = e2e::scratch_dir() + "/swapped";
    const Loader loaders[] = {
        {"flashload", {"1", "0"}, ": it is not a regular file; the flash was not touched\n", 254},
        {"i2cload", {"--status", "0x50"}, " is not a regular file\nUpdate End\n", 2},
    };
    for (const Loader &l : loaders) {
        SCOPED_TRACE(l.program);
        // The previous loader's run left a FIFO at this path, and opening that for writing would
        // wait for a reader.
        std::filesystem::remove(path);
        e2e::write_file("swapped", "header\xff\xaa\x99\x55\x66\x01\x02\x03");
        std::vector<std::string> args = l.args;
        args.push_back(path);
        const Result r =
            e2e::run(l.program, args, {.scenario = {{"input", {{"becomes_fifo", path}}}}});
        // Opening a FIFO for reading normally waits for a writer, and here none comes, so a loader
        // that blocked would show up as a run out of time.
        ASSERT_FALSE(r.timed_out) << "blocked in the open of a FIFO";
        const std::string prefix = l.program == "flashload"
                                       ? "Refused " + path
                                       : "file_name = " + path + "\nThe upgrade file " + path;
        EXPECT_EQ(r.out, prefix + l.out);
        EXPECT_EQ(r.status, l.status);
        EXPECT_EQ(hardware_touches(r), 0u);
        // Makes sure that the swap took place, as the refusal would otherwise prove nothing about
        // a FIFO.
        EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo)
            << "the fault swapped the FIFO in";
    }
}

// A stop signal before the loader's first device access, here as its device open or lock
// returns, ends the run at once with the line of a stop before anything was sent: nothing after
// it is done, not even the look at the input file.
TEST(BadInput, AStopBeforeTheFirstDeviceAccessEndsTheRunAtOnce) {
    // One signal raised as the call op on device returns. The signal's name appears in the output
    // and its number in the exit status, so the two must agree.
    struct Stop {
        std::string program;
        std::string device;
        std::string op;
        std::string signal;
        int number;
        std::string line;
    };
    // Both input files are acceptable, so nothing but the signal can end the run early.
    const std::string bitstream =
        e2e::write_file("stop.bit", "header\xff\xaa\x99\x55\x66\x01\x02\x03");
    const std::string image = e2e::write_file("stop.img", std::string(300, 'i'));
    const Stop stops[] = {
        {"flashload", "spi", "open", "SIGTERM", 15, "the flash was not touched"},
        {"flashload", "spi", "flock", "SIGINT", 2, "the flash was not touched"},
        {"i2cload", "i2c", "open", "SIGINT", 2, "nothing was sent to the board"},
        {"i2cload", "i2c", "flock", "SIGTERM", 15, "nothing was sent to the board"},
    };
    for (const Stop &s : stops) {
        SCOPED_TRACE(s.program + " " + s.op + " " + s.signal);
        // The extra pair of braces makes "faults" an array with one object; without it the three
        // pairs would become the object itself.
        const json scenario = {
            {"faults", {{{"device", s.device}, {"op", s.op}, {"signal", s.signal}}}}};
        const std::vector<std::string> args = s.program == "flashload"
                                                  ? std::vector<std::string>{"1", "0", bitstream}
                                                  : std::vector<std::string>{"0x50", image};
        const Result r = e2e::run(s.program, args, {.scenario = scenario});
        EXPECT_EQ(r.out, "Stopped by " + s.signal + ": " + s.line + "\n");
        // The shell's convention for a death by signal, 143 for SIGTERM and 130 for SIGINT.
        // i2cload reports it without --status, unlike its refusals.
        EXPECT_EQ(r.status, 128 + s.number);
        EXPECT_EQ(hardware_touches(r), 0u);
        EXPECT_TRUE(r.report["input"]["path"].is_null()) << "the input file was not opened";
    }
}

} // namespace
