// boardsim: runs one of the board tools on the simulated board, then says what the board got.
#include "board.h"
#include "env.h"
#include "host_devices.h"
#include "inspect.h"
#include "output_file.h"
#include "program_check.h"
#include "programs.h"
#include "region.h"
#include "summary.h"
#include "vcd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef BOARDSIM_SOURCE_SCENARIOS
#define BOARDSIM_SOURCE_SCENARIOS ""
#endif

namespace fs = std::filesystem;
using boardsim::json;

namespace {

constexpr int exit_usage = 2;
constexpr int exit_setup = 125;
constexpr int exit_cannot_run = 127;

const char *const help_text = R"(Usage: boardsim [OPTIONS] [--] PROGRAM [ARGUMENTS...]

Runs PROGRAM (bridgeid, i2cload or flashload) on a simulated board: the spidev device
/dev/spidev1.0 with the FPGA, its UART blocks, flash controllers and cards behind it, and the
i2c-dev device /dev/i2c-1 with the firmware-loading board behind it. All waits run on a virtual
clock, so a run that takes a minute on the board ends in moments. Afterwards boardsim says what
the program printed, its exit status, what the board received and any rule the program broke.

Options:
  --scenario FILE|NAME  how the board behaves: a scenario file (a regular file), or the name of
                        one in the library (see --list); default: a healthy board
  --trace FILE          write the device operations, waits and model events of every process
                        on the board, one JSON object per line (see --trace-level)
  --trace-level LEVEL   full: every operation; packets (the default, but full with --vcd): the
                        same, except that the 64 writes of each complete flash packet window are
                        one "packet" record with the packet's bytes
  --report FILE         write what the board holds at the end as JSON
  --vcd FILE            write the wires (SPI SCLK, MOSI, MISO, CS; I2C SCL, SDA) on the virtual
                        clock as a Value Change Dump for a logic-analyzer viewer; drawn from
                        the trace at the full level, so --trace must then be a regular file
                        and --trace-level packets is refused
  --vcd-limit N         draw at most N bus operations (a whole number, 1 or more) into the VCD
                        (default 20000); the file says where it was cut
  --emulator COMMAND    run PROGRAM through COMMAND, e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu",
                        with the libboardsim.so that PROGRAM's build put beside it
  --library PATH        the libboardsim.so to preload (one built for PROGRAM's machine); any
                        other file is refused
  --list                list the scenario library, one line each (nothing else with it)
  --inspect FILE        say what flashload would do with FILE (layout, data, packets, sync word,
                        the modelled time of a run on the board of --scenario) and run nothing
                        else; exits 0 when flashload would take the file, 1 when it would not
                        (as flashload does, a FILE that is no regular file is refused unread);
                        no PROGRAM and no output option with it
  --quiet               print no summary, only the program's own output
  --help                this text

Each option that takes a value also takes it after "=" (--trace=run.jsonl). Each FILE that
boardsim writes is checked before PROGRAM starts: "-" (standard output), a FIFO, a regular file
or a new name in a folder that exists; a regular file is written whole beside itself and renamed
into place. Anything else (a folder, a device) is refused. A flash image that the board received
goes beside a regular --report FILE as FILE.flash<N>.bin.

PROGRAM is looked up beside boardsim first, then on PATH. A statically linked PROGRAM, one built
for another machine than the library, a library that is not the simulator's own, and under
--emulator a script or a program of the host's own machine are refused: the simulated board
would not be under them. So is what cannot be started at all (a folder, a device, a FIFO, a
file without permission to execute it). Every path that names a /dev/spidevB.C or /dev/i2c-N
file is the board's (relative, with "." and "..", or through a symbolic link alike); one the
scenario does not have fails as a missing device. Where the host has /dev/spidev* or /dev/i2c-*
nodes of its own, they are covered for the run (a private mount namespace), or boardsim says it
could not.

PROGRAM may be a shell script that runs several tools: they share one board, in turn (a second
program that opens a device while another is on the board is refused with EBUSY), one trace and
one summary. A process is on the board from its first open of a device file; before that, and in
a process that never opens one, waits are real. SIGINT, SIGTERM and SIGHUP go on to the program;
boardsim waits for every process of the run, then gives its summary. With no program running (as
--inspect reads its file), such a signal ends boardsim itself, after it removes its run folder.

boardsim exits with the program's exit status (128 + the signal when one ended it); 2 for a
wrong option or an output FILE it refuses, 125 for a scenario it refuses or an output FILE it
could not write, 127 when PROGRAM cannot or must not run. Scenario keys are described in
sim/scenarios/README.md.
)";

struct Options {
    std::string scenario;
    std::string trace;
    std::string report;
    std::vector<std::string> emulator;
    std::string library;
    std::string trace_level; // "full" or "packets"; empty: packets, or full for --vcd
    bool quiet = false;
    bool list = false;
    std::string inspect;
    std::string vcd;
    uint64_t vcd_limit = boardsim::default_vcd_limit;
    bool discard_output = false; // the program's standard output goes to /dev/null
    std::vector<std::string> argv;
    std::vector<std::string> given; // the options on the command line, in order
};

fs::path self_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

std::vector<fs::path> scenario_dirs() {
    std::vector<fs::path> dirs = {self_dir() / ".." / "share" / "boardtools" / "scenarios"};
    if (std::strlen(BOARDSIM_SOURCE_SCENARIOS) > 0) {
        dirs.emplace_back(BOARDSIM_SOURCE_SCENARIOS);
    }
    return dirs;
}

std::string find_scenario(const std::string &given) {
    if (given.find('/') != std::string::npos || fs::exists(given)) {
        return given;
    }
    for (const fs::path &dir : scenario_dirs()) {
        const fs::path p = dir / (given + ".json");
        if (fs::exists(p)) {
            return p.string();
        }
    }
    std::fprintf(stderr,
                 "boardsim: no scenario file or library scenario named \"%s\" (see --list)\n",
                 given.c_str());
    std::exit(exit_setup);
}

void list_scenarios() {
    for (const fs::path &dir : scenario_dirs()) {
        if (!fs::is_directory(dir)) {
            continue;
        }
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".json") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path &f : files) {
            std::string description;
            try {
                std::ifstream in(f);
                description = json::parse(in).value("description", "");
            } catch (const std::exception &) {
                description = "(not valid JSON)";
            }
            std::printf("%-22s %s\n", f.stem().c_str(), description.c_str());
        }
        return;
    }
}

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
        std::exit(exit_usage);
    };
    if (!o.list && o.inspect.empty()) {
        return;
    }
    const char *const mode = o.list ? "--list" : "--inspect";
    if (!o.argv.empty()) {
        refuse(std::string(mode) + " runs no program, but " + o.argv[0] + " was given");
    }
    for (const std::string &g : o.given) {
        if (g == "--trace" || g == "--trace-level" || g == "--report" || g == "--vcd" ||
            g == "--vcd-limit" || g == "--quiet" || (o.list && g != "--list")) {
            refuse(std::string(mode) + " takes no " + g);
        }
    }
}

// Each option that takes a value takes it as the next word or after "=" (--trace=run.jsonl).
Options parse_options(int argc, char *argv[]) {
    Options o;
    int i = 1;
    std::optional<std::string> inline_value;
    auto value = [&](const char *option) -> std::string {
        if (inline_value) {
            return *inline_value;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "boardsim: %s needs a value\n", option);
            std::exit(exit_usage);
        }
        return argv[++i];
    };
    // An output named by an empty word would be taken for no output at all.
    auto output = [&](const char *option) -> std::string {
        std::string path = value(option);
        if (path.empty()) {
            std::fprintf(stderr, "boardsim: %s needs a file name (\"-\" for standard output)\n",
                         option);
            std::exit(exit_usage);
        }
        return path;
    };
    // An empty word would be taken for the option left out.
    auto named = [&](const char *option, const char *what) -> std::string {
        std::string v = value(option);
        if (v.find_first_not_of(" \t\n") == std::string::npos) {
            std::fprintf(stderr, "boardsim: %s needs %s\n", option, what);
            std::exit(exit_usage);
        }
        return v;
    };
    auto flag = [&](const char *option) {
        if (inline_value) {
            std::fprintf(stderr, "boardsim: %s takes no value\n", option);
            std::exit(exit_usage);
        }
        return true;
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        inline_value.reset();
        if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = a.substr(eq + 1);
            a.resize(eq);
        }
        o.given.push_back(a);
        if (a == "--help" || a == "-h") {
            flag("--help");
            std::fputs(help_text, stdout);
            std::exit(0);
        } else if (a == "--scenario") {
            o.scenario = named("--scenario", "a scenario file or a library name (see --list)");
        } else if (a == "--trace") {
            o.trace = output("--trace");
        } else if (a == "--trace-level") {
            o.trace_level = value("--trace-level");
            if (o.trace_level != "full" && o.trace_level != "packets") {
                std::fprintf(stderr, "boardsim: --trace-level is full or packets, not \"%s\"\n",
                             o.trace_level.c_str());
                std::exit(exit_usage);
            }
        } else if (a == "--report") {
            o.report = output("--report");
        } else if (a == "--emulator") {
            o.emulator = split_words(named("--emulator", "a command (\"qemu-aarch64 -L DIR\")"));
        } else if (a == "--library") {
            o.library = named("--library", "a file name");
        } else if (a == "--quiet") {
            o.quiet = flag("--quiet");
        } else if (a == "--list") {
            o.list = flag("--list");
        } else if (a == "--inspect") {
            o.inspect = named("--inspect", "a file name");
        } else if (a == "--vcd") {
            o.vcd = output("--vcd");
        } else if (a == "--vcd-limit") {
            const std::string n = value("--vcd-limit");
            char *end = nullptr;
            errno = 0;
            o.vcd_limit = std::strtoull(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || errno != 0 || n[0] == '-' || o.vcd_limit == 0) {
                std::fprintf(stderr, "boardsim: --vcd-limit needs a whole number of operations, 1 "
                                     "or more\n");
                std::exit(exit_usage);
            }
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "boardsim: unknown option %s (see --help)\n", a.c_str());
            std::exit(exit_usage);
        } else {
            break;
        }
    }
    for (; i < argc; ++i) {
        o.argv.emplace_back(argv[i]);
    }
    refuse_ignored(o);
    return o;
}

// The run's files: the board's state, its images, the report before it is moved into place.
// Removed on every end of boardsim that it can see.
std::string run_dir;

// The board's state and images live in memory where the system has a memory file system: a
// flash image written page by page to a disk file costs the run a third of its time.
std::string run_dir_parent() {
    std::error_code ignored;
    if (fs::is_directory("/dev/shm", ignored) && access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The run folder's path for the signal handler, which may use no allocation.
char run_dir_path[PATH_MAX] = {};

void remove_run_dir() {
    if (!run_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(run_dir, ignored);
        run_dir.clear();
    }
    run_dir_path[0] = '\0';
}

volatile sig_atomic_t child_pid = 0;
pid_t last_child = 0;
boardsim::BoardState *board_state = nullptr;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Removes the folder at dir_fd's entry name and all it holds with system calls alone, as a signal
// handler may.
void remove_tree_at(int dir_fd, const char *name) {
    if (unlinkat(dir_fd, name, 0) == 0 || errno != EISDIR) {
        return;
    }
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    alignas(8) char entries[4096];
    for (;;) {
        const ssize_t got = getdents64(fd, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(entries + at);
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                remove_tree_at(fd, e->d_name);
            }
            at += e->d_reclen;
        }
    }
    close(fd);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// SIGINT, SIGTERM and SIGHUP go on to the program, and to the one on the board when that is
// another process (the program may be a shell); boardsim itself carries on to give the account.
// With no program to hand it to, the signal ends boardsim, after its run folder is removed.
void forward_signal(int sig) {
    const int saved = errno;
    if (child_pid <= 0) {
        if (run_dir_path[0] != '\0') {
            remove_tree_at(AT_FDCWD, run_dir_path);
        }
        signal(sig, SIG_DFL);
        raise(sig); // delivered as the handler returns
        return;
    }
    kill(child_pid, sig);
    if (board_state != nullptr) {
        const pid_t holder = __atomic_load_n(&board_state->holder, __ATOMIC_SEQ_CST);
        if (holder > 0 && holder != child_pid) {
            kill(holder, sig);
        }
    }
    errno = saved;
}

void set_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : stop_signals) {
        sigaction(sig, &sa, nullptr);
    }
    // Programs that a shell leaves behind come to boardsim, which waits for them too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// The trace level of the run: packets unless asked, but full for --vcd.
boardsim::TraceLevel trace_level(const Options &o) {
    // The wires are drawn from every operation.
    if (o.trace_level.empty()) {
        return o.vcd.empty() ? boardsim::TraceLevel::packets : boardsim::TraceLevel::full;
    }
    return o.trace_level == "packets" ? boardsim::TraceLevel::packets : boardsim::TraceLevel::full;
}

// Starts the program; its exit status, or 128 + the signal that ended it (then also in
// *signal), once it and every process it left behind have ended.
int run(const Options &o, const boardsim::LaunchPlan &plan, const std::string &scenario,
        const std::string &state_path, const std::string &trace, boardsim::BoardState &state,
        int *signal) {
    const std::string &preload = plan.library;
    std::vector<std::string> command = o.emulator;
    if (!o.emulator.empty()) {
        command.push_back("-E");
        command.push_back(std::string(boardsim::env::preload) + "=" + preload);
    }
    command.push_back(plan.program);
    command.insert(command.end(), o.argv.begin() + 1, o.argv.end());

    const std::vector<std::string> nodes = boardsim::host_device_nodes();
    std::fflush(stdout);
    std::fflush(stderr);
    // A signal while the program starts waits until boardsim knows whom to hand it to.
    const sigset_t stops = stop_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        std::fprintf(stderr, "boardsim: fork: %s\n", std::strerror(errno));
        return exit_cannot_run;
    }
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        for (const int sig : stop_signals) {
            std::signal(sig, SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        std::string why;
        if (!nodes.empty() && !boardsim::hide_host_devices(nodes, why)) {
            std::string names;
            for (const std::string &n : nodes) {
                names += (names.empty() ? "" : ", ") + n;
            }
            std::fprintf(stderr,
                         "boardsim: could not hide the host's %s from the program (%s): a program "
                         "that bypasses the simulator would reach them\n",
                         names.c_str(), why.c_str());
        }
        if (o.discard_output && std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::_Exit(exit_cannot_run);
        }
        if (o.emulator.empty()) {
            setenv(boardsim::env::preload, preload.c_str(), 1);
        }
        setenv(boardsim::env::state, state_path.c_str(), 1);
        if (!scenario.empty()) {
            setenv(boardsim::env::scenario, scenario.c_str(), 1);
        } else {
            unsetenv(boardsim::env::scenario);
        }
        if (!trace.empty()) {
            setenv(boardsim::env::trace, trace.c_str(), 1);
            setenv(boardsim::env::trace_level,
                   trace_level(o) == boardsim::TraceLevel::packets ? "packets" : "full", 1);
        } else {
            unsetenv(boardsim::env::trace);
            unsetenv(boardsim::env::trace_level);
        }
        std::vector<char *> args;
        args.reserve(command.size() + 1);
        for (const std::string &s : command) {
            args.push_back(const_cast<char *>(s.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "boardsim: cannot run %s: %s\n", args[0], std::strerror(errno));
        std::_Exit(exit_cannot_run);
    }
    child_pid = pid;
    last_child = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    int result = exit_cannot_run;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) {
            continue;
        }
        if (ended < 0) {
            break; // no process of the run is left
        }
        boardsim::record_end(state, ended, status);
        if (ended == pid) {
            if (WIFSIGNALED(status)) {
                *signal = WTERMSIG(status);
                result = 128 + WTERMSIG(status);
            } else {
                result = WEXITSTATUS(status);
            }
        }
    }
    child_pid = 0;
    return result;
}

std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string signal_text(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) +
           (abbrev != nullptr ? std::string(", SIG") + abbrev : std::string());
}

// How one program of the board ended, as its entry says.
std::string end_text(const json &p) {
    if (!p["ended"].get<bool>()) {
        return "ended; how was not seen (no process under the simulator waited for it)";
    }
    const int sig = p["signal"].get<int>();
    if (sig != 0) {
        return "killed by " + signal_text(sig);
    }
    return "exited with status " + std::to_string(p["status"].get<int>());
}

void print_programs(const json &report, const boardsim::RunInfo &info) {
    const json &programs = report["programs"];
    const bool only_the_program = programs.size() == 1 && report["programs_seen"] == 1 &&
                                  programs[0]["pid"].get<int>() == info.pid;
    if (!only_the_program) {
        std::printf("Programs on the board, in turn:\n");
        for (const json &p : programs) {
            std::printf("  %s (pid %d): %s\n", p["name"].get<std::string>().c_str(),
                        p["pid"].get<int>(), end_text(p).c_str());
        }
        const uint64_t seen = report["programs_seen"].get<uint64_t>();
        if (seen > programs.size()) {
            std::printf("  and %llu more\n",
                        static_cast<unsigned long long>(seen - programs.size()));
        }
    }
    const json &refused = report["refused"];
    if (refused["opens"].get<uint64_t>() > 0) {
        std::printf("Refused: %llu device opens by a second program while another was on the "
                    "board (the last: %s, pid %d, while pid %d held it)\n",
                    static_cast<unsigned long long>(refused["opens"].get<uint64_t>()),
                    refused["name"].get<std::string>().c_str(), refused["pid"].get<int>(),
                    refused["holder"].get<int>());
    }
}

void print_summary(const json &report, const boardsim::RunInfo &info, const std::string &label) {
    std::printf("\n== boardsim: %s exited with status %d", info.program.c_str(), info.status);
    if (info.signal != 0) {
        std::printf(" (killed by %s)", signal_text(info.signal).c_str());
    }
    std::printf("; scenario: %s\n", label.c_str());
    if (report["programs_seen"].get<uint64_t>() == 0) {
        std::printf("The board kept no record of the run (no program opened one of its "
                    "devices under the simulator).\n");
        return;
    }
    print_programs(report, info);
    const json &t = report["time"];
    const auto count = [&](const char *key) {
        return static_cast<unsigned long long>(t[key].get<uint64_t>());
    };
    std::printf("Board time: %s (waits %s in %llu calls, on the wire %s, chip-select changes %s "
                "in %llu, kernel calls %s in %llu)\n",
                seconds(t["total_ns"].get<uint64_t>()).c_str(),
                seconds(t["wait_ns"].get<uint64_t>()).c_str(), count("waits"),
                seconds(t["wire_ns"].get<uint64_t>()).c_str(),
                seconds(t["cs_change_ns"].get<uint64_t>()).c_str(), count("cs_changes"),
                seconds(t["call_ns"].get<uint64_t>()).c_str(), count("calls"));
    boardsim::print_uart_summary(report, info);
    boardsim::print_flash_summary(report, info);
    boardsim::print_i2c_summary(report, info);
    const json &rules = report["rules"];
    const uint64_t broken = report["rules_broken"].get<uint64_t>();
    if (broken == 0) {
        std::printf("Rules broken: none\n");
    } else {
        std::printf(
            "Rules broken: %llu%s\n", static_cast<unsigned long long>(broken),
            broken > rules.size()
                ? std::string(", the first " + std::to_string(rules.size()) + " shown").c_str()
                : "");
        for (const json &r : rules) {
            std::printf("  at %s, %s: %s\n", seconds(r["t_ns"].get<uint64_t>()).c_str(),
                        r["model"].get<std::string>().c_str(),
                        r["what"].get<std::string>().c_str());
        }
    }
}

// The report, with each flash image beside it ("<report>.flash<n>.bin") when the report is a
// regular file; beside standard output or a FIFO an image has no place and is left out. Each
// image file is checked and written like the report itself.
bool write_report(json report, boardsim::OutputFile &out, std::string &error) {
    for (auto &item : report["flash"].items()) {
        json &t = item.value();
        if (!t.contains("image_file")) {
            continue;
        }
        std::optional<boardsim::OutputFile> image;
        if (out.kind() == boardsim::OutputFile::Kind::regular) {
            std::string refusal;
            image = boardsim::OutputFile::check(
                "--report", out.path() + ".flash" + item.key() + ".bin", refusal);
        }
        if (!image || image->kind() != boardsim::OutputFile::Kind::regular) {
            t.erase("image_file");
            continue;
        }
        std::string bytes;
        boardsim::read_prefix(t["image_file"].get<std::string>(), t["image_size"].get<uint64_t>(),
                              bytes);
        if (!image->write_all(bytes, error)) {
            return false;
        }
        t["image_file"] = image->path();
    }
    return out.write_all(report.dump(2) + "\n", error);
}

// One run of the program on a board of its own, made in a folder of the run folder: what the
// board holds at the end, or null when the board could not be made (the reason is on standard
// error). trace is where the trace goes (a staged regular file, a FIFO or "-"); a FIFO and
// standard output are opened once here and every process of the run writes through the
// descriptor it inherits, so that a reader sees one trace and a program that redirects its own
// standard output does not take the trace with it. *trace_error: the system's reason when a
// process of the run or the last flush could not write the trace, else empty.
json run_on_board(const Options &o, const boardsim::LaunchPlan &plan, const std::string &scenario,
                  const std::string &trace, bool trace_stream, boardsim::RunInfo &info,
                  std::string *trace_error = nullptr) {
    static int boards = 0;
    const std::string dir = run_dir + "/board" + std::to_string(++boards);
    std::error_code failed;
    fs::create_directory(dir, failed);
    std::string error;
    boardsim::SharedRegion *region =
        failed ? nullptr : boardsim::create_region(dir + "/state", error);
    if (region == nullptr) {
        std::fprintf(stderr, "boardsim: %s\n",
                     failed ? ("cannot make " + dir + ": " + failed.message()).c_str()
                            : error.c_str());
        return nullptr;
    }
    boardsim::Board board(region->board, dir);
    int trace_fd = -1;
    std::string trace_path = trace;
    try {
        board.load(scenario);
        board.reset();
        if (trace_stream) {
            const int fd =
                trace == "-" ? dup(STDOUT_FILENO) : open(trace.c_str(), O_WRONLY | O_CLOEXEC);
            // Above the standard descriptors, and left open across exec for the run.
            trace_fd = fd < 0 ? -1 : fcntl(fd, F_DUPFD, 10);
            const int saved = errno;
            if (fd >= 0) {
                close(fd);
            }
            if (trace_fd < 0) {
                throw boardsim::ScenarioError("cannot write the trace " + trace + ": " +
                                              std::strerror(saved));
            }
            trace_path = "/dev/fd/" + std::to_string(trace_fd);
        }
        if (!trace_path.empty()) {
            board.open_trace(trace_path, &region->trace, trace_level(o));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        if (trace_fd >= 0) {
            close(trace_fd);
        }
        return nullptr;
    }
    board_state = &region->board;
    info.status = run(o, plan, scenario, dir + "/state", trace_path, region->board, &info.signal);
    info.pid = last_child;
    board_state = nullptr;
    board.trace().flush();
    if (board.trace().write_error() != 0 && trace_error != nullptr) {
        *trace_error = std::strerror(board.trace().write_error());
    }
    if (trace_fd >= 0) {
        close(trace_fd);
    }
    return board.report();
}

// --vcd: the wires of the run, drawn from its trace; false when that failed.
bool write_wires(const Options &o, const std::string &trace, const std::string &vcd) {
    std::string command;
    for (const std::string &word : o.argv) {
        command += (command.empty() ? "" : " ") + word;
    }
    try {
        const boardsim::VcdResult v = boardsim::write_vcd(trace, vcd, o.vcd_limit, command);
        const std::string cut =
            v.cut() ? " of " + std::to_string(v.total) + ", cut at --vcd-limit" : "";
        if (!o.quiet) {
            std::printf("Wires: %s, %llu bus operations%s\n", o.vcd.c_str(),
                        static_cast<unsigned long long>(v.drawn), cut.c_str());
        }
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return false;
    }
}

// The VCD goes to standard output through a file of boardsim's own, since it is drawn in one go.
bool publish_wires(const Options &o, const std::string &trace, const std::string &temp_dir,
                   boardsim::OutputFile &out, std::string &error) {
    if (out.kind() != boardsim::OutputFile::Kind::standard_output) {
        const std::string path = out.staging_path(error);
        return !path.empty() && write_wires(o, trace, path) && out.commit(error);
    }
    const std::string path = temp_dir + "/wires.vcd";
    if (!write_wires(o, trace, path)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    return out.write_all(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), error);
}

// --inspect: flashload's reading of the file, and a run of flashload with it on the board of
// the scenario, with only the size and hash of the image kept.
int inspect(const Options &o, const std::string &scenario) {
    const std::string dir = run_dir;
    const boardsim::FlashloadRun run_flashload = [&](const std::string &file) {
        json board = scenario.empty() ? json::object() : boardsim::read_scenario_file(scenario);
        board["flash"]["keep_image"] = false;
        const std::string board_path = dir + "/scenario.json";
        std::ofstream(board_path) << board.dump();
        Options flashload = o;
        flashload.trace.clear();
        flashload.discard_output = true;
        flashload.argv = {"flashload", "0", "0", file};
        std::string refusal;
        const std::optional<boardsim::LaunchPlan> plan = boardsim::plan_launch(
            {.program = "flashload", .library = o.library, .self_dir = self_dir().string()},
            refusal);
        if (!plan) {
            throw std::runtime_error(refusal);
        }
        boardsim::RunInfo info;
        return run_on_board(flashload, *plan, board_path, "", false, info);
    };
    std::fflush(stdout);
    return boardsim::inspect(o.inspect, run_flashload);
}

// Two options that name the same regular file would overwrite each other.
std::string same_file(const std::optional<boardsim::OutputFile> &report,
                      const std::optional<boardsim::OutputFile> &trace,
                      const std::optional<boardsim::OutputFile> &vcd) {
    const std::pair<const char *, const std::optional<boardsim::OutputFile> *> files[] = {
        {"--report", &report}, {"--trace", &trace}, {"--vcd", &vcd}};
    for (size_t i = 0; i < std::size(files); ++i) {
        for (size_t j = i + 1; j < std::size(files); ++j) {
            const auto &a = *files[i].second;
            const auto &b = *files[j].second;
            if (a && b && a->kind() != boardsim::OutputFile::Kind::standard_output &&
                b->kind() != boardsim::OutputFile::Kind::standard_output &&
                a->path() == b->path()) {
                return std::string(files[i].first) + " and " + files[j].first +
                       " name the same file " + a->path();
            }
        }
    }
    return "";
}

int launch(int argc, char *argv[]) {
    const Options o = parse_options(argc, argv);
    if (o.list) {
        list_scenarios();
        return 0;
    }
    if (o.argv.empty() && o.inspect.empty()) {
        std::fputs("boardsim: no program given (see --help)\n", stderr);
        return exit_usage;
    }
    std::string refusal;
    std::optional<boardsim::OutputFile> report_out;
    std::optional<boardsim::OutputFile> trace_out;
    std::optional<boardsim::OutputFile> vcd_out;
    if (!o.report.empty()) {
        report_out = boardsim::OutputFile::check("--report", o.report, refusal);
    }
    if (refusal.empty() && !o.trace.empty()) {
        trace_out = boardsim::OutputFile::check("--trace", o.trace, refusal);
    }
    if (refusal.empty() && !o.vcd.empty()) {
        vcd_out = boardsim::OutputFile::check("--vcd", o.vcd, refusal);
    }
    if (refusal.empty()) {
        refusal = same_file(report_out, trace_out, vcd_out);
    }
    if (refusal.empty() && vcd_out && trace_out &&
        trace_out->kind() != boardsim::OutputFile::Kind::regular) {
        refusal = "--vcd draws the wires from the trace: give --trace a regular file, or leave it "
                  "out";
    }
    if (refusal.empty() && vcd_out && o.trace_level == "packets") {
        refusal = "--vcd draws every wire from the trace: it needs --trace-level full";
    }
    if (!refusal.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
        return exit_usage;
    }

    std::optional<boardsim::LaunchPlan> plan;
    if (o.inspect.empty()) {
        // A name without a folder is looked up beside boardsim first; on PATH only programs
        // count.
        const fs::path beside = self_dir() / o.argv[0];
        std::error_code ignored;
        if (o.argv[0].find('/') != std::string::npos) {
            refusal = boardsim::refuse_not_runnable(o.argv[0]);
        } else if (fs::exists(beside, ignored)) {
            refusal = boardsim::refuse_not_runnable(beside.string());
        }
        if (!refusal.empty()) {
            std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
            return exit_cannot_run;
        }
        plan = boardsim::plan_launch({.program = o.argv[0],
                                      .library = o.library,
                                      .emulator = !o.emulator.empty(),
                                      .emulator_program = o.emulator.empty() ? "" : o.emulator[0],
                                      .self_dir = self_dir().string()},
                                     refusal);
        if (!plan) {
            std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
            return exit_cannot_run;
        }
    }
    const std::string scenario = o.scenario.empty() ? "" : find_scenario(o.scenario);
    std::string label = "healthy board (default)";
    try {
        boardsim::Board check;
        check.load(scenario);
        if (!scenario.empty()) {
            label = o.scenario;
            const std::string d = boardsim::read_scenario_file(scenario).value("description", "");
            if (!d.empty()) {
                label += " (" + d + ")";
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return exit_setup;
    }

    std::string pattern = run_dir_parent() + "/boardsim.XXXXXX";
    set_signals();
    // A signal before the folder's name is kept for the handler would leave the folder behind.
    const sigset_t stops = stop_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    const bool made = pattern.size() < sizeof run_dir_path && mkdtemp(pattern.data()) != nullptr;
    const int made_errno = pattern.size() < sizeof run_dir_path ? errno : ENAMETOOLONG;
    if (made) {
        std::memcpy(run_dir_path, pattern.c_str(), pattern.size() + 1);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!made) {
        std::fprintf(stderr, "boardsim: cannot make a folder for the run in %s: %s\n",
                     run_dir_parent().c_str(), std::strerror(made_errno));
        return exit_setup;
    }
    run_dir = pattern;
    std::atexit(remove_run_dir);
    if (!o.inspect.empty()) {
        return inspect(o, scenario);
    }

    std::string error;
    // The VCD is drawn from the trace.
    std::string trace_path;
    if (trace_out) {
        trace_path = trace_out->staging_path(error);
    } else if (vcd_out) {
        trace_path = run_dir + "/trace.jsonl";
        const int fd = open(trace_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = trace_path + ": " + std::strerror(errno);
        } else {
            close(fd);
        }
    }

    boardsim::RunInfo info;
    info.argv = o.argv;
    info.program = fs::path(o.argv[0]).filename().string();
    int status = exit_setup;
    if (error.empty()) {
        const bool trace_stream =
            trace_out && trace_out->kind() != boardsim::OutputFile::Kind::regular;
        std::string trace_error;
        const json report =
            run_on_board(o, *plan, scenario, trace_path, trace_stream, info, &trace_error);
        if (!report.is_null()) {
            status = info.status;
            if (!o.quiet) {
                std::fflush(stdout);
                print_summary(report, info, label);
                std::fflush(stdout);
            }
            // A trace cut short is not put in place, nor are the wires drawn from it.
            if (!trace_error.empty() ||
                (vcd_out && !publish_wires(o, trace_path, run_dir, *vcd_out, error))) {
                status = exit_setup;
            }
            if (trace_out && trace_error.empty() && !trace_out->commit(error)) {
                status = exit_setup;
            }
            if (report_out && error.empty() && !write_report(report, *report_out, error)) {
                status = exit_setup;
            }
            if (!trace_error.empty()) {
                // Without --trace, the trace that --vcd draws from, in the run's folder.
                const std::string where = o.trace == "-" ? "standard output"
                                          : trace_out    ? trace_out->path()
                                                         : trace_path;
                std::fprintf(stderr, "boardsim: cannot write the trace to %s: %s\n", where.c_str(),
                             trace_error.c_str());
            }
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", error.c_str());
    }
    remove_run_dir();
    return status;
}

} // namespace

// No exception leaves boardsim: what the library throws becomes one line and status 125.
// A standard descriptor that boardsim was started without stays closed for the program, as it
// would be without the simulator; meanwhile /dev/null holds it, closed at the program's start,
// so that none of boardsim's own files takes its number and reaches the program in its place.
void hold_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            (void)open("/dev/null", O_RDWR | O_CLOEXEC); // the lowest free: this one
        }
    }
}

int main(int argc, char *argv[]) {
    hold_closed_standard_descriptors();
    try {
        return launch(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "boardsim: an unexpected failure\n");
    }
    return exit_setup;
}
