// Programs nobody here wrote, on the simulated board: i2c-tools (i2cdetect, i2cget, i2cset,
// i2cdump and i2ctransfer see the board as on the real bus, through SMBus emulated on the plain
// adapter, and the summary says what their messages did to the loader), and a Python client of
// fcntl.ioctl.
#include "bytes.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;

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

std::string summary(const Result &r) {
    const size_t at = r.out.find("\n== boardsim:");
    return at == std::string::npos ? "" : r.out.substr(at);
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

// Python's fcntl.ioctl goes through the C library's ioctl: an SMBus read and the spidev mode,
// which outlives the descriptor that set it.
TEST(PythonClient, ItsIoctlsReachTheBoard) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the host's python3 does not run under the emulator";
    }
    if (tool("python3").empty()) {
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps installs it)";
    }
    const std::string script = R"(import ctypes, fcntl, os, struct
I2C_SLAVE, I2C_SMBUS, I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA = 0x0703, 0x0720, 1, 2
SPI_IOC_WR_MODE, SPI_IOC_RD_MODE = 0x40016b01, 0x80016b01
i2c = os.open("/dev/i2c-1", os.O_RDWR)
fcntl.ioctl(i2c, I2C_SLAVE, 0x50)
data = ctypes.create_string_buffer(34)
fcntl.ioctl(i2c, I2C_SMBUS, struct.pack("@BBxxIP", I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA,
                                        ctypes.addressof(data)))
print("read byte 0x%02x" % data.raw[0])
spi = os.open("/dev/spidev1.0", os.O_RDWR)
fcntl.ioctl(spi, SPI_IOC_WR_MODE, struct.pack("B", 3))
os.close(spi)
spi = os.open("/dev/spidev1.0", os.O_RDWR)
print("mode %d" % fcntl.ioctl(spi, SPI_IOC_RD_MODE, b"\0")[0])
)";
    const std::string file = e2e::write_file("client.py", script);
    const Result r = e2e::run(tool("python3"), {file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "read byte 0xff\nmode 3\n");
    ASSERT_EQ(r.events("i2c_write").size(), 1u);
    EXPECT_EQ(r.events("i2c_write")[0]["data"], "10");
    ASSERT_EQ(r.events("i2c_read").size(), 1u);
    EXPECT_EQ(r.events("i2c_read")[0]["len"], 1);
}

} // namespace
