// Bad input, end to end: every tool refuses what it cannot use with a clear line and its
// wrong-input status, and touches no hardware where the input is refused.
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using e2e::json;
using e2e::Result;

const std::string bridgeid_usage = "Usage: bridgeid <Id(0-4)>\nExample: bridgeid 3\n";
const std::string flashload_usage =
    "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit\n";
const std::string i2cload_usage = "Invalid arguments, should be ./i2cload iicaddress fileaddress\n";

// The number words that every tool refuses.
const char *const refused_words[] = {"",   "abc", "0X10", "12abc", "-1",  "0x",
                                     "+4", " 4",  "4 ",   "0x1g",  "1e3", "18446744073709551616"};

// Transfers and set-up calls that reach a device (opening one is not yet touching it).
size_t hardware_touches(const Result &r) {
    size_t n = 0;
    for (const char *ev : {"spi", "spi_speed", "i2c_slave", "i2c_write", "i2c_read"}) {
        n += r.events(ev).size();
    }
    return n;
}

struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string out;
    int status;
};

void check(const Case &c) {
    SCOPED_TRACE(c.name);
    const Result r = e2e::run(c.program, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hardware_touches(r), 0u) << "refused input touches no hardware";
}

struct Files {
    std::string dir = e2e::scratch_dir() + "/a-directory";
    std::string missing = e2e::scratch_dir() + "/no-such-file";
    std::string empty = e2e::write_file("empty.bin", "");
    std::string no_ff = e2e::write_file("no-ff.bit", std::string(1000, 'h'));
    std::string bitstream = e2e::write_file("good.bit", "header\xff\x01\x02\x03");
    std::string image = e2e::write_file("good.img", std::string(100, 'i'));
    std::string over_limit = e2e::write_file("big.img", std::string(58369, 'i'));
    Files() { std::filesystem::create_directories(dir); }
};

TEST(BadInput, RefusedNumberWords) {
    const Files f;
    for (const char *w : refused_words) {
        const std::string word = w;
        check({"bridgeid \"" + word + "\"", "bridgeid", {word}, bridgeid_usage, 1});
        check({"flashload subcard \"" + word + "\"",
               "flashload",
               {word, "0", f.bitstream},
               flashload_usage,
               255});
        check({"flashload start \"" + word + "\"",
               "flashload",
               {"1", word, f.bitstream},
               flashload_usage,
               255});
        check({"i2cload address \"" + word + "\"", "i2cload", {word, f.image}, i2cload_usage, 0});
    }
}

TEST(BadInput, ValuesOutOfRangeFilesAndArgumentCounts) {
    const Files f;
    const Case cases[] = {
        {"flashload subcard 8", "flashload", {"8", "0", f.bitstream}, flashload_usage, 255},
        {"flashload subcard 2^32 + 1",
         "flashload",
         {"4294967297", "0", f.bitstream},
         flashload_usage,
         255},
        {"flashload two arguments", "flashload", {"1", "0"}, flashload_usage, 255},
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
        {"i2cload address 0x80", "i2cload", {"0x80", f.image}, i2cload_usage, 0},
        {"i2cload address 2^32 + 0x80", "i2cload", {"4294967424", f.image}, i2cload_usage, 0},
        {"i2cload one argument", "i2cload", {"0x50"}, i2cload_usage, 0},
        {"i2cload missing image",
         "i2cload",
         {"0x50", f.missing},
         "file_name = " + f.missing +
             "\nThe upgrade file required for the address requesting upgrade does not exist\n"
             "Update End\n",
         0},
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
        {"bridgeid two arguments", "bridgeid", {"3", "4"}, bridgeid_usage, 1},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

// A 32 MiB bitstream streams through in constant memory: the program's peak memory with it is
// no more than a little above that of a run with 64 KiB.
TEST(BadInput, LargeBitstreamStreamsInConstantMemory) {
    auto bitstream = [](size_t data_len) {
        std::string s = "header-without-ff";
        s.reserve(s.size() + data_len);
        uint32_t x = 12345;
        s += '\xff';
        for (size_t i = 1; i < data_len; ++i) {
            x = x * 1103515245 + 12345;
            s += static_cast<char>(x >> 24);
        }
        return s;
    };
    const json scenario = {{"flash", {{"erase_seconds", 0}, {"keep_image", false}}}};
#if defined(__SANITIZE_ADDRESS__)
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
    const Result s =
        e2e::run("flashload", {"0", "0", small}, {.scenario = scenario, .trace = false});
    ASSERT_EQ(s.status, 0) << s.out;
    const std::string large = e2e::write_file("large.bit", bitstream(large_len));
    const Result l =
        e2e::run("flashload", {"0", "0", large}, {.scenario = scenario, .trace = false});
    std::filesystem::remove(large);
    ASSERT_EQ(l.status, 0) << l.out.substr(0, 2000);
    EXPECT_NE(l.out.find("Update finish!\n"), std::string::npos);
    const json &flash = l.report["flash"]["0"];
    EXPECT_EQ(flash["bytes"], (large_len / 256 + 1) * 256);
    EXPECT_TRUE(flash["ended"].get<bool>());
    if (memory_compared) {
        EXPECT_LT(l.max_rss_kb, s.max_rss_kb + 4 * 1024)
            << "peak memory grew from " << s.max_rss_kb << " KiB to " << l.max_rss_kb << " KiB";
    }
}

} // namespace
