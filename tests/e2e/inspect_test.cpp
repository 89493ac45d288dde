// boardsim --inspect: what flashload would do with a file, for each layout and each refusal,
// and a modelled time that is the one of a real run.
#include "run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

using e2e::Result;

const std::string preamble("\x00\x09\x0f\xf0\x0f\xf0\x0f\xf0\x0f\xf0\x00\x00\x01", 13);
const std::string sync("\xff\xff\xff\xff\xaa\x99\x55\x66", 8);

std::string be(uint32_t v, unsigned n) {
    std::string out;
    for (unsigned i = n; i > 0; --i) {
        out.push_back(static_cast<char>(v >> (8 * (i - 1))));
    }
    return out;
}

std::string field(char key, const std::string &text) {
    return std::string(1, key) + be(static_cast<uint32_t>(text.size()), 2) + text;
}

std::string bytes_without_ff(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char &c : out) {
        c = static_cast<char>(rng() % 0xFF);
    }
    return out;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(Inspect, FieldsLayoutShowsTheHeaderAndTheData) {
    const std::string data = sync + bytes_without_ff(992, 1) + "tail";
    const std::string file = e2e::write_file(
        "fields.bit", preamble + field('a', std::string("top;UserID=0XFFFFFFFF\0", 22)) +
                          field('b', std::string("7a35tcpg236\0", 12)) +
                          field('c', std::string("2024/01/31\0", 11)) +
                          field('d', std::string("12:00:00\0", 9)) + "e" + be(1000, 4) + data);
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
                  "sync word AA 99 55 66: at data offset 4\n");
    EXPECT_TRUE(r.out.ends_with("flashload would take it\n")) << r.out;
}

TEST(Inspect, RawLayoutStartsAtTheFirstFF) {
    const std::string file =
        e2e::write_file("raw.bit", "design=top;\n" + std::string(600, '\xff') + "\x01");
    const Result r = e2e::boardsim({"--inspect", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "layout: raw, the data starts at the first 0xFF byte\n"
                           "data: from offset 12, 601 bytes\n"
                           "packets: 3 of 256 bytes, the last one padded with zeros\n"
                           "sync word AA 99 55 66: not in the data (an FPGA would not configure "
                           "from it)\n"))
        << r.out;
}

// The time is that of flashload with the file on the same board, waits and wire alike.
TEST(Inspect, ModelledTimeIsThatOfARun) {
    const std::string file = e2e::write_file("timed.bit", "h" + sync + std::string(70000, '\x33'));
    for (const char *scenario : {"", "flash-slow-erase"}) {
        SCOPED_TRACE(scenario);
        std::vector<std::string> args = {"--inspect", file};
        e2e::Options run_options;
        if (*scenario != '\0') {
            args = {"--scenario", scenario, "--inspect", file};
            std::ifstream in(std::string(BOARDSIM_SCENARIO_DIR) + "/" + scenario + ".json");
            run_options.scenario = e2e::json::parse(in);
        }
        const Result inspected = e2e::boardsim(args);
        const Result run = e2e::run("flashload", {"0", "0", file}, run_options);
        ASSERT_EQ(run.status, 0);
        const auto &t = run.report["time"];
        char line[200];
        std::snprintf(line, sizeof line,
                      "modelled time: %.3f s for flashload 0 0 FILE on the simulated board (waits "
                      "%.3f s, on the wire %.3f s, kernel calls %.3f s)\n",
                      t["total_ns"].get<double>() / 1e9, t["wait_ns"].get<double>() / 1e9,
                      t["wire_ns"].get<double>() / 1e9, t["call_ns"].get<double>() / 1e9);
        EXPECT_TRUE(has(inspected.out, line)) << inspected.out << "\nwant: " << line;
        EXPECT_EQ(inspected.status, 0);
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
        {"unknown key", preamble + field('a', "x") + "q" + be(8, 4) + tail,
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

} // namespace
