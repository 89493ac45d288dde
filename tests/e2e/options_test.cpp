// The options of the three tools, end to end: the help and the version, the device path, a
// refused option taken as a wrong argument, and i2cload's --status.
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using e2e::json;
using e2e::Result;

struct Tool {
    std::string name;
    std::string usage;
    int wrong_argument_status;
    std::vector<std::string> good_args; // a run that reaches the device
    std::vector<std::string> options;   // every long option the help has to name
    std::vector<std::string> limits;    // what the help says of the arguments it refuses
};

const std::string image = e2e::write_file("image.bin", std::string(300, 'i'));
const std::string bitstream = e2e::write_file("design.bit", "head\xff\xaa\x99\x55\x66\x01\x02\x03");

const Tool tools[] = {
    {"bridgeid",
     "Usage: bridgeid <Id(0-4)>\nExample: bridgeid 3\n",
     1,
     {"4"},
     {"--help", "--version", "--device"},
     {"busy with another run"}},
    {"flashload",
     "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit\n",
     255,
     {"0", "0x400000", bitstream},
     {"--help", "--version", "--device"},
     {"1 to 4 for a card", "0 to 0x7FFFFFFF", "busy with another run", "130, 143"}},
    {"i2cload",
     "Invalid arguments, should be ./i2cload iicaddress fileaddress\n",
     0,
     {"0x50", image},
     {"--help", "--version", "--device", "--status"},
     {"0x03 to 0x77", "a regular file", "130, 143"}},
};

size_t device_touches(const Result &r) {
    size_t n = 0;
    for (const char *ev : {"open", "spi", "spi_speed", "i2c_slave", "i2c_write", "i2c_read"}) {
        n += r.events(ev).size();
    }
    return n;
}

std::vector<std::string> with(std::vector<std::string> front,
                              const std::vector<std::string> &back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

TEST(Options, HelpNamesEveryArgumentOptionAndStatusAndTouchesNothing) {
    for (const Tool &t : tools) {
        for (const char *word : {"--help", "-h"}) {
            SCOPED_TRACE(t.name + " " + word);
            const Result r = e2e::run(t.name, {word});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind("Usage: " + t.name + " [options] ", 0), 0u) << r.out;
            for (const std::string &option : t.options) {
                EXPECT_NE(r.out.find(option), std::string::npos) << option;
            }
            // The ranges the help gives are the ones the program takes.
            for (const std::string &limit : t.limits) {
                EXPECT_NE(r.out.find(limit), std::string::npos) << limit << " in " << r.out;
            }
            EXPECT_NE(r.out.find("Exit status: "), std::string::npos);
            EXPECT_EQ(device_touches(r), 0u);
        }
    }
}

TEST(Options, VersionIsTheProjectsAndTouchesNothing) {
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.name);
        const Result r = e2e::run(t.name, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, t.name + " (boardtools) " BOARDTOOLS_VERSION "\n");
        EXPECT_EQ(device_touches(r), 0u);
    }
}

// A refused option is a wrong argument: the usage line and the status, as for a bad number.
TEST(Options, RefusedOptionIsAWrongArgument) {
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"}, {"-x"}, {"--device"}, {"--device="}, {"--help=1"}, {"--version", "--bogus"}};
    for (const Tool &t : tools) {
        for (const auto &words : refused) {
            const std::vector<std::string> args = with(words, t.good_args);
            SCOPED_TRACE(t.name + " " + args.front());
            const Result r = e2e::run(t.name, args);
            EXPECT_EQ(r.out, t.usage);
            EXPECT_EQ(r.status, t.wrong_argument_status);
            for (const char *ev : {"spi", "spi_speed", "i2c_slave", "i2c_write", "i2c_read"}) {
                EXPECT_TRUE(r.events(ev).empty()) << ev;
            }
        }
        // After the arguments an option is an argument too many.
        SCOPED_TRACE(t.name + " with an option after its arguments");
        const Result r = e2e::run(t.name, with(t.good_args, {"--help"}));
        EXPECT_EQ(r.out, t.usage);
        EXPECT_EQ(r.status, t.wrong_argument_status);
    }
}

// On a board whose devices sit elsewhere, -D reaches them; the default path is not there.
TEST(Options, DeviceOptionOpensThatDevice) {
    const json moved = {{"spidev", {{"path", "/dev/spidev0.1"}}},
                        {"i2c", {{"path", "/dev/i2c-7"}}}};
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        std::string path;
    };
    const Case cases[] = {
        {"bridgeid", {"-D", "/dev/spidev0.1", "4"}, "/dev/spidev0.1"},
        {"bridgeid", {"--device=/dev/spidev0.1", "4"}, "/dev/spidev0.1"},
        {"flashload", {"--device", "/dev/spidev0.1", "0", "0", bitstream}, "/dev/spidev0.1"},
        {"i2cload", {"-D/dev/i2c-7", "--status", "0x50", image}, "/dev/i2c-7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.front());
        const Result r = e2e::run(c.tool, c.args, {.scenario = moved});
        EXPECT_EQ(r.status, 0) << r.out;
        const auto opens = r.events("open");
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0]["path"], c.path);
        EXPECT_EQ(opens[0]["result"], "ok");
    }
    // The defaults are no longer there.
    const Result bridgeid = e2e::run("bridgeid", {"4"}, {.scenario = moved});
    EXPECT_EQ(bridgeid.out, "Cant' open /dev/spidev1.0\n");
    EXPECT_EQ(bridgeid.status, 1);
    const Result flashload =
        e2e::run("flashload", {"-D", "/dev/spidev3.0", "0", "0", bitstream}, {.scenario = moved});
    EXPECT_EQ(flashload.out, "Failed to open /dev/spidev3.0: No such file or directory\n");
    EXPECT_EQ(flashload.status, 254);
}

// Every spidev and i2c-dev path is the simulated board's, so that a test never reaches a device
// of the machine it runs on.
TEST(Options, NoDevicePathPassesThroughToTheHost) {
    for (const char *path : {"/dev/spidev0.0", "/dev/spidev12.3", "/dev/i2c-0", "/dev/i2c-10"}) {
        SCOPED_TRACE(path);
        const bool spi = std::string(path).find("spidev") != std::string::npos;
        const Result r = spi ? e2e::run("bridgeid", {"-D", path, "4"})
                             : e2e::run("i2cload", {"-D", path, "--status", "0x50", image});
        const auto opens = r.events("open");
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0]["path"], path);
        EXPECT_EQ(opens[0]["errno"], "ENOENT");
        EXPECT_EQ(r.status, 1) << r.out;
    }
}

// A device path spelled another way names the same device: the board opens it, and an alias of
// a device the board lacks is refused by the board, never looked up on the host.
TEST(Options, EverySpellingOfADevicePathIsTheBoards) {
    namespace fs = std::filesystem;
    const std::string dir = e2e::scratch_dir() + "/spellings";
    fs::create_directories(dir);
    fs::create_symlink("/dev/spidev1.0", dir + "/spi-link");
    fs::create_symlink(dir + "/spi-link", dir + "/link-to-link");
    fs::create_symlink("/dev", dir + "/devices");
    fs::create_symlink(fs::relative("/dev/i2c-1", dir), dir + "/i2c-relative-link");
    const std::string from_here = fs::relative("/dev/spidev1.0", fs::current_path()).string();
    struct Case {
        std::string device; // as given to -D
        std::string opened; // the board's device it names
        bool present;       // the default board has it
    };
    const Case cases[] = {
        {"//dev/spidev1.0", "/dev/spidev1.0", true},
        {"/dev/./spidev1.0", "/dev/spidev1.0", true},
        {"/dev/../dev/spidev1.0", "/dev/spidev1.0", true},
        {"/dev/spidev1.0/", "/dev/spidev1.0", true},
        {"/../../dev/spidev1.0", "/dev/spidev1.0", true},
        {from_here, "/dev/spidev1.0", true},
        {dir + "/spi-link", "/dev/spidev1.0", true},
        {dir + "/link-to-link", "/dev/spidev1.0", true},
        {dir + "/devices/spidev1.0", "/dev/spidev1.0", true},
        {dir + "/devices/./../dev/i2c-1", "/dev/i2c-1", true},
        {dir + "/i2c-relative-link", "/dev/i2c-1", true},
        {"/dev//spidev0.0", "/dev/spidev0.0", false},
        {dir + "/devices/i2c-4", "/dev/i2c-4", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        const bool spi = c.opened.find("spidev") != std::string::npos;
        const Result r = spi ? e2e::run("bridgeid", {"-D", c.device, "4"})
                             : e2e::run("i2cload", {"-D", c.device, "--status", "0x50", image});
        const auto opens = r.events("open");
        EXPECT_EQ(opens.size(), 1u) << r.out;
        if (opens.size() != 1) {
            continue;
        }
        EXPECT_EQ(opens[0]["path"], c.opened);
        if (c.present) {
            EXPECT_EQ(opens[0]["result"], "ok");
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            EXPECT_EQ(opens[0]["errno"], "ENOENT");
            EXPECT_EQ(r.status, 1) << r.out;
        }
    }
    if (!e2e::run_prefix().empty()) {
        return; // a shell does not run under the emulator
    }
    SCOPED_TRACE("a bare name in /dev");
    const Result r = e2e::run(
        "/bin/sh", {"-c", "cd /dev && exec " + e2e::bin_dir() + "/bridgeid -D spidev1.0 4"});
    const auto opens = r.events("open");
    ASSERT_EQ(opens.size(), 1u) << r.out;
    EXPECT_EQ(opens[0]["path"], "/dev/spidev1.0");
    EXPECT_EQ(opens[0]["result"], "ok");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Options, I2cloadStatusTellsTheOutcome) {
    const std::string directory = e2e::scratch_dir();
    const std::string too_large = e2e::write_file("too-large.bin", std::string(58369, 'i'));
    const json nak_storm = {
        {"i2c",
         {{"board", {{"answers", {{{"frame", "data"}, {"block", 2}, {"answer", "NAK"}}}}}}}}};
    const json cancels = {
        {"i2c",
         {{"board",
           {{"answers",
             {{{"frame", "data"}, {"block", 1}, {"answer", "CAN"}, {"confirm", "CAN"}}}}}}}}};
    const json never_asks = {{"i2c", {{"board", {{"handshake", {"none"}}}}}}};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        json scenario;
        std::string last_line;
        int status;
    };
    const Case cases[] = {
        {"ok", {"0x50", image}, nullptr, "update result ok!\n", 0},
        {"fail type 1", {"0x50", image}, nak_storm, "update result fail!Fail type 1\n", 1},
        {"fail type 2", {"0x50", image}, cancels, "update result fail!Fail type 2\n", 1},
        {"fail type 3", {"0x50", image}, never_asks, "update result fail!Fail type 3\n", 1},
        {"no board at the address",
         {"0x51", image},
         nullptr,
         "update result fail!Fail type 3\n",
         1},
        {"wrong address",
         {"0x80", image},
         nullptr,
         "Invalid arguments, should be ./i2cload iicaddress fileaddress\n",
         2},
        {"argument missing",
         {"0x50"},
         nullptr,
         "Invalid arguments, should be ./i2cload iicaddress fileaddress\n",
         2},
        {"missing image", {"0x50", directory + "/none"}, nullptr, "Update End\n", 2},
        {"a directory", {"0x50", directory}, nullptr, "Update End\n", 2},
        {"too large", {"0x50", too_large}, nullptr, "Update size overrange\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result plain = e2e::run("i2cload", c.args, {.scenario = c.scenario});
        const Result told =
            e2e::run("i2cload", with({"--status"}, c.args), {.scenario = c.scenario});
        ASSERT_GE(told.out.size(), c.last_line.size());
        EXPECT_EQ(told.out.substr(told.out.size() - c.last_line.size()), c.last_line);
        EXPECT_EQ(told.status, c.status);
        EXPECT_EQ(told.out, plain.out) << "--status changes no output";
        EXPECT_EQ(plain.status, 0) << "without --status every run ends with 0";
    }
}

} // namespace
