// For any answers of the board, i2cload reports success only when the board accepted every
// frame, and then the board holds the image.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/i2cload_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using e2e::json;
using e2e::Result;
using i2cload_out::answers;
using i2cload_out::image_bytes;
using i2cload_out::image_file;
using i2cload_out::result_ok;
using i2cload_out::three_blocks;
using support::hex;

json random_reply(std::mt19937 &rng) {
    const int pick = static_cast<int>(rng() % 100);
    if (pick < 30) {
        return "ACK";
    }
    if (pick < 45) {
        return "NAK";
    }
    if (pick < 55) {
        return "CAN";
    }
    if (pick < 60) {
        return "CANCAN";
    }
    if (pick < 65) {
        return json::array({"ACK", "C"});
    }
    if (pick < 75) {
        return "none";
    }
    if (pick < 85) {
        return "fail";
    }
    return static_cast<int>(rng() % 256);
}

// What the board delivered after each frame, judged from the wire alone.
struct Exchange {
    std::string frame;          // "header", "data N", "eot", "end"
    std::vector<int> delivered; // first byte of every read that delivered one
};

std::vector<Exchange> exchanges(const Result &r) {
    std::vector<Exchange> out;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if (ev == "i2c_write" && e["len"] == 133) {
            const std::string d = e["data"].get<std::string>();
            std::string what;
            if (d.substr(0, 2) == "04") {
                what = "eot";
            } else if (d.substr(0, 4) == "0100") {
                what = d.substr(6, 16) == hex("Corvanta") ? "header" : "end";
            } else {
                what = "data " + std::to_string(std::stoi(d.substr(2, 2), nullptr, 16));
            }
            out.push_back({what, {}});
        } else if (ev == "i2c_read" && !out.empty() && e["result"].get<int>() > 0) {
            out.back().delivered.push_back(
                std::stoi(e["data"].get<std::string>().substr(0, 2), nullptr, 16));
        }
    }
    return out;
}

bool delivered(const Exchange &x, int byte) {
    return std::find(x.delivered.begin(), x.delivered.end(), byte) != x.delivered.end();
}

// The 300 random boards in parts that ctest runs side by side: part k of n runs every n-th board
// of the one sequence, from the k-th on.
constexpr int runs = 300;
constexpr int parts = 4;

class SuccessOnlyWhenTheBoardAcceptedEveryFrame : public testing::TestWithParam<int> {};

TEST_P(SuccessOnlyWhenTheBoardAcceptedEveryFrame, ForRandomAnswers) {
    const int part = GetParam();
    const std::string path = image_file(three_blocks);
    std::mt19937 rng(20240611);
    int successes = 0;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        json rules = json::array();
        const int length = 1 + static_cast<int>(rng() % 40);
        for (int k = 1; k <= length; ++k) {
            json rule = {{"nth", k}, {"answer", random_reply(rng)}};
            if (rng() % 3 == 0) {
                rule["confirm"] = random_reply(rng);
            }
            rules.push_back(rule);
        }
        if (run % parts != part) {
            continue;
        }
        const json scenario = answers(rules);
        SCOPED_TRACE("run " + std::to_string(run) + ": " + scenario.dump());
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = scenario});
        ASSERT_EQ(r.status, 0);
        ASSERT_FALSE(r.timed_out);
        const bool ok = r.out.find(result_ok) != std::string::npos;
        if (!ok) {
            ++failures;
            EXPECT_NE(r.out.find("update result fail!Fail type "), std::string::npos);
            continue;
        }
        ++successes;
        const std::vector<Exchange> xs = exchanges(r);
        bool header_acked = false;
        bool block_acked[4] = {};
        bool first_eot_naked = false;
        bool second_eot_acked = false;
        bool end_sent = false;
        bool end_cancelled = false;
        for (const Exchange &x : xs) {
            if (x.frame == "header") {
                header_acked = header_acked || delivered(x, 0x06);
            } else if (x.frame.rfind("data ", 0) == 0) {
                const int n = std::stoi(x.frame.substr(5));
                ASSERT_TRUE(n >= 1 && n <= 3);
                block_acked[n] = block_acked[n] || delivered(x, 0x06);
            } else if (x.frame == "eot") {
                // An ACK counts as the second only after a NAK to an earlier EOT frame.
                second_eot_acked = second_eot_acked || (first_eot_naked && delivered(x, 0x06));
                first_eot_naked = first_eot_naked || delivered(x, 0x15);
            } else {
                end_sent = true;
                end_cancelled = end_cancelled || delivered(x, 0x18);
            }
        }
        EXPECT_TRUE(header_acked);
        EXPECT_TRUE(block_acked[1] && block_acked[2] && block_acked[3]);
        EXPECT_TRUE(first_eot_naked);
        EXPECT_TRUE(second_eot_acked);
        EXPECT_TRUE(end_sent);
        EXPECT_FALSE(end_cancelled);
        std::string padded = image_bytes(three_blocks);
        padded.resize(384, '\0');
        EXPECT_EQ(r.report["i2c"]["image_hex"], hex(padded));
    }
    // Both outcomes occur, so the property is not checked on an empty set: more than 5 of each in
    // every part, so more than 20 in all.
    EXPECT_GT(successes, 20 / parts);
    EXPECT_GT(failures, 20 / parts);
}

INSTANTIATE_TEST_SUITE_P(I2cloadProperty, SuccessOnlyWhenTheBoardAcceptedEveryFrame,
                         testing::Range(0, parts), [](const testing::TestParamInfo<int> &p) {
                             return "Part" + std::to_string(p.param + 1) + "of" +
                                    std::to_string(parts);
                         });

} // namespace
