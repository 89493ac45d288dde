// The spidev and i2c-dev models answer as the Linux kernel does: every request of the probe's
// table, run under boardsim, gets the answer that Debian's 6.1 kernels gave in qemu guests
// (scripts/kernel-check, over the boardbridge module), on arm64 and, with its 8-byte alignment,
// on x86-64. The kernel check compares the same table against the live kernels on every CI run;
// this test keeps the model to the recorded answers where no guest is at hand.
#include "run.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

struct Answer {
    const char *request;
    const char *arm64;           // spidev's alignment 128, the model's default
    const char *amd64 = nullptr; // alignment 8; nullptr: as on arm64
    // The answer is the bridge module's as much as the kernel's: what its plain controller
    // takes (modes 0 to 3 and CS_HIGH, 8-bit words, the 1 MHz start and the 50 MHz top speed),
    // what its plain adapter does (messages of 0 bytes go out; ENXIO for an address nobody
    // acknowledges; I2C with SMBus emulated), and the idle bus's 0xFF.
    bool from_module = false;
};

// What the kernels answered.
const Answer answers[] = {
    {"spi SPI_IOC_MESSAGE(0)", "ok 0"},
    {"spi message of 40 bytes of descriptors", "error EINVAL"},
    {"spi request of another type", "error ENOTTY"},
    {"spi message with the read direction", "error ENOTTY"},
    {"spi 1 x 4096 both sides", "ok 4096"},
    {"spi 1 x 4097 both sides", "error EMSGSIZE"},
    {"spi 1 x 4097 no buffers", "ok 4097"},
    {"spi 5 x 3000 no buffers", "ok 15000"},
    {"spi 32 x 10 both sides", "ok 320"},
    {"spi 33 x 10 both sides", "error EMSGSIZE", "ok 330"},
    {"spi 33 x 10 tx only", "error EMSGSIZE", "ok 330"},
    {"spi 33 x 10 rx only", "error EMSGSIZE", "ok 330"},
    {"spi 256 x 10 both sides", "error EMSGSIZE", "ok 2560"},
    {"spi 257 x 10 both sides", "error EMSGSIZE"},
    {"spi 39 x 100 both sides", "error EMSGSIZE", "ok 3900"},
    {"spi 40 x 100 both sides", "error EMSGSIZE"},
    {"spi 2 x 2048 both sides", "ok 4096"},
    {"spi 2 x 2049 tx only", "error EMSGSIZE"},
    {"spi cs_change on the last transfer", "ok 20"},
    {"spi message whose descriptors are at a bad address", "error EFAULT"},
    {"spi transfer with a bad tx buffer", "error EFAULT"},
    {"spi transfer with a bad rx buffer", "error EFAULT"},
    {"spi mode 3", "ok 0, reads back 0x3", nullptr, true},
    {"spi mode cs-high", "ok 0, reads back 0x4", nullptr, true},
    {"spi mode 3-wire", "error EINVAL, reads back 0x4", nullptr, true},
    {"spi mode loop", "error EINVAL, reads back 0x4", nullptr, true},
    {"spi mode 0", "ok 0, reads back 0x0"},
    {"spi mode32 tx-dual", "ok 0, reads back 0x0", nullptr, true},
    {"spi mode32 bit 20", "error EINVAL, reads back 0x0"},
    {"spi mode32 1", "ok 0, reads back 0x1", nullptr, true},
    {"spi mode32 0", "ok 0, reads back 0x0"},
    {"spi lsb-first 1", "error EINVAL, reads back 0x0", nullptr, true},
    {"spi lsb-first 0", "ok 0, reads back 0x0"},
    {"spi bits-per-word 16", "error EINVAL, reads back 0x8", nullptr, true},
    {"spi bits-per-word 0", "ok 0, reads back 0x8"},
    {"spi bits-per-word 8", "ok 0, reads back 0x8"},
    {"spi speed 0", "error EINVAL, reads back 0xf4240", nullptr, true},
    {"spi speed 20000000", "ok 0, reads back 0x1312d00", nullptr, true},
    {"spi mode write from a bad address", "error EFAULT"},
    {"spi speed read to a bad address", "error EFAULT"},
    {"spi write() of 10 bytes", "ok 10"},
    {"spi read() of 10 bytes", "ok 10"},
    {"spi write() of 4097 bytes", "error EMSGSIZE"},
    {"spi read() of 0 bytes", "ok 0"},
    {"i2c write() before I2C_SLAVE", "error ENXIO", nullptr, true},
    {"i2c I2C_SLAVE 0x80", "error EINVAL"},
    {"i2c I2C_SLAVE 0x51", "ok 0"},
    {"i2c write() to an address that does not answer", "error ENXIO", nullptr, true},
    {"i2c read() from an address that does not answer", "error ENXIO", nullptr, true},
    {"i2c I2C_SLAVE 0x50", "ok 0"},
    {"i2c write() of 0 bytes", "ok 0", nullptr, true},
    {"i2c read() of 0 bytes", "ok 0", nullptr, true},
    {"i2c write() of 9000 bytes", "ok 8192"},
    {"i2c read() of 9000 bytes", "ok 8192", nullptr, true},
    {"i2c write() from a bad address", "error EFAULT"},
    {"i2c I2C_FUNCS", "ok 0, functions 0xeff0009", nullptr, true},
    {"i2c I2C_TIMEOUT 10", "ok 0"},
    {"i2c I2C_RETRIES 2", "ok 0"},
    {"i2c I2C_TENBIT 1", "ok 0"},
    {"i2c I2C_SLAVE 0x150 with 10-bit addresses", "ok 0"},
    {"i2c I2C_TENBIT 0", "ok 0"},
    {"i2c I2C_SLAVE 0x50 again", "ok 0"},
    {"i2c unknown request", "error ENOTTY"},
    {"i2c I2C_RDWR write and read", "ok 2", nullptr, true},
    {"i2c I2C_RDWR to an address that does not answer", "error ENXIO", nullptr, true},
    {"i2c I2C_RDWR of no messages", "error EINVAL"},
    {"i2c I2C_RDWR of 43 messages", "error EINVAL"},
    {"i2c I2C_RDWR with a message of 8193 bytes", "error EINVAL"},
    {"i2c I2C_SLAVE 0x51 for the figure", "ok 0"},
};

std::map<std::string, std::string> probe(const e2e::json &scenario) {
    const e2e::Result r = e2e::run("boardbridge-probe", {}, {.scenario = scenario});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && line.rfind("figure", 0) != 0) {
            got[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return got;
}

TEST(KernelAnswers, TheModelAnswersAsTheKernel) {
    struct Guest {
        const char *name;
        e2e::json scenario;
        bool amd64;
    };
    const Guest guests[] = {
        {"arm64", nullptr, false},
        {"amd64", {{"spidev", {{"alignment", 8}}}}, true},
    };
    for (const Guest &g : guests) {
        SCOPED_TRACE(g.name);
        const std::map<std::string, std::string> got = probe(g.scenario);
        EXPECT_EQ(got.size(), std::size(answers));
        for (const Answer &a : answers) {
            const char *want = g.amd64 && a.amd64 != nullptr ? a.amd64 : a.arm64;
            const auto it = got.find(a.request);
            ASSERT_NE(it, got.end()) << a.request;
            EXPECT_EQ(it->second, want)
                << a.request << (a.from_module ? " (the module's answer)" : " (the kernel's)");
        }
    }
}

} // namespace
