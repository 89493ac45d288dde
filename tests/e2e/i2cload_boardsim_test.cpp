// What boardsim says around an i2cload run: the summary of what the board received and held,
// and the refusal of board keys it does not know before the program starts.
#include "tests/support/e2e_run.h"
#include "tests/support/i2cload_out.h"

#include <gtest/gtest.h>

namespace {

using e2e::json;
using e2e::Result;
using i2cload_out::clean_run;
using i2cload_out::header_ok;
using i2cload_out::image_file;
using i2cload_out::prologue;
using i2cload_out::result_fail;
using i2cload_out::transfer_start;

TEST(I2cloadBoardsim, SummarySaysWhatTheBoardHolds) {
    const std::string path = image_file(1000);
    struct Case {
        const char *scenario; // library name, or "" for the default board
        std::string program_out;
        std::string board;
    };
    const Case cases[] = {
        {"", clean_run(path, 1000),
         "I2C board: start sequence received, then 3 handshake reads\n"
         "I2C board: file \"Corvanta\", announced size 1024 bytes (8 blocks)\n"
         "I2C board: blocks accepted 8 of 8, repeats 0, EOT frames 2, end block received; "
         "transfer complete\n"
         "I2C board: image equals " +
             path + " (1000 bytes) padded with zeros to 1024 bytes\n"},
        {"nak-storm",
         prologue(path, 1000) + transfer_start(1000) + header_ok +
             " NO.2 packet read back error time overrange!!" + result_fail(1),
         "I2C board: start sequence received, then 3 handshake reads\n"
         "I2C board: file \"Corvanta\", announced size 1024 bytes (8 blocks)\n"
         "I2C board: blocks accepted 1 of 8, repeats 9, EOT frames 0, end block not received; "
         "transfer failed (10 failed attempts)\n"
         "I2C board: image of 128 bytes differs from " +
             path + " (1000 bytes) padded with zeros to 1024 bytes, first at byte 128\n"},
        // Its reads deliver nothing: the idle bus reads 0xFF, as under a real i2c-dev.
        {"board-never-asks", prologue(path, 1000, 0xFF) + result_fail(3),
         "I2C board: start sequence received, then 3 handshake reads\n"
         "I2C board: no YMODEM frame received\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.scenario != 0 ? c.scenario : "default board");
        std::vector<std::string> args;
        if (*c.scenario != 0) {
            args = {"--scenario", c.scenario};
        }
        args.insert(args.end(), {"--", "i2cload", "0x50", path});
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.substr(0, c.program_out.size()), c.program_out);
        EXPECT_NE(r.out.find("\n" + c.board + "Rules broken: none\n"), std::string::npos) << r.out;
    }
}

// The end block reached the board and i2cload's read of its answer failed (a bus fault the
// board never sees): i2cload ends with "update result ok!", and the board holds the transfer
// it finished as the end block came, or, answering CAN to it, the one it cancelled.
TEST(I2cloadBoardsim, AFailedReadAfterTheEndBlockLeavesWhatTheBoardHolds) {
    const std::string path = image_file(1000);
    // The 15th read is the end block's answer: 3 handshake reads, 11 answers before it.
    const json read_fails = {
        {{"device", "i2c"}, {"op", "read"}, {"nth", 15}, {"result", -1}, {"errno", "EIO"}}};
    const struct {
        const char *name;
        json scenario;
        std::string ending;
        std::string stage;
    } cases[] = {
        {"the board answers ACK", {{"faults", read_fails}}, "transfer complete\n", "complete"},
        {"the board answers CAN",
         {{"faults", read_fails},
          {"i2c", {{"board", {{"answers", {{{"frame", "end"}, {"answer", "CAN"}}}}}}}}},
         "transfer cancelled by the board\n",
         "cancelled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = c.scenario});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("update result ok!"), std::string::npos) << r.out;
        EXPECT_EQ(r.report["i2c"]["stage"], c.stage);
        EXPECT_EQ(r.report["i2c"]["end_block"], true);
        const Result s =
            e2e::boardsim({"--scenario", e2e::write_file("end-read.json", c.scenario.dump()), "--",
                           "i2cload", "0x50", path});
        EXPECT_NE(s.out.find("end block received; " + c.ending), std::string::npos) << s.out;
    }
}

// A read that fails after a confirming read left a passing byte (ACK at a data block, NAK at the
// first EOT): the attempt fails and the frame goes again, so the board holds every block it was
// sent, in order, and nothing is counted as accepted that the sender never read.
TEST(I2cloadBoardsim, AFailedAnswerReadNeverPassesOnAnEarlierByte) {
    const std::string path = image_file(1000);
    const struct {
        const char *name;
        json rules;
        int status;
        std::string outcome; // the line after the last frame
        std::string board;   // the transfer line of the summary
    } cases[] = {
        {"data block 3: CAN confirmed by ACK, then a failed read, then NAK",
         {{{"frame", "data"}, {"block", 3}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "ACK"}},
          {{"frame", "data"}, {"block", 3}, {"attempt", 2}, {"answer", "fail"}},
          {{"frame", "data"}, {"block", 3}, {"attempt", 3}, {"answer", "NAK"}}},
         0,
         "update result ok!\n",
         "blocks accepted 8 of 8, repeats 3, EOT frames 2, end block received; transfer "
         "complete\n"},
        {"data block 7: every read after the confirming ACK fails",
         {{{"frame", "data"}, {"block", 7}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "ACK"}},
          {{"frame", "data"}, {"block", 7}, {"answer", "fail"}}},
         1,
         " NO.7 packet read back error time overrange!!" + result_fail(1),
         "blocks accepted 6 of 8, repeats 10, EOT frames 0, end block not received; transfer "
         "failed (10 failed attempts)\n"},
        {"first EOT: CAN confirmed by NAK, then a failed read",
         {{{"frame", "eot1"}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "NAK"}},
          {{"frame", "eot1"}, {"attempt", 2}, {"answer", "fail"}}},
         0,
         " end read back first data: 0\nEnd Flag Send First!!\n end read back first data: 21\n",
         "blocks accepted 8 of 8, repeats 2, EOT frames 4, end block received; transfer "
         "complete\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scenario =
            e2e::write_file("stale-answer.json", i2cload_out::answers(c.rules).dump());
        const Result r =
            e2e::boardsim({"--scenario", scenario, "--", "i2cload", "--status", "0x50", path});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.outcome), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("I2C board: " + c.board), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Rules broken: none\n"), std::string::npos) << r.out;
    }
}

TEST(I2cloadBoardsim, RefusesBadBoardKeys) {
    struct Case {
        const char *name;
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"unknown key", R"({"i2c": {"board": {"answer": []}}})",
         "i2c.board.answer: unknown key (the keys here are handshake, answers, "
         "read_without_frame)"},
        {"unknown rule key", R"({"i2c": {"board": {"answers": [{"blok": 2, "answer": "NAK"}]}}})",
         "i2c.board.answers.0.blok: unknown key (the keys here are frame, block, attempt, nth, "
         "answer, confirm)"},
        {"unknown frame", R"({"i2c": {"board": {"answers": [{"frame": "eot", "answer": "NAK"}]}}})",
         "i2c.board.answers.0.frame: must be header, data, eot1, eot2, end or any"},
        {"rule without answer", R"({"i2c": {"board": {"answers": [{"frame": "data"}]}}})",
         "i2c.board.answers.0.answer: missing"},
        {"attempt 0", R"({"i2c": {"board": {"answers": [{"attempt": 0, "answer": "NAK"}]}}})",
         "i2c.board.answers.0.attempt: must be a whole number, 1 or more"},
        {"byte out of range", R"({"i2c": {"board": {"handshake": [256]}}})",
         "i2c.board.handshake: must be a whole number from 0 to 255"},
        {"empty handshake", R"({"i2c": {"board": {"handshake": []}}})",
         "i2c.board.handshake: must be a list of answers with at least one entry"},
    };
    const std::string path = image_file(10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = e2e::write_file("bad.json", c.text);
        const Result r = e2e::boardsim({"--scenario", file, "--", "i2cload", "0x50", path});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.err, "boardsim: " + file + ": " + c.message + "\n");
        EXPECT_EQ(r.out, "") << "the program must not have run";
    }
}

} // namespace
