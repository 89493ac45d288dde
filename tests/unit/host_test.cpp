// The host layer that both the preload library and the in-process fuzz harness route a program's
// device calls through: what each call returns, with errno, when the scenario's faults take
// operations over, and what reaches the device all the same.
#include "sim/core/host.h"
#include "sim/models/models.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using boardsim::Board;
using boardsim::Device;
using boardsim::Host;
using boardsim::json;

std::vector<int> raised; // the signals that faults sent, in order

void note_signal(int signal) {
    raised.push_back(signal);
}

constexpr uint32_t default_hz = 1000000;
constexpr uint32_t new_hz = 250000;

class HostLayer : public testing::Test {
  public:
    // A fresh board from the scenario, and its host.
    void load(const json &scenario) {
        raised.clear();
        if (host_) {
            TearDown();
        }
        board_ = std::make_unique<Board>(boardsim::make_models());
        board_->load(scenario, "test.json");
        host_ = std::make_unique<Host>(*board_, boardsim::HostCalls{::open, note_signal});
    }

    // A board from the scenario, with the spidev device open on it.
    Device &open_spi(const json &scenario) {
        load(scenario);
        fd_ = host_->open(boardsim::default_spi_path, O_RDWR);
        EXPECT_GE(fd_, 0);
        Device *d = host_->device(fd_);
        EXPECT_NE(d, nullptr);
        return *d;
    }

    // Asks the device for a clock: the ioctl's result, with errno in err.
    long set_speed(Device &d, uint32_t hz, int &err) {
        errno = 0;
        const long r = host_->ioctl(d, SPI_IOC_WR_MAX_SPEED_HZ, &hz);
        err = errno;
        return r;
    }

    uint32_t device_speed(Device &d) {
        uint32_t hz = 0;
        EXPECT_EQ(host_->ioctl(d, SPI_IOC_RD_MAX_SPEED_HZ, &hz), 0);
        return hz;
    }

    void TearDown() override {
        if (!host_) {
            return;
        }
        for (const int fd : host_->descriptors()) {
            host_->close(fd);
            ::close(fd);
        }
    }

  protected:
    std::unique_ptr<Board> board_;
    std::unique_ptr<Host> host_;
    int fd_ = -1;
};

struct FaultCase {
    const char *name;
    json fault;
    long result;       // what the speed ioctl returns
    int err;           // errno after it, for -1
    uint32_t speed_hz; // what the device holds after it
    std::vector<int> signals;
};

TEST_F(HostLayer, FaultsTakeTheOperationOverAsTheScenarioSays) {
    const FaultCase cases[] = {
        {"no fault", nullptr, 0, 0, new_hz, {}},
        {"fails before the device",
         {{"op", "ioctl"}, {"errno", "ETIMEDOUT"}},
         -1,
         ETIMEDOUT,
         default_hz,
         {}},
        {"fails after reaching the device",
         {{"op", "ioctl"}, {"errno", "EIO"}, {"reaches_device", true}},
         -1,
         EIO,
         new_hz,
         {}},
        {"another result, device reached",
         {{"op", "ioctl"}, {"result", 7}, {"reaches_device", true}},
         7,
         0,
         new_hz,
         {}},
        {"aimed at the other device", {{"device", "i2c"}, {"errno", "EIO"}}, 0, 0, new_hz, {}},
        {"aimed at transfers only", {{"op", "transfer"}, {"errno", "EIO"}}, 0, 0, new_hz, {}},
        {"aimed at a later operation",
         {{"op", "ioctl"}, {"nth", 3}, {"errno", "EIO"}},
         0,
         0,
         new_hz,
         {}},
        {"a signal on the way back",
         {{"op", "ioctl"}, {"signal", "SIGTERM"}},
         0,
         0,
         new_hz,
         {SIGTERM}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = json::object();
        if (!c.fault.is_null()) {
            scenario["faults"] = json::array({c.fault});
        }
        Device &d = open_spi(scenario);
        int err = 0;
        EXPECT_EQ(set_speed(d, new_hz, err), c.result);
        if (c.result < 0) {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(raised, c.signals);
        EXPECT_EQ(device_speed(d), c.speed_hz);
    }
}

// The signal arrives after the operation: errno stays as the operation set it.
TEST_F(HostLayer, ASignalLeavesTheOperationsErrno) {
    Device &d = open_spi({{"faults", {{{"op", "ioctl"}, {"signal", "SIGINT"}}}}});
    int err = 0;
    EXPECT_EQ(set_speed(d, 0, err), -1); // the model refuses a clock of 0
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(raised, std::vector<int>{SIGINT});
}

// Every call on a device is one operation of the board, flock included, so that a fault's nth
// names the same call whoever hosts the board: here the open, the lock, then the ioctl.
TEST_F(HostLayer, FlockIsAnOperationThatFaultsCount) {
    Device &d = open_spi({{"faults", {{{"op", "any"}, {"nth", 3}, {"errno", "ENOLCK"}}}}});
    EXPECT_EQ(host_->flock(d, LOCK_EX | LOCK_NB), 0);
    int err = 0;
    EXPECT_EQ(set_speed(d, new_hz, err), -1);
    EXPECT_EQ(err, ENOLCK);
    EXPECT_EQ(device_speed(d), default_hz);
}

TEST_F(HostLayer, ALockAnotherRunHoldsIsRefused) {
    Device &d = open_spi({{"spidev", {{"held_by_other_run", true}}}});
    errno = 0;
    EXPECT_EQ(host_->flock(d, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(board_->report()["rules"].empty());
    // A blocking request would wait for the other run's end: refused, and a broken rule.
    EXPECT_EQ(host_->flock(d, LOCK_EX), -1);
    const json rules = board_->report()["rules"];
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0]["model"], "spidev");
    EXPECT_EQ(host_->flock(d, LOCK_UN), 0);
}

TEST_F(HostLayer, OpenAndClose) {
    load({{"spidev", {{"present", false}}}});
    errno = 0;
    EXPECT_EQ(host_->open(boardsim::default_spi_path, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(host_->descriptors().empty());

    const int fd = host_->open(boardsim::default_i2c_path, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_NE(host_->device(fd), nullptr);
    EXPECT_STREQ(host_->device(fd)->kind(), "i2c");
    EXPECT_EQ(host_->device(fd + 1), nullptr);
    host_->close(fd);
    EXPECT_EQ(host_->device(fd), nullptr);
    EXPECT_TRUE(host_->descriptors().empty());
    ::close(fd);
}

// The descriptors found to be a device's: the usual low numbers and those past them are kept
// apart, each copy of the open is the device until the last is closed, and a device found
// before its close is an operation on a descriptor that is no longer open after it.
TEST_F(HostLayer, DescriptorsOfADeviceLowAndHigh) {
    load(json::object());
    const int fd = host_->open(boardsim::default_i2c_path, O_RDWR);
    ASSERT_GE(fd, 0);
    Device *d = host_->device(fd);
    ASSERT_NE(d, nullptr);
    rlimit files = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr int high = 4000;
    if (files.rlim_cur <= high && files.rlim_max > high) {
        files.rlim_cur = high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    const int copy = dup2(fd, high) == high ? high : dup(fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(host_->device(copy), d);
    host_->close(fd);
    ::close(fd);
    EXPECT_EQ(host_->device(fd), nullptr);
    EXPECT_EQ(host_->device(copy), d) << "the copy keeps the device open";
    host_->close(copy);
    ::close(copy);
    EXPECT_EQ(host_->device(copy), nullptr);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(host_->read(*d, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
