// flashload on the simulated board: output, exit status, the frames on the wire and what the
// flash of each target received.
#include "sim/core/time_units.h"
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

using boardsim::ns_per_s;
using e2e::accesses;
using e2e::count;
using e2e::expect_one_line_then_usage;
using e2e::json;
using e2e::Result;
using support::be;
using support::hex_word;
using support::random_bytes;

const std::string &preamble = support::bitstream_preamble;
const std::string no_sync =
    "its configuration data hold no sync word AA 99 55 66 in their first 65536 bytes, so no FPGA "
    "would configure from them (--force programs them anyway)";

const std::string usage =
    "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit\n";

// The erase is done at once unless a test says otherwise.
const json quick_erase = {{"flash", {{"erase_seconds", 0}}}};

std::string erase_done_lines(uint32_t subcard_cmd) {
    char line[64];
    std::snprintf(line, sizeof line, "subcard_cmd = 0x%x\n", subcard_cmd);
    return std::string(line) + "Erase flag: 0x40000000\nErase flag: 0x40000000\n";
}

// Configuration data of n bytes: the sync words, then random bytes.
std::string config_data(size_t n, uint32_t seed) {
    std::string d = std::string("\xff\xff\xff\xff\xaa\x99\x55\x66", 8) + random_bytes(n, seed);
    d.resize(n);
    if (n > 0) {
        d[0] = '\xff';
    }
    return d;
}

// A file with a header that holds no 0xFF byte, then the data.
std::string plain_file(const std::string &data, uint32_t seed = 1) {
    return random_bytes(37, seed, false) + data;
}

// The data followed by zeros up to the packet after the last whole one: what the flash holds.
std::string padded(std::string data, size_t packets) {
    data.resize(packets * 256, '\0');
    return data;
}

// A file with the preamble and its fields, whose 'e' field declares `declared` data bytes.
std::string fields_file(uint32_t declared, const std::string &data) {
    std::string f = preamble;
    const char *texts[] = {"top;UserID=0X1234", "7a35tcpg236", "2024/01/31", "12:00:00"};
    char key = 'a';
    for (const char *t : texts) {
        f += std::string(1, key++) + be(static_cast<uint32_t>(std::strlen(t)), 2) + t;
    }
    return f + "e" + be(declared, 4) + data;
}

std::string image_of(const Result &r, unsigned target) {
    std::ifstream in(r.report_path + ".flash" + std::to_string(target) + ".bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const json &flash_of(const Result &r, unsigned target) {
    return r.report["flash"][std::to_string(target)];
}

size_t count_lines(const std::string &out, const std::string &prefix) {
    size_t n = 0;
    for (size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; at += prefix.size()) {
        ++n;
    }
    return n;
}

// Nothing went to the FPGA: no speed set, no frame.
void expect_no_register_touched(const Result &r) {
    EXPECT_EQ(count(r, "spi_speed"), 0u);
    EXPECT_EQ(count(r, "spi"), 0u);
    for (const json &f : r.events("fault")) {
        EXPECT_TRUE(f["op"] == "open" || f["op"] == "flock") << f.dump();
    }
    for (const auto &item : r.report["flash"].items()) {
        EXPECT_FALSE(item.value()["started"].get<bool>()) << "target " << item.key();
    }
}

TEST(Flashload, WrongArgumentsPrintUsageAndOpenNothing) {
    const std::string file = e2e::write_file("args.bit", plain_file(config_data(300, 1)));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"1"},
        {"1", "0x400000"},
        {"1", "0x400000", file, "extra"},
        {"abc", "0x400000", file},
        {"0X3", "0x400000", file},
        {"-1", "0x400000", file},
        {"", "0x400000", file},
        {"1", "0X400000", file},
        {"1", "4M", file},
        // A read of card 5, 6 or 7 carries select | 0xA0, which names no single target: such a
        // card could be erased but never read.
        {"5", "0x400000", file},
        {"6", "0x400000", file},
        {"7", "0x400000", file},
        {"0x5", "0x400000", file},
        {"8", "0x400000", file},
        {"0x8", "0x400000", file},
        {"31", "0x400000", file},
        {"32", "0x400000", file},
        {"4294967297", "0x400000", file},
        // --batch takes 1 to 32, before the arguments.
        {"--batch", "0", "1", "0x400000", file},
        {"--batch", "33", "1", "0x400000", file},
        {"--batch", "-1", "1", "0x400000", file},
        {"--batch", "0X20", "1", "0x400000", file},
        {"--batch", "8x", "1", "0x400000", file},
        {"--batch=", "1", "0x400000", file},
        {"--batch", "", "1", "0x400000", file},
        {"--batch"},
        {"--batch", "1", "0x400000", file},
        {"--batches", "32", "1", "0x400000", file},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = e2e::run("flashload", args);
        expect_one_line_then_usage(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(count(r, "open"), 0u);
        EXPECT_EQ(r.report["device_ops"], 0);
    }
}

TEST(Flashload, OpenFailuresNameThePathAndTheError) {
    const std::string file = e2e::write_file("open.bit", plain_file(config_data(300, 2)));
    const std::string missing = e2e::scratch_dir() + "/no-such.bit";
    struct Case {
        const char *name;
        json scenario;
        std::string path;
        std::string out;
    };
    const Case cases[] = {
        {"no spidev",
         {{"spidev", {{"present", false}}}},
         file,
         "Failed to open /dev/spidev1.0: No such file or directory\n"},
        {"spidev refused",
         {{"faults", {{{"device", "spi"}, {"op", "open"}, {"errno", "EACCES"}}}}},
         file,
         "Failed to open /dev/spidev1.0: Permission denied\n"},
        {"no file", quick_erase, missing,
         "Failed to open " + missing + ": No such file or directory\n"},
        {"another run holds spidev",
         {{"spidev", {{"held_by_other_run", true}}}},
         file,
         "/dev/spidev1.0 is busy: another run is using it\n"},
        {"no locks",
         {{"faults", {{{"op", "flock"}, {"errno", "ENOLCK"}}}}},
         file,
         "Cannot lock /dev/spidev1.0: No locks available\n"},
        {"a directory", quick_erase, "/",
         "Refused /: it is not a regular file; the flash was not touched\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("flashload", {"1", "0x400000", c.path}, {.scenario = c.scenario});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
    }
}

// Only a regular file is read: a device would stream for ever and a FIFO without a writer would
// block the open.
TEST(Flashload, OnlyARegularFileIsRead) {
    const std::string fifo = e2e::scratch_dir() + "/flashload.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"),
                                    std::string("/dev/null"), e2e::scratch_dir()}) {
        SCOPED_TRACE(path);
        const Result r = e2e::run("flashload", {"1", "0x400000", path}, {.scenario = quick_erase});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out,
                  "Refused " + path + ": it is not a regular file; the flash was not touched\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
        EXPECT_TRUE(r.report["input"]["path"].is_null()) << "the path is not opened";
    }
    // A link to a regular file is that file.
    const std::string data = config_data(100, 35);
    const std::string target = e2e::write_file("linked.bit", plain_file(data));
    const std::string link = e2e::scratch_dir() + "/link.bit";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const Result r = e2e::run("flashload", {"1", "0x400000", link}, {.scenario = quick_erase});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(image_of(r, 1), padded(data, 1));
}

// The register accesses of a run that the board lets through at once: the start write with the
// address, the presence read and three erase reads of the control register, then per packet
// the ready register read `ready_reads` times (the last reads ready) and the packet's 64 words,
// big-endian, into the window, and the end write.
std::vector<std::string> clean_accesses(uint32_t start, uint32_t ready, uint32_t window,
                                        const std::string &image, size_t ready_reads = 1) {
    std::vector<std::string> out = {"w 0x4000110 " + hex_word(0x80000000U | start)};
    out.insert(out.end(), 4, "r 0x4000110");
    for (size_t packet = 0; packet < image.size() / 256; ++packet) {
        out.insert(out.end(), ready_reads, "r " + hex_word(ready));
        for (uint32_t k = 0; k < 64; ++k) {
            const std::string word = image.substr(packet * 256 + k * 4, 4);
            const uint32_t value = static_cast<uint32_t>(static_cast<uint8_t>(word[0])) << 24 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(word[1])) << 16 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(word[2])) << 8 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(word[3]));
            out.push_back("w " + hex_word(window + 4 * k) + " " + hex_word(value));
        }
    }
    out.push_back("w 0x4000110 0x0");
    return out;
}

TEST(Flashload, SubcardChoosesSelectReadyRegisterAndWindow) {
    struct Case {
        const char *arg;
        unsigned target;
        uint32_t select;
        uint32_t ready;
        uint32_t window;
    };
    const Case cases[] = {
        {"0", 0, 0x1, 0x4000018, 0x28000 * 4},    {"1", 1, 0x2, 0x4000108, 0x4018000 * 4},
        {"3", 3, 0x8, 0x4000108, 0x4018000 * 4},  {"0x3", 3, 0x8, 0x4000108, 0x4018000 * 4},
        {"4", 4, 0x10, 0x4000108, 0x4018000 * 4}, {"0x0", 0, 0x1, 0x4000018, 0x28000 * 4},
    };
    const std::string data = config_data(300, 3);
    const std::string file = e2e::write_file("subcard.bit", plain_file(data));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        const Result r = e2e::run("flashload", {c.arg, "0x10000", file}, {.scenario = quick_erase});
        EXPECT_EQ(r.out,
                  erase_done_lines(c.select) +
                      "Header removed!\nPacket 1 finish!\nPacket 2 finish!\nUpdate finish!\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(accesses(r), clean_accesses(0x10000, c.ready, c.window, padded(data, 2)));
        for (const json &e : r.events("reg_write")) {
            EXPECT_EQ(e["select"], c.select);
            EXPECT_EQ(e["byte5"], c.select);
        }
        EXPECT_EQ(image_of(r, c.target), padded(data, 2));
        EXPECT_EQ(flash_of(r, c.target)["start"], "0x10000");
        EXPECT_TRUE(flash_of(r, c.target)["ended"].get<bool>());
        for (const auto &item : r.report["flash"].items()) {
            if (item.key() != std::to_string(c.target)) {
                EXPECT_FALSE(item.value()["started"].get<bool>()) << "target " << item.key();
            }
        }
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

TEST(Flashload, DeviceSetUpAndTheFramesOnTheWire) {
    const std::string data = config_data(100, 4);
    const std::string file = e2e::write_file("frames.bit", plain_file(data));
    const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = quick_erase});
    ASSERT_EQ(r.status, 0);
    const auto opens = r.events("open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["flags"], 0x902); // O_RDWR | O_NOCTTY | O_NONBLOCK
    const auto speeds = r.events("spi_speed");
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_EQ(speeds[0]["hz"], 10000000);
    // One transfer for each access, and the accesses those of the file's one packet.
    const std::vector<std::string> expected =
        clean_accesses(0x400000, 0x4000108, 0x4018000 * 4, padded(data, 1));
    ASSERT_EQ(accesses(r), expected);
    const auto spi = r.events("spi");
    ASSERT_EQ(spi.size(), expected.size());
    EXPECT_LT(speeds[0]["n"].get<uint64_t>(), spi[0]["n"].get<uint64_t>());
    EXPECT_EQ(spi[0]["req"], "0x40206b00");
    EXPECT_EQ(spi[0]["out"], "02040001100280400000");
    EXPECT_EQ(spi[1]["req"], "0x40406b00");
    EXPECT_EQ(spi[1]["out"], "a2040001100000000000");
    EXPECT_EQ(spi[5]["out"], "a2040001080000000000"); // the card's ready register
    EXPECT_EQ(spi.back()["out"], "02040001100200000000");
    // No close on the way to success; process exit releases the device.
    EXPECT_EQ(count(r, "close"), 0u);
    // 10 bytes per window at 10 MHz.
    EXPECT_EQ(r.report["time"]["wire_ns"], 71 * 8000);
}

TEST(Flashload, StartAddressIsTheWholeNumber) {
    const std::string file = e2e::write_file("addr.bit", plain_file(config_data(10, 5)));
    const std::pair<const char *, const char *> cases[] = {
        {"0x400000", "02040001100280400000"},
        {"4194304", "02040001100280400000"},
        {"0", "02040001100280000000"},
        // The packet of the 10 data bytes ends at the last flash address.
        {"0x7fffff00", "020400011002ffffff00"},
    };
    for (const auto &[arg, frame] : cases) {
        SCOPED_TRACE(arg);
        const Result r = e2e::run("flashload", {"1", arg, file}, {.scenario = quick_erase});
        EXPECT_EQ(r.status, 0);
        ASSERT_FALSE(r.events("spi").empty());
        EXPECT_EQ(r.events("spi")[0]["out"], frame);
    }
}

TEST(Flashload, StartAddressBeyond31BitsIsAWrongArgument) {
    const std::string file = e2e::write_file("addr-far.bit", plain_file(config_data(10, 5)));
    // Each of these once programmed another address: its low 32 bits, or bit 31 lost into the
    // start bit.
    for (const char *arg : {"0x100400000", "4294967296", "0xC0000000", "0x80000000", "2147483648",
                            "0xffffffffffffffff"}) {
        SCOPED_TRACE(arg);
        const Result r = e2e::run("flashload", {"1", arg, file}, {.scenario = quick_erase});
        EXPECT_EQ(r.out, "Wrong start-address \"" + std::string(arg) +
                             "\": not from 0 to 0x7FFFFFFF\n" + usage);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(count(r, "open"), 0u);
    }
}

// The flash takes whole packets: the data and the zeros that pad its last packet (a packet of
// zeros alone when the data fill theirs) must all lie below the start bit.
TEST(Flashload, DataPastTheLastFlashAddressIsRefused) {
    struct Case {
        const char *start;
        size_t data_len;
        const char *refusal; // "" when the file is taken
    };
    const Case cases[] = {
        {"0x7ffffff7", 10, "its 10 data bytes from 0x7ffffff7, in 1 packet of 256 bytes"},
        {"0x7fffff00", 255, ""},
        {"0x7fffff01", 255, "its 255 data bytes from 0x7fffff01, in 1 packet of 256 bytes"},
        {"0x7fffff00", 256, "its 256 data bytes from 0x7fffff00, in 2 packets of 256 bytes"},
        {"0x7ffffe00", 256, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.start) + ", " + std::to_string(c.data_len) + " data bytes");
        const std::string data = config_data(c.data_len, 5);
        const std::string file = e2e::write_file("addr-end.bit", plain_file(data));
        const Result r = e2e::run("flashload", {"1", c.start, file}, {.scenario = quick_erase});
        if (*c.refusal != '\0') {
            EXPECT_EQ(r.out, "Refused " + file + ": " + c.refusal +
                                 ", run past the flash's last address 0x7fffffff; the flash was "
                                 "not touched\n");
            EXPECT_EQ(r.status, 254);
            expect_no_register_touched(r);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            const size_t packets = c.data_len / 256 + 1;
            EXPECT_EQ(image_of(r, 1), padded(data, packets));
        }
    }
}

TEST(Flashload, AbsentSubcard) {
    const std::string file = e2e::write_file("absent.bit", plain_file(config_data(300, 6)));
    struct Case {
        const char *arg;
        std::vector<int> cards;
        const char *out;
    };
    const Case cases[] = {
        {"2", {1, 3}, "subcard_cmd = 0x4\nNo such subcard!\n"},
        {"1", {}, "subcard_cmd = 0x2\nNo such subcard!\n"},
        {"4", {1, 2, 3}, "subcard_cmd = 0x10\nNo such subcard!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        json scenario = quick_erase;
        scenario["fpga"] = {{"cards", c.cards}};
        const Result r = e2e::run("flashload", {c.arg, "0x400000", file}, {.scenario = scenario});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 253);
        const auto spi = r.events("spi");
        ASSERT_EQ(spi.size(), 2u) << "the start write and one read";
        EXPECT_EQ(spi[1]["in"], "0000000000ffffffffff");
        EXPECT_EQ(count(r, "wait"), 0u);
        EXPECT_EQ(count(r, "close"), 0u);
    }
}

TEST(Flashload, EraseWait) {
    const std::string data = config_data(100, 7);
    const std::string file = e2e::write_file("erase.bit", plain_file(data));
    struct Case {
        json erase_seconds;
        size_t waits;
        size_t zero_flags; // "Erase flag: 0x0" lines before the erase shows done
        bool timeout;
    };
    const Case cases[] = {
        {0, 0, 0, false},    {1, 1, 2, false},   {3, 3, 4, false},
        {39, 39, 40, false}, {40, 40, 41, true}, {"never", 40, 42, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.erase_seconds.dump());
        const json scenario = {{"flash", {{"erase_seconds", c.erase_seconds}}}};
        const Result r = e2e::run("flashload", {"0", "0", file}, {.scenario = scenario});
        std::string expected = "subcard_cmd = 0x1\n";
        for (size_t i = 0; i < c.zero_flags; ++i) {
            expected += "Erase flag: 0x0\n";
        }
        const size_t flags = c.waits + 2;
        for (size_t i = c.zero_flags; i < flags; ++i) {
            expected += "Erase flag: 0x40000000\n";
        }
        if (c.timeout) {
            expected += "Erase timeout!\n";
        } else {
            expected += "Header removed!\nUpdate finish!\n";
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(count_lines(r.out, "Erase flag"), flags);
        EXPECT_EQ(r.status, c.timeout ? 253 : 0);
        EXPECT_EQ(e2e::waits_us(r), std::vector<uint64_t>(c.waits, 1000000));
        EXPECT_EQ(count(r, "close"), c.timeout ? 1u : 0u);
        const json &flash = flash_of(r, 0);
        EXPECT_EQ(flash["packets"], c.timeout ? 0 : 1);
        EXPECT_EQ(flash["ended"], !c.timeout);
        if (c.timeout) {
            // Nothing after the last erase flag read: no packet, no end write.
            EXPECT_EQ(accesses(r).back(), "r 0x4000110");
            EXPECT_EQ(count(r, "reg_write"), 1u);
        } else {
            EXPECT_EQ(image_of(r, 0), padded(data, 1));
        }
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

TEST(Flashload, PacketArithmeticAndProgress) {
    struct Case {
        size_t length; // L: the bytes from the first 0xFF byte to the end of the file
        size_t packets;
        std::string progress;
    };
    const std::string one = "Header removed!\nUpdate finish!\n";
    const Case cases[] = {
        {1, 1, one},
        {100, 1, one},
        {255, 1, one},
        {256, 2, "Header removed!\nPacket 1 finish!\nPacket 2 finish!\nUpdate finish!\n"},
        {257, 2, "Header removed!\nPacket 1 finish!\nPacket 2 finish!\nUpdate finish!\n"},
        {511, 2, "Header removed!\nPacket 1 finish!\nPacket 2 finish!\nUpdate finish!\n"},
        {512, 3, "Header removed!\nPacket 1 finish!\nPacket 3 finish!\nUpdate finish!\n"},
        {1000, 4, "Header removed!\nPacket 1 finish!\nPacket 4 finish!\nUpdate finish!\n"},
        {199 * 256 + 3, 200,
         "Header removed!\nPacket 1 finish!\nPacket 200 finish!\nUpdate finish!\n"},
        {200 * 256, 201,
         "Header removed!\nPacket 1 finish!\n.Packet 201 finish!\nUpdate finish!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string data = config_data(c.length, static_cast<uint32_t>(c.length));
        const std::string file = e2e::write_file("arith.bit", plain_file(data));
        // Data too short to hold the sync word go with --force.
        std::vector<std::string> args = {"2", "0x800000", file};
        if (c.length < 8) {
            args.insert(args.begin(), "--force");
        }
        const Result r = e2e::run("flashload", args, {.scenario = quick_erase});
        EXPECT_EQ(r.out, erase_done_lines(0x4) + c.progress);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(image_of(r, 2), padded(data, c.packets));
        EXPECT_EQ(flash_of(r, 2)["packets"], c.packets);
        // Each packet: one ready read (ready at once) and its 64 words, nothing else.
        EXPECT_EQ(accesses(r),
                  clean_accesses(0x800000, 0x4000108, 0x4018000 * 4, padded(data, c.packets)));
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

TEST(Flashload, ProgressLineEvery4000Packets) {
    // 4001 packets: twenty dots lead the 4000th packet's line, the last packet's line follows.
    const std::string data = config_data(4000 * 256 + 10, 8);
    const std::string file = e2e::write_file("big.bit", plain_file(data));
    const Result r =
        e2e::run("flashload", {"1", "0", file}, {.scenario = quick_erase, .trace = false});
    EXPECT_EQ(r.out, erase_done_lines(0x2) + "Header removed!\nPacket 1 finish!\n" +
                         std::string(20, '.') +
                         "Packet 4000 finish!\nPacket 4001 finish!\nUpdate finish!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(image_of(r, 1), padded(data, 4001));
    // Too long a run to trace: PacketArithmeticAndProgress checks every access, up to 201
    // packets; here the board's image and its end.
    EXPECT_TRUE(flash_of(r, 1)["erased"].get<bool>());
    EXPECT_TRUE(flash_of(r, 1)["ended"].get<bool>());
    EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
}

TEST(Flashload, FileThatBeginsWithFF) {
    const std::string data = config_data(100, 9);
    const std::string file = e2e::write_file("ff.bit", data);
    const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = quick_erase});
    EXPECT_EQ(r.out, erase_done_lines(0x2) + "Header removed!\nUpdate finish!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(image_of(r, 1), padded(data, 1));
}

TEST(Flashload, WordsGoBigEndianInWindowOrder) {
    std::string data = config_data(256, 10);
    data += "\x01\x02\x03\x04\x05\x06\x07\x08";
    const std::string file = e2e::write_file("words.bit", plain_file(data));
    const Result r = e2e::run("flashload", {"1", "0", file}, {.scenario = quick_erase});
    ASSERT_EQ(r.status, 0);
    const auto spi = r.events("spi");
    // The second packet's ready read, then its first two words.
    ASSERT_GT(spi.size(), 5u + 65 + 3);
    EXPECT_EQ(spi[5 + 65]["out"], "a2040001080000000000");
    EXPECT_EQ(spi[5 + 65 + 1]["out"], "02100600000201020304");
    EXPECT_EQ(spi[5 + 65 + 2]["out"], "02100600040205060708");
    EXPECT_EQ(spi[5 + 65 + 3]["out"], "02100600080200000000");
    EXPECT_EQ(spi[5 + 64]["out"].get<std::string>().substr(0, 10), "02100600fc");
}

TEST(Flashload, ReadyWaitPollsUntilTheRegisterReadsExactly1) {
    const std::string data = config_data(300, 11);
    const std::string file = e2e::write_file("ready.bit", plain_file(data));
    struct Case {
        json flash;
        size_t reads_per_packet;
    };
    const Case cases[] = {
        {{{"ready_after_polls", 3}}, 4},
        // Values with bit 0 set, all ones among them, are not "ready".
        {{{"ready_after_polls", 2}, {"busy_value", "0xffffffff"}}, 3},
        {{{"ready_after_polls", 5}, {"busy_value", 3}}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flash.dump());
        json scenario = {{"flash", c.flash}};
        scenario["flash"]["erase_seconds"] = 0;
        const Result r = e2e::run("flashload", {"0", "0", file}, {.scenario = scenario});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(image_of(r, 0), padded(data, 2));
        EXPECT_EQ(accesses(r),
                  clean_accesses(0, 0x4000018, 0x28000 * 4, padded(data, 2), c.reads_per_packet));
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

// Files refused before any register is touched: the erase would destroy the flash's bitstream
// for a file that cannot replace it.
TEST(Flashload, FilesWithoutConfigurationDataAreRefused) {
    const std::string &sync = support::sync_words;
    struct Case {
        const char *name;
        std::string bytes;
        std::string why;
    };
    const Case cases[] = {
        {"empty", "", "it holds no 0xFF byte, so no configuration data"},
        {"header only", "design=top;part=7a35t;\n",
         "it holds no 0xFF byte, so no configuration data"},
        {"wrong file", random_bytes(5000, 12, false),
         "it holds no 0xFF byte, so no configuration data"},
        {"fields past the end", preamble + "a" + be(40, 2) + "top",
         "its header field at offset 13 runs past the end of the file"},
        {"no data field", fields_file(0, "").substr(0, 13 + 20 + 14 + 13 + 11),
         "its header field at offset 71 runs past the end of the file"},
        {"unknown field", preamble + "a" + be(1, 2) + "x" + "q" + be(8, 4) + sync,
         "unknown header field key 0x71 at offset 17"},
        {"truncated download", fields_file(1000, sync + random_bytes(500, 13)),
         "it holds 508 of the 1000 configuration data bytes that its header declares "
         "(truncated?)"},
        {"data without 0xFF", fields_file(100, random_bytes(100, 14, false)),
         "its configuration data holds no 0xFF byte"},
        {"firmware image", random_bytes(58 * 1024, 16), no_sync},
        {"sync word after the first 64 KiB of the data",
         plain_file("\xff" + std::string(65532, '\x11') + sync), no_sync},
        {"gzip data after the fields", fields_file(8, std::string("\x1f\x8b\x08\x00", 4) + sync),
         "its configuration data from offset 76 are a gzip file, not a bitstream"},
        {"xz data after the fields",
         fields_file(14, std::string("\xfd"
                                     "7zXZ\x00",
                                     6) +
                             sync),
         "its configuration data from offset 76 are an xz file, not a bitstream"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = e2e::write_file("refused.bit", c.bytes);
        const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = quick_erase});
        EXPECT_EQ(r.out, "Refused " + file + ": " + c.why + "; the flash was not touched\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
    }
}

// --force programs data without a sync word in their first 64 KiB, and lifts no other refusal.
TEST(Flashload, ForceTakesDataWithoutASyncWordOnly) {
    const std::string firmware = random_bytes(58 * 1024, 16);
    const std::string late_sync = "\xff" + std::string(65532, '\x11') + support::sync_words;
    for (const std::string &bytes : {firmware, plain_file(late_sync)}) {
        SCOPED_TRACE(bytes.size());
        const std::string file = e2e::write_file("forced.bit", bytes);
        const std::string data = bytes.substr(bytes.find('\xff'));
        const size_t packets = data.size() / 256 + 1;
        const Result r = e2e::run("flashload", {"--force", "1", "0x400000", file},
                                  {.scenario = quick_erase, .trace = false});
        EXPECT_EQ(r.status, 0) << r.out.substr(0, 500);
        EXPECT_TRUE(r.out.ends_with("Update finish!\n"));
        EXPECT_EQ(image_of(r, 1), padded(data, packets));
    }
    const std::pair<std::string, std::string> refused[] = {
        {random_bytes(5000, 12, false), "it holds no 0xFF byte, so no configuration data"},
        {fields_file(8, std::string("\x1f\x8b\x08\x00", 4) + support::sync_words),
         "its configuration data from offset 76 are a gzip file, not a bitstream"},
        {"\x7f"
         "ELF\x02\x01\xff" +
             support::sync_words,
         "it is an ELF program, not a bitstream"},
    };
    for (const auto &[bytes, why] : refused) {
        SCOPED_TRACE(why);
        const std::string file = e2e::write_file("forced.bit", bytes);
        const Result r =
            e2e::run("flashload", {"--force", "1", "0x400000", file}, {.scenario = quick_erase});
        EXPECT_EQ(r.out, "Refused " + file + ": " + why + "; the flash was not touched\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
    }
}

// A file that holds more than its size said (it grows while its header is read; a file in
// /proc): the data start found by reading lies at or past the size of the open file, and no
// length is made of that. Refused before the erase, whatever the bytes that appeared.
TEST(Flashload, AFileThatGrowsWhileItsHeaderIsReadIsRefused) {
    const std::string header = random_bytes(1000, 42, false); // no 0xFF: the start is past it
    const std::string file = e2e::write_file("growing.bit", header);
    for (const uint64_t grows_by : {uint64_t{1}, uint64_t{200}, uint64_t{300}, uint64_t{5000}}) {
        SCOPED_TRACE(grows_by);
        json scenario = quick_erase;
        scenario["input"] = {{"grows_by", grows_by}, {"grows_with", 0xff}};
        const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = scenario});
        EXPECT_EQ(r.out, "Refused " + file +
                             ": its configuration data would start at offset 1000, at or past "
                             "its size of 1000 bytes (it changed while it was read); the flash "
                             "was not touched\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
    }
}

// A compressed file, an archive or a program is refused before the erase, after the device is
// opened as for every other file check; its first 0xFF byte would start data that no FPGA takes.
TEST(Flashload, PackedFilesAreRefused) {
    struct Case {
        std::string bytes;
        const char *kind;
    };
    const std::string tail = random_bytes(3000, 15); // holds 0xFF bytes
    const Case cases[] = {
        {std::string("\x1f\x8b\x08\x00", 4) + tail, "a gzip file"},
        {std::string("\xfd"
                     "7zXZ\x00",
                     6) +
             tail,
         "an xz file"},
        {"BZh9" + tail, "a bzip2 file"},
        {"\x28\xb5\x2f\xfd" + tail, "a zstd file"},
        {"PK\x03\x04" + tail, "a zip archive"},
        {"\x7f"
         "ELF" +
             tail,
         "an ELF program"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string file = e2e::write_file("packed.bit", c.bytes);
        const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = quick_erase});
        EXPECT_EQ(r.out, "Refused " + file + ": it is " + c.kind +
                             ", not a bitstream; the flash was not touched\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
        const auto opens = r.events("open");
        ASSERT_EQ(opens.size(), 1u) << "the device is opened first";
        EXPECT_EQ(opens[0]["result"], "ok");
    }
}

// The fields of a file with the preamble are walked: a 0xFF byte in the data length does not
// start the data early.
TEST(Flashload, PreambleFileDataStartsAfterTheDataLength) {
    struct Case {
        uint32_t declared;
        size_t tail; // bytes after the declared data, sent as well
    };
    const Case cases[] = {{0xff, 0}, {0x1ff, 0}, {0xff10, 0}, {0x2ff, 5}, {300, 0}, {300, 77}};
    for (const Case &c : cases) {
        SCOPED_TRACE(hex_word(c.declared));
        const std::string data = config_data(c.declared + c.tail, c.declared);
        const std::string bytes = fields_file(c.declared, data);
        const std::string file = e2e::write_file("fields.bit", bytes);
        const Result r = e2e::run("flashload", {"3", "0x20000", file},
                                  {.scenario = quick_erase, .trace = false});
        EXPECT_EQ(r.status, 0) << r.out;
        const size_t packets = data.size() / 256 + 1;
        EXPECT_EQ(image_of(r, 3), padded(data, packets));
        // What the first-0xFF rule gives, which differs exactly when the length holds 0xFF.
        const std::string first_ff = bytes.substr(bytes.find('\xff'));
        const bool ff_in_length = be(c.declared, 4).find('\xff') != std::string::npos;
        EXPECT_EQ(first_ff == data, !ff_in_length);
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

TEST(Flashload, PreambleFileWithoutFFInItsHeaderGivesTheSameBytesByBothRules) {
    const std::string data = config_data(1000, 15);
    const std::string bytes = fields_file(1000, data);
    ASSERT_EQ(bytes.find('\xff'), bytes.size() - data.size());
    const std::string file = e2e::write_file("same.bit", bytes);
    const Result r = e2e::run("flashload", {"1", "0", file}, {.scenario = quick_erase});
    EXPECT_EQ(r.out, erase_done_lines(0x2) +
                         "Header removed!\nPacket 1 finish!\nPacket 4 finish!\nUpdate finish!\n");
    EXPECT_EQ(image_of(r, 1), padded(bytes.substr(bytes.find('\xff')), 4));
    EXPECT_EQ(image_of(r, 1), padded(data, 4));
}

TEST(Flashload, ReadyWaitIsBounded) {
    const std::string data = config_data(1000, 16);
    const std::string file = e2e::write_file("stuck.bit", plain_file(data));
    struct Case {
        const char *name;
        json flash;
        std::string out;
        size_t packets;
    };
    const Case cases[] = {
        {"never ready",
         {{"ready_after_polls", "never"}},
         "Header removed!\nReady timeout at packet 1 of 4: the target was not ready within 5 s; "
         "the "
         "flash is erased and not fully programmed\n",
         0},
        {"sticks at packet 3",
         {{"ready_stuck_from_packet", 3}},
         "Header removed!\nPacket 1 finish!\nReady timeout at packet 3 of 4: the target was not "
         "ready within 5 s; the flash is erased and not fully programmed\n",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = {{"flash", c.flash}};
        scenario["flash"]["erase_seconds"] = 0;
        const Result r =
            e2e::run("flashload", {"4", "0", file}, {.scenario = scenario, .trace = false});
        EXPECT_EQ(r.out, erase_done_lines(0x10) + c.out);
        EXPECT_EQ(r.status, 253);
        const json &flash = flash_of(r, 4);
        EXPECT_EQ(flash["packets"], c.packets);
        EXPECT_EQ(flash["bytes"], c.packets * 256) << "no word of the waiting packet";
        EXPECT_FALSE(flash["ended"].get<bool>());
        const auto total_ns = r.report["time"]["total_ns"].get<uint64_t>();
        EXPECT_GE(total_ns, 5 * ns_per_s);
        EXPECT_LT(total_ns, 6 * ns_per_s);
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

// The bound is on the board's clock, which the kernel's cost per call moves as well: 80000 busy
// reads of 10 bytes at 10 MHz take 0.64 s on the wire and 80000 calls more.
TEST(Flashload, ReadyWaitBoundCountsTheKernelCalls) {
    const std::string data = config_data(100, 17);
    const std::string file = e2e::write_file("slow.bit", plain_file(data));
    struct Case {
        uint64_t call_us;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {50, "Header removed!\nUpdate finish!\n", 0},
        {0, "Header removed!\nUpdate finish!\n", 0},
        {60,
         "Header removed!\nReady timeout at packet 1 of 1: the target was not ready within 5 s; "
         "the flash is erased and not fully programmed\n",
         253},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call_us);
        const json scenario = {{"flash", {{"erase_seconds", 0}, {"ready_after_polls", 80000}}},
                               {"spidev", {{"call_us", c.call_us}}}};
        const Result r =
            e2e::run("flashload", {"1", "0", file}, {.scenario = scenario, .trace = false});
        EXPECT_EQ(r.out, erase_done_lines(0x2) + c.out);
        EXPECT_EQ(r.status, c.status);
        const json &t = r.report["time"];
        EXPECT_EQ(t["call_ns"].get<uint64_t>(), t["calls"].get<uint64_t>() * c.call_us * 1000);
        if (c.status == 0) {
            EXPECT_EQ(image_of(r, 1), padded(data, 1));
            EXPECT_GT(t["total_ns"].get<uint64_t>(), (640 + 80 * c.call_us) * 1000000);
        }
    }
}

// Transfers of a 300-byte file with the erase done at once: 1 start write, 2 presence read,
// 3 to 5 erase reads, 6 packet 1's ready read, 7 to 70 its words, 71 packet 2's ready read,
// 72 to 135 its words, 136 the end write.
// A transfer that fails, and how the run on card 1 ends.
struct TransferFault {
    const char *name;
    uint64_t nth;
    json count;
    long result;
    const char *err;
    std::string out;
    size_t packets; // taken into the flash before the failure
};

void expect_run_ends_at(const std::vector<std::string> &args, const TransferFault &c) {
    SCOPED_TRACE(c.name);
    json fault = {{"device", "spi"},
                  {"op", "transfer"},
                  {"nth", c.nth},
                  {"count", c.count},
                  {"result", c.result}};
    if (c.result < 0) {
        fault["errno"] = c.err;
    }
    json scenario = quick_erase;
    scenario["faults"] = json::array({fault});
    const Result r = e2e::run("flashload", args, {.scenario = scenario});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 253);
    const auto faults = r.events("fault");
    ASSERT_EQ(faults.size(), 1u) << "nothing is sent after the failed transfer";
    const auto fault_at = faults[0]["n"].get<uint64_t>();
    for (const json &e : r.events("spi")) {
        EXPECT_LT(e["n"].get<uint64_t>(), fault_at);
    }
    EXPECT_EQ(flash_of(r, 1)["packets"], c.packets);
    EXPECT_FALSE(flash_of(r, 1)["ended"].get<bool>());
}

// The line that ends a run early says of the flash only what is known: until the target has
// answered the start write, not even whether it is there; "erased" only once the erase-done bit
// was seen; and a start write that the kernel refused as too long never reached the target.
// Transfers of a 300-byte file: 1 the start write, 2 the presence read, 3 on the erase wait's.
TEST(Flashload, AnEarlyEndSaysWhatIsKnownOfTheFlash) {
    const std::string file = e2e::write_file("known.bit", plain_file(config_data(300, 19)));
    const auto at = [](uint64_t nth, json what) {
        what["device"] = "spi";
        what["op"] = "transfer";
        what["nth"] = nth;
        return json::array({what});
    };
    const json sigint = {{"signal", "SIGINT"}};
    const std::string started = "the erase has started and was not seen to finish\n";
    struct Case {
        const char *name;
        json scenario;
        const char *subcard;
        std::string out;
        int status;
        bool reached; // the start write reached the FPGA
    };
    const Case cases[] = {
        {"a card that is not there, stopped after the start write",
         {{"fpga", {{"cards", {1}}}}, {"faults", at(1, sigint)}},
         "2",
         "subcard_cmd = 0x4\nStopped by SIGINT after the start write: the erase may have started\n",
         130,
         true},
        {"the presence read refused as too long",
         {{"faults", at(2, {{"errno", "EMSGSIZE"}})}},
         "1",
         "subcard_cmd = 0x2\nRegister read of 0x4000110 failed after the start write: Message too "
         "long; the erase may have started\n",
         253,
         true},
        {"stopped while the erase runs",
         {{"flash", {{"erase_seconds", 2}}}, {"faults", at(3, sigint)}},
         "1",
         "subcard_cmd = 0x2\nErase flag: 0x0\nStopped by SIGINT during the erase wait: " + started,
         130,
         true},
        {"a failed read while the erase runs",
         {{"flash", {{"erase_seconds", 2}}}, {"faults", at(4, {{"errno", "EIO"}})}},
         "1",
         "subcard_cmd = 0x2\nErase flag: 0x0\nRegister read of 0x4000110 failed during the erase "
         "wait: Input/output error; " +
             started,
         253,
         true},
        {"stopped at the read that shows the erase done",
         {{"flash", {{"erase_seconds", 1}}}, {"faults", at(6, sigint)}},
         "1",
         "subcard_cmd = 0x2\nErase flag: 0x0\nErase flag: 0x0\nStopped by SIGINT during the erase "
         "wait: the flash is erased and not programmed\n",
         130,
         true},
        {"the start write refused as too long",
         {{"faults", at(1, {{"errno", "EMSGSIZE"}})}},
         "1",
         "subcard_cmd = 0x2\nRegister write to 0x4000110 failed: Message too long; the flash was "
         "not touched\n",
         253,
         false},
        {"a spidev buffer too small for the start write",
         {{"spidev", {{"bufsiz", 64}}}},
         "3",
         "subcard_cmd = 0x8\nRegister write to 0x4000110 failed: Message too long; the flash was "
         "not touched\n",
         253,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("flashload", {c.subcard, "0", file}, {.scenario = c.scenario});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(count(r, "reg_write"), c.reached ? 1u : 0u);
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

// Every failed transfer ends the run with one line: the access, where the run was, the reason,
// and what the flash holds, in the words of a stop's line.
TEST(Flashload, FailedTransferEndsTheRun) {
    const std::string data = config_data(300, 18);
    const std::string file = e2e::write_file("fail.bit", plain_file(data));
    const std::string erased = erase_done_lines(0x2);
    const std::string in_erase = "; the flash is erased and not programmed\n";
    const std::string in_packets = "; the flash is erased and not fully programmed\n";
    const TransferFault cases[] = {
        {"start write", 1, 1, -1, "EIO",
         "subcard_cmd = 0x2\nRegister write to 0x4000110 failed: Input/output error; the erase "
         "may have started\n",
         0},
        {"presence read", 2, 1, -1, "ETIMEDOUT",
         "subcard_cmd = 0x2\nRegister read of 0x4000110 failed after the start write: Connection "
         "timed out; the erase may have started\n",
         0},
        {"erase flag read", 3, 1, -1, "EIO",
         "subcard_cmd = 0x2\nRegister read of 0x4000110 failed during the erase wait: "
         "Input/output error" +
             in_erase,
         0},
        {"erase test read", 4, 1, 5, "",
         "subcard_cmd = 0x2\nErase flag: 0x40000000\nRegister read of 0x4000110 failed during "
         "the erase wait: 5 of 10 bytes moved" +
             in_erase,
         0},
        {"first ready read", 6, 1, -1, "EIO",
         erased +
             "Header removed!\nRegister read of 0x4000108 failed at packet 1 of 2: "
             "Input/output error" +
             in_packets,
         0},
        {"word 8 of packet 2", 80, 1, -1, "EIO",
         erased +
             "Header removed!\nPacket 1 finish!\nRegister write to 0x10060020 failed at "
             "packet 2 of 2: Input/output error" +
             in_packets,
         1},
        {"short word write", 7, 1, 0, "",
         erased +
             "Header removed!\nRegister write to 0x10060000 failed at packet 1 of 2: 0 of 10 "
             "bytes moved" +
             in_packets,
         0},
        {"all from packet 2 on", 71, "rest", -1, "ENODEV",
         erased +
             "Header removed!\nPacket 1 finish!\nRegister read of 0x4000108 failed at "
             "packet 2 of 2: No such device" +
             in_packets,
         1},
        // The driver unbound while word 45 of packet 2 went out.
        {"all from word 45 of packet 2 on", 117, "rest", -1, "ESHUTDOWN",
         erased +
             "Header removed!\nPacket 1 finish!\nRegister write to 0x100600b4 failed at "
             "packet 2 of 2: Cannot send after transport endpoint shutdown" +
             in_packets,
         1},
        {"end write", 136, 1, -1, "EIO",
         erased + "Header removed!\nPacket 1 finish!\nPacket 2 finish!\nRegister write to "
                  "0x4000110 failed after the last of 2 packets: Input/output error; the flash "
                  "holds the data, but the update was not ended\n",
         2},
    };
    for (const TransferFault &c : cases) {
        expect_run_ends_at({"1", "0", file}, c);
    }
}

// A device that refuses the clock (not a spidev at all, or a controller whose set-up fails)
// would be driven at a speed the tool did not choose, where writes that are never acknowledged
// could end "Update finish!" over a corrupted stream: one line, 254, the flash untouched.
TEST(Flashload, RefusedClockEndsTheRunWithTheFlashUntouched) {
    const std::string file = e2e::write_file("speed.bit", plain_file(config_data(300, 19)));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        json scenario;
        std::string device;
        std::string reason;
    };
    json refused = quick_erase;
    refused["faults"] = {{{"device", "spi"}, {"op", "ioctl"}, {"nth", 1}, {"errno", "EINVAL"}}};
    const Case cases[] = {
        {"controller set-up fails",
         {"1", "0", file},
         refused,
         "/dev/spidev1.0",
         "Invalid argument"},
        {"an i2c-dev device",
         {"-D", "/dev/i2c-1", "1", "0", file},
         quick_erase,
         "/dev/i2c-1",
         "Inappropriate ioctl for device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("flashload", c.args, {.scenario = c.scenario});
        EXPECT_EQ(r.out, "subcard_cmd = 0x2\nCannot set the SPI clock of " + c.device +
                             " to 10000000 Hz: " + c.reason + "\n");
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(count(r, "spi"), 0u);
        EXPECT_EQ(count(r, "i2c_write"), 0u);
        EXPECT_TRUE(image_of(r, 1).empty());
    }
}

// --- Batched register writes --------------------------------------------------------------

// Three packets to card 1 (window 0x10060000): 1 start write, 2 presence read, 3 to 5 erase
// reads, then per packet its ready read and its window writes, then the end write.
const std::string batch_data = config_data(700, 21);

std::string batch_file() {
    return e2e::write_file("batch.bit", plain_file(batch_data));
}

Result run_batched(const std::vector<std::string> &options, const json &scenario = quick_erase) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"1", "0", batch_file()});
    return e2e::run("flashload", args, {.scenario = scenario});
}

// Messages as the spidev model took them: request and bytes out.
std::vector<std::string> messages(const Result &r) {
    std::vector<std::string> out;
    for (const json &e : r.events("spi")) {
        out.push_back(e["req"].get<std::string>() + " " + e.value("out", ""));
    }
    return out;
}

// Each message as "r" (a read: request and reply) or "w" and its number of 10-byte frames.
std::vector<std::string> message_shapes(const Result &r) {
    std::vector<std::string> out;
    for (const json &e : r.events("spi")) {
        const json &transfers = e["transfers"];
        out.push_back(transfers[0]["len"] == 10 ? "w" + std::to_string(transfers.size()) : "r");
    }
    return out;
}

// Each write message that moved carries frames of 10 bytes, all but the last with cs_change, at
// most n; each read is its request and reply in one window.
void expect_frame_windows(const Result &r, size_t n) {
    for (const json &e : r.events("spi")) {
        if (e.contains("errno")) {
            continue;
        }
        const json &transfers = e["transfers"];
        const bool write = transfers[0]["len"] == 10;
        EXPECT_LE(transfers.size(), write ? n : 2) << e.dump();
        for (size_t i = 0; i < transfers.size(); ++i) {
            EXPECT_EQ(transfers[i].contains("cs_change"), write && i + 1 < transfers.size())
                << e.dump();
        }
    }
}

TEST(FlashloadBatch, SameFramesAndBytesInFewerCalls) {
    const Result one_by_one = run_batched({});
    ASSERT_EQ(one_by_one.status, 0) << one_by_one.out;
    ASSERT_EQ(image_of(one_by_one, 1), padded(batch_data, 3));
    struct Case {
        std::vector<std::string> options;
        size_t n;
    };
    const Case cases[] = {
        {{"--batch", "1"}, 1},      {{"--batch", "2"}, 2},
        {{"--batch", "8"}, 8},      {{"--batch", "16"}, 16},
        {{"--batch=24", "--"}, 24}, {{"--batch", "32"}, 32},
        {{"--batch", "0x20"}, 32},  {{"--batch", "5", "--batch", "32"}, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const Result r = run_batched(c.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, one_by_one.out);
        EXPECT_EQ(accesses(r), accesses(one_by_one)) << "the FPGA sees the same frames in order";
        EXPECT_EQ(image_of(r, 1), image_of(one_by_one, 1));
        EXPECT_EQ(flash_of(r, 1)["image_fnv1a64"], flash_of(one_by_one, 1)["image_fnv1a64"]);
        EXPECT_TRUE(flash_of(r, 1)["ended"].get<bool>());
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
        // Each packet's words go in messages of n frames, the last one with what remains.
        std::vector<std::string> shapes = {"w1", "r", "r", "r", "r"};
        for (int packet = 0; packet < 3; ++packet) {
            shapes.emplace_back("r");
            for (size_t left = 64; left > 0; left -= std::min(left, c.n)) {
                shapes.push_back("w" + std::to_string(std::min(left, c.n)));
            }
        }
        shapes.emplace_back("w1");
        EXPECT_EQ(message_shapes(r), shapes);
        const size_t per_packet = 1 + (64 + c.n - 1) / c.n;
        EXPECT_EQ(r.report["time"]["cs_changes"], 3 * (64 - (per_packet - 1)));
        expect_frame_windows(r, c.n);
        if (c.n == 1) {
            EXPECT_EQ(messages(r), messages(one_by_one)) << "call for call as without --batch";
        }
    }
}

TEST(FlashloadBatch, MessageTooLongHalvesTheBatch) {
    const Result one_by_one = run_batched({});
    ASSERT_EQ(one_by_one.status, 0) << one_by_one.out;
    const std::string erased = erase_done_lines(0x2) + "Header removed!\n";
    ASSERT_EQ(one_by_one.out.rfind(erased, 0), 0u);
    struct Case {
        const char *name;
        const char *batch;
        json spidev;
        json faults;
        unsigned settled;    // 0: no fallback
        const char *refused; // every size the device refused, as the line names them
    };
    const Case cases[] = {
        {"a smaller bufsiz", "32", {{"bufsiz", 2048}}, json::array(), 16, "32"},
        {"a larger alignment", "32", {{"alignment", 256}}, json::array(), 16, "32"},
        {"a quarter of the buffer", "32", {{"bufsiz", 1024}}, json::array(), 8, "32 and 16"},
        {"an eighth", "32", {{"bufsiz", 512}}, json::array(), 4, "32, 16 and 8"},
        {"no rounding, 300 bytes",
         "32",
         {{"bufsiz", 300}, {"alignment", 1}},
         json::array(),
         16,
         "32"},
        {"no rounding, the whole buffer", "32", {{"alignment", 1}}, json::array(), 0, ""},
        {"24 of 2048", "24", {{"bufsiz", 2048}}, json::array(), 12, "24"},
        {"refused down to one write",
         "32",
         json::object(),
         {{{"device", "spi"}, {"op", "transfer"}, {"nth", 7}, {"count", 5}, {"errno", "EMSGSIZE"}}},
         1,
         "32, 16, 8, 4 and 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = quick_erase;
        scenario["spidev"] = c.spidev;
        scenario["faults"] = c.faults;
        const Result r = run_batched({"--batch", c.batch}, scenario);
        EXPECT_EQ(r.status, 0);
        std::string expected = one_by_one.out;
        if (c.settled != 0) {
            expected.insert(erased.size(), std::string("Messages of ") + c.refused +
                                               " register writes refused: Message too long; "
                                               "using --batch " +
                                               std::to_string(c.settled) + " from now on\n");
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(accesses(r), accesses(one_by_one)) << "a refused message moved nothing";
        EXPECT_EQ(image_of(r, 1), image_of(one_by_one, 1));
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
        expect_frame_windows(r, c.settled != 0 ? c.settled : std::stoul(c.batch));
    }
}

TEST(FlashloadBatch, FailedMessageEndsTheRun) {
    const std::string erased = erase_done_lines(0x2) + "Header removed!\n";
    const std::string not_fully = "; the flash is erased and not fully programmed\n";
    const TransferFault cases[] = {
        {"first message of packet 1", 7, 1, -1, "EIO",
         erased +
             "Register writes to 0x10060000..0x1006007c failed at packet 1 of 3: "
             "Input/output error" +
             not_fully,
         0},
        {"second message of packet 2, short", 11, 1, 150, "",
         erased +
             "Packet 1 finish!\nRegister writes to 0x10060080..0x100600fc failed at packet "
             "2 of 3: 150 of 320 bytes moved" +
             not_fully,
         1},
        {"nothing moved", 8, 1, 0, "",
         erased +
             "Register writes to 0x10060080..0x100600fc failed at packet 1 of 3: 0 of 320 "
             "bytes moved" +
             not_fully,
         0},
        {"the bus gone from packet 3 on", 13, "rest", -1, "ENODEV",
         erased +
             "Packet 1 finish!\nRegister writes to 0x10060000..0x1006007c failed at packet "
             "3 of 3: No such device" +
             not_fully,
         2},
    };
    for (const TransferFault &c : cases) {
        expect_run_ends_at({"--batch", "32", "1", "0", batch_file()}, c);
    }

    // Refused down to messages of one write, the next of which fails: the line names that write.
    json scenario = quick_erase;
    scenario["faults"] = {
        {{"device", "spi"}, {"op", "transfer"}, {"nth", 7}, {"count", 5}, {"errno", "EMSGSIZE"}},
        {{"device", "spi"}, {"op", "transfer"}, {"nth", 13}, {"errno", "EIO"}}};
    const Result r = run_batched({"--batch", "32"}, scenario);
    EXPECT_EQ(r.out,
              erased +
                  "Messages of 32, 16, 8, 4 and 2 register writes refused: Message too long; using "
                  "--batch 1 from now on\nRegister write to 0x10060004 failed at "
                  "packet 1 of 3: Input/output error" +
                  not_fully);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(flash_of(r, 1)["packets"], 0);
}

} // namespace

namespace {

// A file that changes or fails while it is streamed, past the 64 KiB that the check before the
// erase reads: the run stops at once, says how far it got, and neither ends the update nor claims
// success.
TEST(Flashload, DataThatChangesOrFailsIsNeverReportedAsSent) {
    const std::string data = config_data(66000, 31); // 258 packets, the last from byte 65792
    const std::string file = e2e::write_file("changing.bit", plain_file(data));
    const long header = 37;
    const std::string changed = "\n." + file + " changed while it was sent: ";
    const std::string tail = "; the flash is not fully programmed\n";
    struct Case {
        const char *name;
        json input;
        std::string lines; // after "Header removed!"
        unsigned packets;  // taken by the flash
    };
    const Case cases[] = {
        {"the file shrinks in the packet after the first 64 KiB",
         {{"shrinks_at", header + 65536 + 100}},
         "Packet 1 finish!" + changed + "65536 of 66000 data bytes were sent" + tail,
         256},
        {"the file shrinks right after the first 64 KiB",
         {{"shrinks_at", header + 65536}},
         "Packet 1 finish!" + changed + "65536 of 66000 data bytes were sent" + tail,
         256},
        {"the file shrinks at the start of its last packet",
         {{"shrinks_at", header + 65792}},
         "Packet 1 finish!" + changed + "65792 of 66000 data bytes were sent" + tail,
         257},
        {"its size is reported larger than the file",
         {{"size_larger_by", 1}},
         "Packet 1 finish!" + changed + "65792 of 66001 data bytes were sent" + tail,
         257},
        {"the file grows",
         {{"grows_by", 5}},
         "Packet 1 finish!" + changed + "65792 of 66000 data bytes were sent" + tail,
         257},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = quick_erase;
        scenario["input"] = c.input;
        const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = scenario});
        EXPECT_EQ(r.out, erase_done_lines(0x2) + "Header removed!\n" + c.lines);
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.report["input"]["path"], file);
        EXPECT_EQ(flash_of(r, 1)["packets"], c.packets);
        EXPECT_FALSE(flash_of(r, 1)["ended"].get<bool>()) << "no 0 to the control register";
        EXPECT_EQ(image_of(r, 1), data.substr(0, c.packets * 256));
        // The packet being filled when the read went wrong is not begun.
        EXPECT_EQ(count(r, "reg_write"), 1 + 64 * c.packets);
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

// A file that delivers fewer bytes than its size promises where the check before the erase reads
// (the header, and the data's first 64 KiB or all of shorter data) is refused there: the erase
// would destroy the flash's bitstream for data that cannot replace it. Both layouts; a file cut
// short while it is read, and one whose file system reports it larger than it is.
TEST(Flashload, AFileFoundShortBeforeTheEraseIsRefused) {
    const long plain_header = 37;
    const std::string big = config_data(1024010, 34);
    const std::string small = config_data(300, 35);
    const std::string fields_big = fields_file(1024010, big);
    const long fields_header = static_cast<long>(fields_big.size() - big.size());
    const std::string cause =
        " (it shrank while it was read, or its file system reports more than it holds)";
    struct Case {
        const char *name;
        std::string bytes;
        json input;
        std::string why; // after "Refused FILE: "
    };
    const auto data_short = [&](long from, long got, long promised) {
        return "its configuration data from offset " + std::to_string(from) + " delivered " +
               std::to_string(got) + " of the " + std::to_string(promised) +
               " bytes its size promises" + cause;
    };
    const Case cases[] = {
        {"plain, cut short in its first 64 KiB of data",
         plain_file(big),
         {{"shrinks_at", 40000}},
         data_short(plain_header, 40000 - plain_header, 65536)},
        {"plain, cut short one byte before the end of its first 64 KiB",
         plain_file(big),
         {{"shrinks_at", plain_header + 65535}},
         data_short(plain_header, 65535, 65536)},
        {"plain, shorter than 64 KiB, cut short",
         plain_file(small),
         {{"shrinks_at", plain_header + 299}},
         data_short(plain_header, 299, 300)},
        {"plain, cut short in its header",
         plain_file(small),
         {{"shrinks_at", 20}},
         "it ended at offset 20 of the 337 bytes its size promises" + cause},
        {"plain, cut short right at its data start",
         plain_file(big),
         {{"shrinks_at", plain_header}},
         "it ended at offset 37 of the " + std::to_string(plain_header + big.size()) +
             " bytes its size promises" + cause},
        {"plain, 64 KiB of data, cut short one byte before their end",
         plain_file(big.substr(0, 65536)),
         {{"shrinks_at", plain_header + 65535}},
         data_short(plain_header, 65535, 65536)},
        {"plain, its size reported larger",
         plain_file(small),
         {{"size_larger_by", 1000}},
         data_short(plain_header, 300, 1300)},
        {"plain, its size reported one byte larger",
         plain_file(small),
         {{"size_larger_by", 1}},
         data_short(plain_header, 300, 301)},
        {"fields, cut short in its first 64 KiB of data",
         fields_big,
         {{"shrinks_at", 40000}},
         data_short(fields_header, 40000 - fields_header, 65536)},
        // Inside the text of field 'a' (16 to 32), and on the last byte of field 'd' (63 to 70):
        // the line gives the offset where the file ended, not where the next field would start.
        {"fields, cut short in a text field",
         fields_big,
         {{"shrinks_at", 20}},
         "it ended at offset 20 of the " + std::to_string(fields_big.size()) +
             " bytes its size promises" + cause},
        {"fields, cut short on the last byte of the last text field",
         fields_big,
         {{"shrinks_at", 70}},
         "it ended at offset 70 of the " + std::to_string(fields_big.size()) +
             " bytes its size promises" + cause},
        {"fields, cut short right at its data start",
         fields_big,
         {{"shrinks_at", fields_header}},
         "it ended at offset " + std::to_string(fields_header) + " of the " +
             std::to_string(fields_big.size()) + " bytes its size promises" + cause},
        {"fields, cut short one byte before the end of its first 64 KiB",
         fields_big,
         {{"shrinks_at", fields_header + 65535}},
         data_short(fields_header, 65535, 65536)},
        {"fields, its size reported larger",
         fields_file(300, small),
         {{"size_larger_by", 7}},
         data_short(fields_header, 300, 307)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = e2e::write_file("short.bit", c.bytes);
        json scenario = quick_erase;
        scenario["input"] = c.input;
        const Result r = e2e::run("flashload", {"0", "0", file}, {.scenario = scenario});
        EXPECT_EQ(r.out, "Refused " + file + ": " + c.why + "; the flash was not touched\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
    }
}

// The check before the erase reads no further than its 64 KiB: a file that delivers all of them
// and ends short later is programmed up to there and stopped mid-stream.
TEST(Flashload, AShortfallPastTheCheckStopsTheStream) {
    const std::string data = config_data(1024010, 36);
    const std::string fields = fields_file(1024010, data);
    // Both layouts, cut short right at the end of the data's first 64 KiB.
    for (const std::string &bytes : {plain_file(data), fields}) {
        const long header = static_cast<long>(bytes.size() - data.size());
        SCOPED_TRACE(header);
        const std::string file = e2e::write_file("late-short.bit", bytes);
        json scenario = quick_erase;
        scenario["input"] = {{"shrinks_at", header + 65536}};
        const Result r =
            e2e::run("flashload", {"0", "0", file}, {.scenario = scenario, .trace = false});
        EXPECT_EQ(r.out, erase_done_lines(0x1) + "Header removed!\nPacket 1 finish!\n." + file +
                             " changed while it was sent: 65536 of 1024010 data bytes were sent; "
                             "the flash is not fully programmed\n");
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(flash_of(r, 0)["packets"], 256);
    }
}

// The data's first 64 KiB are read before the erase, for the sync word: a read that fails there
// refuses the file with the flash untouched; one that fails later stops the stream.
TEST(Flashload, AReadThatFailsBeforeOrAfterTheErase) {
    const long header = 37;
    for (const auto &[at, err, text] :
         {std::tuple<long, const char *, const char *>{header + 1, "EIO", "Input/output error"},
          {header + 300, "EACCES", "Permission denied"}}) {
        SCOPED_TRACE(at);
        const std::string file =
            e2e::write_file("unreadable.bit", plain_file(config_data(1000, 31)));
        json scenario = quick_erase;
        scenario["input"] = {{"read_fails_at", at}, {"errno", err}};
        const Result r = e2e::run("flashload", {"1", "0x400000", file}, {.scenario = scenario});
        EXPECT_EQ(r.out, "Failed to read " + file + ": " + text + "\n");
        EXPECT_EQ(r.status, 254);
        expect_no_register_touched(r);
    }
    const std::string data = config_data(70000, 32);
    const std::string file = e2e::write_file("unreadable.bit", plain_file(data));
    json scenario = quick_erase;
    scenario["input"] = {{"read_fails_at", header + 66000}};
    const Result r =
        e2e::run("flashload", {"1", "0x400000", file}, {.scenario = scenario, .trace = false});
    EXPECT_EQ(r.out, erase_done_lines(0x2) + "Header removed!\nPacket 1 finish!\n.Reading " + file +
                         " failed after 65792 of 70000 data bytes were sent: Input/output "
                         "error; the flash is not fully programmed\n");
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(flash_of(r, 1)["packets"], 257);
    EXPECT_FALSE(flash_of(r, 1)["ended"].get<bool>());
    EXPECT_EQ(image_of(r, 1), data.substr(0, 257 * 256));
}

} // namespace

namespace {

json signal_at(uint64_t transfer, const char *signal) {
    json scenario = quick_erase;
    scenario["faults"] = {
        {{"device", "spi"}, {"op", "transfer"}, {"nth", transfer}, {"signal", signal}}};
    return scenario;
}

// A run of one packet: the stop after its last word says so in the singular.
TEST(Flashload, StopAfterTheOnlyPacket) {
    const std::string file = e2e::write_file("one-packet.bit", plain_file(config_data(10, 33)));
    // 1 the start write, 2 to 5 the control register reads, 6 the ready read, 7 to 70 the words.
    const Result r =
        e2e::run("flashload", {"1", "0x400000", file}, {.scenario = signal_at(70, "SIGTERM")});
    EXPECT_EQ(r.out, erase_done_lines(0x2) + "Header removed!\nStopped by SIGTERM after the only "
                                             "packet: the flash holds the data, but the update "
                                             "was not ended\n");
    EXPECT_EQ(r.status, 128 + 15);
    EXPECT_EQ(count(r, "spi"), 70u);
}

// A stop request (SIGINT, SIGTERM) finishes the access in flight, sends nothing more, says where
// the run stopped, and ends by the signal; a closed console or pipe (SIGHUP, SIGPIPE) stops
// nothing. Transfers of this run: 1 the start write, 2 to 5 the control register reads, then per
// packet a ready read and 64 word writes, and at last the 0 that ends the update (266).
TEST(Flashload, SignalsAtSeveralPoints) {
    const std::string data = config_data(1000, 32); // 4 packets
    const std::string file = e2e::write_file("signal.bit", plain_file(data));
    const std::string erased = erase_done_lines(0x2) + "Header removed!\n";
    struct Case {
        const char *name;
        uint64_t transfer;
        std::string before; // what is printed before the stop line
        std::string stop;   // the stop line after "Stopped by SIGxxx"; "" when the run finished
        unsigned packets;   // taken by the flash
    };
    const std::string erase_wait =
        " during the erase wait: the flash is erased and not programmed\n";
    const Case cases[] = {
        {"the start write", 1, "subcard_cmd = 0x2\n",
         " after the start write: the erase may have started\n", 0},
        {"the first erase flag read", 3, "subcard_cmd = 0x2\nErase flag: 0x40000000\n", erase_wait,
         0},
        {"a word of the first packet", 40, erased,
         " at packet 1 of 4: the flash is erased and not fully programmed\n", 0},
        {"the ready read of the third packet", 136, erased + "Packet 1 finish!\n",
         " at packet 3 of 4: the flash is erased and not fully programmed\n", 2},
        {"the last word", 265, erased + "Packet 1 finish!\nPacket 4 finish!\n",
         " after the last of 4 packets: the flash holds the data, but the update was not ended\n",
         4},
        {"the word before the last", 264, erased + "Packet 1 finish!\n",
         " at packet 4 of 4: the flash is erased and not fully programmed\n", 3},
        {"the write that ends the update", 266,
         erased + "Packet 1 finish!\nPacket 4 finish!\nUpdate finish!\n", "", 4},
    };
    const std::string clean = erased + "Packet 1 finish!\nPacket 4 finish!\nUpdate finish!\n";
    const std::pair<const char *, int> stops[] = {{"SIGINT", 2}, {"SIGTERM", 15}};
    for (const Case &c : cases) {
        for (const auto &[signal, number] : stops) {
            SCOPED_TRACE(std::string(signal) + " during " + c.name);
            const Result r = e2e::run("flashload", {"1", "0x400000", file},
                                      {.scenario = signal_at(c.transfer, signal)});
            EXPECT_EQ(r.out,
                      c.before +
                          (c.stop.empty() ? "" : "Stopped by " + std::string(signal) + c.stop));
            EXPECT_EQ(r.status, 128 + number) << "ended by the signal";
            EXPECT_EQ(count(r, "spi"), c.transfer) << "nothing is sent after the access in flight";
            EXPECT_EQ(flash_of(r, 1)["packets"], c.packets);
            EXPECT_EQ(flash_of(r, 1)["ended"].get<bool>(), c.stop.empty());
            EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
        }
        for (const char *signal : {"SIGHUP", "SIGPIPE"}) {
            SCOPED_TRACE(std::string(signal) + " during " + c.name);
            const Result r = e2e::run("flashload", {"1", "0x400000", file},
                                      {.scenario = signal_at(c.transfer, signal)});
            EXPECT_EQ(r.out, clean);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(image_of(r, 1), padded(data, 4));
        }
    }
}

// Standard output is line-buffered: every line printed before the end is in the log, whatever
// ends the run.
TEST(Flashload, LinesBeforeAKillAreKept) {
    const std::string file = e2e::write_file("killed.bit", plain_file(config_data(1000, 33)));
    const Result r =
        e2e::run("flashload", {"1", "0x400000", file}, {.scenario = signal_at(140, "SIGKILL")});
    EXPECT_EQ(r.status, 128 + 9);
    EXPECT_EQ(r.out, erase_done_lines(0x2) + "Header removed!\nPacket 1 finish!\n");
}

} // namespace

namespace {

// `flashload ... | head -2`: once the reader has gone, every line fails with EPIPE and SIGPIPE;
// the programming goes on to the end.
TEST(Flashload, ClosedOutputPipeStopsNothing) {
    const std::string data = config_data(1000, 34);
    const std::string file = e2e::write_file("piped.bit", plain_file(data));
    const Result r = e2e::run("flashload", {"1", "0x400000", file},
                              {.scenario = quick_erase, .stdout_closed = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(image_of(r, 1), padded(data, 4));
    EXPECT_TRUE(flash_of(r, 1)["ended"].get<bool>());
}

// --progress: the data's size first, then a line each time the packets written cross a multiple
// of 5 % of them, in place of the dots; every other line as without it. Counted per packet under
// --batch too. Each line's times are on the board's clock, from the first packet on.
TEST(Flashload, ProgressLinesAtEveryFivePercent) {
    const std::regex line_form(
        R"(Progress: ([0-9]+)% \(([0-9]+) of ([0-9]+) packets?\) in ([0-9]+\.[0-9]{3}) s, )"
        R"(([0-9]+\.[0-9]) KiB/s, ([0-9]+\.[0-9]{3}) s left)");
    struct Case {
        long packets;
        std::vector<std::string> options;
    };
    const Case cases[] = {{1, {}},    {2, {}},  {3, {}},   {19, {}},
                          {20, {}},   {21, {}}, {257, {}}, {257, {"--batch", "32"}},
                          {65537, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.packets) + " packets" +
                     (c.options.empty() ? "" : ", batched"));
        const size_t data_len = static_cast<size_t>(c.packets - 1) * 256 + 10;
        std::string data = config_data(data_len, 37);
        const std::string file = e2e::write_file("progress.bit", plain_file(data));
        std::vector<std::string> plain_args = c.options;
        plain_args.insert(plain_args.end(), {"0", "0", file});
        std::vector<std::string> progress_args = plain_args;
        progress_args.insert(progress_args.begin(), "--progress");
        const e2e::Options options = {.scenario = quick_erase, .trace = false};
        const Result plain = e2e::run("flashload", plain_args, options);
        const Result r = e2e::run("flashload", progress_args, options);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(flash_of(r, 0)["packets"], c.packets);

        const std::string data_line = "Data: " + std::to_string(data_len) + " bytes in " +
                                      std::to_string(c.packets) +
                                      (c.packets == 1 ? " packet" : " packets") + " of 256\n";
        EXPECT_EQ(r.out.rfind(data_line + "subcard_cmd = 0x1\n", 0), 0u) << r.out;

        // The lines: at each packet that crosses a multiple of 5 %, with the percentage reached.
        std::vector<long> at;
        std::string rest; // the output without the progress lines
        double last_elapsed = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Progress: ", 0) != 0) {
                if (line + "\n" != data_line) {
                    rest += line + "\n";
                }
                continue;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
            const long k = std::stol(m[2]);
            at.push_back(k);
            EXPECT_EQ(std::stol(m[1]), k * 100 / c.packets) << line;
            EXPECT_EQ(std::stol(m[3]), c.packets) << line;
            const double elapsed = std::stod(m[4]);
            EXPECT_GE(elapsed, last_elapsed) << line;
            last_elapsed = elapsed;
            if (elapsed >= 1) { // the rounding of the times matters less than 0.1 % here
                EXPECT_NEAR(std::stod(m[5]), static_cast<double>(k) * 256 / 1024 / elapsed, 0.1)
                    << line;
                EXPECT_NEAR(std::stod(m[6]),
                            elapsed * static_cast<double>(c.packets - k) / static_cast<double>(k),
                            0.01)
                    << line;
            }
        }
        std::vector<long> want;
        for (long k = 1; k <= c.packets; ++k) {
            if (k * 20 / c.packets != (k - 1) * 20 / c.packets) {
                want.push_back(k);
            }
        }
        EXPECT_EQ(at, want);
        EXPECT_EQ(at.size(), std::min<size_t>(static_cast<size_t>(c.packets), 20));
        ASSERT_FALSE(at.empty());
        EXPECT_EQ(at.back(), c.packets);
        EXPECT_TRUE(r.out.find(" 0.000 s left\nUpdate finish!\n") != std::string::npos) << r.out;
        // The whole stream's time, less the erase wait before it, on the board's clock.
        const double board_s =
            r.report["time"]["total_ns"].get<double>() / boardsim::TimeUnits<double>::ns_per_s;
        EXPECT_LE(last_elapsed, board_s + 0.0005); // printed to the millisecond
        if (c.packets == 65537) {
            EXPECT_GT(last_elapsed, board_s * 0.9) << "time since the first packet";
        }
        std::string plain_rest = plain.out;
        std::erase(plain_rest, '.');
        EXPECT_EQ(rest.find('.'), std::string::npos) << "no dots: " << rest;
        EXPECT_EQ(rest, plain_rest);
    }
}

// A run stopped or failed mid-stream with --progress: the same lines and status as without it,
// the progress lines up to the last packet written and no further.
TEST(Flashload, ProgressLinesEndWhereTheRunEnds) {
    const std::string data = config_data(256 * 99 + 10, 38); // 100 packets
    const std::string file = e2e::write_file("progress-end.bit", plain_file(data));
    struct Case {
        std::vector<std::string> options;
        int nth; // a transfer mid-stream: 5 before the first packet, 65 or 9 for each
    };
    for (const char *end : {"signal", "errno"}) {
        for (const Case &c : {Case{{}, 1000}, Case{{"--batch", "8"}, 120}}) {
            SCOPED_TRACE(std::string(end) + (c.options.empty() ? "" : ", batched"));
            json fault = {{"device", "spi"}, {"op", "transfer"}, {"nth", c.nth}};
            fault[end] = std::string(end) == "signal" ? "SIGTERM" : "EIO";
            json scenario = quick_erase;
            scenario["faults"] = json::array({fault});
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"0", "0", file});
            const Result plain = e2e::run("flashload", args, {.scenario = scenario});
            args.insert(args.begin(), "--progress");
            const Result r = e2e::run("flashload", args, {.scenario = scenario});
            EXPECT_EQ(r.status, plain.status);
            EXPECT_NE(r.status, 0);
            const long written = flash_of(r, 0)["packets"].get<long>();
            EXPECT_EQ(written, flash_of(plain, 0)["packets"].get<long>());
            ASSERT_GT(written, 0);
            ASSERT_LT(written, 100);
            std::string rest;
            long last_k = 0;
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("Progress: ", 0) == 0) {
                    last_k = std::stol(line.substr(line.find('(') + 1));
                } else if (line.rfind("Data: ", 0) != 0) {
                    rest += line + "\n";
                }
            }
            // Of 100 packets every 5th crosses a 5 % step: the last line is at the last such
            // packet written.
            EXPECT_EQ(last_k, written / 5 * 5) << r.out;
            EXPECT_EQ(rest, plain.out); // 100 packets give no dot
        }
    }
}

} // namespace
