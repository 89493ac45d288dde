// boardsim --inspect: what flashload would do with a file, for each layout and each refusal,
// and a modelled time that is the one of a real run.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::has;
using e2e::json;
using e2e::Result;
using support::be;
using support::random_bytes;
using support::text_field;
const std::string &preamble = support::bitstream_preamble;
const std::string &sync = support::sync_words;

TEST(Inspect, FieldsLayoutShowsTheHeaderAndTheData) {
    const std::string data = sync + random_bytes(992, 1, false) + "tail";
    const std::string file = e2e::write_file(
        "fields.bit", preamble + text_field('a', std::string("top;UserID=0XFFFFFFFF\0", 22)) +
                          text_field('b', std::string("7a35tcpg236\0", 12)) +
                          text_field('c', std::string("2024/01/31\0", 11)) +
                          text_field('d', std::string("12:00:00\0", 9)) + "e" + be(1000, 4) + data);
    const Result r = e2e::boardsim({"--inspect", file});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t start = 13 + 25 + 15 + 14 + 12 + 5;
    EXPECT_EQ(r.out.substr(0, r.out.find("modelled time")),
              file + ": " + std::to_string(start + 1004) +
                  " bytes\n"
                  "layout: header fields (the 13-byte preamble, then fields 'a' to 'e')\n"
                  "  design ('a'): top;UserID=0XFFFFFFFF\n"
                  "  part   ('b'): 7a35tcpg236\n"
                  "  date   ('c'): 2024/01/31\n"
                  "  time   ('d'): 12:00:00\n"
                  "  data length ('e'): 1000 bytes\n"
                  "data: from offset " +
                  std::to_string(start) +
                  ", 1004 bytes (4 after the declared length, sent too)\n"
                  "packets: 4 of 256 bytes, the last one padded with zeros\n"
                  "sync word AA 99 55 66: at data offset 4\n"
                  "start address: at most 0x7ffffc00, for its packets to end within the flash\n");
    EXPECT_TRUE(r.out.ends_with("flashload would take it\n")) << r.out;
}

TEST(Inspect, RawLayoutStartsAtTheFirstFF) {
    const std::string file =
        e2e::write_file("raw.bit", "design=top;\n" + std::string(600, '\xff') + "\x01");
    const Result r = e2e::boardsim({"--inspect", file});
    // Data without a sync word in their first 64 KiB: refused, unless forced.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "layout: raw, the data starts at the first 0xFF byte\n"
                           "data: from offset 12, 601 bytes\n"
                           "packets: 3 of 256 bytes, the last one padded with zeros\n"
                           "sync word AA 99 55 66: not in the data (an FPGA would not configure "
                           "from it)\n"
                           "start address: at most 0x7ffffd00, for its packets to end within the "
                           "flash\n"
                           "flashload would refuse it: its configuration data hold no sync word "
                           "AA 99 55 66 in their first 65536 bytes, so no FPGA would configure "
                           "from them (--force programs them anyway)\n"
                           "flashload --force would take it\n"))
        << r.out;
}

// The time, worked out without a run, is what a run's summary says, part by part, for each
// batch size, on the local FPGA and on a card alike.
TEST(Inspect, ModelledTimeIsThatOfARun) {
    const auto after = [](const std::string &text, const std::string &start) {
        const size_t at = text.find(start);
        return at == std::string::npos
                   ? std::string()
                   : text.substr(at + start.size(), text.find('\n', at) - at - start.size());
    };
    // Data that open with the sync word, as flashload takes them; the shortest is the word alone.
    for (const size_t data_len : {size_t{8}, size_t{255}, size_t{256}, size_t{70000}}) {
        const std::string file =
            e2e::write_file("timed" + std::to_string(data_len) + ".bit",
                            "h" + sync + std::string(data_len - sync.size(), '\xff'));
        for (const char *scenario : {"", "flash-slow-erase", "spidev-small-bufsiz"}) {
            std::vector<std::string> board;
            if (*scenario != '\0') {
                board = {"--scenario", scenario};
            }
            std::vector<std::string> args = board;
            args.insert(args.end(), {"--inspect", file});
            const Result inspected = e2e::boardsim(args);
            EXPECT_EQ(inspected.status, 0) << inspected.out;
            for (const char *batch : {"1", "32"}) {
                const std::string line =
                    after(inspected.out, std::string("modelled time of flashload --batch ") +
                                             batch + " 0 0 FILE without faults: ");
                for (const char *target : {"0", "1"}) {
                    SCOPED_TRACE(std::to_string(data_len) + " bytes, " + scenario + ", --batch " +
                                 batch + ", target " + target);
                    args = board;
                    args.insert(args.end(),
                                {"--", "flashload", "--batch", batch, target, "0", file});
                    const Result run = e2e::boardsim(args);
                    ASSERT_EQ(run.status, 0) << run.out;
                    const std::string summary = after(run.out, "Board time: ");
                    EXPECT_FALSE(summary.empty()) << run.out;
                    EXPECT_EQ(line, summary) << inspected.out;
                }
            }
        }
    }
}

// On a board where the run cannot end, there is no time to give, and inspect says why.
TEST(Inspect, NoTimeWhereTheRunCannotEnd) {
    const std::string file = e2e::write_file("untimed.bit", "h" + sync);
    const struct {
        const char *scenario;
        const char *why;
    } cases[] = {
        {"flash-erase-never", "the erase does not end within its 40 waits"},
        {"no-spidev", "the board has no /dev/spidev1.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        const Result r = e2e::boardsim({"--scenario", c.scenario, "--inspect", file});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, std::string("modelled time: none, flashload would not finish on "
                                           "this board: ") +
                                   c.why + "\n"))
            << r.out;
    }
}

TEST(Inspect, RefusedFilesSayWhyAndExit1) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string lines;
    };
    const std::string tail = sync + "data";
    const std::string refused = "flashload would refuse it: ";
    const Case cases[] = {
        {"gzip", std::string("\x1f\x8b\x08\x00", 4) + tail,
         "warning: it is a gzip file, not a bitstream\n" + refused +
             "it is a gzip file, not a bitstream\n"},
        {"xz",
         std::string("\xfd"
                     "7zXZ\x00",
                     6) +
             tail,
         "warning: it is an xz file, not a bitstream\n"},
        {"bzip2", "BZh9" + tail, "warning: it is a bzip2 file, not a bitstream\n"},
        {"zstd", "\x28\xb5\x2f\xfd" + tail, "warning: it is a zstd file, not a bitstream\n"},
        {"zip", "PK\x03\x04" + tail, "warning: it is a zip archive, not a bitstream\n"},
        {"elf",
         "\x7f"
         "ELF" +
             tail,
         "warning: it is an ELF program, not a bitstream\n"},
        {"no 0xFF", "just text\n", refused + "it holds no 0xFF byte, so no configuration data\n"},
        {"truncated", preamble + "e" + be(100, 4) + tail,
         refused + "it holds 12 of the 100 configuration data bytes that its header declares "
                   "(truncated?)\n"},
        {"unknown key", preamble + text_field('a', "x") + "q" + be(8, 4) + tail,
         refused + "unknown header field key 0x71 at offset 17\n"},
        {"past the end", preamble + "a" + be(40, 2) + "top",
         refused + "its header field at offset 13 runs past the end of the file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = e2e::write_file("refused.bit", c.bytes);
        const Result r = e2e::boardsim({"--inspect", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, c.lines)) << r.out;
        EXPECT_FALSE(has(r.out, "modelled time")) << "nothing is run for a refused file";
    }
    const Result missing = e2e::boardsim({"--inspect", e2e::scratch_dir() + "/none.bit"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.out, "none.bit: cannot be opened: No such file or directory\n"))
        << missing.out;
}

// The verdict is flashload's own decision: data whose packets run past the flash's end from
// address 0 are refused, whatever the start address (the flash's end is the same for every
// target); data that fit give the highest start address, which flashload takes and one above
// it refuses. Sparse files, so that 2 and 3 GiB cost no disk.
TEST(Inspect, TheVerdictIsFlashloadsOwnDecision) {
    struct Case {
        const char *name;
        off_t data_len;
        bool synced;
        std::string verdict; // the last lines
    };
    const std::string past = " run past the flash's last address 0x7fffffff";
    const Case cases[] = {
        {"3 GiB", off_t{3} << 30, true,
         "flashload would refuse it: its 3221225472 data bytes, in 12582913 packets of 256 bytes," +
             past + " from any start address\n"},
        {"one byte more than the flash takes", off_t{1} << 31, true,
         "flashload would refuse it: its 2147483648 data bytes, in 8388609 packets of 256 bytes," +
             past + " from any start address\n"},
        {"3 GiB without a sync word", off_t{3} << 30, false,
         "flashload --force would refuse it too: its 3221225472 data bytes, in 12582913 packets "
         "of 256 bytes," +
             past + " from any start address\n"},
        {"all the flash", (off_t{1} << 31) - 1, true,
         "start address: at most 0x0, for its packets to end within the flash\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file =
            e2e::write_file("verdict.bit", c.synced ? "h" + sync : std::string("h\xff"));
        ASSERT_EQ(truncate(file.c_str(), c.data_len + 1), 0);
        const Result r = e2e::boardsim({"--inspect", file});
        const bool fits = c.verdict.starts_with("start address");
        EXPECT_EQ(r.status, fits ? 0 : 1) << r.out;
        EXPECT_TRUE(has(r.out, c.verdict)) << r.out;
        EXPECT_EQ(has(r.out, "modelled time of"), fits) << r.out;
        // flashload decides the same at its lowest start address and a high one.
        for (const char *start : {"0", "0x7ffffe00"}) {
            if (fits && std::string(start) == "0") {
                continue; // 8 million packets: taken, as the small files below show
            }
            const Result run = e2e::run("flashload", {"1", start, file});
            EXPECT_EQ(run.status, 254) << run.out;
            EXPECT_TRUE(has(run.out, past + "; the flash was not touched\n") ||
                        (!c.synced && has(run.out, "no sync word")))
                << run.out;
            EXPECT_EQ(e2e::count(run, "spi"), 0u);
        }
    }
    // Small data: the highest start address is taken and the next one up is refused.
    for (const size_t data_len : {size_t{8}, size_t{255}, size_t{256}, size_t{1000}}) {
        SCOPED_TRACE(data_len);
        const std::string file =
            e2e::write_file("fits.bit", "h" + sync + std::string(data_len - sync.size(), '\x11'));
        const Result r = e2e::boardsim({"--inspect", file});
        const size_t packets = data_len / 256 + 1;
        char highest[32];
        std::snprintf(highest, sizeof highest, "0x%zx", size_t{0x80000000} - packets * 256);
        EXPECT_TRUE(has(r.out, "start address: at most " + std::string(highest) +
                                   ", for its "
                                   "packets to end "
                                   "within the "
                                   "flash\n"))
            << r.out;
        const json quick = {{"flash", {{"erase_seconds", 0}}}};
        EXPECT_EQ(e2e::run("flashload", {"1", highest, file}, {.scenario = quick}).status, 0);
        char above[32];
        std::snprintf(above, sizeof above, "0x%zx", size_t{0x80000000} - packets * 256 + 1);
        const Result refused = e2e::run("flashload", {"1", above, file}, {.scenario = quick});
        EXPECT_EQ(refused.status, 254) << refused.out;
        EXPECT_TRUE(has(refused.out, past)) << refused.out;
    }
}

// As flashload does, the path is looked at before anything opens it: a device that streams for
// ever, a FIFO with no writer, a folder or /dev/null is refused as it is, unread.
TEST(Inspect, RefusesWhatIsNoRegularFileUnread) {
    const std::string fifo = e2e::scratch_dir() + "/inspect.fifo";
    const std::string dir = e2e::scratch_dir() + "/inspect-dir";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir);
    const std::pair<std::string, const char *> cases[] = {
        {"/dev/zero", "a character device"},
        {"/dev/urandom", "a character device"},
        {"/dev/null", "a character device"},
        {fifo, "a FIFO"},
        {dir, "a directory"},
    };
    for (const auto &[path, kind] : cases) {
        SCOPED_TRACE(path);
        const Result r = e2e::boardsim({"--inspect", path});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  path + ": flashload would refuse it: it is " + kind + ", not a regular file\n");
        EXPECT_EQ(r.err, "");
    }
}

// A large file is read as far as each answer needs, a piece at a time: the sync word deep in a
// sparse file of 3 GiB is found without the file in memory.
TEST(Inspect, ReadsALargeFileAPieceAtATime) {
    constexpr off_t size = off_t{3} << 30; // past the flash, so flashload refuses it at once
    constexpr off_t sync_at = (off_t{600} << 20) - 2; // across two pieces of the reading
    const std::string file = e2e::write_file("large.bit", "\xff");
    {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(sync_at);
        out.write("\xaa\x99\x55\x66", 4);
    }
    ASSERT_EQ(truncate(file.c_str(), size), 0);
    const Result r = e2e::boardsim({"--inspect", file});
    EXPECT_TRUE(has(r.out, file + ": " + std::to_string(size) +
                               " bytes\nlayout: raw, the data starts at the first 0xFF byte\n"
                               "data: from offset 0, " +
                               std::to_string(size) + " bytes\n"))
        << r.out;
    EXPECT_TRUE(
        has(r.out, "sync word AA 99 55 66: at data offset " + std::to_string(sync_at) + "\n"))
        << r.out;
    EXPECT_LT(r.max_rss_kb, 128 << 10) << "the file must not be read into memory whole";
}

} // namespace
