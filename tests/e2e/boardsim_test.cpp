// What the launcher and the scenario loader promise: refusals that name the file and the key,
// the library by name, and a summary that tells what the board received.
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

using e2e::json;
using e2e::Result;

// A table test: each row is one scenario text with a single fault, run through the launcher in
// front of bridgeid. The refusal must name the dotted path of the key, with list entries counted
// from 0, so the second entry of a list reads as "answers.1".
TEST(Boardsim, RefusesABadScenarioBeforeTheProgramStarts) {
    struct Case {
        const char *name;
        const char *text;
        // Compared as the whole rest of the line, so a new key, errno name or changed wording in
        // the loader has to be carried over here word for word.
        const char *message; // after "boardsim: <file>: "
    };
    std::string bytes = "6"; // 65 bytes
    // One byte stands already and the loop adds 64 more, which makes 65: one past the limit, so
    // the row tests the boundary itself.
    for (int i = 1; i < 65; ++i) {
        bytes += ", 6";
    }
    // Kept in a named string because its row in the table stores only the pointer from c_str(); a
    // temporary would be gone before the loop reads it.
    const std::string long_answer =
        R"({"i2c": {"board": {"answers": [{"answer": [)" + bytes + "]}]}}}";
    // The rows with large numbers sit just past a limit. Address 4294967376 is 2^32 + 80, so cut
    // to 32 bits it would be 80 and pass the check for 0 to 127. An erase time of 18446744074 s is
    // 18446744074000000000 ns, more than the 18446744073709551615 that 64 bits hold, while one
    // second less still fits.
    const Case cases[] = {
        {"answer over 64 bytes", long_answer.c_str(),
         "i2c.board.answers.0.answer: an answer has at most 64 bytes"},
        {"unknown key", R"({"uart": {"0x50000": {"bussy": 3}}})",
         "uart.0x50000.bussy: unknown key (the keys here are busy, busy_from, unacknowledged)"},
        {"unknown top-level key", R"({"spi": {}})",
         "spi: unknown key (the keys here are description, spidev, fpga, uart, flash, i2c, "
         "faults, input)"},
        {"unknown UART block", R"({"uart": {"0x70000": {}}})",
         "uart.0x70000: unknown UART block (there are \"0x50000\" and \"0x60000\")"},
        {"wrong kind of value", R"({"spidev": {"present": "yes"}})",
         "spidev.present: must be true or false"},
        {"bad number", R"({"fpga": {"cards": ["two"]}})",
         "fpga.cards: must be a whole number from 1 to 7 (decimal, or hexadecimal as \"0x...\")"},
        {"card out of range", R"({"fpga": {"cards": [8]}})",
         "fpga.cards: must be a whole number from 1 to 7"},
        {"unknown fault op", R"({"faults": [{"op": "poll"}]})",
         "faults.0.op: must be open, ioctl, transfer, read, write, flock or any"},
        {"unknown errno", R"({"faults": [{"errno": "EWHAT"}]})",
         "faults.0.errno: unknown errno name \"EWHAT\" (there are EIO, ENOENT, ENODEV, ENXIO, "
         "EBUSY, EACCES, EPERM, EINVAL, ETIMEDOUT, EREMOTEIO, EAGAIN, ENOTTY, EFAULT, EMSGSIZE, "
         "ESHUTDOWN, ENOLCK, EINTR, EISDIR)"},
        {"unknown signal", R"({"faults": [{"signal": "SIGWHAT"}]})",
         "faults.0.signal: must be SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT or SIGKILL"},
        {"signal with a result", R"({"faults": [{"signal": "SIGTERM", "result": 0}]})",
         "faults.0.signal: a signal fault lets the operation run: no result or errno"},
        {"unknown input key", R"({"input": {"shrink_at": 3}})",
         "input.shrink_at: unknown key (the keys here are read_fails_at, errno, shrinks_at, "
         "grows_by, grows_with, size_larger_by, becomes_fifo)"},
        {"input size larger by a word", R"({"input": {"size_larger_by": "much"}})",
         "input.size_larger_by: must be a whole number from 0 to 281474976710656 (decimal, or "
         "hexadecimal as \"0x...\")"},
        {"input offset below 0", R"({"input": {"read_fails_at": -1}})",
         "input.read_fails_at: must be a whole number, or \"never\""},
        {"input offset as a word", R"({"input": {"shrinks_at": "soon"}})",
         "input.shrinks_at: must be a whole number (decimal, or hexadecimal as \"0x...\"), or "
         "\"never\""},
        {"input growth not whole", R"({"input": {"grows_by": 2.5}})",
         "input.grows_by: must be a whole number (decimal, or hexadecimal as \"0x...\")"},
        {"lock holder not a flag", R"({"i2c": {"held_by_other_run": 1}})",
         "i2c.held_by_other_run: must be true or false"},
        {"signal fault key twice", R"({"faults": [{"signal": "SIGINT", "signal": "SIGTERM"}]})",
         "faults.0.signal: the key appears twice"},
        {"unknown missed-frame answer", R"({"i2c": {"board": {"read_without_frame": "last"}}})",
         "i2c.board.read_without_frame: must be \"none\" or \"repeat\""},
        {"not an object", R"([1, 2])", "the scenario must be a JSON object"},
        {"spidev path of an i2c device", R"({"spidev": {"path": "/dev/i2c-1"}})",
         "spidev.path: must be a /dev/spidevB.C path"},
        {"i2c path of an spidev device", R"({"i2c": {"path": "/dev/spidev1.0"}})",
         "i2c.path: must be a /dev/i2c-N path"},
        {"i2c path without a bus number", R"({"i2c": {"path": "/dev/i2c-"}})",
         "i2c.path: must be a /dev/i2c-N path"},
        // Sections are read spidev, fpga, uart, flash, i2c, faults, input: the first bad key in
        // that order is the one named, whatever the order in the file.
        {"first bad section read", R"({"i2c": {"bus": 1}, "fpga": {"cards": [9]}})",
         "fpga.cards: must be a whole number from 1 to 7"},
        // Each of these wrapped around to a small number, or overflowed the clock.
        {"erase time past the clock", R"({"flash": {"erase_seconds": 18446744074}})",
         "flash.erase_seconds: must be a whole number from 0 to 18446744073, or \"never\""},
        {"bus speed past 32 bits", R"({"i2c": {"bus_hz": 4294967297}})",
         "i2c.bus_hz: must be a whole number from 1 to 4294967295"},
        {"address past 32 bits", R"({"i2c": {"address": 4294967376}})",
         "i2c.address: must be a whole number from 0 to 127"},
        {"spi speed past 32 bits", R"({"spidev": {"default_speed_hz": 4294967296}})",
         "spidev.default_speed_hz: must be a whole number from 1 to 4294967295"},
        {"busy value past 32 bits", R"({"flash": {"busy_value": 4294967296}})",
         "flash.busy_value: must be a whole number from 0 to 4294967295"},
        {"errno past int", R"({"faults": [{"errno": 4294967300}]})",
         "faults.0.errno: must be an errno name (EIO, ENOENT, ENODEV, ENXIO, EBUSY, EACCES, EPERM, "
         "EINVAL, ETIMEDOUT, EREMOTEIO, EAGAIN, ENOTTY, EFAULT, EMSGSIZE, ESHUTDOWN, ENOLCK, "
         "EINTR, EISDIR) or a whole number from 1 to 4095"},
        // A fault that would never fire.
        {"fault count 0", R"({"faults": [{"count": 0}]})",
         "faults.0.count: must be a whole number, 1 or more, or \"rest\""},
        {"fault count text", R"({"faults": [{"count": "all"}]})",
         "faults.0.count: must be a whole number, 1 or more, or \"rest\""},
        {"fault nth 0", R"({"faults": [{"nth": 0}]})",
         "faults.0.nth: must be a whole number, 1 or more"},
        {"fault result below -1", R"({"faults": [{"result": -2}]})",
         "faults.0.result: must be a whole number from -1 to 2147483647"},
        {"fault result not whole", R"({"faults": [{"result": 1.5}]})",
         "faults.0.result: must be a whole number from -1 to 2147483647"},
        {"fault result past int", R"({"faults": [{"result": 4294967296}]})",
         "faults.0.result: must be a whole number from -1 to 2147483647"},
        {"count or never as text", R"({"uart": {"0x50000": {"busy_from": "soon"}}})",
         "uart.0x50000.busy_from: must be a whole number (decimal, or hexadecimal as \"0x...\"), "
         "or \"never\""},
        // A JSON document keeps only the last of two equal keys: the first would be lost unsaid.
        {"key twice in a fault", R"({"faults": [{"op": "read", "op": "write"}]})",
         "faults.0.op: the key appears twice"},
        {"top-level key twice", R"({"uart": {"0x50000": {}}, "uart": {}})",
         "uart: the key appears twice"},
        {"key twice in a list entry",
         R"({"i2c": {"board": {"answers": [{"answer": "NAK"}, {"answer": "ACK", "answer": "NAK"}]}}})",
         "i2c.board.answers.1.answer: the key appears twice"},
        {"call cost over a second", R"({"spidev": {"call_us": 1000001}})",
         "spidev.call_us: must be a whole number from 0 to 1000000"},
        {"bufsiz 0", R"({"spidev": {"bufsiz": 0}})",
         "spidev.bufsiz: must be a whole number from 1 to 1048576"},
        {"alignment not a power of two", R"({"spidev": {"alignment": 96}})",
         "spidev.alignment: must be a power of two from 1 to 1048576"},
        {"i2c call cost", R"({"i2c": {"call_us": "slow"}})",
         "i2c.call_us: must be a whole number from 0 to 1000000 (decimal, or hexadecimal as "
         "\"0x...\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = e2e::write_file("bad.json", c.text);
        const Result r = e2e::boardsim({"--scenario", file, "--", "bridgeid", "4"});
        // 125 is the status for a scenario that cannot be used. Mistakes in boardsim's own options
        // end with 2, and a program's own status is passed on, so the three can be told apart.
        EXPECT_EQ(r.status, 125);
        // The full text of standard error is compared, so a second message, or a warning beside
        // the right one, fails too.
        EXPECT_EQ(r.err, "boardsim: " + file + ": " + c.message + "\n");
        // bridgeid echoes its command on standard output even when the send then fails, so empty
        // output shows that it was not started.
        EXPECT_EQ(r.out, "") << "the program must not have run";
    }
}

// A section given empty is the same board as a section left out: every key takes its default.
TEST(Boardsim, EmptySectionsAreTheDefaultBoard) {
    // The scenario names both UART blocks and two flash targets with nothing in them, so defaults
    // are tested inside nested entries as well as for whole sections.
    const json empty = {{"spidev", json::object()},
                        {"fpga", json::object()},
                        {"uart", {{"0x50000", json::object()}, {"0x60000", json::object()}}},
                        {"flash", {{"targets", {{"0", json::object()}, {"1", json::object()}}}}},
                        {"i2c", {{"board", json::object()}}},
                        {"faults", json::array()},
                        {"input", json::object()}};
    const std::string file = e2e::write_file("empty.json", empty.dump());
    const std::string image = e2e::write_file("image.bin", std::string(300, '\x5a'));
    // Two programs, because one alone leaves part of the board unused: bridgeid talks over the SPI
    // device and i2cload takes an address and an image file.
    for (const std::vector<std::string> &program :
         {std::vector<std::string>{"bridgeid", "4"},
          std::vector<std::string>{"i2cload", "0x50", image}}) {
        SCOPED_TRACE(program[0]);
        // The two command lines differ only in the --scenario pair. The report goes to standard
        // output with "-", and --quiet keeps the summary out of it, so what follows the program's
        // output is the JSON alone.
        std::vector<std::string> with = {"--scenario", file, "--report", "-", "--quiet", "--"};
        std::vector<std::string> without = {"--report", "-", "--quiet", "--"};
        with.insert(with.end(), program.begin(), program.end());
        without.insert(without.end(), program.begin(), program.end());
        const Result a = e2e::boardsim(with);
        const Result b = e2e::boardsim(without);
        // These are assertions that end the test, since the output of a failed run may hold no
        // report and parsing it would throw.
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        // The report follows the program's output; the programs' pids are the only difference,
        // and the run folder holds the run's copy of the scenario besides.
        const auto report = [](const std::string &out) {
            // The report starts at the first line that opens with a brace. If there is no such
            // line, find gives npos, and npos + 1 wraps to 0: the whole output is parsed, which is
            // right when the program printed nothing.
            json r = json::parse(out.substr(out.find("\n{") + 1));
            for (json &p : r["programs"]) {
                // Process ids differ from run to run, so they must go before the reports can be
                // compared as whole documents.
                p.erase("pid");
            }
            return r;
        };
        json with_report = report(a.out);
        // Takes off the size of the scenario copy, which only the first run has. This counts on
        // the copy having the same length as the text written above, so the same dump() has to be
        // used in both places.
        with_report["run_folder_bytes"] =
            with_report["run_folder_bytes"].get<uint64_t>() - empty.dump().size();
        EXPECT_EQ(with_report, report(b.out));
        // Equal reports could still both lack these sections, so their sizes are checked on their
        // own.
        EXPECT_EQ(with_report["uart"].size(), 2u);
        EXPECT_EQ(with_report["flash"].size(), 5u) << "the local FPGA and cards 1 to 4";
    }
}

TEST(Boardsim, RefusesMalformedJsonAndUnknownNames) {
    // The text stops where the value of "uart" should begin, so the JSON parser itself has to
    // refuse it.
    const std::string file = e2e::write_file("broken.json", "{\"uart\": ");
    Result r = e2e::boardsim({"--scenario", file, "--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 125);
    // rfind from position 0 is a test for a prefix. Only boardsim's part of the line is fixed; the
    // parser's own explanation after it may vary.
    EXPECT_EQ(r.err.rfind("boardsim: " + file + ": not valid JSON: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");

    // A NUL byte is refused wherever it is, also after a whole object: nothing of the file is
    // taken as the scenario up to it.
    const std::string nul_byte(1, '\0');
    // The three places are after a complete object, between tokens and inside a string. Lines and
    // columns count from 1: {"description": "a"} is 20 characters long, so the NUL byte after it
    // is at column 21, and the count starts again after the newline in the second text.
    for (const auto &[text, where] : std::vector<std::pair<std::string, std::string>>{
             {"{\"description\": \"a\"}" + nul_byte + "{\"bogus\": 1}", "line 1, column 21"},
             {"{\n  \"uart\": {}" + nul_byte + "\n}", "line 2, column 13"},
             {"{\"description\": \"a" + nul_byte + "b\"}", "line 1, column 19"}}) {
        SCOPED_TRACE(where);
        const std::string nul = e2e::write_file("nul.json", text);
        r = e2e::boardsim({"--scenario", nul, "--", "bridgeid", "4"});
        EXPECT_EQ(r.status, 125);
        // Unlike the parser's message above, this one is matched in full, position included.
        EXPECT_EQ(r.err, "boardsim: " + nul + ": not valid JSON: a NUL byte at " + where + "\n");
        EXPECT_EQ(r.out, "");
    }

    // An argument that is neither a file nor a library name is still a scenario that cannot be
    // used, hence 125 again and not 2.
    r = e2e::boardsim({"--scenario", "no-such-scenario", "--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "boardsim: no scenario file or library scenario named \"no-such-scenario\" "
                     "(see --list)\n");

    // The unknown option stands before "--", so it is boardsim's to refuse and is not taken as an
    // argument of bridgeid.
    r = e2e::boardsim({"--frobnicate", "--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "boardsim: unknown option --frobnicate (see --help)\n");
}

// --grace takes seconds, 0 or more, to the millisecond; anything else is one line and status 2,
// and nothing runs.
TEST(Boardsim, RefusesABadGrace) {
    // A decimal point needs digits on both sides, and signs, exponents, units and hexadecimal are
    // refused. The last two are well formed but too large: the first does not fit in 64 bits, and
    // 9223372036854775 s still fits a signed 64-bit count as milliseconds but no longer as
    // microseconds. They get the same line as the malformed ones.
    for (const char *grace : {"", "-1", "x", "1.", ".5", "1.2345", "1,5", "1e3", "0x10", "2s",
                              "99999999999999999999", "9223372036854775"}) {
        SCOPED_TRACE(grace);
        const Result r = e2e::boardsim({"--grace", grace, "--", "bridgeid", "4"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "boardsim: --grace needs a number of seconds, 0 or more, with at most "
                         "three decimals (0.25)\n");
        EXPECT_EQ(r.out, "");
    }
}

// The version, as the tools give theirs, wherever it stands among boardsim's options; the
// program after it is not started.
TEST(Boardsim, VersionIsTheProjectsAndRunsNothing) {
    const std::string trace = e2e::scratch_dir() + "/version-trace.jsonl";
    // A trace left by an earlier run would look like a run started by this test. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(trace);
    // The last row leaves out "--", so the program's name directly follows the option. It also
    // asks for a trace, which gives the check after the loop something to look for.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--version"},
                                               {"--quiet", "--version", "--", "bridgeid", "4"},
                                               {"--trace", trace, "--version", "bridgeid", "4"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, 0);
        // The version is joined to the text by the preprocessor's rules for adjacent strings, so
        // the macro has to be a string literal.
        EXPECT_EQ(r.out, "boardsim (boardtools) " BOARDTOOLS_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(trace)) << "a run was started";

    const Result refused = e2e::boardsim({"--version=1"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "boardsim: --version takes no value\n");

    const Result help = e2e::boardsim({"--help"});
    EXPECT_EQ(help.status, 0);
    // The newline and two spaces pin the option's own entry in the list; a mention of --version
    // within a sentence would not match.
    EXPECT_NE(help.out.find("\n  --version "), std::string::npos) << help.out;
    // What it says of the clock is what a run does (BoardClock.AScriptsSleepIsBoardTime): a
    // process that never opens a device waits on the board's clock too.
    EXPECT_NE(help.out.find("every process of the run, also one that never opens\na device (a "
                            "shell, a sleep between two tools), reads the board's clock and "
                            "waits on it"),
              std::string::npos)
        << help.out;
    // The help must not also claim the opposite of the sentence checked above.
    EXPECT_EQ(help.out.find("waits are real"), std::string::npos) << help.out;
}

// A scenario is read only from a regular file: a FIFO with no writer would block the open.
TEST(Boardsim, RefusesAScenarioThatIsNoRegularFile) {
    const std::string fifo = e2e::scratch_dir() + "/scenario.fifo";
    const std::string dir = e2e::scratch_dir() + "/scenario-dir";
    // mkfifo fails if the path already exists, so the scratch folder must not hold this name yet;
    // create_directories below has no such condition.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir);
    const std::pair<std::string, const char *> cases[] = {
        {fifo, "a FIFO"}, {dir, "a directory"}, {"/dev/null", "a character device"}};
    for (const auto &[path, kind] : cases) {
        SCOPED_TRACE(path);
        const Result r = e2e::boardsim({"--scenario", path, "--", "bridgeid", "4"});
        // A launcher that opened the FIFO would wait for a writer, and that shows here as a
        // time-out, apart from a wrong message.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.err, "boardsim: " + path + ": cannot read the scenario: it is " + kind +
                             ", not a regular file\n");
        EXPECT_EQ(r.out, "") << "the program must not have run";
    }
}

TEST(Boardsim, EveryLibraryScenarioLoadsAndDescribesItself) {
    // Each file of the library, by name, with the description it holds.
    std::map<std::string, std::string> library;
    // The order of a directory listing is not defined. The map sorts by name, so the comparison
    // with --list further down does not depend on it.
    for (const auto &entry : std::filesystem::directory_iterator(BOARDSIM_SCENARIO_DIR)) {
        if (entry.path().extension() == ".json") {
            std::ifstream in(entry.path());
            // A file without a description is stored with an empty one, which the loop below
            // reports under the scenario's name; a file that is not valid JSON throws here.
            library[entry.path().stem().string()] = json::parse(in).value("description", "");
        }
    }
    for (const auto &[name, description] : library) {
        SCOPED_TRACE(name);
        EXPECT_NE(description, "") << "every library scenario says what it does";
        // The status is not checked, because a scenario may well make bridgeid fail:
        // uart-stays-busy ends it with 1. An empty standard error and the scenario's name in the
        // summary show that it was loaded.
        const Result r = e2e::boardsim({"--scenario", name, "--", "bridgeid", "4"});
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("; scenario: " + name + " (" + description + ")\n"), std::string::npos)
            << r.out;
    }
    // --list names each of them once, with its description.
    const Result list = e2e::boardsim({"--list"});
    EXPECT_EQ(list.status, 0);
    std::map<std::string, std::string> listed;
    std::vector<std::string> order;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        // The name ends at the first space, and the description starts at the next character that
        // is not one. A line with no space, or with nothing after the name, leaves text at npos
        // and stops the test before substr can use it.
        const size_t gap = line.find(' ');
        const size_t text = line.find_first_not_of(' ', gap);
        ASSERT_NE(text, std::string::npos) << line;
        // The map alone would merge a name listed twice, so the vector keeps every line for the
        // count at the end.
        order.push_back(line.substr(0, gap));
        listed[order.back()] = line.substr(text);
    }
    // Equality works both ways: a file missing from the list fails, and so does a listed name
    // without a file.
    EXPECT_EQ(listed, library);
    EXPECT_EQ(order.size(), listed.size()) << "a name listed twice";
}

// Runs on the default board, without --quiet, so that the summary is printed. The board time adds
// up from its parts: 20 messages of 80 bits at 20 MHz take 80 us, 21 kernel calls of 50 us take
// 1050 us, and with the pause of one second that is 1.001130 s.
TEST(Boardsim, SummaryTellsWhatTheUartBlocksReceived) {
    const Result r = e2e::boardsim({"--", "bridgeid", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The program's output comes first and unchanged, with its raw carriage returns, then an empty
    // line and the summary.
    EXPECT_EQ(r.out.rfind("cmd=\r:M0:ID 4\r\n\n== boardsim: bridgeid exited with status 0", 0), 0u)
        << r.out;
    // Here the carriage returns are written as \r, so the received text stays on one line. Both
    // count among the 10 characters.
    EXPECT_NE(r.out.find("UART 0x50000: received 10 characters \"\\r:M0:ID 4\\r\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("UART 0x60000: received nothing"), std::string::npos);
    // Twenty 10-byte messages at 20 MHz; the speed setting and the messages, 50 us each.
    EXPECT_NE(r.out.find("Board time: 1.001130 s (waits 1.000000 s in 1 calls, on the wire "
                         "0.000080 s, chip-select changes 0.000000 s in 0, kernel calls "
                         "0.001050 s in 21)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Rules broken: none"), std::string::npos);
}

TEST(Boardsim, PassesTheProgramsStatusOn) {
    // --quiet drops the summary, so the output can be compared as a whole and must be bridgeid's
    // alone.
    const Result r =
        e2e::boardsim({"--scenario", "uart-stays-busy", "--quiet", "--", "bridgeid", "4"});
    // The 1 is bridgeid's own failure status, handed on as it is: the scenario loaded and the
    // program ran.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cmd=\r:M0:ID 4\r\nUART at 0x50004 stayed full for 1000 ms: 4 of 10 "
                     "characters sent\n");
}

} // namespace
