// The one command-line option reader of the board tools. Options come before the arguments and
// "--" ends them; each tool lists its options in a table. A word that starts with '-' and is not
// "-" alone is an option while options last.
//
//   -D PATH  -DPATH  --device PATH  --device=PATH      an option with a value
//   --status                                           a flag
//
// A flag given a value ("--status=1"), an option without its value, an empty value, a number
// that getopt_integer refuses or that is outside its limits, and any option not in the table are
// errors. The reader goes on past an error, so that every known option is still seen (a tool
// can then answer in the status an option asked for).
#pragma once

#include <cstddef>
#include <cstdint>

enum class option_kind : uint8_t {
    flag,   // no value
    text,   // any non-empty word
    number, // a getopt_integer number from min_value to max_value
};

struct option_def {
    char short_name; // '\0' when there is none
    option_kind kind;
    const char *long_name;  // without the leading "--"
    const char *value_name; // shown in the help: "PATH", "N"; nullptr for a flag
    const char *help;       // one line, shown after the option in the help
    uint64_t min_value;     // number options only
    uint64_t max_value;
};

struct option_value {
    bool seen;
    const char *text; // the value as given (text and number options)
    uint64_t number;  // number options only
};

struct options_result {
    bool ok;       // false: some option was unknown or had a bad value
    int first_arg; // index in argv of the first argument after the options (argc if none)
};

// Reads the options in argv[1..argc-1] against the table of n option definitions; values[i] is
// filled for defs[i] (the last one given counts). values must have n entries; they are cleared
// first.
options_result read_options(int argc, char *const argv[], const option_def *defs, size_t n,
                            option_value *values);

// The two options every tool takes; their table entries are these.
inline constexpr option_def help_option = {
    'h', option_kind::flag, "help", nullptr, "print this help and exit", 0, 0};
inline constexpr option_def version_option = {
    '\0', option_kind::flag, "version", nullptr, "print the version and exit", 0, 0};

// What a tool's help says besides its options: the usage with what each argument is, and the
// exit statuses, each a few lines ending in a line break.
struct tool_help {
    const char *program;
    const char *usage;
    const char *exit_statuses;
};

struct command_line {
    bool answered; // the help or the version was printed: the tool ends with status 0
    bool ok;       // false: an option was unknown or had a bad value
};

// Reads the options; when they were read without error and ask for the help or the version,
// prints it to standard output (the tool then touches nothing). Leaves argc and argv as if the
// options were not there: argv[1] is the first argument (argv[0] is then the last option word or
// the program's name).
command_line read_command_line(const tool_help &tool, int &argc, char **&argv,
                               const option_def *defs, size_t n, option_value *values);

template <size_t n>
command_line read_command_line(const tool_help &tool, int &argc, char **&argv,
                               const option_def (&defs)[n], option_value (&values)[n]) {
    return read_command_line(tool, argc, argv, defs, n, values);
}

// The value given, or the fallback when the option was not given.
inline const char *option_text(const option_value &value, const char *fallback) {
    return value.seen ? value.text : fallback;
}

// The device option; the help says which device and its default.
constexpr option_def device_option(const char *help) {
    return {'D', option_kind::text, "device", "PATH", help, 0, 0};
}

// The project's version, as CMake gives it ("1.0.0").
extern const char *const boardtools_version;
