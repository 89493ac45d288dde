// What boardsim writes of a run: names with any bytes in them, written as JSON that stays valid.
#include "run.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using e2e::json;
using e2e::Result;

std::string tool(const std::string &name) {
    return e2e::bin_dir() + "/" + name;
}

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

} // namespace
