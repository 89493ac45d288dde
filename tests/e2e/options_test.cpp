// The options of the three tools, end to end: the help and the version, the device path, a
// refused option taken as a wrong argument, and i2cload's --status.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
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
    std::string last_argument;          // its name, as the line of a missing one gives it
};

const std::string image = e2e::write_file("image.bin", std::string(300, 'i'));
const std::string bitstream = e2e::write_file("design.bit", "head\xff\xaa\x99\x55\x66\x01\x02\x03");

const Tool tools[] = {
    {"bridgeid",
     "Usage: bridgeid <Id(0-4)>\nExample: bridgeid 3\n",
     1,
     {"4"},
     {"--help", "--version", "--device", "--speed"},
     {"busy with another run", "refuses the clock", "before, between or after the arguments"},
     "Id"},
    {"flashload",
     "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit\n",
     255,
     {"0", "0x400000", bitstream},
     {"--help", "--version", "--device", "--speed", "--batch", "--force", "--progress"},
     {"1 to 4 for a card", "0 to 0x7FFFFFFF", "busy with another run", "refuses the clock",
      "130, 143"},
     "bitstream-file"},
    {"i2cload",
     "Invalid arguments, should be ./i2cload iicaddress fileaddress\n",
     0,
     {"0x50", image},
     {"--help", "--version", "--device", "--status"},
     {"0x03 to 0x77", "a regular file", "130, 143"},
     "fileaddress"},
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
            EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
            EXPECT_EQ(device_touches(r), 0u);
        }
    }
}

// flashload's help gives every cause of each status, in the block of that status.
TEST(Options, FlashloadHelpGivesEveryCauseOfEachStatus) {
    const Result r = e2e::run("flashload", {"--help"});
    const size_t table = r.out.find("Exit status:\n");
    ASSERT_NE(table, std::string::npos) << r.out;
    // Each status's lines, joined into one.
    const auto block = [&](const std::string &status, const std::string &next) {
        const size_t from = r.out.find("\n  " + status + " ", table);
        const size_t to = r.out.find("\n  " + next, from);
        std::string text = from == std::string::npos ? "" : r.out.substr(from, to - from);
        for (size_t at; (at = text.find("\n       ")) != std::string::npos;) {
            text.replace(at, 8, " ");
        }
        return text;
    };
    const struct {
        const char *status;
        const char *next;
        std::vector<std::string> causes;
    } statuses[] = {
        {"0", "255", {"Update finish!"}},
        {"255", "254", {"wrong arguments"}},
        {"254",
         "253",
         {"not touched", "cannot be opened", "busy with another run", "refuses the clock",
          "cannot be read", "not a regular file", "no configuration data",
          "header field past its end", "unknown key", "fewer data than its header declares",
          "packed", "at or past its size", "fewer bytes than its size promises", "no sync word",
          "the flash's last address"}},
        {"253",
         "130",
         {"failed start write", "refused as too long before anything moved", "no such subcard",
          "erase timeout", "failed register transfer", "not ready for a packet within 5 s",
          "ended before its data", "failed to read", "changed while it was sent"}},
        {"130, 143", "\n", {"stopped by SIGINT or SIGTERM"}},
    };
    for (const auto &s : statuses) {
        const std::string text = block(s.status, s.next);
        ASSERT_FALSE(text.empty()) << s.status << " in " << r.out;
        for (const std::string &cause : s.causes) {
            EXPECT_NE(text.find(cause), std::string::npos) << cause << " in " << text;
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

// Each reference page's footer names the version that its program's --version gives, the
// project's one version: the pages are read in the tree as they are (man -l), so nothing fills
// it in for them.
TEST(Options, EachPageFooterIsTheProgramsVersion) {
    for (const std::string name : {"bridgeid", "i2cload", "flashload", "boardsim"}) {
        SCOPED_TRACE(name);
        const Result r =
            name == "boardsim" ? e2e::boardsim({"--version"}) : e2e::run(name, {"--version"});
        const std::string said = name + " (boardtools) ";
        ASSERT_EQ(r.out.compare(0, said.size(), said), 0) << r.out;
        const std::string version = r.out.substr(said.size(), r.out.size() - said.size() - 1);
        EXPECT_EQ(version, BOARDTOOLS_VERSION);

        std::ifstream page(std::string(BOARDTOOLS_DOCS_DIR "/") + name + ".1");
        std::string title;
        ASSERT_TRUE(std::getline(page, title)) << "no page for " << name;
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // .TH NAME SECTION DATE SOURCE MANUAL: the source is the footer's middle.
        const std::regex th(
            "^\\.TH " + upper +
            R"re( 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" "([^"]*)" "Board service tools"$)re");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(title, m, th)) << title;
        EXPECT_EQ(m[1].str(), "boardtools " + version);
    }
}

// A refused option is a wrong argument: one line that names it, the usage line and the status,
// as for a bad number; the line names the first wrong option.
TEST(Options, RefusedOptionIsAWrongArgument) {
    struct Refused {
        std::vector<std::string> words;
        std::string
            line; // "": the tool's missing last argument (--device took a word as its value)
    };
    const Refused refused[] = {
        {{"--bogus"}, "Unknown option \"--bogus\""},
        {{"-x"}, "Unknown option \"-x\""},
        {{"-hx"}, "Unknown option \"-x\""},
        {{"--hel"}, "Unknown option \"--hel\""}, // no abbreviations
        {{"--device"}, ""},
        {{"--device="}, "Option --device needs a value, not an empty word"},
        {{"-D", ""}, "Option -D needs a value, not an empty word"},
        {{"--help=1"}, "Option --help takes no value: \"--help=1\""},
        {{"--version", "--bogus"}, "Unknown option \"--bogus\""},
        {{"--bogus", "--version=2"}, "Unknown option \"--bogus\""},
    };
    for (const Tool &t : tools) {
        for (const Refused &w : refused) {
            const std::vector<std::string> args = with(w.words, t.good_args);
            SCOPED_TRACE(t.name + " " + args.front());
            const Result r = e2e::run(t.name, args);
            const std::string line =
                w.line.empty() ? "Missing argument " + t.last_argument : w.line;
            EXPECT_EQ(r.out, line + "\n" + t.usage);
            EXPECT_EQ(r.status, t.wrong_argument_status);
            for (const char *ev : {"spi", "spi_speed", "i2c_slave", "i2c_write", "i2c_read"}) {
                EXPECT_TRUE(r.events(ev).empty()) << ev;
            }
        }
        // After the arguments and between them an option is an option: a wrong one is named
        // there too.
        for (const size_t at : {t.good_args.size(), size_t{1}}) {
            std::vector<std::string> args = t.good_args;
            args.insert(args.begin() + static_cast<long>(at), "--bogus");
            SCOPED_TRACE(t.name + " with --bogus at " + std::to_string(at));
            const Result r = e2e::run(t.name, args);
            EXPECT_EQ(r.out, "Unknown option \"--bogus\"\n" + t.usage);
            EXPECT_EQ(r.status, t.wrong_argument_status);
        }
    }
}

// Options where users put them: before, between and after the arguments, as one run.
TEST(Options, OptionsAnywhereBeforeTheDoubleDash) {
    const json moved = {{"spidev", {{"path", "/dev/spidev0.1"}}},
                        {"i2c", {{"path", "/dev/i2c-7"}}}};
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"bridgeid", {"4", "-D", "/dev/spidev0.1"}, 0},
        {"bridgeid", {"4", "--device=/dev/spidev0.1"}, 0},
        {"flashload", {"0", "-D/dev/spidev0.1", "0", bitstream}, 0},
        {"flashload", {"0", "0", bitstream, "--device", "/dev/spidev0.1", "--batch", "32"}, 0},
        {"flashload", {"--device", "/dev/spidev0.1", "0", "0", "--", bitstream}, 0},
        {"i2cload", {"0x50", image, "-D", "/dev/i2c-7", "--status"}, 0},
        {"i2cload", {"0x50", "--status", "--device=/dev/i2c-7", image}, 0},
        {"i2cload", {"-D", "/dev/i2c-7", "--", "0x50", image}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
        const Result r = e2e::run(c.tool, c.args, {.scenario = moved});
        EXPECT_EQ(r.status, c.status) << r.out;
        const auto opens = r.events("open");
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0]["result"], "ok");
        EXPECT_FALSE(r.events("spi").empty() && r.events("i2c_write").empty());
    }
    // The help and the version are answered wherever they stand.
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.name + " with --help after its arguments");
        const Result r = e2e::run(t.name, with(t.good_args, {"--help"}));
        EXPECT_EQ(r.out.rfind("Usage: " + t.name + " [options] ", 0), 0u) << r.out;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(device_touches(r), 0u);
    }
}

// After "--" every word is an argument: an option there is an argument too many, or the file.
TEST(Options, DoubleDashEndsTheOptions) {
    const Result b = e2e::run("bridgeid", {"4", "--", "--help"});
    EXPECT_EQ(b.out,
              "Unexpected argument \"--help\": bridgeid takes 1 argument\n" + tools[0].usage);
    EXPECT_EQ(b.status, 1);
    const Result f = e2e::run("flashload", {"--", "1", "-3", bitstream});
    EXPECT_EQ(f.out, "Wrong start-address \"-3\": not a number (decimal, or hexadecimal after "
                     "0x)\n" +
                         tools[1].usage);
    EXPECT_EQ(f.status, 255);
    EXPECT_EQ(device_touches(f), 0u);
    // A --status after "--" is the image's name, and asks for no status.
    const Result i = e2e::run("i2cload", {"0x50", "--", "--status"});
    EXPECT_EQ(i.out.rfind("file_name = --status\n", 0), 0u) << i.out;
    EXPECT_EQ(i.status, 0);
    EXPECT_TRUE(i.events("i2c_write").empty());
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
    EXPECT_EQ(bridgeid.out,
              "Cant' open /dev/spidev1.0\n/dev/spidev1.0: No such file or directory\n");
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

// --status anywhere before "--" asks for the status: a script that asked for it never gets a
// silent pass from a command line that is wrong.
TEST(Options, I2cloadStatusAnywhereBeforeTheDoubleDash) {
    const json never_asks = {{"i2c", {{"board", {{"handshake", {"none"}}}}}}};
    struct Case {
        std::vector<std::string> args;
        json scenario;
        std::string first_line; // "": the run goes on to the board
        int status;
    };
    const Case cases[] = {
        {{"0x50", image, "--status"}, nullptr, "", 0},
        {{"0x50", "--status", image}, never_asks, "", 1},
        {{"0x50", image, "extra", "--status"},
         nullptr,
         "Unexpected argument \"extra\": i2cload takes 2 arguments",
         2},
        {{"0x50", "--status"}, nullptr, "Missing argument fileaddress", 2},
        {{"0x80", image, "--status"},
         nullptr,
         "Wrong iicaddress \"0x80\": not from 0x03 to 0x77",
         2},
        {{"0x50", image, "--bogus", "--status"}, nullptr, "Unknown option \"--bogus\"", 2},
        {{"0x50", image, "--status=1"},
         nullptr,
         "Option --status takes no value: \"--status=1\"",
         2},
        {{"--status=", "0x50", image}, nullptr, "Option --status takes no value: \"--status=\"", 2},
        // After "--" it is an argument, an argument too many here.
        {{"0x50", image, "--", "--status"},
         nullptr,
         "Unexpected argument \"--status\": i2cload takes 2 arguments",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = e2e::run("i2cload", c.args, {.scenario = c.scenario});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.first_line.empty()) {
            EXPECT_FALSE(r.events("i2c_write").empty()) << r.out;
        } else {
            EXPECT_EQ(r.out, c.first_line + "\n" + tools[2].usage);
            EXPECT_TRUE(r.events("i2c_write").empty());
        }
    }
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
         "Wrong iicaddress \"0x80\": not from 0x03 to 0x77\n"
         "Invalid arguments, should be ./i2cload iicaddress fileaddress\n",
         2},
        {"argument missing",
         {"0x50"},
         nullptr,
         "Missing argument fileaddress\n"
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
