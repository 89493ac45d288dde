// The one command-line reader of the board tools. Options may come before, between and after
// the arguments; "--" ends them, and every word after it is an argument. A word that starts with
// '-' and is not "-" alone is an option until then, so an argument that starts with '-' (a file
// name) goes after "--" or as "./-name"; no number the tools take starts with '-'. Each tool
// lists its options in a table; long names are matched whole (no abbreviations), and nothing is
// read from the environment.
//
//   -D PATH  -DPATH  --device PATH  --device=PATH      an option with a value
//   --status  -h                                       a flag; short flags may share a word
//
// A flag given a value ("--status=1"), an option without its value, an empty value, a number
// that getopt_integer refuses or that is outside its limits, and any option not in the table are
// errors. The reader goes on past an error, so that every known option is still seen (a tool
// can then answer in the status an option asked for; a flag given a value counts as seen).
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardtools {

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

enum class option_error : uint8_t {
    none,
    unknown,         // not in the table
    missing_value,   // the last word, with no value after it
    empty_value,     // "--device=", "-D ''"
    flag_with_value, // "--status=1"
    bad_number,      // not a number, or outside the option's limits
};

struct options_result {
    bool ok;       // false: some option was unknown or had a bad value
    int first_arg; // argv[first_arg..argc-1] are the arguments, in the order given
    // The first error: its kind, the word it is in, the option's entry (nullptr for an unknown
    // one), the option as given ("-D", "--device", "-x") and the value given.
    option_error error;
    const char *error_word;
    const option_def *error_def;
    const char *error_value;
    char error_short; // the letter, for a short option; '\0' for a long one
};

// Reads the options in argv[1..argc-1] against the table of n option definitions; values[i] is
// filled for defs[i] (the last one given counts). values must have n entries; they are cleared
// first. The words of argv are reordered so that the options (and "--") come first and the
// arguments after them, each group in the order given.
options_result read_options(int argc, char *argv[], const option_def *defs, size_t n,
                            option_value *values);
// The one line that says what is wrong with the options (Unknown option "-x"); nothing
// when there is no error.
void print_option_error(const options_result &result);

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
// prints it to standard output (the tool then touches nothing); with an error, prints the line
// that names it. Leaves argc and argv as if the options were not there: argv[1] is the first
// argument (argv[0] is then the last option word or the program's name).
command_line read_command_line(const tool_help &tool, int &argc, char **&argv,
                               const option_def *defs, size_t n, option_value *values);

template <size_t n>
command_line read_command_line(const tool_help &tool, int &argc, char **&argv,
                               const option_def (&defs)[n], option_value (&values)[n]) {
    return read_command_line(tool, argc, argv, defs, n, values);
}

// The number of arguments, against the names the tool gives them (argc and argv as
// read_command_line leaves them). On a wrong count prints the one line that says so (Missing
// argument fileaddress; Unexpected argument "4": bridgeid takes 1 argument) and gives false.
bool check_argument_count(const char *program, int argc, char *const argv[],
                          const char *const *names, size_t n);

template <size_t n>
bool check_argument_count(const char *program, int argc, char *const argv[],
                          const char *const (&names)[n]) {
    return check_argument_count(program, argc, argv, names, n);
}

// An argument that is a number from min_value to max_value (range: the limits as the help gives
// them; nullptr when any number is taken).
struct number_argument {
    const char *name;
    uint64_t min_value;
    uint64_t max_value;
    const char *range;
};

// Reads the word as the argument's number; on a word that is not one, or a number outside the
// limits, prints the one line that names the argument and why, and gives false.
bool read_number_argument(const number_argument &argument, const char *word, uint64_t *value);

// The value given, or the fallback when the option was not given.
inline const char *option_text(const option_value &value, const char *fallback) {
    return value.seen ? value.text : fallback;
}

// The device option; the help says which device and its default.
constexpr option_def device_option(const char *help) {
    return {'D', option_kind::text, "device", "PATH", help, 0, 0};
}

// The device option of the tools on spidev (bridgeid, flashload), whose device is
// /dev/spidev1.0 unless it names another (spi_bus.h: spi_device_path).
inline constexpr option_def spi_device_option =
    device_option("the spidev device (default /dev/spidev1.0)");

// The SPI clock option of the tools on spidev (--speed HZ), in place of the tool's own clock;
// the help says which that is. The speed ioctl takes 32 bits, and 0 is no clock.
constexpr option_def speed_option(const char *help) {
    return {'\0', option_kind::number, "speed", "HZ", help, 1, UINT32_MAX};
}

// The clock that a speed option asks for, or the tool's own when it was not given.
inline uint32_t option_speed(const option_value &value, uint32_t fallback) {
    return value.seen ? static_cast<uint32_t>(value.number) : fallback;
}

// The project's version, as CMake gives it ("1.0.0").
extern const char *const boardtools_version;

} // namespace boardtools
