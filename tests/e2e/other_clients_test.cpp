// Programs nobody here wrote, on the simulated board: i2c-tools (i2cdetect, i2cget, i2cset,
// i2cdump and i2ctransfer see the board as on the real bus, through SMBus emulated on the plain
// adapter, and the summary says what their messages did to the loader), and a Python client of
// fcntl.ioctl, the one the kernel check runs in its guests.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;
using e2e::summary;

std::string tool(const std::string &name) {
    for (const char *dir : {"/usr/sbin", "/usr/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    return "";
}

// The tools are the host's: only a native build's library goes into them.
#define NEEDS_I2C_TOOLS()                                                                          \
    if (!e2e::run_prefix().empty()) {                                                              \
        GTEST_SKIP() << "the host's i2c-tools do not run under the emulator";                      \
    }                                                                                              \
    if (tool("i2cdetect").empty()) {                                                               \
        GTEST_SKIP() << "i2c-tools is not installed (scripts/install-deps installs it)";           \
    }

std::string output(const Result &r) {
    return r.out.substr(0, r.out.find("\n== boardsim:"));
}

const std::string empty_row = "-- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n";

TEST(I2cTools, EachToolSeesTheBoardAsOnTheRealBus) {
    NEEDS_I2C_TOOLS();
    const std::string start = "0x80 0x81 0x82 0x83 0x84 0x85 0x86 0x87";
    struct Case {
        const char *name;
        std::string script;
        int status;
        std::string out;
        std::string summary_line; // a line the summary has
        uint64_t pre_start_writes;
        uint64_t pre_start_reads;
    };
    const Case cases[] = {
        {"i2cdetect finds the board at 0x50 alone", tool("i2cdetect") + " -y 1", 0,
         "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
         "00:                         -- -- -- -- -- -- -- -- \n"
         "10: " +
             empty_row + "20: " + empty_row + "30: " + empty_row + "40: " + empty_row +
             "50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n" + "60: " + empty_row +
             "70: -- -- -- -- -- -- -- --                         \n",
         "I2C board: received no start sequence; 1 read before it, each a broken rule, left the "
         "loader waiting for one\n",
         0, 1},
        {"i2cget of a byte, the idle bus's", tool("i2cget") + " -y 1 0x50", 0, "0xff\n",
         "Rules broken: 1\n", 0, 1},
        {"i2cget of a word at a register", tool("i2cget") + " -y 1 0x50 0x10 w", 0, "0xffff\n",
         "I2C board: received no start sequence; 1 write and 1 read before it", 1, 1},
        {"i2cget where nobody answers", tool("i2cget") + " -y 1 0x51 2>&1", 2,
         "Error: Read failed\n", "Rules broken: none\n", 0, 0},
        {"i2cget with PEC: the idle bus's code is wrong",
         tool("i2cget") + " -y 1 0x50 0x10 bp 2>&1", 2, "Error: Read failed\n", "Rules broken: 2\n",
         1, 1},
        {"i2cset of a byte", tool("i2cset") + " -y 1 0x50 0x10 0x20", 0, "",
         "I2C board: received no start sequence; 1 write before it", 1, 0},
        {"i2cset of the start sequence as an I2C block, then the board's 'C'",
         tool("i2cset") + " -y 1 0x50 " + start + " i; " + tool("i2cget") + " -y 1 0x50", 0,
         "0x43\n", "I2C board: start sequence received, then 1 handshake reads\n", 0, 0},
        {"i2ctransfer of the start sequence and a read",
         tool("i2ctransfer") + " -y 1 w8@0x50 " + start + " r1", 0, "0x43\n",
         "I2C board: start sequence received, then 1 handshake reads\n", 0, 0},
        {"i2cdump, register by register", tool("i2cdump") + " -y 1 0x50 b | tail -n 1", 0,
         "f0: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff    ................\n",
         "I2C board: received no start sequence; 256 writes and 256 reads before it", 256, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = e2e::scratch_dir() + "/i2c-tools.json";
        const Result r = e2e::boardsim({"--report", report, "--", "sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(output(r), c.out);
        EXPECT_NE(summary(r).find(c.summary_line), std::string::npos) << summary(r);
        const json board = json::parse(support::read_file(report))["i2c"];
        EXPECT_EQ(board["pre_start"]["writes"], c.pre_start_writes);
        EXPECT_EQ(board["pre_start"]["reads"], c.pre_start_reads);
    }
}

// Python's fcntl.ioctl goes through the C library's ioctl. The client is the kernel check's
// (sim/kernel/ioctl_client.py, which the guests run over the real spidev and i2c-dev): each line
// here is the answer both guests' kernels gave, on 6.1 and 6.12. It asks the settings spidev
// keeps on the device across descriptors, a close and the last close, transfers with settings
// of their own, each SMBus transaction type, a 10-bit address, the board's start sequence, and
// the reads, writes and flocks that the kernel refuses before a driver sees them.
TEST(PythonClient, ItsIoctlsGetTheKernelsAnswers) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the host's python3 does not run under the emulator";
    }
    if (tool("python3").empty()) {
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps installs it)";
    }
    const Result r = e2e::run(tool("python3"), {BOARDSIM_KERNEL_DIR "/ioctl_client.py"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "spi speed 100000000: ok 0, reads back 0x5f5e100\n"
                     "spi speed 20000000: ok 0, reads back 0x1312d00\n"
                     "spi mode 1 on a second descriptor, read on the first: ok 0, reads back 0x1\n"
                     "spi speed 5000000 on a second descriptor, closed, read on the first: ok 0, "
                     "reads back 0x4c4b40\n"
                     "spi mode 3, read after a close and an open: ok 0, reads back 0x3\n"
                     "spi speed 7000000, read after a close and an open: ok 0, reads back 0xf4240\n"
                     "spi mode32 0: ok 0, reads back 0x0\n"
                     "spi lsb-first 1: error EINVAL\n"
                     "spi bits-per-word 16: error EINVAL\n"
                     "spi speed 20000000 again: ok 0, reads back 0x1312d00\n"
                     "spi transfer of 10 bytes: ok 10, read 00 00 00 00 00 00 00 00 00 00\n"
                     "spi transfer at 100000000 Hz: ok 10, read 00 00 00 00 00 00 00 00 00 00\n"
                     "spi transfer of 16-bit words: error EINVAL\n"
                     "spi transfer with tx_nbits 2: error EINVAL\n"
                     "i2c I2C_FUNCS: ok 0, functions 0xeff0009\n"
                     "i2c I2C_SLAVE 0x51: ok 0\n"
                     "i2c SMBus quick write to an address that does not answer: error ENXIO\n"
                     "i2c I2C_SLAVE 0x50: ok 0\n"
                     "i2c SMBus quick write: ok 0\n"
                     "i2c SMBus quick read: ok 0\n"
                     "i2c SMBus send byte: ok 0\n"
                     "i2c SMBus receive byte: ok 0, data ff\n"
                     "i2c SMBus write byte: ok 0\n"
                     "i2c SMBus read byte: ok 0, data ff\n"
                     "i2c SMBus write word: ok 0\n"
                     "i2c SMBus read word: ok 0, data ff ff\n"
                     "i2c SMBus process call: ok 0, data ff ff\n"
                     "i2c SMBus block write of 2 bytes: ok 0\n"
                     "i2c SMBus block read: error ENOTSUP\n"
                     "i2c SMBus I2C block read of 4 bytes: ok 0, data 04 ff ff ff ff\n"
                     "i2c SMBus I2C block read of 33 bytes: error EINVAL\n"
                     "i2c I2C_PEC 1: ok 0\n"
                     "i2c SMBus read byte with PEC: error EBADMSG\n"
                     "i2c I2C_PEC 0: ok 0\n"
                     "i2c I2C_RDWR to the 10-bit address 0x50: error ENXIO\n"
                     "i2c I2C_TENBIT 1: ok 0\n"
                     "i2c I2C_TENBIT 0: ok 0\n"
                     "i2c SMBus I2C block write of the start sequence: ok 0\n"
                     "i2c SMBus receive byte after it: ok 0, data 43\n"
                     "i2c I2C_RDWR of a read of 2 bytes: ok 1, read 43 ff\n"
                     "/dev/spidev1.0 O_RDONLY: F_GETFL access: ok 0, 0\n"
                     "/dev/spidev1.0 O_RDONLY: write: error EBADF\n"
                     "/dev/spidev1.0 O_RDONLY: flock LOCK_EX|LOCK_NB: ok 0\n"
                     "/dev/spidev1.0 O_WRONLY: F_GETFL access: ok 0, 1\n"
                     "/dev/spidev1.0 O_WRONLY: read: error EBADF\n"
                     "/dev/spidev1.0 O_WRONLY: flock LOCK_EX|LOCK_NB: ok 0\n"
                     "/dev/spidev1.0 access mode 3: read: error EBADF\n"
                     "/dev/spidev1.0 access mode 3: write: error EBADF\n"
                     "/dev/spidev1.0 access mode 3: flock LOCK_EX|LOCK_NB: error EBADF\n"
                     "/dev/spidev1.0 O_RDWR: flock LOCK_SH|LOCK_EX: error EINVAL\n"
                     "/dev/spidev1.0 O_RDWR: flock LOCK_MAND: ok 0\n"
                     "/dev/i2c-1 O_RDONLY: F_GETFL access: ok 0, 0\n"
                     "/dev/i2c-1 O_RDONLY: write: error EBADF\n"
                     "/dev/i2c-1 O_RDONLY: flock LOCK_EX|LOCK_NB: ok 0\n"
                     "/dev/i2c-1 O_WRONLY: F_GETFL access: ok 0, 1\n"
                     "/dev/i2c-1 O_WRONLY: read: error EBADF\n"
                     "/dev/i2c-1 O_WRONLY: flock LOCK_EX|LOCK_NB: ok 0\n"
                     "/dev/i2c-1 access mode 3: read: error EBADF\n"
                     "/dev/i2c-1 access mode 3: write: error EBADF\n"
                     "/dev/i2c-1 access mode 3: flock LOCK_EX|LOCK_NB: error EBADF\n"
                     "/dev/i2c-1 O_RDWR: flock LOCK_SH|LOCK_EX: error EINVAL\n"
                     "/dev/i2c-1 O_RDWR: flock LOCK_MAND: ok 0\n");
    // Only the two transfers the SPI core takes reach the bus, the second at the controller's
    // maximum; the start sequence goes out as the I2C block's one message, and the board's 'C'
    // comes back.
    const std::vector<json> spi = r.events("spi");
    ASSERT_EQ(spi.size(), 4u);
    EXPECT_EQ(spi[0]["out"], "0102030405060708090a");
    EXPECT_EQ(spi[1]["transfers"][0]["speed_hz"], 50000000);
    EXPECT_EQ(spi[2]["errno"], "EINVAL");
    EXPECT_EQ(spi[3]["errno"], "EINVAL");
    std::vector<std::string> writes;
    for (const json &e : r.events("i2c_write")) {
        writes.push_back(e["data"]);
    }
    EXPECT_NE(std::find(writes.begin(), writes.end(), "8081828384858687"), writes.end());
    EXPECT_EQ(r.events("i2c_read").back()["data"], "43ff");
}

} // namespace
