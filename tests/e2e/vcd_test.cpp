// boardsim --vcd, read back by an independent decoder: sigrok-cli's spi and i2c protocol
// decoders find, frame by frame, the bytes that the trace says went over the wires.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;

// sigrok-cli samples every nanosecond of the span; idle stretches longer than this many samples
// (20 us, longer than any bit at the modelled speeds) are shortened to it.
const std::string sigrok = "sigrok-cli -I vcd:compress=20000 -i ";
const std::string spi_decoder = " -P spi:clk=spi_sclk:mosi=spi_mosi:miso=spi_miso:cs=spi_cs";
const std::string i2c_decoder = " -P i2c:scl=i2c_scl:sda=i2c_sda";

std::string command_output(const std::string &command) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
        out.append(buffer, n);
    }
    EXPECT_EQ(pclose(p), 0) << command << "\n" << out.substr(0, 2000);
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string upper(std::string hex) {
    for (char &c : hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

// "A1 00 05" from "a10005".
std::string spaced(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += (out.empty() ? "" : " ") + upper(hex.substr(i, 2));
    }
    return out;
}

// What the trace says each frame carried. SPI: one line per chip-select window, "MOSI | MISO".
// I2C: one line per transaction, "W50 80 81 ..." or "R50 43!", a NAK marked with '!'.
struct Frames {
    std::vector<std::string> spi;
    std::vector<std::string> i2c;
};

// limit: the first frames only, as --vcd-limit counts them.
Frames frames_in_trace(const std::vector<json> &trace, size_t limit = SIZE_MAX) {
    Frames f;
    const auto frames = [&] { return f.spi.size() + f.i2c.size(); };
    for (const json &e : trace) {
        const std::string ev = e["ev"];
        if ((ev != "spi" && ev != "i2c_write" && ev != "i2c_read") || !e.contains("start_ns")) {
            continue;
        }
        if (ev == "spi" && e.value("result", -1L) <= 0) {
            continue;
        }
        if (frames() >= limit) {
            break;
        }
        if (ev == "spi") {
            const std::string out = e["out"];
            const std::string in = e["in"];
            size_t from = 0;
            size_t at = 0;
            const json &transfers = e["transfers"];
            for (size_t i = 0; i < transfers.size() && frames() < limit; ++i) {
                at += 2 * transfers[i]["len"].get<size_t>();
                if (i + 1 == transfers.size() || transfers[i].value("cs_change", 0) != 0) {
                    f.spi.push_back(spaced(out.substr(from, at - from)) + " | " +
                                    spaced(in.substr(from, at - from)));
                    from = at;
                }
            }
            continue;
        }
        const bool read = ev == "i2c_read";
        const long result = e["result"];
        char address[8];
        std::snprintf(address, sizeof address, "%c%02X", read ? 'R' : 'W',
                      e["addr"].get<unsigned>());
        std::string frame = address;
        const bool answered = result > 0 || (!read && e.value("errno", "") == "EREMOTEIO");
        if (!answered) {
            f.i2c.push_back(frame + "!");
            continue;
        }
        const std::string data = spaced(e["data"]);
        frame += " " + data;
        if (read || result < 0) {
            frame += "!";
        }
        f.i2c.push_back(frame);
    }
    return f;
}

Frames frames_in_vcd(const std::string &vcd) {
    Frames f;
    const std::vector<std::string> mosi =
        lines_of(command_output(sigrok + vcd + spi_decoder + " -A spi=mosi-transfer"));
    const std::vector<std::string> miso =
        lines_of(command_output(sigrok + vcd + spi_decoder + " -A spi=miso-transfer"));
    EXPECT_EQ(mosi.size(), miso.size());
    const std::string prefix = "spi-1: ";
    for (size_t i = 0; i < mosi.size() && i < miso.size(); ++i) {
        f.spi.push_back(mosi[i].substr(prefix.size()) + " | " + miso[i].substr(prefix.size()));
    }
    std::string frame;
    for (const std::string &line : lines_of(command_output(
             sigrok + vcd + i2c_decoder +
             " -A i2c=start:address-read:address-write:data-read:data-write:nack:stop"))) {
        const std::string a = line.substr(line.find(": ") + 2);
        if (a == "Start") {
            frame.clear();
        } else if (a.rfind("Address write: ", 0) == 0) {
            frame = "W" + a.substr(15);
        } else if (a.rfind("Address read: ", 0) == 0) {
            frame = "R" + a.substr(14);
        } else if (a.rfind("Data write: ", 0) == 0) {
            frame += " " + a.substr(12);
        } else if (a.rfind("Data read: ", 0) == 0) {
            frame += " " + a.substr(11);
        } else if (a == "NACK") {
            frame += "!";
        } else if (a == "Stop") {
            f.i2c.push_back(frame);
        }
    }
    return f;
}

struct Traced {
    const char *name;
    std::vector<std::string> command;
    size_t spi_frames; // at least
    size_t i2c_frames;
};

TEST(Vcd, SigrokDecodesWhatTheTraceSays) {
    ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null"), 0)
        << "sigrok-cli is not installed (scripts/install-deps installs it)";
    const std::string image = e2e::write_file("image.bin", std::string(300, '\x5a'));
    std::string bits = "design;\n\xff\xff\xff\xff\xaa\x99\x55\x66";
    for (int i = 0; i < 600; ++i) {
        bits.push_back(static_cast<char>(i * 7));
    }
    const std::string bitstream = e2e::write_file("short.bit", bits);
    const Traced runs[] = {
        {"bridgeid", {"bridgeid", "4"}, 20, 0},
        {"flashload", {"flashload", "1", "0x400000", bitstream}, 200, 0},
        {"i2cload", {"i2cload", "0x50", image}, 0, 10},
        {"flashload --batch", {"flashload", "--batch", "8", "1", "0x400000", bitstream}, 200, 0},
        // Chip-select changes inside a message: each window is a frame of its own.
        {"windows", {"spi_messages", "t10c,t10c,t10", "t5,r5", "tr10c,t5,r5"}, 6, 0},
    };
    for (const Traced &r : runs) {
        SCOPED_TRACE(r.name);
        const std::string base = e2e::scratch_dir() + "/" + std::to_string(&r - runs);
        const std::string vcd = base + ".vcd";
        const std::string trace = base + ".jsonl";
        std::vector<std::string> args = {"--quiet", "--trace", trace, "--trace-level",
                                         "full",    "--vcd",   vcd,   "--"};
        args.insert(args.end(), r.command.begin(), r.command.end());
        const Result run = e2e::boardsim(args);
        ASSERT_EQ(run.status, 0) << run.out;
        std::vector<json> records;
        for (const std::string &line : lines_of(support::read_file(trace))) {
            records.push_back(json::parse(line));
        }
        const Frames want = frames_in_trace(records);
        const Frames got = frames_in_vcd(vcd);
        EXPECT_GE(want.spi.size(), r.spi_frames);
        EXPECT_GE(want.i2c.size(), r.i2c_frames);
        EXPECT_EQ(got.spi, want.spi);
        EXPECT_EQ(got.i2c, want.i2c);
        EXPECT_EQ(support::read_file(vcd).find("CUT"), std::string::npos);
    }
}

// Faults on the wire: a board at another address (address NAK) and a board that NAKs a block.
TEST(Vcd, NaksAreOnTheWire) {
    const std::string image = e2e::write_file("nak.bin", std::string(200, '\x11'));
    const std::string vcd = e2e::scratch_dir() + "/absent.vcd";
    const std::string trace = e2e::scratch_dir() + "/absent.jsonl";
    const Result run =
        e2e::boardsim({"--quiet", "--trace", trace, "--vcd", vcd, "--", "i2cload", "0x51", image});
    ASSERT_EQ(run.status, 0);
    std::vector<json> records;
    for (const std::string &line : lines_of(support::read_file(trace))) {
        records.push_back(json::parse(line));
    }
    const Frames want = frames_in_trace(records);
    ASSERT_EQ(want.i2c.size(), 4u) << "the start sequence and three handshake reads";
    EXPECT_EQ(want.i2c[0], "W51!");
    EXPECT_EQ(frames_in_vcd(vcd).i2c, want.i2c);
}

// A long run is cut at the limit, and the file says so; what it holds is the run's beginning.
TEST(Vcd, CutAtTheLimitWithANote) {
    const std::string vcd = e2e::scratch_dir() + "/cut.vcd";
    const std::string trace = e2e::scratch_dir() + "/cut.jsonl";
    const Result run = e2e::boardsim({"--trace", trace, "--trace-level", "full", "--vcd", vcd,
                                      "--vcd-limit", "7", "--", "bridgeid", "4"});
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(
        run.out.find("Wires: " + vcd + ", 7 of 20 frames (7 bus operations), cut at --vcd-limit\n"),
        std::string::npos)
        << run.out;
    const std::string text = support::read_file(vcd);
    EXPECT_NE(text.find("CUT: the first 7 of 20 frames (--vcd-limit), in 7 of 20 bus operations;"),
              std::string::npos)
        << text.substr(0, 400);
    std::vector<json> records;
    for (const std::string &line : lines_of(support::read_file(trace))) {
        records.push_back(json::parse(line));
    }
    EXPECT_EQ(frames_in_vcd(vcd).spi, frames_in_trace(records, 7).spi);
}

// The limit counts frames, not messages: at --batch 32 a message holds up to 32 of them. The same
// limit gives the same stretch of a flashload run at --batch 1 and 32, to the frame, a message
// cut at the window that reaches it.
TEST(Vcd, TheLimitCountsFramesAtAnyBatch) {
    const std::string scenario = e2e::write_file(
        "vcd-batch.json", R"({"flash": {"erase_seconds": 0, "keep_image": false}})");
    std::string bits = "design;\n" + support::sync_words;
    for (int i = 0; i < 2000; ++i) {
        bits.push_back(static_cast<char>(i * 13));
    }
    const std::string file = e2e::write_file("batch.bit", bits);
    constexpr size_t limit = 150; // two packets and part of a third, mid-message at --batch 32
    std::vector<std::string> drawn[2];
    const char *batches[2] = {"1", "32"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(batches[i]);
        const std::string base = e2e::scratch_dir() + "/batch" + batches[i];
        const Result run =
            e2e::boardsim({"--scenario", scenario, "--trace", base + ".jsonl", "--trace-level",
                           "full", "--vcd", base + ".vcd", "--vcd-limit", std::to_string(limit),
                           "--", "flashload", "--batch", batches[i], "1", "0x400000", file});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::vector<json> records;
        for (const std::string &line : lines_of(support::read_file(base + ".jsonl"))) {
            records.push_back(json::parse(line));
        }
        const Frames all = frames_in_trace(records);
        const Frames first = frames_in_trace(records, limit);
        ASSERT_EQ(first.spi.size(), limit);
        drawn[i] = frames_in_vcd(base + ".vcd").spi;
        EXPECT_EQ(drawn[i], first.spi);
        const std::string of = std::to_string(limit) + " of " + std::to_string(all.spi.size());
        EXPECT_NE(run.out.find("Wires: " + base + ".vcd, " + of + " frames ("), std::string::npos)
            << run.out;
        EXPECT_NE(support::read_file(base + ".vcd").find("CUT: the first " + of + " frames"),
                  std::string::npos);
    }
    EXPECT_EQ(drawn[0], drawn[1]);
}

TEST(Vcd, RefusedLimit) {
    for (const char *limit : {"0", "-1", "x", "", "12x"}) {
        SCOPED_TRACE(limit);
        const Result r = e2e::boardsim({"--vcd", e2e::scratch_dir() + "/never.vcd", "--vcd-limit",
                                        limit, "--", "bridgeid", "4"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "boardsim: --vcd-limit needs a whole number of frames, 1 or more\n");
    }
}

} // namespace

namespace {

// The run folder under --vcd holds the wire record of the operations that hold the first
// --vcd-limit frames, not the run: two runs seventeen times apart in length leave it the same
// size, as their reports say. With the flash's keep_image (the default) it also holds the image
// the flash received, in whole MiB of the store's window, and so grows with the bitstream.
TEST(Vcd, RunFolderBoundedByTheLimit) {
    constexpr uint64_t mib = uint64_t{1} << 20;
    const size_t lengths[2] = {size_t{64} << 10, (size_t{1} << 20) + (size_t{64} << 10)};
    const uint64_t image_windows[2] = {mib, 2 * mib};
    uint64_t sizes[2][2] = {}; // [keep_image][length]
    for (const bool keep : {false, true}) {
        // Both texts of one length: the run folder keeps the scenario too.
        const std::string scenario = e2e::write_file(
            "vcd-fast.json", std::string(R"({"flash": {"erase_seconds": 0, "keep_image": )") +
                                 (keep ? "true " : "false") + "}}");
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::to_string(lengths[i]) + (keep ? " keep_image" : ""));
            std::string bits = "design;\n" + support::sync_words;
            bits.append(lengths[i], '\x5a');
            const std::string file = e2e::write_file("long" + std::to_string(i) + ".bit", bits);
            const std::string report = e2e::scratch_dir() + "/long" + std::to_string(i) + ".json";
            const std::string vcd = e2e::scratch_dir() + "/long" + std::to_string(i) + ".vcd";
            const Result run =
                e2e::boardsim({"--scenario", scenario, "--report", report, "--vcd", vcd,
                               "--vcd-limit", "2000", "--", "flashload", "0", "0", file});
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("2000 of "), std::string::npos) << run.out;
            sizes[keep][i] =
                json::parse(support::read_file(report))["run_folder_bytes"].get<uint64_t>();
        }
    }
    EXPECT_GT(sizes[0][0], 2000U * 100) << "the wire record of 2000 frames is in the folder";
    EXPECT_EQ(sizes[0][1], sizes[0][0]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sizes[1][i] - sizes[0][i], image_windows[i]) << lengths[i];
    }
}

} // namespace
