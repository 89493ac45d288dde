// boardsim never lets a program run outside the simulation: it refuses the programs its library
// cannot enter, picks the library built for the program's machine, and hides the host's own
// device nodes from the run.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::Result;
using support::read_file;

constexpr uint16_t em_aarch64 = 183;
constexpr uint32_t pt_load = 1;
constexpr uint32_t pt_interp = 3;

const std::string bin_dir = BOARDTOOLS_BIN_DIR;
const std::string aarch64_emulator = "qemu-aarch64 -L /usr/aarch64-linux-gnu";
const std::string not_the_library =
    "it is not the simulator's libboardsim.so; name the libboardsim.so that the build puts beside "
    "boardsim (or beside the aarch64 programs)";

void put_le(std::string &bytes, size_t at, uint64_t value, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The start of a 64-bit little-endian ELF executable with one program header: enough for
// boardsim's check, which must refuse it before anything runs it.
std::string executable(const std::string &name, uint16_t machine, uint32_t segment) {
    std::string bytes(120, '\0');
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
    bytes[4] = 2; // 64-bit
    bytes[5] = 1; // little-endian
    bytes[6] = 1;
    put_le(bytes, 16, 2, 2); // executable
    put_le(bytes, 18, machine, 2);
    put_le(bytes, 20, 1, 4);
    put_le(bytes, 32, 64, 8); // program headers right after the header
    put_le(bytes, 52, 64, 2);
    put_le(bytes, 54, 56, 2);
    put_le(bytes, 56, 1, 2);
    put_le(bytes, 64, segment, 4);
    const std::string path = e2e::write_file(name, bytes);
    chmod(path.c_str(), 0755);
    return path;
}

TEST(BoardsimSafety, RefusesAStaticProgram) {
    const std::string program = bin_dir + "/static_program";
    const Result r = e2e::boardsim({"--", program});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "") << "the program must not have run";
    EXPECT_EQ(r.err, "boardsim: " + program +
                         " is statically linked: the simulator's library cannot enter it and it "
                         "would drive the real devices; run a dynamically linked build (the "
                         "default or aarch64 preset)\n");
}

// The kernel starts a script's interpreter in its place: a static one, named by "#!" directly or
// through a script it names, is refused as a static program is.
TEST(BoardsimSafety, RefusesAScriptWithAStaticInterpreter) {
    const std::string program = bin_dir + "/static_program";
    const std::string direct = e2e::write_file("static-interpreter.sh", "#!" + program + " -x\n");
    const std::string nested = e2e::write_file("nested-interpreter.sh", "#! " + direct + "\n");
    for (const std::string &script : {direct, nested}) {
        SCOPED_TRACE(script);
        chmod(script.c_str(), 0755);
        const Result r = e2e::boardsim({"--", script});
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "") << "the interpreter must not have run";
        EXPECT_EQ(r.err, "boardsim: " + script + " is run by " + program +
                             ", which is statically linked: the simulator's library cannot enter "
                             "it and it would drive the real devices; use a dynamically linked "
                             "interpreter\n");
    }
}

// A device file opened through the C library's streams is the board's: fopen's stream gives the
// device's descriptor to ioctl, std::fstream's writes reach the device, and a stream reopened onto
// a device, which cannot be moved onto the board, stops the run with one line.
TEST(BoardsimSafety, StreamsOnADeviceAreTheBoards) {
    const Result f = e2e::boardsim({"--", bin_dir + "/stream_device", "fopen", "/dev/spidev1.0"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.out.rfind("message ioctl 10, closed 0\n", 0), 0U) << f.out;
    EXPECT_NE(f.out.find("received 1 characters \"F\""), std::string::npos) << f.out;

    // spidev takes a write() as one transfer, as the kernel's does: the frame reaches the UART,
    // and the way it came is a broken rule.
    const Result s = e2e::boardsim({"--", bin_dir + "/stream_device", "fstream", "/dev/spidev1.0"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("fstream wrote: yes\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("received 1 characters \"S\""), std::string::npos) << s.out;
    EXPECT_EQ(s.err, "");
    EXPECT_NE(s.out.find("spidev: write() on spidev: register traffic goes through "
                         "SPI_IOC_MESSAGE"),
              std::string::npos)
        << "the write must reach the simulated device: " << s.out;

    const Result r = e2e::boardsim({"--", bin_dir + "/stream_device", "freopen", "/dev/spidev1.0"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "boardsim: stream_device reopened a stream onto /dev/spidev1.0 with freopen, "
                     "which the simulated board cannot take: the run stops\n");
}

TEST(BoardsimSafety, ChoosesTheLibraryForTheProgramsMachine) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the made-up aarch64 programs are foreign only to a native build";
    }
    const std::string program = executable("board-program", em_aarch64, pt_interp);
    const std::string static_program = executable("static-board-program", em_aarch64, pt_load);
    const std::string script = e2e::write_file("run-both.sh", "#!/bin/sh\necho ran\n");
    chmod(script.c_str(), 0755);
    const std::string text = e2e::write_file("libtext.so", "not a library\n");
    const std::string aarch64_dir = e2e::scratch_dir() + "/aarch64-build";
    fs::create_directories(aarch64_dir);
    fs::copy_file(program, aarch64_dir + "/flashload", fs::copy_options::overwrite_existing);
    // The build's own library, its header saying aarch64: the mark is the library's symbol.
    std::ifstream built(bin_dir + "/libboardsim.so", std::ios::binary);
    std::string library(std::istreambuf_iterator<char>(built), {});
    put_le(library, 18, em_aarch64, 2);
    e2e::write_file("aarch64-build/libboardsim.so", library);
    const std::string native_library = bin_dir + "/libboardsim.so";

    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"foreign program without an emulator",
         {"--", program},
         127,
         "",
         "boardsim: " + program + " is built for aarch64 and " +
             fs::canonical(native_library).string() + " for x86-64: run it with --emulator \"" +
             aarch64_emulator + "\"\n"},
        {"no library of its machine beside it",
         {"--emulator", "echo", "--", program},
         127,
         "",
         "boardsim: no aarch64 libboardsim.so beside " + program +
             " nor in its ../lib/boardtools: build it with \"cmake --preset aarch64 && cmake "
             "--build --preset aarch64\", or name one with --library PATH\n"},
        {"a library named for another machine",
         {"--emulator", "echo", "--library", native_library, "--", program},
         127,
         "",
         "boardsim: " + program + " is built for aarch64 and " + native_library +
             " for x86-64: name the aarch64 build's libboardsim.so with --library\n"},
        {"a library that is no ELF file",
         {"--library", text, "--", "bridgeid", "4"},
         127,
         "",
         "boardsim: cannot use " + text + " as the library: " + not_the_library + "\n"},
        {"a script under an emulator",
         {"--emulator", "echo", "--", script},
         127,
         "",
         "boardsim: " + script +
             " runs on the host, x86-64: for the programs it starts under the emulator name the "
             "emulated machine's libboardsim.so with --library (or put its build's folder on "
             "PATH)\n"},
        {"a static program under an emulator",
         {"--emulator", "echo", "--", static_program},
         127,
         "",
         "boardsim: " + static_program +
             " is statically linked: the simulator's library cannot enter it and it would drive "
             "the real devices; run a dynamically linked build (the default or aarch64 preset)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::boardsim(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }

    // The library its build put beside it is preloaded through the run folder's link for the
    // program's machine; an emulator that never starts the program leaves a run that the library
    // was not in, which fails.
    const Result r = e2e::boardsim(
        {"--emulator", "printf [%s]", "--quiet", "--", aarch64_dir + "/flashload", "1"});
    EXPECT_EQ(r.status, 125);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("\\[-E\\]\\[LD_PRELOAD=[^ :]*/lib/\\$PLATFORM/libboardsim\\.so\\]\\[" +
                          aarch64_dir + "/flashload\\]\\[1\\]")))
        << r.out;
    EXPECT_EQ(r.err, "boardsim: the simulator's library did not enter " + aarch64_dir +
                         "/flashload: the run is not simulated\n");
}

// LD_PRELOAD splits its list at spaces and colons: from a folder with both in its name the tools
// still run on the simulated board, never on the host.
TEST(BoardsimSafety, RunsFromAFolderWithASpaceAndAColon) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the cross build's programs are started by the emulator's own rules";
    }
    const std::string own = e2e::scratch_dir() + "/My Projects:board/bin";
    fs::create_directories(own);
    for (const char *file : {"boardsim", "bridgeid", "libboardsim.so"}) {
        fs::copy_file(bin_dir + "/" + file, own + "/" + file, fs::copy_options::overwrite_existing);
    }
    const Result r = e2e::run(own + "/boardsim", {"--", "bridgeid", "4"}, {.simulated = false});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("cmd=\r:M0:ID 4\r\n", 0), 0U) << r.out;
    EXPECT_NE(r.out.find("UART 0x50000: received 10 characters \"\\r:M0:ID 4\\r\""),
              std::string::npos)
        << r.out;
}

// A program of the run that the library is not in finds only the run's own stand-ins for the
// device files, and its open of one fails the run: a run is simulated or it fails.
TEST(BoardsimSafety, AProgramWithoutTheLibraryFailsTheRun) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the emulator does not start the programs of a namespace's children";
    }
    if (!e2e::private_dev_missing().empty()) {
        GTEST_SKIP() << e2e::private_dev_missing();
    }
    const struct {
        const char *name;
        std::string script;
        std::string device;
    } cases[] = {
        {"a child that drops LD_PRELOAD", "env -u LD_PRELOAD sh -c 'echo x > /dev/spidev1.0'",
         "spidev1.0"},
        {"a static program", bin_dir + "/static_program /dev/i2c-1", "i2c-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r =
            e2e::boardsim({"--quiet", "--", "sh", "-c", c.script + "; " + bin_dir + "/bridgeid 4"});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.err, "boardsim: a program of the run opened /dev/" + c.device +
                             " without the simulator's library: the run is not simulated\n");
    }
    // Without such a program the same run is simulated.
    const Result ok = e2e::boardsim(
        {"--quiet", "--", "sh", "-c", "ls /dev >/dev/null; " + bin_dir + "/bridgeid 4"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "cmd=\r:M0:ID 4\r\n");
}

// The watch on the run's device files is let go by a helper, so that boardsim does not wait for
// the kernel to free it: a child of boardsim's that ends by itself and keeps none of its
// descriptors, so that the caller's pipe is at its end when boardsim is.
TEST(BoardsimSafety, TheWatchOfTheDeviceFilesIsLetGoByAHelperThatEndsByItself) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "under the emulator boardsim's own system calls are the emulator's";
    }
    // The processes that boardsim leaves come here when it ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string boardsim = bin_dir + "/boardsim";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execl(boardsim.c_str(), "boardsim", "--", "true", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // No process holds the pipe's other end now: its end is there without waiting.
    ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
    std::string said;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        said.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0) << "another process holds boardsim's standard output";
    EXPECT_NE(said.find("== boardsim: true exited with status 0"), std::string::npos) << said;
    close(out[0]);
    int helper_status = -1;
    EXPECT_GT(waitpid(-1, &helper_status, 0), 0) << "no helper of boardsim's";
    EXPECT_TRUE(WIFEXITED(helper_status) && WEXITSTATUS(helper_status) == 0) << helper_status;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "more than one process left by boardsim";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Only the simulator's own library is preloaded: any other, named or found beside boardsim, would
// let the program run against the real system.
TEST(BoardsimSafety, PreloadsOnlyTheSimulatorsLibrary) {
    // A boardsim with a program in place of its library, and the program beside them both (under
    // an emulator the library beside the program comes first).
    const std::string own = e2e::scratch_dir() + "/wrong-library";
    fs::create_directories(own);
    fs::copy_file(bin_dir + "/boardsim", own + "/boardsim", fs::copy_options::overwrite_existing);
    fs::copy_file(bin_dir + "/bridgeid", own + "/bridgeid", fs::copy_options::overwrite_existing);
    fs::copy_file(bin_dir + "/bridgeid", own + "/libboardsim.so",
                  fs::copy_options::overwrite_existing);
    // A program that merely carries the mark's text is no library either.
    std::ifstream tool(bin_dir + "/bridgeid", std::ios::binary);
    const std::string with_text = e2e::write_file(
        "with-mark-text.so", std::string(std::istreambuf_iterator<char>(tool), {}) +
                                 "boardsim preload library: the simulated board's way into a "
                                 "program");
    std::vector<std::string> libraries = {bin_dir + "/boardsim", bin_dir + "/bridgeid", with_text};
    for (const char *system :
         {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6",
          "/usr/aarch64-linux-gnu/lib/libm.so.6"}) {
        if (fs::exists(system)) {
            libraries.emplace_back(system);
        }
    }
    for (const std::string &library : libraries) {
        SCOPED_TRACE(library);
        const Result r = e2e::boardsim({"--library", library, "--", "bridgeid", "4"});
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "") << "the program must not have run";
        EXPECT_EQ(r.err,
                  "boardsim: cannot use " + library + " as the library: " + not_the_library + "\n");
    }
    SCOPED_TRACE("the one beside boardsim");
    std::vector<std::string> args = {"--", own + "/bridgeid", "4"};
    const std::vector<std::string> prefix = e2e::run_prefix();
    if (!prefix.empty()) {
        std::string words;
        for (const std::string &w : prefix) {
            words += (words.empty() ? "" : " ") + w;
        }
        args.insert(args.begin(), {"--emulator", words});
    }
    const Result r = e2e::run(own + "/boardsim", args, {.simulated = false});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "boardsim: cannot use " + own +
                         "/libboardsim.so as the library: " + not_the_library + "\n");
    // The library of the build is taken.
    const Result ok =
        e2e::boardsim({"--quiet", "--library", bin_dir + "/libboardsim.so", "--", "bridgeid", "4"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "cmd=\r:M0:ID 4\r\n");
}

// Under --emulator a program of the host's own machine runs as it is and starts the emulated
// machine's programs under the emulator: without that machine's library it is refused.
TEST(BoardsimSafety, AHostProgramUnderAnEmulatorNeedsTheEmulatedLibrary) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "under the emulator the host's programs are of another machine than "
                        "boardsim's own";
    }
    const std::vector<std::vector<std::string>> programs = {{"/bin/sh", "-c", "echo ran"},
                                                            {bin_dir + "/bridgeid", "4"}};
    for (const std::string &emulator : {aarch64_emulator, std::string("qemu-aarch64")}) {
        for (const std::vector<std::string> &program : programs) {
            SCOPED_TRACE(emulator + " " + program.front());
            std::vector<std::string> args = {"--emulator", emulator, "--"};
            args.insert(args.end(), program.begin(), program.end());
            const Result r = e2e::run("boardsim", args, {.simulated = false});
            EXPECT_EQ(r.status, 127);
            EXPECT_EQ(r.out, "") << "the program must not have run";
            EXPECT_EQ(r.err, "boardsim: " + program.front() +
                                 " runs on the host, x86-64: for the programs it starts under the "
                                 "emulator name the emulated machine's libboardsim.so with "
                                 "--library (or put its build's folder on PATH)\n");
        }
    }
}

// host_with_nodes gives the run a /dev of its own with stand-ins for real nodes. A static program
// that a script starts bypasses the simulator and opens them for real: it must find nothing there.
TEST(BoardsimSafety, HidesTheHostsDeviceNodes) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the emulator does not start the programs of a namespace's children";
    }
    const std::string boardsim = bin_dir + "/boardsim";
    const std::string bypass = bin_dir + "/static_program /dev/spidev0.0 /dev/i2c-9";
    Result r = e2e::run("host_with_nodes",
                        {"spidev0.0=REAL SPI\n", "i2c-9=REAL I2C\n", "--", boardsim, "--quiet",
                         "--", "sh", "-c", bypass},
                        {.simulated = false});
    if (r.status == 77) {
        GTEST_SKIP() << r.err;
    }
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_EQ(r.out, "ran outside the simulation\n") << "the nodes must be covered for the run";
    EXPECT_EQ(r.err, "boardsim: a program of the run opened /dev/spidev0.0 without the "
                     "simulator's library: the run is not simulated\n");

    // In the namespace the run's board is the one shared board: a tool after the bypass is on
    // it, listed with its end, and its UART text is in the summary.
    r = e2e::run("host_with_nodes",
                 {"spidev0.0=REAL SPI\n", "--", boardsim, "--", "sh", "-c",
                  bin_dir + "/static_program /dev/spidev0.0; " + bin_dir + "/bridgeid 4"},
                 {.simulated = false});
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "\nPrograms on the board, in the order they came:\n  bridgeid \\(pid [0-9]+\\): exited "
            "with status 0; board time [0-9.]+ s to [0-9.]+ s\n")))
        << r.out;
    EXPECT_NE(r.out.find("UART 0x50000: received 10 characters \"\\r:M0:ID 4\\r\""),
              std::string::npos)
        << r.out;

    // Where the host forbids namespaces, boardsim says so before the run, naming the nodes.
    r = e2e::run("host_with_nodes",
                 {"--deny-namespaces", "spidev0.0=REAL SPI\n", "i2c-9=REAL I2C\n", "--", boardsim,
                  "--quiet", "--", "sh", "-c", bypass},
                 {.simulated = false});
    if (r.status == 77) {
        GTEST_SKIP() << r.err;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "boardsim: the run gets no PID namespace of its own (clone: Operation not "
                     "permitted): if boardsim is killed, the processes of its run go on\n"
                     "boardsim: no private /dev for the run (unshare: Operation not permitted): "
                     "a program that bypasses the simulator would reach the host's /dev/spidev0.0, "
                     "/dev/i2c-9\n");
    EXPECT_EQ(r.out, "ran outside the simulation\nREAL SPI\nREAL I2C\n");
    // On a host without such nodes too, on every run.
    for (int run = 0; run < 2; ++run) {
        r = e2e::run(
            "host_with_nodes",
            {"--deny-namespaces", "--", boardsim, "--quiet", "--", bin_dir + "/bridgeid", "4"},
            {.simulated = false});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "boardsim: the run gets no PID namespace of its own (clone: Operation "
                         "not permitted): if boardsim is killed, the processes of its run go on\n"
                         "boardsim: no private /dev for the run (unshare: Operation not "
                         "permitted): a program that bypasses the simulator would reach the "
                         "host's /dev\n");
        EXPECT_EQ(r.out, "cmd=\r:M0:ID 4\r\n");
    }
}

// In a plain chroot "/" is no mount point, and its /dev is often the host's, bound in: the run
// makes its /dev under that one, and leaves nothing in the host's /dev or among its mounts, which
// share theirs with the chroot's (host_with_nodes fails with status 3 when anything is left).
// Where /dev is a folder of the chroot, the run can have no /dev of its own: boardsim says so,
// the file that a program made at a device's place is removed, and the run fails all the same.
TEST(BoardsimSafety, InAPlainChrootNothingOfTheRunIsLeftInTheHost) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "the emulator does not start the programs of a namespace's children";
    }
    const std::string boardsim = bin_dir + "/boardsim";
    const std::string bypass = "env -u LD_PRELOAD sh -c 'echo x > /dev/spidev1.0'; ";
    const std::string bridgeid = bin_dir + "/bridgeid 4";
    const std::string none =
        "boardsim: no private /dev for the run (neither / nor /dev is a mount point): a program "
        "that bypasses the simulator would reach the host's /dev\n";
    const std::string opened = "boardsim: a program of the run opened /dev/spidev1.0 without the "
                               "simulator's library: the run is not simulated\n";
    const struct {
        const char *dev;
        std::string script;
        int status;
        std::string err;
    } cases[] = {
        {"bound", bypass + bridgeid, 125, opened},
        {"bound", bin_dir + "/static_program /dev/spidev1.0; " + bridgeid, 125, opened},
        {"bound", bridgeid, 0, ""},
        {"bound", "bridgeid 4", 0, ""}, // by name: the tools beside boardsim lead the run's PATH
        {"folder", bypass + bridgeid, 125, none + opened},
        {"folder", bridgeid, 0, none},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dev) + ": " + c.script);
        const std::string root = e2e::scratch_dir() + "/chroot" + std::to_string(++n);
        const Result r = e2e::run(
            "host_with_nodes",
            {"--chroot", root, c.dev, "--", boardsim, "--quiet", "--", "sh", "-c", c.script},
            {.simulated = false});
        if (r.status == 77) {
            GTEST_SKIP() << r.err;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(r.out.find("cmd=")), "cmd=\r:M0:ID 4\r\n");
    }
}

// valgrind does not expand the loader's $PLATFORM in LD_PRELOAD: given as boardsim's program, it
// gets the library's path without it, and the tool it runs is on the board, with its children
// when it traces them.
TEST(BoardsimSafety, AProgramUnderValgrindIsOnTheBoard) {
#if defined(BOARDTOOLS_SANITIZED)
    GTEST_SKIP() << "the sanitizers' programs do not run under valgrind";
#endif
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "valgrind is a program of the host";
    }
    for (const std::vector<std::string> &program : std::vector<std::vector<std::string>>{
             {bin_dir + "/bridgeid", "4"},
             {"--trace-children=yes", "sh", "-c", bin_dir + "/bridgeid 4"}}) {
        SCOPED_TRACE(program[0]);
        // valgrind names its gdb pipes in /tmp after the pid, which is 2 in every run's own PID
        // namespace: runs side by side (the suite's) would remove each other's.
        std::vector<std::string> args = {"--", "valgrind", "-q", "--vgdb=no",
                                         "--error-exitcode=99"};
        args.insert(args.end(), program.begin(), program.end());
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("UART 0x50000: received 10 characters \"\\r:M0:ID 4\\r\""),
                  std::string::npos)
            << r.out;
    }
}

// What cannot be started at all is refused before the run, with no account of a run that never
// was: a folder, a FIFO (never opened), a file without permission to execute it.
TEST(BoardsimSafety, RefusesWhatIsNoProgramBeforeTheRun) {
    const std::string dir = e2e::scratch_dir() + "/program-dir";
    const std::string fifo = e2e::scratch_dir() + "/program.fifo";
    fs::create_directories(dir);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
    const std::string plain = e2e::write_file("plain-program", "#!/bin/sh\necho ran\n");
    chmod(plain.c_str(), 0644);
    const std::pair<std::string, std::string> cases[] = {
        {dir, "it is a directory, not a program"},
        {fifo, "it is a FIFO, not a program"},
        {plain, "it is not executable (Permission denied)"},
    };
    for (const auto &[program, why] : cases) {
        SCOPED_TRACE(program);
        const Result r = e2e::boardsim({"--", program});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.err, "boardsim: cannot run " + program + ": " + why + "\n");
        EXPECT_EQ(r.out, "") << "no summary for a run that did not happen";
    }
}

// With no program to hand a stop signal to (here while --inspect reads a large file itself),
// the signal ends boardsim.
TEST(BoardsimSafety, AStopSignalEndsBoardsimWhenNoProgramRuns) {
    const std::string file = e2e::write_file("endless.bit", "\xff");
    ASSERT_EQ(truncate(file.c_str(), off_t{1} << 40), 0); // sparse: a long search for the sync
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            const std::string boardsim = e2e::bin_dir() + "/boardsim";
            std::vector<std::string> words = e2e::run_prefix();
            words.insert(words.end(), {boardsim, "--inspect", file});
            std::vector<char *> args;
            for (std::string &w : words) {
                args.push_back(w.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        // The layout comes before the search, so boardsim is past its start by then.
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while (text.find("packets: ") == std::string::npos &&
               (n = read(out[0], buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        EXPECT_NE(text.find("packets: "), std::string::npos) << text;
        kill(pid, sig);
        int status = 0;
        pid_t ended = 0;
        for (int tries = 0; tries < 300 && ended == 0; ++tries) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "boardsim did not end within 30 s of the signal";
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        }
        close(out[0]);
    }
}

// --- Output files ------------------------------------------------------------------------------

// A FIFO opened for reading before its writer comes (boardsim refuses one that nobody reads),
// read on a thread of its own to the writer's end.
class FifoReader {
  public:
    explicit FifoReader(const std::string &path)
        : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          thread_([this] { read_to_end(); }) {}
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;
    ~FifoReader() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string text() {
        thread_.join();
        return text_;
    }

  private:
    // Until a writer has come and gone, poll shows nothing: a read of 0 is the writer's end.
    void read_to_end() {
        char buf[65536];
        while (fd_ >= 0) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) {
                break;
            }
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                text_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                break;
            }
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    int fd_;
    std::string text_;
    std::thread thread_;
};

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BoardsimOutputs, RefusesWhatIsNoFileToWriteBeforeTheRun) {
    const std::string empty_dir = e2e::scratch_dir() + "/empty-dir";
    const std::string full_dir = e2e::scratch_dir() + "/full-dir";
    fs::create_directories(empty_dir);
    fs::create_directories(full_dir);
    e2e::write_file("full-dir/kept", "kept\n");
    const std::string dangling = e2e::scratch_dir() + "/dangling.json";
    fs::remove(dangling);
    fs::create_symlink("no-such-folder/r.json", dangling);
    struct Case {
        const char *name;
        std::vector<std::string> option;
        std::string err;
    };
    const Case cases[] = {
        {"empty directory", {"--report", empty_dir}, "--report " + empty_dir + ": Is a directory"},
        {"directory", {"--report", full_dir}, "--report " + full_dir + ": Is a directory"},
        {"device node",
         {"--report", "/dev/full"},
         "--report /dev/full: not a regular file, a FIFO or \"-\" (boardsim writes no device or "
         "socket)"},
        {"missing folder",
         {"--report", e2e::scratch_dir() + "/no-such-folder/r.json"},
         "--report " + e2e::scratch_dir() + "/no-such-folder/r.json: No such file or directory"},
        {"trace in a missing folder",
         {"--trace", e2e::scratch_dir() + "/no-such-folder/t.jsonl"},
         "--trace " + e2e::scratch_dir() + "/no-such-folder/t.jsonl: No such file or directory"},
        {"vcd at a device node",
         {"--vcd", "/dev/full"},
         "--vcd /dev/full: not a regular file, a FIFO or \"-\" (boardsim writes no device or "
         "socket)"},
        {"two options, one file",
         {"--report", e2e::scratch_dir() + "/same.json", "--trace",
          e2e::scratch_dir() + "/same.json"},
         "--report and --trace name the same file " + fs::canonical(e2e::scratch_dir()).string() +
             "/same.json"},
        {"link into a missing folder",
         {"--report", dangling},
         "--report " + dangling + ": No such file or directory"},
        {"empty name", {"--report", ""}, "--report needs a file name (\"-\" for standard output)"},
        {"empty name after =",
         {"--trace="},
         "--trace needs a file name (\"-\" for standard output)"},
        {"trace under a file",
         {"--trace", e2e::scratch_dir() + "/full-dir/kept/t.jsonl"},
         "--trace " + e2e::scratch_dir() + "/full-dir/kept/t.jsonl: Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.option;
        args.insert(args.end(), {"--", "bridgeid", "4"});
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "boardsim: " + c.err + "\n");
        EXPECT_EQ(r.out, "") << "the program must not have run";
    }
    struct stat st = {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full must still be the device";
    EXPECT_TRUE(fs::is_directory(empty_dir));
    EXPECT_EQ(names_in(full_dir), std::vector<std::string>{"kept"});
    EXPECT_EQ(read_file(full_dir + "/kept"), "kept\n");
    EXPECT_TRUE(fs::is_symlink(dangling)) << "the link must still be there";
}

TEST(BoardsimOutputs, WritesWholeFilesInPlace) {
    const std::string dir = e2e::scratch_dir() + "/outputs";
    fs::create_directories(dir);
    const std::string report = dir + "/report.json";
    const std::string trace = dir + "/trace.jsonl";
    const std::string target = dir + "/target.json";
    const std::string link = dir + "/link.json";
    e2e::write_file("outputs/report.json", "an old report\n");
    e2e::write_file("outputs/target.json", "an old target\n");
    fs::create_symlink(target, link);
    const std::string bitstream =
        e2e::write_file("outputs-design.bit",
                        "design=top;\n\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(600, 'b'));

    Result r = e2e::boardsim({"--report", report, "--trace", trace, "--quiet", "--", "flashload",
                              "1", "0x400000", bitstream});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json written = json::parse(read_file(report));
    EXPECT_EQ(written["flash"]["1"]["bytes"], 768);
    // The image lies beside the published report, named there, and holds what the card received.
    const std::string image = written["flash"]["1"]["image_file"].get<std::string>();
    EXPECT_EQ(image, fs::canonical(report).string() + ".flash1.bin");
    EXPECT_EQ(read_file(image).substr(0, 8), "\xff\xff\xff\xff\xaa\x99\x55\x66");
    EXPECT_EQ(read_file(trace).rfind("{\"dev\":\"spi\",\"ev\":\"open\"", 0), 0u);
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"link.json", "report.json", "report.json.flash1.bin",
                                        "target.json", "trace.jsonl"}))
        << "no temporary file may be left";

    // A link is written through, not replaced.
    r = e2e::boardsim({"--report", link, "--quiet", "--", "bridgeid", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(json::parse(read_file(target))["uart"]["0x50000"]["text"], "\r:M0:ID 4\r");

    // A link to a file not made yet: the file is made where it points, the link stays.
    const std::string later = dir + "/later.json";
    const std::string to_later = dir + "/to-later.json";
    fs::create_symlink("later.json", to_later);
    r = e2e::boardsim({"--report", to_later, "--quiet", "--", "bridgeid", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(to_later));
    EXPECT_EQ(json::parse(read_file(later))["uart"]["0x60000"]["text"], "\r:M0:ID 3\r");
}

TEST(BoardsimOutputs, StandardOutputAndFifo) {
    Result r = e2e::boardsim({"--report", "-", "--trace", "-", "--quiet", "--", "bridgeid", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The trace comes as the program runs, the report after it ends.
    const size_t trace_at = r.out.find("{\"dev\":\"spi\",\"ev\":\"open\"");
    const size_t report_at = r.out.rfind("\n{\n");
    ASSERT_NE(trace_at, std::string::npos) << r.out;
    ASSERT_NE(report_at, std::string::npos) << r.out;
    EXPECT_LT(trace_at, report_at);
    EXPECT_EQ(json::parse(r.out.substr(report_at))["uart"]["0x50000"]["text"], "\r:M0:ID 4\r");

    const std::string fifo = e2e::scratch_dir() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reads it yet: refused at once, with one line.
    r = e2e::boardsim({"--trace", fifo, "--quiet", "--", "bridgeid", "4"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "boardsim: --trace " + fifo + ": a FIFO that no process has open for reading\n");
    EXPECT_EQ(r.out, "");
    FifoReader reader(fifo);
    r = e2e::boardsim({"--trace", fifo, "--quiet", "--", "bridgeid", "4"});
    const std::string received = reader.text();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received.rfind("{\"dev\":\"spi\",\"ev\":\"open\"", 0), 0u) << received;
    EXPECT_NE(received.find("{\"ev\":\"exit\""), std::string::npos);
    struct stat st = {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The launcher holds standard output or the FIFO for the whole run: every process of a script
// writes the one trace there, also a tool whose own standard output goes elsewhere.
TEST(BoardsimOutputs, OneStreamedTraceForEveryProgramOfARun) {
    if (!e2e::run_prefix().empty()) {
        GTEST_SKIP() << "a shell script does not run under the emulator";
    }
    const std::string bin = e2e::bin_dir() + "/";
    // Enough flash packets that the trace buffer fills while flashload runs, so that lines are
    // written out while a program is on the board, not only at the end.
    const std::string bitstream =
        e2e::write_file("streamed.bit", "design=top;\n\xff\xff\xff\xff\xaa\x99\x55\x66" +
                                            std::string(64 << 10, 'b'));
    const std::string script = bin + "bridgeid 4 >/dev/null && " + bin + "flashload 1 0 " +
                               bitstream + " >/dev/null && " + bin + "bridgeid 4 >" +
                               e2e::scratch_dir() + "/third.out";
    // What the UART lines of the trace carry, and how many programs left the board.
    auto account = [](const std::string &trace) {
        std::string text;
        size_t exits = 0;
        std::istringstream in(trace);
        for (std::string line; std::getline(in, line);) {
            const json e = json::parse(line, nullptr, false);
            if (!e.is_object()) {
                continue;
            }
            if (e["ev"] == "uart_tx") {
                text.push_back(static_cast<char>(e["char"].get<int>()));
            }
            exits += e["ev"] == "exit" ? 1U : 0U;
        }
        return std::make_pair(text, exits);
    };
    // The same trace as a regular file gets.
    const std::string file = e2e::scratch_dir() + "/script-trace.jsonl";
    Result r = e2e::boardsim(
        {"--trace", file, "--trace-level", "full", "--quiet", "--", "sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = read_file(file);
    EXPECT_EQ(account(expected).second, 3u);
    EXPECT_EQ(account(expected).first.rfind("\r:M0:ID 4\r", 0), 0u);
    EXPECT_GT(expected.size(), size_t{1} << 20) << "more than the trace buffer holds";

    r = e2e::boardsim(
        {"--trace", "-", "--trace-level", "full", "--quiet", "--", "sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, " << expected.size() << " expected";

    const std::string fifo = e2e::scratch_dir() + "/script-trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo);
    r = e2e::boardsim(
        {"--trace", fifo, "--trace-level", "full", "--quiet", "--", "sh", "-c", script});
    const std::string received = reader.text();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(received == expected)
        << received.size() << " bytes, " << expected.size() << " expected";
}

} // namespace

// --- Options ------------------------------------------------------------------------------------

namespace {

TEST(BoardsimOptions, ValueAfterAnEqualsSign) {
    const Result spaced =
        e2e::boardsim({"--scenario", "uart-stays-busy", "--quiet", "--", "bridgeid", "4"});
    const Result joined =
        e2e::boardsim({"--scenario=uart-stays-busy", "--quiet", "--", "bridgeid", "4"});
    EXPECT_EQ(joined.status, 1);
    EXPECT_EQ(joined.out, spaced.out);
    EXPECT_NE(joined.out.find("stayed full"), std::string::npos) << joined.out;

    const std::string report = e2e::scratch_dir() + "/joined-report.json";
    Result r = e2e::boardsim({"--report=" + report, "--quiet", "--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(report));

    // The options that came with the wires and the file inspection take it the same way.
    const std::string spaced_vcd = e2e::scratch_dir() + "/spaced.vcd";
    const std::string joined_vcd = e2e::scratch_dir() + "/joined.vcd";
    const Result spaced_wires =
        e2e::boardsim({"--vcd", spaced_vcd, "--vcd-limit", "3", "--", "bridgeid", "4"});
    const Result joined_wires =
        e2e::boardsim({"--vcd=" + joined_vcd, "--vcd-limit=3", "--", "bridgeid", "4"});
    EXPECT_EQ(joined_wires.status, 0) << joined_wires.err;
    EXPECT_NE(joined_wires.out.find("Wires: " + joined_vcd + ", 3 of "), std::string::npos)
        << joined_wires.out;
    EXPECT_EQ(read_file(joined_vcd), read_file(spaced_vcd));
    const std::string bitstream = e2e::write_file("joined.bit", "\xff\xff\xff\xff\xaa\x99\x55\x66" +
                                                                    std::string(300, '\x5a'));
    const Result spaced_inspect = e2e::boardsim({"--inspect", bitstream});
    const Result joined_inspect = e2e::boardsim({"--inspect=" + bitstream});
    EXPECT_EQ(joined_inspect.status, 0) << joined_inspect.err;
    EXPECT_NE(joined_inspect.out.find("data: from offset 0, 308 bytes"), std::string::npos)
        << joined_inspect.out;
    EXPECT_EQ(joined_inspect.out, spaced_inspect.out);

    r = e2e::boardsim({"--quiet=yes", "--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "boardsim: --quiet takes no value\n");
    EXPECT_EQ(r.out, "");
}

// An empty value, or one beside an option that would ignore it, is a wrong command line.
TEST(BoardsimOptions, RefusesEmptyAndIgnoredValues) {
    const std::string bitstream = e2e::write_file("options.bit", "\xff\xff\xaa\x99\x55\x66");
    const std::string trace = e2e::scratch_dir() + "/options-trace.jsonl";
    const std::string report = e2e::scratch_dir() + "/options-report.json";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--inspect="}, "--inspect needs a file name"},
        {{"--inspect", ""}, "--inspect needs a file name"},
        {{"--emulator=", "--", "bridgeid", "4"},
         "--emulator needs a command (\"qemu-aarch64 -L DIR\")"},
        {{"--emulator", "  ", "--", "bridgeid", "4"},
         "--emulator needs a command (\"qemu-aarch64 -L DIR\")"},
        {{"--library=", "--", "bridgeid", "4"}, "--library needs a file name"},
        {{"--scenario=", "--", "bridgeid", "4"},
         "--scenario needs a scenario file or a library name (see --list)"},
        {{"--inspect", bitstream, "--", "bridgeid", "4"},
         "--inspect runs no program, but bridgeid was given (see --help)"},
        {{"--inspect", bitstream, "--trace", trace}, "--inspect takes no --trace (see --help)"},
        {{"--report", report, "--inspect", bitstream}, "--inspect takes no --report (see --help)"},
        {{"--inspect", bitstream, "--grace", "1"}, "--inspect takes no --grace (see --help)"},
        {{"--list", "extra"}, "--list runs no program, but extra was given (see --help)"},
        {{"--list", "--scenario", "flash-slow-erase"}, "--list takes no --scenario (see --help)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const Result r = e2e::boardsim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "boardsim: " + c.err + "\n");
        EXPECT_EQ(r.out, "") << "nothing may have run";
    }
    EXPECT_FALSE(fs::exists(trace));
    EXPECT_FALSE(fs::exists(report));
}

} // namespace

namespace {

// The aarch64 build beside this one (the aarch64 preset's), or "" when it or the emulator with
// the aarch64 libraries is not there.
std::string aarch64_build() {
    const fs::path dir = fs::weakly_canonical(fs::path(bin_dir) / ".." / ".." / "aarch64" / "bin");
    std::error_code ignored;
    const bool there = fs::exists(dir / "flashload", ignored) &&
                       fs::exists(dir / "libboardsim.so", ignored) &&
                       fs::exists("/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1", ignored) &&
                       e2e::shell("command -v qemu-aarch64 >/dev/null").status == 0;
    return there && e2e::run_prefix().empty() ? dir.string() : "";
}

} // namespace

// The factory script of the README, rehearsed with the programs that ship: a host shell under
// --emulator starts the aarch64 build's tools, each under the emulator with the aarch64 library,
// all on the one board.
TEST(BoardsimEmulator, RehearsesTheFactoryScriptWithTheAarch64Build) {
    const std::string aarch64 = aarch64_build();
    if (aarch64.empty()) {
        GTEST_SKIP() << "no aarch64 build beside this one, or no qemu-aarch64 with its libraries";
    }
    const std::string dir = e2e::scratch_dir() + "/factory";
    fs::create_directories(dir);
    e2e::write_file("factory/factory.sh",
                    "#!/bin/sh\n"
                    "# factory.sh: the bitstream of card 1, the board's firmware, then the module "
                    "ID.\n"
                    "set -e\n"
                    "$RUN flashload 1 0x400000 design.bit > flashload.log\n"
                    "$RUN i2cload --status 0x50 firmware.img > i2cload.log ||\n"
                    "  { echo \"firmware load failed: $(tail -n 1 i2cload.log)\"; exit 1; }\n"
                    "$RUN bridgeid 4\n"
                    "echo \"board ready\"\n");
    e2e::write_file("factory/design.bit",
                    "design=top;\n\xff\xff\xff\xff\xaa\x99\x55\x66" + std::string(992, '\x5a'));
    e2e::write_file("factory/firmware.img", std::string(100, 'i'));
    const Result r =
        e2e::shell("cd '" + dir + "' && PATH='" + aarch64 + "':$PATH '" + bin_dir +
                   "/boardsim' --emulator '" + aarch64_emulator + "' -- sh factory.sh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("cmd=\r:M0:ID 4\r\nboard ready\n", 0), 0U) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nPrograms on the board, in the order they came:\n  flashload \\(pid "
                          "[0-9]+\\): exited "
                          "with status 0; board time [0-9.]+ s to [0-9.]+ s\n  i2cload \\(pid "
                          "[0-9]+\\): exited with status 0; board time [0-9.]+ s to [0-9.]+ s\n  "
                          "bridgeid \\(pid [0-9]+\\): exited with status 0; board time [0-9.]+ s "
                          "to [0-9.]+ s\n")))
        << r.out;
    EXPECT_NE(r.out.find("Flash of card 1: start address 0x400000, 1024 bytes received in 4 "
                         "packets, erase done, update ended with 0: yes"),
              std::string::npos)
        << r.out;
}

// An aarch64 program's system() starts a host program: it gets the host's library and runs on
// the run's board, as the aarch64 one would.
TEST(BoardsimEmulator, AHostProgramThatAnEmulatedOneStartsIsOnTheBoard) {
    const std::string aarch64 = aarch64_build();
    if (aarch64.empty() || !fs::exists(aarch64 + "/start_program")) {
        GTEST_SKIP() << "no aarch64 build beside this one, or no qemu-aarch64 with its libraries";
    }
    const Result r = e2e::boardsim({"--emulator", aarch64_emulator, "--",
                                    aarch64 + "/start_program", bin_dir + "/bridgeid 4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "\nPrograms on the board, in the order they came:\n  bridgeid \\(pid [0-9]+\\): exited "
            "with status 0; board time [0-9.]+ s to [0-9.]+ s\n")))
        << r.out;
    EXPECT_NE(r.out.find("UART 0x50000: received 10 characters \"\\r:M0:ID 4\\r\""),
              std::string::npos)
        << r.out;
}

// The emulator loads the program's loader from its -L folder: a folder without it is named.
TEST(BoardsimEmulator, SaysWhichLoaderFolderIsMissing) {
    const std::string aarch64 = aarch64_build();
    if (aarch64.empty()) {
        GTEST_SKIP() << "no aarch64 build beside this one, or no qemu-aarch64 with its libraries";
    }
    const std::string root = e2e::scratch_dir() + "/no-root";
    fs::create_directories(root);
    const std::pair<std::string, std::string> cases[] = {
        {"qemu-aarch64 -L " + root,
         "is not in the -L folder " + root + " (no " + root + "/lib/ld-linux-aarch64.so.1)"},
        {"qemu-aarch64", "is not on this system; give the emulator the folder of aarch64's "
                         "libraries with -L (such as /usr/aarch64-linux-gnu)"},
    };
    for (const auto &[emulator, why] : cases) {
        SCOPED_TRACE(emulator);
        const Result r = e2e::boardsim({"--emulator", emulator, "--", aarch64 + "/bridgeid", "4"});
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "boardsim: cannot run " + aarch64 +
                      "/bridgeid under the emulator: its loader /lib/ld-linux-aarch64.so.1 " + why +
                      "\n");
    }
}
