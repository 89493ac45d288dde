// What boardsim writes of a run: names with any bytes in them, written as JSON that stays valid;
// outputs that are boardsim's own streams, written straight to them; and the names boardsim
// makes beside the report, never written through a link.
#include "tests/support/e2e_run.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using e2e::json;
using e2e::Result;
using e2e::tool;

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A bitstream with data from byte 0: an 0xFF, the sync word, then zeros.
std::string bitstream(size_t n) {
    std::string data(n, '\0');
    data.replace(0, 5, "\xff\xaa\x99\x55\x66");
    return data;
}

// A file name in Latin-1 (not UTF-8) and one whose last character is cut after its first
// byte: the tool runs as it would anywhere, and the trace and the report name the file with
// each stray byte as \u00XX.
TEST(RunOutputs, AFileNameThatIsNotUtf8EndsNoRun) {
    const struct {
        std::string tool;
        std::vector<std::string> args; // before the file
        std::string name;
        std::string bytes;
        std::string escaped;
    } cases[] = {
        {"flashload", {"1", "0x400000"}, "design\xe9.bit", bitstream(1000), "design\\u00e9.bit"},
        {"i2cload", {"0x50"}, "image\xc3.bin", std::string(300, 'f'), "image\\u00c3.bin"},
    };
    for (const auto &c : cases) {
        const std::string file = e2e::write_file(c.name, c.bytes);
        const std::string trace = e2e::scratch_dir() + "/" + c.tool + ".names.jsonl";
        const std::string report = e2e::scratch_dir() + "/" + c.tool + ".names.json";
        std::vector<std::string> args = {"--trace", trace, "--report", report, "--", tool(c.tool)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file);
        const Result r = e2e::boardsim(args);
        EXPECT_EQ(r.status, 0) << c.tool << r.out << r.err;
        EXPECT_EQ(r.err.find("UTF-8"), std::string::npos) << r.err;

        const std::string trace_text = read_bytes(trace);
        EXPECT_NE(trace_text.find("\"path\":\"" + e2e::scratch_dir() + "/" + c.escaped + "\""),
                  std::string::npos)
            << trace_text.substr(0, 400);
        const std::vector<json> lines = e2e::read_trace(trace); // each line is JSON
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["ev"], "exit");

        const std::string report_text = read_bytes(report);
        EXPECT_NE(report_text.find("\"input\": \"" + e2e::scratch_dir() + "/" + c.escaped + "\""),
                  std::string::npos)
            << report_text;
        const json parsed = json::parse(report_text);
        EXPECT_EQ(parsed["programs"].size(), 1u);
    }
}

// Scripts run by sh, and a script under --emulator is refused: these run natively only.
#define NATIVE_ONLY()                                                                              \
    if (!e2e::run_prefix().empty()) {                                                              \
        GTEST_SKIP() << "a shell script does not run under the emulator";                          \
    }

// An output named by one of boardsim's own streams goes to that stream as it stands: a file
// the shell redirected it to keeps the program's output and the summary around the trace, and
// standard error stays standard error.
TEST(RunOutputs, TheRunsOwnStreamsAreWrittenStraightToThem) {
    NATIVE_ONLY();
    const std::string image = e2e::write_file("streams.img", std::string(300, 'f'));
    const struct {
        std::string options;  // boardsim's
        std::string redirect; // the shell's
        bool summary_in_file; // the program's output and the summary are in out.txt too
        std::vector<std::string> in_file;
    } cases[] = {
        {"--trace /dev/stdout", "> out.txt", true, {"{\"dev\":\"i2c\",\"ev\":\"open\""}},
        {"--trace /proc/self/fd/1", "> out.txt", true, {"\"ev\":\"exit\""}},
        {"--report /dev/stderr", "> summary.txt 2> out.txt", false, {"\"programs_seen\": 1"}},
        {"--trace /dev/fd/3 --report /proc/self/fd/3",
         "> summary.txt 3> out.txt",
         false,
         {"\"ev\":\"exit\"", "\"programs_seen\": 1"}},
        {"--vcd /dev/stderr", "> summary.txt 2> out.txt", false, {"$timescale", "$enddefinitions"}},
    };
    int k = 0;
    for (const auto &c : cases) {
        const std::string dir = e2e::scratch_dir() + "/streams" + std::to_string(++k);
        std::filesystem::create_directory(dir);
        const Result r =
            e2e::shell("cd " + dir + " && echo before >out.txt && " + tool("boardsim") + " " +
                       c.options + " -- " + tool("i2cload") + " 0x50 " + image + " " + c.redirect);
        EXPECT_EQ(r.status, 0) << c.options << r.err;
        const std::string file = read_bytes(dir + "/out.txt");
        const std::string summary = c.summary_in_file ? file : read_bytes(dir + "/summary.txt");
        EXPECT_NE(summary.find("update result ok!"), std::string::npos) << c.options << summary;
        EXPECT_NE(summary.find("\n== boardsim: i2cload exited with status 0"), std::string::npos)
            << c.options << summary;
        EXPECT_EQ(file.find("before"), std::string::npos) << c.options; // the shell's truncation
        for (const std::string &text : c.in_file) {
            EXPECT_NE(file.find(text), std::string::npos) << c.options << ": " << text;
        }
        // Nothing was made beside the stream's file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                                std::filesystem::directory_iterator()),
                  c.summary_in_file ? 1 : 2)
            << c.options;
    }
    // A descriptor that is closed or open only for reading is refused before anything runs.
    for (const std::string &redirect : {std::string(" 7>&-"), " 7<" + image}) {
        const Result refused = e2e::shell(tool("boardsim") + " --trace /dev/fd/7 -- " +
                                          tool("i2cload") + " 0x50 " + image + redirect);
        EXPECT_EQ(refused.status, 2) << redirect;
        EXPECT_NE(refused.err.find("boardsim: --trace /dev/fd/7: Bad file descriptor"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out.find("update result"), std::string::npos) << redirect;
    }
}

// report.json.flash1.bin is a name boardsim makes: a symbolic link that holds it is refused
// before the run, and the file it points at keeps its bytes.
TEST(RunOutputs, AnImageNameTakenByASymbolicLinkIsRefused) {
    const std::string dir = e2e::scratch_dir() + "/sidelink";
    std::filesystem::create_directory(dir);
    const std::string victim = e2e::write_file("sidelink.victim", "keep me\n");
    std::filesystem::create_symlink(victim, dir + "/report.json.flash1.bin");
    const std::string bit = e2e::write_file("sidelink.bit", bitstream(1000));
    const Result r = e2e::boardsim(
        {"--report", dir + "/report.json", "--", tool("flashload"), "1", "0x400000", bit});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("boardsim: --report " + dir +
                         "/report.json.flash1.bin: a symbolic link (boardsim names this file "
                         "itself and writes through no link)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("flashload"), std::string::npos) << r.out; // nothing ran
    EXPECT_EQ(read_bytes(victim), "keep me\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/report.json"));
}

} // namespace
