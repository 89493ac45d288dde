// The spidev model's time and limits: what each ioctl and chip-select change costs on the
// virtual clock, the windows a message gives the FPGA, and the message sizes spidev refuses.
#include "sim/core/time_units.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

namespace {

using boardsim::ns_per_us;
using e2e::json;
using e2e::Result;

std::string repeat(const std::string &transfer, size_t n, const std::string &last) {
    std::string shape;
    for (size_t i = 0; i + 1 < n; ++i) {
        shape += transfer + ",";
    }
    return shape + last;
}

std::vector<std::string> rules(const Result &r) {
    std::vector<std::string> what;
    for (const auto &rule : r.report["rules"]) {
        what.push_back(rule["model"].get<std::string>() + ": " + rule["what"].get<std::string>());
    }
    return what;
}

// The letters the FPGA's UART received: one per 10-byte window that carried a write.
std::string letters(const Result &r) {
    std::string out;
    for (const json &e : r.events("reg_write")) {
        out.push_back(static_cast<char>(std::stoul(e["value"].get<std::string>(), nullptr, 16)));
    }
    return out;
}

TEST(SpidevModel, CsChangeEndsTheWindowAndCostsItsWait) {
    struct Case {
        const char *name;
        std::string message;
        json spidev;
        std::string result;
        std::string letters;
        uint64_t cs_changes;
        uint64_t cs_change_ns;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"three windows", "t10c,t10c,t10", json::object(), "30\n", "ABC", 2, 20 * ns_per_us, {}},
        {"cs change wait from the scenario",
         "t10c,t10c,t10",
         {{"cs_change_us", 3}},
         "30\n",
         "ABC",
         2,
         6 * ns_per_us,
         {}},
        {"read request and reply stay one window",
         "t5,r5c,t10",
         json::object(),
         "20\n",
         "A",
         1,
         10 * ns_per_us,
         {}},
        {"no cs_change: one window of 20 bytes",
         "t10,t10",
         json::object(),
         "20\n",
         "",
         0,
         0,
         {"fpga: chip-select window of 20 bytes instead of 10"}},
        {"cs_change on the last transfer",
         "t10c,t10c",
         json::object(),
         "20\n",
         "AB",
         1,
         10 * ns_per_us,
         {"spidev: cs_change on the last transfer (1) leaves chip select active after the "
          "message"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r =
            e2e::run("spi_messages", {c.message}, {.scenario = {{"spidev", c.spidev}}});
        EXPECT_EQ(r.out, c.result);
        EXPECT_EQ(letters(r), c.letters);
        const json &t = r.report["time"];
        EXPECT_EQ(t["cs_changes"], c.cs_changes);
        EXPECT_EQ(t["cs_change_ns"], c.cs_change_ns);
        EXPECT_EQ(rules(r), c.rules);
        EXPECT_EQ(t["total_ns"].get<uint64_t>(),
                  t["wait_ns"].get<uint64_t>() + t["wire_ns"].get<uint64_t>() +
                      t["cs_change_ns"].get<uint64_t>() + t["call_ns"].get<uint64_t>());
    }
}

// A transfer that gives its own speed_hz moves at that speed, and its delay_usecs holds the
// bus after it, as spidev and the SPI core do: both are time on the wire. The tools set
// neither, so each is still a rule broken.
TEST(SpidevModel, ATransfersOwnSpeedAndDelayAreCharged) {
    struct Case {
        const char *name;
        std::string message;
        uint64_t wire_ns;
        std::vector<std::string> rules;
        json spidev = nullptr;
        uint32_t hz = 1000000;     // the message's speed, as traced
        uint32_t own_speed_hz = 0; // the first transfer's own, as traced
    };
    const std::string slow = "spidev: transfer 0 sets speed_hz to 1000 instead of 0";
    const std::string too_fast = "fpga: frames at 50000000 Hz, faster than the 20000000 Hz that "
                                 "the FPGA takes: it finds no valid frame in them";
    const Case cases[] = {
        {"10 bytes at 1 kHz", "t10@1000", 80 * 1000 * ns_per_us, {slow}, nullptr, 1000000, 1000},
        {"10 bytes at 1 MHz, then 500 us",
         "t10+500",
         580 * ns_per_us,
         {"spidev: transfer 0 sets delay_usecs to 500 instead of 0"}},
        // 5 bytes at 3 MHz do not come to whole nanoseconds: that stretch rounds once.
        {"own speed, then the device's, in one window",
         "t5@3000000,r5",
         13333 + 40 * ns_per_us,
         {"spidev: transfer 0 sets speed_hz to 3000000 instead of 0"},
         nullptr,
         1000000,
         3000000},
        {"two windows, the first slow and delayed",
         "t10@1000+100c,t10",
         (80 * 1000 + 100 + 80) * ns_per_us,
         {slow, "spidev: transfer 0 sets delay_usecs to 100 instead of 0"},
         nullptr,
         1000000,
         1000},
        // As the SPI core holds each transfer to the controller's maximum, 50 MHz: still more
        // than the FPGA takes.
        {"a transfer's own speed above the controller's maximum",
         "t10@100000000",
         1600,
         {"spidev: transfer 0 sets speed_hz to 100000000 instead of 0", too_fast},
         nullptr,
         1000000,
         50000000},
        {"the device's speed above the controller's maximum",
         "t10",
         1600,
         {too_fast},
         {{"default_speed_hz", 4000000000U}},
         50000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r =
            e2e::run("spi_messages", {c.message},
                     {.scenario = c.spidev.is_null() ? json(nullptr) : json{{"spidev", c.spidev}}});
        const json &t = r.report["time"];
        EXPECT_EQ(t["wire_ns"], c.wire_ns);
        EXPECT_EQ(rules(r), c.rules);
        // The program's clock holds it: the message's record ends that long after it began.
        const auto spi = r.events("spi");
        ASSERT_EQ(spi.size(), 1u);
        EXPECT_EQ(spi[0]["t_ns"].get<uint64_t>() - spi[0]["start_ns"].get<uint64_t>(),
                  c.wire_ns + t["cs_change_ns"].get<uint64_t>());
        EXPECT_EQ(spi[0]["hz"], c.hz);
        EXPECT_EQ(spi[0]["transfers"][0].value("speed_hz", 0u), c.own_speed_hz);
    }
}

TEST(SpidevModel, EachIoctlCostsTheCallTime) {
    struct Case {
        json spidev;
        uint64_t call_ns;
    };
    const Case cases[] = {{json::object(), 50 * ns_per_us},
                          {{{"call_us", 20}}, 20 * ns_per_us},
                          {{{"call_us", 0}}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spidev.dump());
        // Three messages, one of them refused: a refused call costs its time as well.
        const Result r = e2e::run("spi_messages", {"t10", repeat("t10c", 33, "t10"), "t5,r5"},
                                  {.scenario = {{"spidev", c.spidev}}});
        EXPECT_EQ(r.out, "10\n-1 Message too long\n10\n");
        const json &t = r.report["time"];
        EXPECT_EQ(t["calls"], 3);
        EXPECT_EQ(t["call_ns"], 3 * c.call_ns);
        EXPECT_EQ(t["wire_ns"], 2 * 80 * ns_per_us) << "10 bytes at 1 MHz, twice";
        // The clock the program sees holds the calls: the second message's record comes after
        // two calls and one message on the wire.
        const auto spi = r.events("spi");
        ASSERT_EQ(spi.size(), 3u);
        EXPECT_EQ(spi[1]["t_ns"], 2 * c.call_ns + 80 * ns_per_us);
    }
}

TEST(SpidevModel, MessagesThatDoNotFitBufsizAreRefusedBeforeAnythingMoves) {
    struct Case {
        const char *name;
        json spidev;
        std::string message;
        bool fits;
    };
    const Case cases[] = {
        // Each 10-byte transfer takes 128 bytes of the 4096-byte buffer.
        {"32 frames fit", json::object(), repeat("t10c", 32, "t10"), true},
        {"33 frames do not", json::object(), repeat("t10c", 33, "t10"), false},
        {"16 frames fit a smaller buffer", {{"bufsiz", 2048}}, repeat("t10c", 16, "t10"), true},
        {"17 frames do not", {{"bufsiz", 2048}}, repeat("t10c", 17, "t10"), false},
        {"no rounding: 409 frames fit", {{"alignment", 1}}, repeat("t10c", 409, "t10"), true},
        {"no rounding: 410 do not", {{"alignment", 1}}, repeat("t10c", 410, "t10"), false},
        {"a larger alignment", {{"alignment", 256}}, repeat("t10c", 17, "t10"), false},
        {"the whole buffer in one transfer", json::object(), "t4096", true},
        {"one byte more", json::object(), "t4097", false},
        // The receive side counts on its own; a transfer with both buffers counts on both.
        {"receive side full", json::object(), repeat("r128", 32, "r128") + ",t4096", true},
        {"receive side over", json::object(), repeat("r128", 33, "r128"), false},
        {"both sides", json::object(), "tr4096", true},
        {"both sides over", json::object(), "tr4000,t10", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r =
            e2e::run("spi_messages", {c.message}, {.scenario = {{"spidev", c.spidev}}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto spi = r.events("spi");
        ASSERT_EQ(spi.size(), 1u);
        const json &t = r.report["time"];
        if (c.fits) {
            EXPECT_NE(r.out.rfind("-1", 0), 0u) << r.out;
            EXPECT_GT(t["wire_ns"].get<uint64_t>(), 0u);
        } else {
            EXPECT_EQ(r.out, "-1 Message too long\n");
            EXPECT_EQ(spi[0]["errno"], "EMSGSIZE");
            EXPECT_EQ(t["wire_ns"], 0) << "nothing moved";
            EXPECT_EQ(t["cs_changes"], 0);
            EXPECT_EQ(letters(r), "");
            EXPECT_EQ(t["calls"], 1);
            EXPECT_TRUE(r.report["rules"].empty()) << "a refusal the program can handle";
        }
    }
}

} // namespace
