// The fuzzers' in-process host meets the board as a program under the preload library meets it:
// i2cload's run, called in this process, gets the faults of its scenario on every device call,
// flock included, with each fault's nth counting the same calls.
#include "i2cload/run.h"
#include "tests/fuzz/inprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using boardtools::i2cload_run;

namespace {

using inprocess::json;

constexpr uint64_t device_ops_limit = 100000;

// A small image for i2cload to send, in a file of its own.
class InprocessI2cload : public testing::Test {
  public:
    void SetUp() override {
        char name[] = "/tmp/inprocess_test_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        const std::string image(300, 'x');
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
    }
    void TearDown() override { unlink(path_.c_str()); }

    inprocess::Outcome run(const json &scenario) {
        return inprocess::run(i2cload_run, {"i2cload", "--status", "0x50", path_}, scenario,
                              device_ops_limit);
    }

  protected:
    std::string path_;
};

struct Case {
    const char *name;
    json scenario;
    int status;
    std::string line;  // one whole line of standard output
    bool any_transfer; // whether a frame went out on the bus
};

TEST_F(InprocessI2cload, DeviceFaultsReachTheTool) {
    const Case cases[] = {
        {"healthy", json::object(), 0, "", true},
        {"lock fails",
         {{"faults", {{{"device", "i2c"}, {"op", "flock"}, {"errno", "ENOLCK"}}}}},
         1,
         "Cannot lock /dev/i2c-1: No locks available",
         false},
        {"another run holds the lock",
         {{"i2c", {{"held_by_other_run", true}}}},
         1,
         "/dev/i2c-1 is busy: another run is using it",
         false},
        // The open, the lock, then the address select: the third operation.
        {"third operation fails",
         {{"faults", {{{"op", "any"}, {"nth", 3}, {"errno", "EIO"}}}}},
         1,
         "Cannot select address 0x50 on /dev/i2c-1: Input/output error",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const inprocess::Outcome o = run(c.scenario);
        EXPECT_EQ(o.status, c.status) << o.out;
        if (!c.line.empty()) {
            EXPECT_NE(("\n" + o.out).find("\n" + c.line + "\n"), std::string::npos) << o.out;
        }
        EXPECT_EQ(!o.i2c.empty(), c.any_transfer);
    }
}

// A run keeps its state in its own objects: after runs that ended anywhere (cancelled mid-stream,
// given up after a NAK storm, refused by a held lock) the next call in the same process does
// exactly what it does as the first.
TEST_F(InprocessI2cload, EachCallStartsAsAFreshProcess) {
    const inprocess::Outcome alone = run(json::object());
    ASSERT_EQ(alone.status, 0) << alone.out;
    const json before[] = {
        {{"i2c",
          {{"board",
            {{"answers",
              {{{"frame", "data"}, {"block", 2}, {"answer", "CAN"}, {"confirm", "CAN"}}}}}}}}},
        {{"i2c",
          {{"board", {{"answers", {{{"frame", "data"}, {"block", 1}, {"answer", "NAK"}}}}}}}}},
        {{"i2c", {{"held_by_other_run", true}}}},
    };
    for (const json &scenario : before) {
        SCOPED_TRACE(scenario.dump());
        const inprocess::Outcome failed = run(scenario);
        EXPECT_NE(failed.status, 0) << failed.out;
        const inprocess::Outcome next = run(json::object());
        EXPECT_EQ(next.status, alone.status);
        EXPECT_EQ(next.out, alone.out);
        EXPECT_EQ(next.report, alone.report);
        ASSERT_EQ(next.i2c.size(), alone.i2c.size());
        for (size_t i = 0; i < alone.i2c.size(); ++i) {
            EXPECT_EQ(next.i2c[i].write, alone.i2c[i].write) << i;
            EXPECT_EQ(next.i2c[i].result, alone.i2c[i].result) << i;
            EXPECT_EQ(next.i2c[i].bytes, alone.i2c[i].bytes) << i;
        }
    }
}

} // namespace
