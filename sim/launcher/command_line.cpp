/*
 * Turns the command line into an Options value, or into an exit status when the run ends before it
 * starts. parse_options() hands argv to read_options(), which takes option names from a Words
 * cursor; read_option() matches each name and pulls its value through the same cursor, so the two
 * must be called in turn. What the options leave over becomes o.argv, and only then are options
 * that clash with --list or --inspect refused. Refusals, --help and --version print their text
 * first and then throw Stop, which parse_options() turns into the status.
 */
#include "sim/launcher/command_line.h"

#include "common/options.h" // boardtools_version

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using boardtools::boardtools_version;

namespace boardsim {

namespace {

// Printed verbatim with fputs, so a percent sign in it needs no escape, but a closing parenthesis
// directly before a double quote would end the raw string early. Option names and limits stated
// here are not tied to the code that reads them: a change in read_option() or in a value check has
// to be made here too.
const char *const help_text = R"(Usage: boardsim [OPTIONS] [--] PROGRAM [ARGUMENTS...]

Runs PROGRAM (bridgeid, i2cload or flashload) on a simulated board: the spidev device
/dev/spidev1.0 with the FPGA, its UART blocks, flash controllers and cards behind it, and the
i2c-dev device /dev/i2c-1 with the firmware-loading board behind it. All waits run on a virtual
clock, so a run that takes a minute on the board ends in moments. Afterwards boardsim says what
the program printed, its exit status, what the board received and any rule the program broke.

Options:
  --scenario FILE|NAME  how the board behaves: a scenario file (a regular file), or the name of
                        one in the library (see --list), read once for every process of
                        the run; default: a healthy board
  --trace FILE          write the device operations, waits and model events of every process
                        on the board, one JSON object per line (see --trace-level)
  --trace-level LEVEL   full: every operation; packets (the default): the same, except that the
                        64 writes of each complete flash packet window are one "packet" record
                        with the packet's bytes
  --report FILE         write what the board holds at the end as JSON
  --vcd FILE            write the wires (SPI SCLK, MOSI, MISO, CS; I2C SCL, SDA) on the virtual
                        clock as a Value Change Dump for a logic-analyzer viewer; drawn from a
                        record of the first --vcd-limit frames on the wire, kept in the run
                        folder whatever --trace says
  --vcd-limit N         draw at most the first N frames (a whole number, 1 or more; an SPI
                        chip-select window or an I2C transaction, so that N covers the same
                        stretch of a run at any --batch) into the VCD (default 20000); the file
                        says where it was cut
  --emulator COMMAND    run PROGRAM through COMMAND, e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu",
                        with the libboardsim.so that PROGRAM's build put beside it; a host
                        PROGRAM (a shell) runs as it is, and each program of the emulated
                        machine that the run starts runs through COMMAND (its library:
                        --library, or the first of another machine on PATH)
  --library PATH        the libboardsim.so to preload (one built for PROGRAM's machine); any
                        other file is refused
  --list                list the scenario library, one line each (nothing else with it)
  --inspect FILE        say what flashload would do with FILE (layout, data, packets, sync word,
                        the modelled time of a run on the board of --scenario with --batch 1
                        and 32, worked out without one) and run nothing
                        else; exits 0 when flashload would take the file, 1 when it would not
                        (as flashload does, a FILE that is no regular file is refused unread);
                        no PROGRAM and no output option with it
  --grace SECONDS       how long a process of the run that is left when the program has ended
                        may go on before it gets SIGTERM, and as long again before SIGKILL (a
                        number of seconds, 0 or more, to the millisecond: 0.5; default 2; with
                        0 it gets SIGKILL at once)
  --quiet               print no summary, only the program's own output
  --help                this text
  --version             print "boardsim (boardtools) VERSION" and exit

Each option that takes a value also takes it after "=" (--trace=run.jsonl). Each FILE that
boardsim writes is checked before PROGRAM starts: "-" (standard output), a FIFO, a regular file
or a new name in a folder that exists; a regular file is written whole beside itself and renamed
into place. Anything else (a folder, a device) is refused. A flash image that the board received
goes beside a regular --report FILE as FILE.flash<N>.bin.

PROGRAM is looked up beside boardsim first, then on PATH. A statically linked PROGRAM (or a
script whose #! names one), one built for another machine than the library, a library that is
not the simulator's own, and under --emulator a program whose loader is not in the -L folder
are refused: the simulated board would not be under them. So is what cannot be started at all
(a folder, a device, a FIFO, a file without permission to execute it). Every path that names a
/dev/spidevB.C or /dev/i2c-N file is the board's (relative, with "." and "..", or through a
symbolic link alike, and through fopen and std::fstream); one the scenario does not have fails
as a missing device. The run has a /dev of its own (a private mount namespace) with no host SPI
or I2C node (where it cannot be made, boardsim says so on every run); a program of the run that
opens a device without the simulator's library, or a main program that the library did not
enter, fails the run (status 125).

PROGRAM may be a shell script that runs several tools: they share one board as processes share
a device (every open succeeds, each operation is whole, a flock on a device keeps the other opens
out), one trace, one summary and one clock: every process of the run, also one that never opens
a device (a shell, a sleep between two tools), reads the board's clock and waits on it. The
program runs in a process group of its own (with the terminal's foreground when boardsim has
it); SIGINT, SIGTERM, SIGHUP and SIGQUIT go on to that group while any process of the run
lives. boardsim waits for every process of the run; those still running --grace SECONDS (2)
after the program ended get SIGTERM, and SIGKILL as long again later; the summary names each.
With no program running (as --inspect reads its file), such a signal ends boardsim itself,
after it removes its run folder.

boardsim exits with the program's exit status (128 + the signal when one ended it); 2 for a
wrong option or an output FILE it refuses, 125 for a scenario it refuses or an output FILE it
could not write, 127 when PROGRAM cannot or must not run. Scenario keys are described in
sim/scenarios/README.md.
)";

// Ends the reading of the command line with boardsim's exit status; its line is already out.
struct Stop {
    // 0 after --help or --version, exit_usage after a refusal.
    int status;
};

// Splits on runs of white space only. Quotes and backslashes have no meaning here, so
// "qemu-aarch64 -L DIR" gives three words, and a folder name with a space in it would come apart.
std::vector<std::string> split_words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// --list and --inspect run no program and write no trace, report or wires: what would be
// ignored beside them is refused.
void refuse_ignored(const Options &o) {
    const auto refuse = [](const std::string &line) {
        std::fprintf(stderr, "boardsim: %s (see --help)\n", line.c_str());
        throw Stop{exit_usage};
    };
    // An ordinary run has nothing to check, so the rest holds only for the two modes. With both
    // given, --list is the mode named, and --inspect is then refused as one of the options beside
    // it.
    if (!o.list && o.inspect.empty()) {
        return;
    }
    const char *const mode = o.list ? "--list" : "--inspect";
    if (!o.argv.empty()) {
        refuse(std::string(mode) + " runs no program, but " + o.argv[0] + " was given");
    }
    // Goes by the names as typed, not by the values in o, since an option set to its own default
    // would look the same there as one left out. --list tolerates nothing but itself, while
    // --inspect still takes --scenario, --emulator and --library.
    for (const std::string &g : o.given) {
        if (g == "--trace" || g == "--trace-level" || g == "--report" || g == "--vcd" ||
            g == "--vcd-limit" || g == "--grace" || g == "--quiet" || (o.list && g != "--list")) {
            refuse(std::string(mode) + " takes no " + g);
        }
    }
}

// The command line's words, one at a time: each option's name, and its value, either after "="
// (--trace=run.jsonl) or as the next word. Each refusal is one line, then boardsim's end.
class Words {
  public:
    Words(int argc, char *argv[]) : argc_(argc), argv_(argv) {}

    // The next word, an option's value after "=" set aside; nullopt after the last word and at
    // "--", which is passed over.
    std::optional<std::string> next() {
        // Moves first and reads after, so at_ stays on the word handed out. That is what lets
        // value() find the following word and rest() start with the program's own name.
        if (++at_ >= argc_) {
            return std::nullopt;
        }
        std::string word = argv_[at_];
        // Steps past "--" so that rest() begins with the word after it, even if that word looks
        // like an option.
        if (word == "--") {
            ++at_;
            return std::nullopt;
        }
        // Without this, the value in "--trace=a --report b" would linger and be taken for that of
        // --report.
        inline_value_.reset();
        // Only words that begin with "--" are split, and at the first "=": "--library=/a=b" gives
        // the name "--library" and the value "/a=b". A program word such as "x=y" stays whole.
        if (const size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value_ = word.substr(eq + 1);
            word.resize(eq);
        }
        return word;
    }

    // The word read last (or the one after "--") and every word after it: the program and its
    // arguments.
    std::vector<std::string> rest() const { return {argv_ + std::min(at_, argc_), argv_ + argc_}; }

    // The option's value.
    std::string value(const char *option) {
        // An inline value counts even when it is empty ("--trace="); whether an empty one will do
        // is left to output(), named() and the number readers.
        if (inline_value_) {
            return *inline_value_;
        }
        if (at_ + 1 >= argc_) {
            refuse(option, "needs a value");
        }
        // The following word is the value whatever it looks like, a leading "--" included. Moving
        // at_ keeps next() from reading it again as an option.
        return argv_[++at_];
    }

    // An output named by an empty word would be taken for no output at all.
    std::string output(const char *option) {
        std::string path = value(option);
        if (path.empty()) {
            refuse(option, "needs a file name (\"-\" for standard output)");
        }
        return path;
    }

    // An empty word would be taken for the option left out.
    std::string named(const char *option, const char *what) {
        std::string v = value(option);
        // A value of nothing but spaces, tabs and newlines is refused as well; any other is
        // returned as typed, with its outer blanks kept.
        if (v.find_first_not_of(" \t\n") == std::string::npos) {
            refuse(option, std::string("needs ") + what);
        }
        return v;
    }

    // Returns true so that the caller can assign it straight to the option's field; "--quiet=no"
    // is refused rather than read as a setting.
    bool flag(const char *option) {
        if (inline_value_) {
            refuse(option, "takes no value");
        }
        return true;
    }

    // Static, so that the value readers outside the class can call it without a Words. As it never
    // returns, callers may use the checked value right after the test.
    [[noreturn]] static void refuse(const char *option, const std::string &why) {
        std::fprintf(stderr, "boardsim: %s %s\n", option, why.c_str());
        throw Stop{exit_usage};
    }

  private:
    int argc_;
    // Borrowed from the caller and not copied, so the array has to outlive this object; the words
    // handed out are copies.
    char **argv_;
    // Index of the word read last. It starts on argv[0], the name boardsim was called by, so the
    // first next() gives argv[1].
    int at_ = 0;
    // Set only while the current option was written with "="; an empty string here is a value,
    // unlike nullopt.
    std::optional<std::string> inline_value_;
};

// Checked here because trace_level_of() takes every word other than "full" for packets.
std::string trace_level_value(Words &w) {
    std::string level = w.value("--trace-level");
    if (level != "full" && level != "packets") {
        Words::refuse("--trace-level", "is full or packets, not \"" + level + "\"");
    }
    return level;
}

// A whole number as boardsim's options take it: in decimal, not negative, within 64 bits.
std::optional<uint64_t> whole_number(const std::string &n) {
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    const uint64_t v = std::strtoull(n.c_str(), &end, 10);
    // Each test catches what the others miss: an empty text also stops at its terminator, "12x"
    // stops early, too large a number shows only in errno, and strtoull would wrap "-1" to a huge
    // value without an error.
    if (n.empty() || *end != '\0' || errno != 0 || n[0] == '-') {
        return std::nullopt;
    }
    return v;
}

uint64_t frame_limit(Words &w) {
    const std::optional<uint64_t> limit = whole_number(w.value("--vcd-limit"));
    if (!limit || *limit == 0) {
        Words::refuse("--vcd-limit", "needs a whole number of frames, 1 or more");
    }
    return *limit;
}

// --grace: seconds as a whole number, with up to three decimals after a point (0.25); in
// milliseconds, twice of which still fits the clock's.
uint64_t grace_ms(Words &w) {
    const std::string n = w.value("--grace");
    const size_t point = n.find('.');
    // With no point, substr(0, npos) is the whole text. ".5" leaves nothing before the point and
    // is refused, so half a second has to be written "0.5".
    const std::optional<uint64_t> seconds = whole_number(n.substr(0, point));
    const std::string decimals = point == std::string::npos ? "" : n.substr(point + 1);
    // The 1 taken off leaves room for the decimals: the largest seconds accepted, times 1000 plus
    // 999 milliseconds, still stays below half of the 64-bit range.
    constexpr uint64_t most_seconds = UINT64_MAX / 2 / 1000 - 1;
    // The decimals are checked only when there is a point, so "2" passes while "2." is refused.
    // Allowing digits alone, at most three, is also what keeps stoull below from throwing.
    if (!seconds || *seconds > most_seconds ||
        (point != std::string::npos &&
         (decimals.empty() || decimals.size() > 3 ||
          decimals.find_first_not_of("0123456789") != std::string::npos))) {
        Words::refuse("--grace", "needs a number of seconds, 0 or more, with at most three "
                                 "decimals (0.25)");
    }
    // Padding with zeros and cutting to three digits turns the decimals into milliseconds: "1.25"
    // gives 1000 + 250, "0.5" gives 500, and "2" has none and adds 0.
    return *seconds * 1000 + std::stoull((decimals + "000").substr(0, 3));
}

// Reads the option named a (and its value) into o; false when a is no option but the program.
// --help and --version print their text and end the reading.
bool read_option(const std::string &a, Words &w, Options &o) {
    // Acts as soon as it is reached: words after it are not looked at, but a wrong option before
    // it has already ended the reading.
    if (a == "--help" || a == "-h") {
        w.flag("--help");
        std::fputs(help_text, stdout);
        throw Stop{0};
    }
    if (a == "--version") {
        w.flag("--version");
        std::printf("boardsim (boardtools) %s\n", boardtools_version);
        throw Stop{0};
    }
    if (a == "--scenario") {
        o.scenario = w.named("--scenario", "a scenario file or a library name (see --list)");
    } else if (a == "--trace") {
        o.trace = w.output("--trace");
    } else if (a == "--trace-level") {
        o.trace_level = trace_level_value(w);
    } else if (a == "--report") {
        o.report = w.output("--report");
    } else if (a == "--emulator") {
        // A repeated option replaces the earlier value, here as in the other branches, so the last
        // one on the line counts.
        o.emulator = split_words(w.named("--emulator", "a command (\"qemu-aarch64 -L DIR\")"));
    } else if (a == "--library") {
        o.library = w.named("--library", "a file name");
    } else if (a == "--quiet") {
        o.quiet = w.flag("--quiet");
    } else if (a == "--list") {
        o.list = w.flag("--list");
    } else if (a == "--inspect") {
        o.inspect = w.named("--inspect", "a file name");
    } else if (a == "--vcd") {
        o.vcd = w.output("--vcd");
    } else if (a == "--vcd-limit") {
        o.vcd_limit = frame_limit(w);
    } else if (a == "--grace") {
        // Has to follow all the known names, since it catches whatever else begins with "--". A
        // word with a single dash, other than -h, goes on to be taken for the program.
        o.grace_ms = grace_ms(w);
    } else if (a.rfind("--", 0) == 0) {
        std::fprintf(stderr, "boardsim: unknown option %s (see --help)\n", a.c_str());
        throw Stop{exit_usage};
    } else {
        return false;
    }
    return true;
}

// The options, in order, up to "--" or the first word that is none; the rest is the program's.
void read_options(int argc, char *argv[], Options &o) {
    Words words(argc, argv);
    while (const std::optional<std::string> a = words.next()) {
        // Recorded before it is read, under the bare name without "=" and value, which is the form
        // refuse_ignored() compares.
        o.given.push_back(*a);
        if (!read_option(*a, words, o)) {
            break;
        }
    }
    // In "boardsim --trace t.jsonl flashload --quiet", the loop stops at flashload and the program
    // gets "flashload --quiet"; that --quiet never reaches read_option().
    const std::vector<std::string> program = words.rest();
    o.argv.insert(o.argv.end(), program.begin(), program.end());
    refuse_ignored(o);
}

} // namespace

// Returns nullopt when the run should go on, otherwise the status to exit with, which may be 0. In
// that case o may be filled only in part. A command line without a program is not refused here; it
// adds nothing to o.argv.
std::optional<int> parse_options(int argc, char *argv[], Options &o) {
    try {
        read_options(argc, argv, o);
    } catch (const Stop &stop) {
        return stop.status;
    }
    return std::nullopt;
}

// Anything but "full" means packets, which covers a trace_level that no option has set.
TraceLevel trace_level_of(const Options &o) {
    return o.trace_level == "full" ? TraceLevel::full : TraceLevel::packets;
}

} // namespace boardsim
