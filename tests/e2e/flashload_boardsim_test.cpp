// What boardsim says after a flashload run: per target the start address, the bytes received,
// whether the update was ended, and whether the flash holds the file's data.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::summary;

const std::string &preamble = support::bitstream_preamble;

TEST(FlashloadSummary, SaysWhatTheFlashHolds) {
    // 1000 data bytes: four packets. The fields file's 'e' length holds a 0xFF byte (0x3e8 has
    // none, 0x3ff has): 1023 data bytes, four packets as well.
    const std::string data = "\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(992, '\x5a');
    const std::string plain = e2e::write_file("plain.bit", "design=top;\n" + data);
    const std::string fields_data = data + std::string(23, '\x11');
    const std::string fields =
        e2e::write_file("fields.bit", preamble + "a" + std::string("\x00\x03", 2) + "top" + "e" +
                                          std::string("\x00\x00\x03\xff", 4) + fields_data);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string lines;
    };
    const Case cases[] = {
        {"card 1",
         {"--", "flashload", "1", "0x400000", plain},
         "Flash of card 1: start address 0x400000, 1024 bytes received in 4 packets, erase done, "
         "update ended with 0: yes\n  data: equals " +
             plain +
             " from its first 0xFF byte at offset 12, 1000 bytes, padded with zeros to 4 "
             "packets\n"},
        {"local FPGA, fields file",
         {"--", "flashload", "0", "0", fields},
         "Flash of local FPGA: start address 0x0, 1024 bytes received in 4 packets, erase done, "
         "update ended with 0: yes\n  data: equals " +
             fields +
             " after its 'e' length at offset 24, 1023 bytes, padded with zeros to 4 "
             "packets\n"},
        {"absent card",
         {"--scenario", "flash-card-absent", "--", "flashload", "2", "0x400000", plain},
         "Flash of card 2: not on the board (reads all ones)\n"},
        {"erase never ends",
         {"--scenario", "flash-erase-never", "--", "flashload", "3", "0", plain},
         "Flash of card 3: start address 0x0, 0 bytes received in 0 packets, erase not done, "
         "update ended with 0: no\n  data: none received (" +
             plain + " from its first 0xFF byte at offset 12, 1000 bytes would fill 4 packets)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::boardsim(c.args);
        EXPECT_NE(summary(r).find(c.lines + "Rules broken: none\n"), std::string::npos)
            << summary(r);
    }
}

TEST(FlashloadSummary, StatusesOfFlashloadAreNoSignals) {
    const Result r = e2e::boardsim({"--scenario", "flash-erase-never", "--", "flashload", "1", "0",
                                    e2e::write_file("x.bit", "\xff\xaa\x99\x55\x66")});
    EXPECT_EQ(r.status, 253);
    EXPECT_NE(summary(r).find("exited with status 253; scenario"), std::string::npos) << summary(r);
}

TEST(FlashloadSummary, PartialImageDiffers) {
    std::string data = "\xff\xaa\x99\x55\x66" + std::string(200 * 256 - 4, '\x33');
    const std::string plain = e2e::write_file("long.bit", data);
    const Result r =
        e2e::boardsim({"--scenario", "flash-ready-sticks", "--", "flashload", "1", "0", plain});
    EXPECT_EQ(r.status, 253);
    EXPECT_NE(summary(r).find("Flash of card 1: start address 0x0, 25344 bytes received in 99 "
                              "packets, erase done, update ended with 0: no\n  data: DIFFERS "
                              "from " +
                              plain +
                              " from its first 0xFF byte at offset 0, 51201 bytes, "
                              "padded with zeros to 201 packets: 25344 bytes received, "
                              "51456 expected (first difference at image byte 25344)\n"),
              std::string::npos)
        << summary(r);
}

} // namespace

// A run that stops inside a packet: the words of that packet reached the window but the flash
// never took them, so the summary counts them apart from what the flash holds.
TEST(FlashloadSummary, WordsOfAnUnfinishedPacketAreNotInTheFlash) {
    const std::string data = "\xff\xaa\x99\x55\x66" + std::string(3 * 256 - 4, '\x44');
    const std::string plain = e2e::write_file("stopped.bit", data);
    // The 80th device operation is the 8th word write of packet 2.
    const e2e::json scenario = {
        {"flash", {{"erase_seconds", 0}}},
        {"faults", {{{"device", "spi"}, {"op", "ioctl"}, {"nth", 80}, {"errno", "EIO"}}}}};
    const Result r = e2e::boardsim({"--scenario", e2e::write_file("stop.json", scenario.dump()),
                                    "--", "flashload", "1", "0", plain});
    EXPECT_EQ(r.status, 253);
    EXPECT_NE(summary(r).find("Flash of card 1: start address 0x0, 284 bytes received in 1 "
                              "packets, erase done, update ended with 0: no\n"
                              "  packet 2: 28 of its 256 bytes reached the window and were not "
                              "programmed (the packet was never completed)\n"
                              "  data: DIFFERS from " +
                              plain +
                              " from its first 0xFF byte at offset 0, 769 bytes, padded "
                              "with zeros to 4 packets: 256 bytes received, 1024 "
                              "expected (first difference at image byte 256)\n"),
              std::string::npos)
        << summary(r);
}

namespace {

// The summary compares the flash with the file a piece of each at a time, so that a 16 MiB run
// with the summary takes little more memory than one without it, whether the board kept the
// image or only its hash (holding the file's data once would take 16 MiB more).
TEST(FlashloadSummary, ALargeImageIsComparedInLittleMemory) {
#if defined(BOARDTOOLS_SANITIZED)
    GTEST_SKIP() << "AddressSanitizer's quarantine of freed memory swamps the figure";
#endif
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "under an emulator the figure is the emulator's";
    }
    constexpr size_t data_len = size_t{16} << 20;
    // Built and freed before the runs, which a fork would otherwise start with it resident.
    const std::string file = [] {
        std::string bits = "design=large;\n" + support::sync_words;
        for (size_t i = support::sync_words.size(); i < data_len; ++i) {
            bits.push_back(static_cast<char>(i * 7 + (i >> 8)));
        }
        return e2e::write_file("large.bit", bits);
    }();
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "image kept" : "hash only");
        const std::string scenario = e2e::write_file(
            "large.json", std::string(R"({"flash": {"erase_seconds": 0, "keep_image": )") +
                              (keep ? "true" : "false") + "}}");
        const std::vector<std::string> run = {"--scenario", scenario, "--", "flashload", "--batch",
                                              "32",         "1",      "0",  file};
        std::vector<std::string> quiet_run = run;
        quiet_run.insert(quiet_run.begin(), "--quiet");
        const Result quiet = e2e::boardsim(quiet_run);
        const Result told = e2e::boardsim(run);
        ASSERT_EQ(quiet.status, 0) << quiet.err;
        ASSERT_EQ(told.status, 0) << told.err;
        EXPECT_NE(summary(told).find("  data: equals " + file +
                                     " from its first 0xFF byte at offset 14, 16777216 bytes, "
                                     "padded with zeros to 65537 packets\n"),
                  std::string::npos)
            << summary(told);
        EXPECT_LT(told.max_rss_kb, quiet.max_rss_kb + 8 * 1024)
            << "with the summary " << told.max_rss_kb << " KiB, without " << quiet.max_rss_kb
            << " KiB";
    }
    std::filesystem::remove(file);
}

} // namespace
