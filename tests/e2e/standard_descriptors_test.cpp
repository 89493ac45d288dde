// A tool started with standard input, output or error closed (`>&-`, a daemon's child) must not
// hand that descriptor to its device: console text would go onto the bus as frames. Each tool,
// with each of the three closed, gets a descriptor above them for its device (the trace gives
// the number; the C library's own console writes do not pass through the simulator, so the
// number is what shows the fault here), and the device gets only the tool's own frames.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using e2e::json;
using e2e::Result;

using support::hex;

using support::read_file;

std::string data_of(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<char>((i * 29 + 3) & 0xFF);
    }
    data[0] = '\xff';
    return data;
}

const std::string image = data_of(300);
const std::string image_path = e2e::write_file("descriptors.img", image);
// Configuration data open with the sync word, as flashload requires.
const std::string bitstream = support::sync_words + data_of(292);
const std::string bitstream_path = e2e::write_file("descriptors.bit", "head" + bitstream);

struct Tool {
    std::string name;
    std::vector<std::string> args;
    // What the board must hold after a good run: only the tool's frames reached it.
    void (*check)(const Result &r);
};

void check_bridgeid(const Result &r) {
    EXPECT_EQ(r.report["uart"]["0x50000"]["text"], "\r:M0:ID 4\r");
}

void check_flashload(const Result &r) {
    std::string padded = bitstream;
    padded.resize(2 * 256, '\0');
    EXPECT_EQ(read_file(r.report_path + ".flash0.bin"), padded);
    EXPECT_TRUE(r.report["flash"]["0"]["ended"].get<bool>());
}

void check_i2cload(const Result &r) {
    std::string padded = image;
    padded.resize(3 * 128, '\0');
    EXPECT_EQ(r.report["i2c"]["image_hex"], hex(padded));
    // The first frame on the bus is the start sequence, to the board's address.
    const auto writes = r.events("i2c_write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0]["data"], "8081828384858687");
    EXPECT_EQ(writes[0]["addr"], 0x50);
}

const Tool tools[] = {
    {"bridgeid", {"4"}, check_bridgeid},
    {"flashload", {"0", "0", bitstream_path}, check_flashload},
    {"i2cload", {"--status", "0x50", image_path}, check_i2cload},
};

TEST(StandardDescriptors, EachClosedOneStaysOffTheDevice) {
    const json quick_erase = {{"flash", {{"erase_seconds", 0}}}};
    for (const Tool &t : tools) {
        for (const int closed : {0, 1, 2}) {
            SCOPED_TRACE(t.name + " with descriptor " + std::to_string(closed) + " closed");
            const Result r =
                e2e::run(t.name, t.args, {.scenario = quick_erase, .closed_fd = closed});
            EXPECT_EQ(r.status, 0) << r.out;
            const auto opens = r.events("open");
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(opens[0]["result"], "ok");
            EXPECT_GT(opens[0]["fd"].get<int>(), 2) << "the device took a standard descriptor";
            EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
            t.check(r);
            if (closed != 1) {
                EXPECT_FALSE(r.out.empty()) << "the console still gets the lines";
            }
        }
    }
}

} // namespace
