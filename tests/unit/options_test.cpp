#include "common/options.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

using boardtools::help_option;
using boardtools::option_def;
using boardtools::option_error;
using boardtools::option_kind;
using boardtools::option_value;
using boardtools::options_result;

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
    std::vector<std::string> args; // the arguments, in order, once the options are read
    const char *device;            // nullptr: not seen
    bool status;
    long batch; // -1: not seen
    option_error error = option_error::none;
};

const Case cases[] = {
    {{}, true, {}, nullptr, false, -1},
    {{"4"}, true, {"4"}, nullptr, false, -1},
    {{"-D", "/dev/spidev0.0", "4"}, true, {"4"}, "/dev/spidev0.0", false, -1},
    {{"-D/dev/spidev0.0", "4"}, true, {"4"}, "/dev/spidev0.0", false, -1},
    {{"--device", "/dev/x", "4"}, true, {"4"}, "/dev/x", false, -1},
    {{"--device=/dev/x", "4"}, true, {"4"}, "/dev/x", false, -1},
    {{"--device=/dev/a", "-D", "/dev/b", "1"}, true, {"1"}, "/dev/b", false, -1}, // the last counts
    {{"--status", "0x50", "f"}, true, {"0x50", "f"}, nullptr, true, -1},
    {{"--batch", "16", "x"}, true, {"x"}, nullptr, false, 16},
    {{"--batch=0x40"}, true, {}, nullptr, false, 64},
    {{"-b8"}, true, {}, nullptr, false, 8},
    // Options before, between and after the arguments; the arguments keep their order.
    {{"4", "--status"}, true, {"4"}, nullptr, true, -1},
    {{"0x50", "--status", "f"}, true, {"0x50", "f"}, nullptr, true, -1},
    {{"1", "-D", "/dev/x", "2", "--batch=3", "3"}, true, {"1", "2", "3"}, "/dev/x", false, 3},
    {{"a", "b", "--batch", "4"}, true, {"a", "b"}, nullptr, false, 4},
    // Short flags share a word; a value option takes the rest of it.
    {{"-hD/dev/x", "4"}, true, {"4"}, "/dev/x", false, -1},
    // An option's value is the next word, whatever it looks like.
    {{"-D", "--status", "4"}, true, {"4"}, "--status", false, -1},
    {{"--device", "--", "4"}, true, {"4"}, "--", false, -1},
    // "--" ends the options; what follows is an argument even when it looks like one.
    {{"--", "--status"}, true, {"--status"}, nullptr, false, -1},
    {{"--status", "--", "-1"}, true, {"-1"}, nullptr, true, -1},
    {{"a", "--", "-b", "--", "c"}, true, {"a", "-b", "--", "c"}, nullptr, false, -1},
    {{"x", "--batch", "2", "--", "--batch", "5"}, true, {"x", "--batch", "5"}, nullptr, false, 2},
    {{"-", "x"}, true, {"-", "x"}, nullptr, false, -1}, // "-" alone is an argument
    // Errors; the reading goes on, so a later known option is still seen.
    {{"--bogus", "4"}, false, {"4"}, nullptr, false, -1, option_error::unknown},
    {{"-x", "--status", "4"}, false, {"4"}, nullptr, true, -1, option_error::unknown},
    {{"4", "-hx"}, false, {"4"}, nullptr, false, -1, option_error::unknown},
    {{"-1"}, false, {}, nullptr, false, -1, option_error::unknown},
    // A flag given a value is wrong, but counts as asked for.
    {{"--status=1"}, false, {}, nullptr, true, -1, option_error::flag_with_value},
    {{"--statu"}, false, {}, nullptr, false, -1, option_error::unknown}, // no abbreviations
    {{"--stat", "x"}, false, {"x"}, nullptr, false, -1, option_error::unknown},
    {{"--device"}, false, {}, nullptr, false, -1, option_error::missing_value},
    {{"4", "-D"}, false, {"4"}, nullptr, false, -1, option_error::missing_value},
    {{"--device="}, false, {}, nullptr, false, -1, option_error::empty_value},
    {{"-D", ""}, false, {}, nullptr, false, -1, option_error::empty_value},
    {{"--batch", "65"}, false, {}, nullptr, false, -1, option_error::bad_number}, // above the limit
    {{"--batch", "0"}, false, {}, nullptr, false, -1, option_error::bad_number},  // below it
    {{"--batch", "1"}, true, {}, nullptr, false, 1},
    {{"--batch", "0X10"}, false, {}, nullptr, false, -1, option_error::bad_number},
    {{"--batch", "-1"}, false, {}, nullptr, false, -1, option_error::bad_number},
    {{"--batch=12abc"}, false, {}, nullptr, false, -1, option_error::bad_number},
    {{"--Device", "x"}, false, {"x"}, nullptr, false, -1, option_error::unknown},
    // Only the first error is named.
    {{"--batch=0", "--bogus"}, false, {}, nullptr, false, -1, option_error::bad_number},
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
        const int argc = static_cast<int>(argv.size() - 1);
        const options_result r = read_options(argc, argv.data(), defs, std::size(defs), values);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        std::vector<std::string> args;
        for (int i = r.first_arg; i < argc; ++i) {
            args.emplace_back(argv[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(values[opt_device].seen, c.device != nullptr);
        if (c.device != nullptr && values[opt_device].seen) {
            EXPECT_STREQ(values[opt_device].text, c.device);
        }
        EXPECT_EQ(values[opt_status].seen, c.status);
        EXPECT_EQ(values[opt_batch].seen, c.batch >= 0);
        if (c.batch >= 0) {
            EXPECT_EQ(values[opt_batch].number, static_cast<uint64_t>(c.batch));
        }
        EXPECT_EQ(values[opt_help].seen, name.find("-h") != std::string::npos);
    }
}

} // namespace
