// What boardsim says after a flashload run: per target the start address, the bytes received,
// whether the update was ended, and whether the flash holds the file's data.
#include "bytes.h"
#include "run.h"

#include <gtest/gtest.h>

namespace {

using e2e::Result;

std::string summary(const Result &r) {
    const size_t at = r.out.find("\n== boardsim:");
    return at == std::string::npos ? "" : r.out.substr(at);
}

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
