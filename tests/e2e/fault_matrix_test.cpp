// The fault matrix: take a tool's normal successful run, then run it again once for every
// device operation of that run, with that one operation failing. Every such run must end, in
// bounded virtual time, without a crash or a sanitizer report, and must tell the truth: no
// success claimed unless the board really got everything, and nothing sent to the hardware once
// the run has decided to stop.
#include "run.h"

#include <gtest/gtest.h>

namespace {

using e2e::json;
using e2e::Result;

constexpr uint64_t ns_per_s = 1000000000;

struct Injection {
    uint64_t op; // device operation number in the clean run, from 1
    long result;
    const char *err;
};

json fault_scenario(const Injection &f) {
    json fault = {{"device", "any"}, {"op", "any"}, {"nth", f.op}, {"result", f.result}};
    if (f.result < 0) {
        fault["errno"] = f.err;
    }
    return {{"faults", json::array({fault})}};
}

// Kinds of the device operations of a run, by operation number.
std::vector<std::string> op_kinds(const Result &r) {
    std::vector<std::string> kinds;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if (ev == "open" || ev == "flock" || ev == "spi_speed" || ev == "spi" ||
            ev == "i2c_slave" || ev == "i2c_write" || ev == "i2c_read") {
            const auto n = e["n"].get<uint64_t>();
            if (kinds.size() < n) {
                kinds.resize(n);
            }
            kinds[n - 1] = ev;
        }
    }
    return kinds;
}

// Device operations that reached the board after the injected one.
size_t ops_after(const Result &r, uint64_t op) {
    size_t count = 0;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if ((ev == "spi" || ev == "i2c_write" || ev == "i2c_read" || ev == "spi_speed") &&
            e["n"].get<uint64_t>() > op) {
            ++count;
        }
    }
    return count;
}

void expect_sound_end(const Result &r, uint64_t max_virtual_s) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "") << "no crash, no sanitizer report";
    ASSERT_TRUE(r.report.is_object()) << "the run ended normally";
    EXPECT_LT(r.report["time"]["total_ns"].get<uint64_t>(), max_virtual_s * ns_per_s);
}

// Runs the matrix over a clean run and hands each faulted run to check().
template <typename Check>
size_t run_matrix(const std::string &program, const std::vector<std::string> &args, Check &&check) {
    const Result clean = e2e::run(program, args);
    EXPECT_EQ(clean.status, 0) << clean.out;
    const std::vector<std::string> kinds = op_kinds(clean);
    EXPECT_FALSE(kinds.empty());
    size_t injected = 0;
    for (uint64_t op = 1; op <= kinds.size(); ++op) {
        const std::string &kind = kinds[op - 1];
        std::vector<Injection> injections;
        if (kind == "open") {
            injections.push_back({op, -1, "EACCES"});
        } else if (kind == "i2c_read") {
            injections.push_back({op, -1, "EREMOTEIO"});
            injections.push_back({op, 0, ""});
        } else if (kind == "i2c_write") {
            injections.push_back({op, -1, "EREMOTEIO"});
        } else {
            injections.push_back({op, -1, "EIO"});
        }
        for (const Injection &f : injections) {
            SCOPED_TRACE(program + ": operation " + std::to_string(op) + " (" + kind +
                         ") returns " + std::to_string(f.result) + " " + f.err);
            const Result r = e2e::run(program, args, {.scenario = fault_scenario(f)});
            EXPECT_EQ(r.events("fault").size(), 1u) << "the fault hit";
            check(r, f, kind);
            ++injected;
        }
    }
    return injected;
}

TEST(FaultMatrix, Bridgeid) {
    const std::string text = "\r:M0:ID 4\r";
    const size_t injected = run_matrix(
        "bridgeid", {"4"}, [&](const Result &r, const Injection &f, const std::string &kind) {
            expect_sound_end(r, 3);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
            const std::string received = r.report["uart"]["0x50000"]["text"];
            // Success only when the block got the whole command.
            if (r.status == 0) {
                EXPECT_EQ(received, text);
            } else {
                const bool told = r.out.find("failed: ") != std::string::npos ||
                                  r.out.find("Cant' open") != std::string::npos ||
                                  r.out.find("Cannot lock") != std::string::npos;
                EXPECT_TRUE(told) << "a failure says so: " << r.out;
            }
            // A failed character write ends the send: nothing reaches the bus after it.
            const bool write_failed = r.out.find("Write to UART") != std::string::npos;
            if (write_failed) {
                EXPECT_EQ(ops_after(r, f.op), 0u);
                EXPECT_LT(received.size(), text.size());
            }
            if (kind == "open") {
                EXPECT_EQ(r.out, "Cant' open /dev/spidev1.0\n");
                EXPECT_EQ(r.status, 1);
            }
        });
    // open, flock, speed, then a status read and a character write for each of ten characters
    EXPECT_EQ(injected, 23u);
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

TEST(FaultMatrix, I2cload) {
    std::string image;
    for (int i = 0; i < 300; ++i) {
        image += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    const std::string file = e2e::write_file("matrix.img", image);
    std::string padded = image;
    padded.resize(3 * 128, '\0');

    const size_t injected = run_matrix(
        "i2cload", {"0x50", file}, [&](const Result &r, const Injection &f, const std::string &) {
            // 5 s before the handshake, at most ten half-second tries of block 0, ten tries of
            // 10 ms per later frame: well under a minute with one fault.
            expect_sound_end(r, 60);
            EXPECT_EQ(r.status, 0) << "i2cload always exits with 0";
            const json &board = r.report["i2c"];
            const bool ok = r.out.find("update result ok!") != std::string::npos;
            const bool failed = r.out.find("update result fail!Fail type ") != std::string::npos;
            EXPECT_NE(ok, failed) << "exactly one result line: " << r.out;
            if (ok) {
                // Success only when every data block and both EOT frames were taken.
                const std::string stage = board["stage"];
                EXPECT_TRUE(stage == "end" || stage == "complete") << stage;
                EXPECT_EQ(board["image_hex"], hex(padded));
            }
            if (r.out.find("Fail type 3") != std::string::npos) {
                // No 'C': nothing is written after the handshake reads.
                uint64_t last_read = 0;
                for (const json &e : r.events("i2c_read")) {
                    last_read = e["n"].get<uint64_t>();
                }
                for (const json &e : r.events("i2c_write")) {
                    EXPECT_LT(e["n"].get<uint64_t>(), last_read);
                }
            }
            (void)f;
        });
    // open, I2C_SLAVE, the start sequence, three handshake reads, then a write and a read for
    // block 0, three data blocks, two EOT frames and the end block; each read failed two ways.
    EXPECT_EQ(injected, 4u + 3 * 2 + 7 * 3);
}

} // namespace
