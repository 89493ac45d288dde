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
        if (ev == "open" || ev == "spi_speed" || ev == "spi" || ev == "i2c_slave" ||
            ev == "i2c_write" || ev == "i2c_read") {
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
                                  r.out.find("Cant' open") != std::string::npos;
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
    // open, speed, then a status read and a character write for each of ten characters
    EXPECT_EQ(injected, 22u);
}

} // namespace
