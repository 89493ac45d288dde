// The board's devices as its kernel gives them to every way a program reaches one: opened again
// after an exec, or kept open across one; looked at with each stat call and sought in; its
// descriptor closed or replaced by calls the C library makes without a close; and a node of
// spidev's or i2c-dev's numbers made anywhere.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;

const std::string bin = e2e::bin_dir() + "/";

// The lines that device_looks prints for a device of the board with these numbers, once it
// reached the device with a transfer (the last line).
std::string looks(const std::string &node, bool i2c) {
    std::string text;
    for (const char *call : {"stat", "lstat", "fstatat", "fstatat nofollow", "statx"}) {
        text += std::string(call) + ": " + node + "\n";
    }
    text += "access: 0\nfaccessat: 0\nopen: ok\n";
    for (const char *call : {"fstat", "fstatat empty", "statx empty"}) {
        text += std::string(call) + ": " + node + "\n";
    }
    // spidev is a stream; i2c-dev takes pread and pwrite as a read and a write, which meet the
    // silent address device_looks gives them.
    text += "lseek: ESPIPE\n";
    text += i2c ? "pread: ENXIO\n" : "pread: ESPIPE\n";
    text += "pread before 0: EINVAL\n";
    text += i2c ? "pwrite: ENXIO\n" : "pwrite: ESPIPE\n";
    // A position whose end runs past the largest one is refused before i2c-dev sees the call.
    text += i2c ? "pread at the end: EINVAL\npwrite at the end: EINVAL\n"
                : "pread at the end: ESPIPE\npwrite at the end: ESPIPE\n";
    text += i2c ? "read: 1\n" : "spi message: 10\n";
    return text;
}

const std::string spi_node = "chr 153:0 mode 600 size 0";
const std::string i2c_node = "chr 89:1 mode 600 size 0";

std::string uart_text(const Result &r) {
    return r.report.is_null() ? "(no report)" : r.report["uart"]["0x50000"].value("text", "");
}

std::vector<std::string> rules(const Result &r) {
    std::vector<std::string> found;
    for (const json &e : r.events("rule")) {
        found.push_back(e.value("what", ""));
    }
    return found;
}

// Item: a device opened again after an exec, and one that an exec left open.
struct ExecCase {
    const char *name;
    std::string script;
    std::string out;  // the script's own output
    std::string uart; // what the local FPGA's first UART received
    size_t inherited; // process images that came on the board with a device an exec left open
    size_t overlaps;  // stretches in which two processes had the device open at once
};

void PrintTo(const ExecCase &c, std::ostream *os) {
    *os << c.name;
}

class DeviceAcrossExec : public testing::TestWithParam<ExecCase> {};

TEST_P(DeviceAcrossExec, OpensAsOnTheKernel) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const ExecCase &c = GetParam();
    const Result r = e2e::run("bash", {"-c", c.script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(uart_text(r), c.uart);
    EXPECT_TRUE(rules(r).empty()) << rules(r).front();
    EXPECT_EQ(r.events("inherit").size(), c.inherited);
    EXPECT_EQ(r.report.value("overlaps", json::array()).size(), c.overlaps) << r.out;
    for (const json &e : r.events("open")) {
        EXPECT_EQ(e.value("result", json()), "ok") << e.dump();
    }
}

const std::string bridgeid_line = "cmd=\r:M0:ID 4\r\n";
const std::string id = "\r:M0:ID 4\r";

INSTANTIATE_TEST_SUITE_P(
    Sequences, DeviceAcrossExec,
    testing::Values(
        ExecCase{"OpenCloseExec", "exec 3<>/dev/spidev1.0; exec 3>&-; exec " + bin + "bridgeid 4",
                 bridgeid_line, id, 0, 0},
        ExecCase{"OpenExecOpenAgain", "exec 3<>/dev/spidev1.0; exec " + bin + "bridgeid 4",
                 bridgeid_line, id, 1, 0},
        ExecCase{"ForkOpenExecThenExec",
                 "(exec 3<>/dev/spidev1.0; exec " + bin +
                     "bridgeid 4); exec 3<>/dev/spidev1.0; "
                     "exec 3>&-; exec " +
                     bin + "bridgeid 4",
                 bridgeid_line + bridgeid_line, id + id, 1, 0},
        ExecCase{"KeptOpenAcrossExec",
                 "exec 3<>/dev/spidev1.0; exec " + bin + "descriptor_user inherited 3",
                 "inherited: 10\n", "A", 1, 0},
        ExecCase{"KeptOpenAcrossForkAndTwoExecs",
                 "exec 7<>/dev/spidev1.0; bash -c 'exec " + bin + "descriptor_user inherited 7'; " +
                     bin + "descriptor_user inherited 7",
                 "inherited: 10\ninherited: 10\n", "AA", 2, 1},
        // A device that an exec left open, or closed, and that the new image closes or replaces
        // without using it: the tool that runs next is the only one with it open.
        ExecCase{"ClosedAfterExec",
                 "exec 3<>/dev/spidev1.0; exec bash -c 'exec 3>&-; " + bin + "bridgeid 4; true'",
                 bridgeid_line, id, 0, 0},
        ExecCase{"ReplacedAfterExec",
                 "exec 3<>/dev/spidev1.0; exec bash -c 'exec 3</dev/null; " + bin +
                     "bridgeid 4; true'",
                 bridgeid_line, id, 0, 0},
        ExecCase{"ClosedByTheExec",
                 bin + "descriptor_user exec-cloexec bash -c '" + bin + "bridgeid 4; true'",
                 bridgeid_line, "A" + id, 0, 0},
        ExecCase{"CopyKeptAfterExec",
                 "exec 3<>/dev/spidev1.0; exec bash -c 'exec 5<&3; exec 3>&-; " + bin +
                     "bridgeid 4; true'",
                 bridgeid_line, id, 1, 1}),
    [](const testing::TestParamInfo<ExecCase> &p) { return p.param.name; });

// A descriptor keeps the access it was opened with across an exec, as the kernel's open file
// does: the read or write it was not opened for is refused before the driver.
TEST(DeviceNodes, AnOpensAccessHoldsAcrossExec) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const char *python = "import errno, fcntl, os\n"
                         "def ask(what, call):\n"
                         "    try:\n"
                         "        r = call()\n"
                         "    except OSError as e:\n"
                         "        r = errno.errorcode[e.errno]\n"
                         "    print(what, r)\n"
                         "for fd in (3, 4):\n"
                         "    ask(fd, lambda: fcntl.fcntl(fd, fcntl.F_GETFL) & 3)\n"
                         "ask('write 3', lambda: os.write(3, b'x'))\n"
                         "ask('read 4', lambda: os.read(4, 1))\n";
    const Result r = e2e::run(
        "bash", {"-c", std::string("exec 3</dev/i2c-1 4>/dev/spidev1.0; exec python3 -c \"") +
                           python + "\""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 0\n4 1\nwrite 3 EBADF\nread 4 EBADF\n") << r.err;
    EXPECT_EQ(r.events("inherit").size(), 2u);
    EXPECT_TRUE(r.events("i2c_write").empty());
    EXPECT_TRUE(r.events("spi").empty());
}

// Item: the nodes, to every look.
TEST(DeviceNodes, EveryLookShowsTheKernelsNode) {
    for (const auto &[path, node, i2c] : {std::tuple{"/dev/spidev1.0", spi_node, false},
                                          std::tuple{"/dev/i2c-1", i2c_node, true}}) {
        const Result r = e2e::run("device_looks", {path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, looks(node, i2c)) << path;
    }
}

// A symbolic link to a node is a link to lstat and the node to stat; a node the board does not
// have is not there, though its name is a device's.
TEST(DeviceNodes, ALinkIsALinkAndAnAbsentDeviceIsNotThere) {
    const std::string link = e2e::scratch_dir() + "/spi-link";
    ASSERT_EQ(symlink("/dev/spidev1.0", link.c_str()), 0) << std::strerror(errno);
    const Result linked = e2e::run("device_looks", {link});
    EXPECT_EQ(linked.status, 0) << linked.err;
    std::string expected = looks(spi_node, false);
    expected.replace(expected.find("lstat: " + spi_node), 7 + spi_node.size(),
                     "lstat: symbolic link");
    expected.replace(expected.find("fstatat nofollow: " + spi_node), 18 + spi_node.size(),
                     "fstatat nofollow: symbolic link");
    EXPECT_EQ(linked.out, expected);

    e2e::Options absent;
    absent.scenario = {{"spidev", {{"present", false}}}};
    const Result r = e2e::run("device_looks", {"/dev/spidev1.0"}, absent);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "stat: ENOENT\nlstat: ENOENT\nfstatat: ENOENT\nfstatat nofollow: "
                     "ENOENT\nstatx: ENOENT\naccess: ENOENT\nfaccessat: ENOENT\nopen: ENOENT\n");
    if (!e2e::run_prefix().empty()) {
        return; // a shell script does not run under the emulator
    }
    // A script's every test of the path agrees: no file there.
    const Result sh = e2e::run(
        "bash", {"-c", "for t in -e -r -w; do test $t /dev/spidev1.0 || echo \"no $t\"; done"},
        absent);
    EXPECT_EQ(sh.status, 0) << sh.err;
    EXPECT_EQ(sh.out, "no -e\nno -r\nno -w\n");
}

// What a script sees: the shell's test -c (stat), coreutils' stat and ls (statx), find's -type
// (the directory entry's type), and a /dev that lists the board's devices only.
TEST(DeviceNodes, AScriptSeesCharacterDevices) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const Result r = e2e::run(
        "bash", {"-c", "for d in /dev/spidev1.0 /dev/i2c-1; do test -c $d && echo $d is a "
                       "character device; done; stat -c '%n %F %t:%T' /dev/spidev1.0 /dev/i2c-1; "
                       "ls -l /dev/spidev1.0 | cut -c1-10; find /dev -maxdepth 1 -type c -name "
                       "'spidev*'; ls /dev | grep -E '^(spidev|i2c-)'"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/spidev1.0 is a character device\n/dev/i2c-1 is a character device\n"
                     "/dev/spidev1.0 character special file 99:0\n"
                     "/dev/i2c-1 character special file 59:1\ncrw-------\n/dev/spidev1.0\n"
                     "i2c-1\nspidev1.0\n");
}

// Item: descriptor calls that close or replace a device's descriptor without a close.
struct DescriptorCase {
    const char *mode;
    std::string out;
    size_t messages; // SPI messages that reached the FPGA
};

void PrintTo(const DescriptorCase &c, std::ostream *os) {
    *os << c.mode;
}

class DeviceDescriptorCalls : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DeviceDescriptorCalls, TheNumberIsWhatTheKernelLeftThere) {
    const DescriptorCase &c = GetParam();
    const Result r = e2e::run("descriptor_user", {c.mode});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = c.out;
    if (!e2e::run_prefix().empty() && expected.rfind("after: E", 0) == 0) {
        // qemu-user answers an ioctl request it does not know itself, on any descriptor.
        expected.replace(7, expected.find('\n') - 7, "ENOSYS");
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(uart_text(r), std::string(c.messages, 'A'));
    EXPECT_EQ(r.events("spi").size(), c.messages);
    // The device was closed with its last descriptor, before the program's end.
    ASSERT_EQ(r.events("close").size(), 1u) << c.mode;
    EXPECT_LT(r.events("close")[0]["n"], r.events("exit").back()["n"].get<int>() + 1);
    EXPECT_TRUE(rules(r).empty()) << rules(r).front();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DeviceDescriptorCalls,
    testing::Values(
        DescriptorCase{"gone-close_range", "after: EBADF\n", 1},
        DescriptorCase{"gone-closefrom", "after: EBADF\n", 1},
        DescriptorCase{"null-dup2", "after: ENOTTY\nwrite after: 1\nfstat after: chr 1:3\n", 1},
        DescriptorCase{"null-dup3", "after: ENOTTY\nwrite after: 1\nfstat after: chr 1:3\n", 1},
        DescriptorCase{"copy-fcntl", "copy: 10\n", 2},
        // Python's os.set_inheritable and os.set_blocking make these on any descriptor.
        DescriptorCase{"vfs-requests",
                       "FIOCLEX: 0 cloexec 1\nFIONCLEX: 0 cloexec 0\nFIONBIO: 0 nonblock 1\n"
                       "after: 10\n",
                       2}),
    [](const testing::TestParamInfo<DescriptorCase> &p) {
        std::string name = p.param.mode;
        for (char &ch : name) {
            ch = ch == '-' || ch == '_' ? 'X' : ch;
        }
        return name;
    });

// Item: a node of spidev's or i2c-dev's numbers outside /dev is the board's device of that
// number, or refused as the board's kernel refuses a number it has no device for; never the
// host's.
TEST(DeviceNodes, ANodeMadeElsewhereIsTheBoardsOrRefused) {
    const std::string dir = e2e::scratch_dir();
    const struct {
        const char *name;
        unsigned major;
        unsigned minor;
    } nodes[] = {
        {"spi-node", 153, 0}, {"i2c-node", 89, 1}, {"spi-other", 153, 1}, {"i2c-other", 89, 7}};
    for (const auto &n : nodes) {
        const std::string path = dir + "/" + n.name;
        if (mknod(path.c_str(), S_IFCHR | 0600, makedev(n.major, n.minor)) != 0) {
            GTEST_SKIP() << "mknod: " << std::strerror(errno) << " (a test for root)";
        }
    }
    const std::string spi = dir + "/spi-node";
    Result r = e2e::run("device_looks", {spi});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = looks(spi_node, false);
    // The path's own looks are the node's as it is: its inode and owner are the host's.
    EXPECT_EQ(r.out, expected) << spi;
    EXPECT_EQ(uart_text(r), "A");
    ASSERT_EQ(r.events("open").size(), 1u);
    EXPECT_EQ(r.events("open")[0]["path"], "/dev/spidev1.0");

    r = e2e::run("device_looks", {dir + "/i2c-node"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, looks(i2c_node, true));
    ASSERT_EQ(r.events("open").size(), 1u);
    EXPECT_EQ(r.events("open")[0]["path"], "/dev/i2c-1");

    for (const auto &[name, numbers, err] :
         {std::tuple{"spi-other", "153:1", ENXIO}, std::tuple{"i2c-other", "89:7", ENXIO}}) {
        const std::string path = dir + "/" + name;
        r = e2e::run("device_looks", {path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_NE(r.out.find(std::string("open: ") + strerrorname_np(err)), std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "boardsim: " + path + " is character device " + numbers +
                             ", which is none of the board's devices: the open fails (" +
                             std::strerror(err) + "), as the board's kernel fails it\n");
        EXPECT_TRUE(r.events("open").empty()) << path;
    }
}

// Item: calls that go around the C library. qemu-user takes no seccomp call from the program it
// runs, so boardsim under it runs without the filter and its report says why.
bool raw_calls_watched(const char *test) {
    if (e2e::run_prefix().empty()) {
        return true;
    }
    const Result r = e2e::run("descriptor_user", {"raw-bad"});
    EXPECT_NE(r.report.value("raw_calls_unwatched", ""), "") << test << ": " << r.report.dump();
    return false;
}

constexpr const char *qemu_limit =
    "qemu-user refuses the seccomp filter that watches raw system calls: the report names it";

TEST(RawDeviceCalls, ARawIoctlOnADeviceFailsTheRunWithOneLine) {
    if (!raw_calls_watched("raw ioctl")) {
        GTEST_SKIP() << qemu_limit;
    }
    const Result r = e2e::run("descriptor_user", {"raw-ioctl"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "raw: ENOTTY\n");
    // The message the library took reached the FPGA; the raw one did not.
    EXPECT_EQ(uart_text(r), "A");
    EXPECT_NE(r.err.find("boardsim: descriptor_user (pid "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") made ioctl 0x40206b00 on /dev/spidev1.0 by a raw system call, around "
                         "the simulator's library: the board never saw it, and the run is not "
                         "simulated\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(r.report.contains("raw_calls_unwatched")) << r.report.dump();
}

// A raw request on a descriptor that is no device goes on to the kernel as it was, also in a
// program without the library: nothing dies of SIGSYS.
TEST(RawDeviceCalls, OneOnAnotherDescriptorIsTheKernelsWithOrWithoutTheLibrary) {
    if (!raw_calls_watched("raw on another descriptor")) {
        GTEST_SKIP() << qemu_limit;
    }
    const std::string expected = "raw spidev: EBADF\nraw i2c-dev: EBADF\n";
    Result r = e2e::run("descriptor_user", {"raw-bad"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    r = e2e::run("bash", {"-c", "env -u LD_PRELOAD " + bin + "descriptor_user raw-bad"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// One filter for the run, whatever its programs execute, and no no-new-privileges, which would
// keep sudo from working in a script.
TEST(RawDeviceCalls, OneFilterPerRunWithoutNoNewPrivileges) {
    if (!raw_calls_watched("one filter")) {
        GTEST_SKIP() << qemu_limit;
    }
    const Result r = e2e::run(
        "bash",
        {"-c", "bash -c 'grep -E \"^(NoNewPrivs|Seccomp|Seccomp_filters):\" /proc/self/status'"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "NoNewPrivs:\t0\nSeccomp:\t2\nSeccomp_filters:\t1\n");
}

} // namespace
