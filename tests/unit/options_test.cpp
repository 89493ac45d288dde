#include "options.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

enum { opt_help, opt_device, opt_status, opt_batch };
const option_def defs[] = {
    help_option,
    {'D', option_kind::text, "device", " PATH ", " device ", 0, 0},
    {'\0', option_kind::flag, "status", nullptr, " status ", 0, 0},
    {'b', option_kind::number, "batch", " N ", " batch ", 1, 64},
};

struct Case {
    std::vector<std::string> words; // after the program name
    bool ok;
    int first_arg;
    const char *device; // nullptr: not seen
    bool status;
    long batch; // -1: not seen
};

const Case cases[] = {
    {{}, true, 1, nullptr, false, -1},
    {{"4"}, true, 1, nullptr, false, -1},
    {{"-D", "/dev/spidev0.0", "4"}, true, 3, "/dev/spidev0.0", false, -1},
    {{"-D/dev/spidev0.0", "4"}, true, 2, "/dev/spidev0.0", false, -1},
    {{"--device", "/dev/x", "4"}, true, 3, "/dev/x", false, -1},
    {{"--device=/dev/x", "4"}, true, 2, "/dev/x", false, -1},
    {{"--device=/dev/a", "-D", "/dev/b", "1"}, true, 4, "/dev/b", false, -1}, // the last counts
    {{"--status", "0x50", "f"}, true, 2, nullptr, true, -1},
    {{"--batch", "16", "x"}, true, 3, nullptr, false, 16},
    {{"--batch=0x40"}, true, 2, nullptr, false, 64},
    {{"-b8"}, true, 2, nullptr, false, 8},
    // "--" ends the options; what follows is an argument even when it looks like one.
    {{"--", "--status"}, true, 2, nullptr, false, -1},
    {{"--status", "--", "-1"}, true, 3, nullptr, true, -1},
    // Options come before the arguments only.
    {{"4", "--status"}, true, 1, nullptr, false, -1},
    {{"-", "x"}, true, 1, nullptr, false, -1}, // "-" alone is an argument
    // Errors; the reading goes on, so a later known option is still seen.
    {{"--bogus", "4"}, false, 2, nullptr, false, -1},
    {{"-x", "--status", "4"}, false, 3, nullptr, true, -1},
    {{"-1"}, false, 2, nullptr, false, -1},
    {{"--status=1"}, false, 2, nullptr, false, -1},
    {{"--statu"}, false, 2, nullptr, false, -1},   // no abbreviations
    {{"--device"}, false, 2, nullptr, false, -1},  // no value left
    {{"--device="}, false, 2, nullptr, false, -1}, // an empty value
    {{"-D", ""}, false, 3, nullptr, false, -1},
    {{"--batch", "65"}, false, 3, nullptr, false, -1}, // above the limit
    {{"--batch", "0"}, false, 3, nullptr, false, -1},  // below it
    {{"--batch", "1"}, true, 3, nullptr, false, 1},
    {{"--batch", "0X10"}, false, 3, nullptr, false, -1},
    {{"--batch", "-1"}, false, 3, nullptr, false, -1},
    {{"--batch=12abc"}, false, 2, nullptr, false, -1},
    {{"--Device", "x"}, false, 2, nullptr, false, -1},
};

TEST(ReadOptions, Table) {
    for (const Case &c : cases) {
        std::string name = "prog";
        std::vector<char *> argv = {name.data()};
        std::vector<std::string> words = c.words;
        for (std::string &w : words) {
            name += " " + w;
            argv.push_back(w.data());
        }
        SCOPED_TRACE(name);
        argv.push_back(nullptr);
        option_value values[std::size(defs)];
        const options_result r = read_options(static_cast<int>(argv.size() - 1), argv.data(), defs,
                                              std::size(defs), values);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.first_arg, c.first_arg);
        EXPECT_EQ(values[opt_device].seen, c.device != nullptr);
        if (c.device != nullptr && values[opt_device].seen) {
            EXPECT_STREQ(values[opt_device].text, c.device);
        }
        EXPECT_EQ(values[opt_status].seen, c.status);
        EXPECT_EQ(values[opt_batch].seen, c.batch >= 0);
        if (c.batch >= 0) {
            EXPECT_EQ(values[opt_batch].number, static_cast<uint64_t>(c.batch));
        }
        EXPECT_FALSE(values[opt_help].seen);
    }
}

} // namespace
