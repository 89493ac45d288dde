// boardsim: runs one of the board tools on the simulated board, then says what the board got.
#include "board.h"
#include "host_devices.h"
#include "inspect.h"
#include "output_file.h"
#include "program_check.h"
#include "summary.h"
#include "vcd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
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
  --scenario FILE|NAME  how the board behaves: a scenario file, or the name of one in the
                        library (see --list); default: a healthy board
  --trace FILE          write every device operation and wait, one JSON object per line
  --trace-level LEVEL   full: every operation; packets (the default, but full with --vcd): the
                        same, except that the 64 writes of each complete flash packet window are
                        one "packet" record with the packet's bytes
  --report FILE         write what the board holds at the end as JSON
  --vcd FILE            write the wires (SPI SCLK, MOSI, MISO, CS; I2C SCL, SDA) on the virtual
                        clock as a Value Change Dump for a logic-analyzer viewer
  --vcd-limit N         draw at most N bus operations into the VCD (default 20000); the file
                        says where it was cut
  --emulator COMMAND    run PROGRAM through COMMAND, e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu",
                        with the libboardsim.so that PROGRAM's build put beside it
  --library PATH        the libboardsim.so to preload (one built for PROGRAM's machine)
  --list                list the scenario library, one line each
  --inspect FILE        say what flashload would do with FILE (layout, data, packets, sync word,
                        the modelled time of a run on the board of --scenario) and run nothing
                        else; exits 0 when flashload would take the file, 1 when it would not
  --quiet               print no summary, only the program's own output
  --help                this text

Each option that takes a value also takes it after "=" (--trace=run.jsonl). Each FILE that
boardsim writes is checked before PROGRAM starts: "-" (standard output), a FIFO, a regular file
or a new name in a folder that exists; a regular file is written whole beside itself and renamed
into place. Anything else (a folder, a device) is refused.

PROGRAM is looked up beside boardsim first, then on PATH. A statically linked PROGRAM, one built
for another machine than the library, and a script under --emulator are refused: the simulated
board would not be under them. Where the host has /dev/spidev* or /dev/i2c-* nodes of its own,
they are covered for the run (a private mount namespace), or boardsim says it could not.

boardsim exits with the program's exit status; 2 for a wrong option or an output FILE it
refuses, 125 for a scenario it refuses or an output FILE it could not write, 127 when PROGRAM
cannot or must not run. Scenario keys are described in sim/scenarios/README.md.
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
        if (a == "--help" || a == "-h") {
            flag("--help");
            std::fputs(help_text, stdout);
            std::exit(0);
        } else if (a == "--scenario") {
            o.scenario = value("--scenario");
        } else if (a == "--trace") {
            o.trace = value("--trace");
        } else if (a == "--trace-level") {
            o.trace_level = value("--trace-level");
            if (o.trace_level != "full" && o.trace_level != "packets") {
                std::fprintf(stderr, "boardsim: --trace-level is full or packets, not \"%s\"\n",
                             o.trace_level.c_str());
                std::exit(exit_usage);
            }
        } else if (a == "--report") {
            o.report = value("--report");
        } else if (a == "--emulator") {
            o.emulator = split_words(value("--emulator"));
        } else if (a == "--library") {
            o.library = value("--library");
        } else if (a == "--quiet") {
            o.quiet = flag("--quiet");
        } else if (a == "--list") {
            o.list = flag("--list");
        } else if (a == "--inspect") {
            o.inspect = value("--inspect");
        } else if (a == "--vcd") {
            o.vcd = value("--vcd");
        } else if (a == "--vcd-limit") {
            const std::string n = value("--vcd-limit");
            char *end = nullptr;
            errno = 0;
            o.vcd_limit = std::strtoull(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || errno != 0 || n[0] == '-' || o.vcd_limit == 0) {
                std::fprintf(stderr, "boardsim: --vcd-limit needs a number of operations from 1\n");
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
    return o;
}

// The program's exit status, or 128 + the signal that ended it (then also in *signal).
int run(const Options &o, const boardsim::LaunchPlan &plan, const std::string &scenario,
        const std::string &report, const std::string &trace, int *signal) {
    const std::string &preload = plan.library;
    std::vector<std::string> command = o.emulator;
    if (!o.emulator.empty()) {
        command.push_back("-E");
        command.push_back("LD_PRELOAD=" + preload);
    }
    command.push_back(plan.program);
    command.insert(command.end(), o.argv.begin() + 1, o.argv.end());

    const std::vector<std::string> nodes = boardsim::host_device_nodes();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "boardsim: fork: %s\n", std::strerror(errno));
        return exit_cannot_run;
    }
    if (pid == 0) {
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
            setenv("LD_PRELOAD", preload.c_str(), 1);
        }
        setenv("BOARDSIM_REPORT", report.c_str(), 1);
        if (!scenario.empty()) {
            setenv("BOARDSIM_SCENARIO", scenario.c_str(), 1);
        }
        if (!trace.empty()) {
            setenv("BOARDSIM_TRACE", trace.c_str(), 1);
            // The wires are drawn from every operation.
            const std::string level =
                !o.trace_level.empty() ? o.trace_level : (o.vcd.empty() ? "packets" : "full");
            setenv("BOARDSIM_TRACE_LEVEL", level.c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &s : command) {
            args.push_back(const_cast<char *>(s.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "boardsim: cannot run %s: %s\n", args[0], std::strerror(errno));
        std::_Exit(exit_cannot_run);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        *signal = WTERMSIG(status);
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ns) / 1e9);
    return text;
}

void print_summary(const json &report, const boardsim::RunInfo &info, const std::string &label) {
    std::printf("\n== boardsim: %s exited with status %d", info.program.c_str(), info.status);
    if (info.signal != 0) {
        std::printf(" (killed by signal %d)", info.signal);
    }
    std::printf("; scenario: %s\n", label.c_str());
    if (report.is_null()) {
        std::printf("The board kept no record of the run (the program did not start under the "
                    "simulator).\n");
        return;
    }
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
    if (rules.empty()) {
        std::printf("Rules broken: none\n");
    } else {
        std::printf("Rules broken: %zu%s\n", rules.size(), rules.size() >= 100 ? " or more" : "");
        for (const json &r : rules) {
            std::printf("  at %s, %s: %s\n", seconds(r["t_ns"].get<uint64_t>()).c_str(),
                        r["model"].get<std::string>().c_str(),
                        r["what"].get<std::string>().c_str());
        }
    }
}

// Side files that the board writes beside its report ("<report>.flash1.bin") go beside the
// published report under the same suffix; the report names them there. Beside a report that is
// not a regular file they have no place and are left out.
bool publish_report(json report, const std::string &staged, boardsim::OutputFile &out,
                    std::string &error) {
    const std::string prefix = staged + ".";
    std::vector<std::optional<boardsim::OutputFile>> sides;
    std::function<void(json &)> relink = [&](json &node) {
        if (node.is_object() || node.is_array()) {
            for (auto it = node.begin(); it != node.end();) {
                const bool side = it->is_string() && it->get<std::string>().rfind(prefix, 0) == 0;
                if (!side) {
                    relink(*it);
                    ++it;
                    continue;
                }
                const std::string from = it->get<std::string>();
                const std::string to = out.path() + "." + from.substr(prefix.size());
                std::string refusal;
                std::optional<boardsim::OutputFile> side_file =
                    out.kind() == boardsim::OutputFile::Kind::regular
                        ? boardsim::OutputFile::check("--report", to, refusal)
                        : std::nullopt;
                std::ifstream in(from, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
                if (side_file && side_file->kind() == boardsim::OutputFile::Kind::regular &&
                    side_file->write_all(bytes, error)) {
                    *it = side_file->path();
                    ++it;
                } else if (node.is_object()) {
                    it = node.erase(it);
                } else {
                    *it = nullptr;
                    ++it;
                }
            }
        }
    };
    relink(report);
    return out.write_all(report.dump(2) + "\n", error);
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
    char pattern[] = "/tmp/boardsim.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "boardsim: mkdtemp: %s\n", std::strerror(errno));
        return exit_setup;
    }
    const std::string dir = pattern;
    const boardsim::FlashloadRun run_flashload = [&](const std::string &file) {
        json board = scenario.empty() ? json::object() : boardsim::read_scenario_file(scenario);
        board["flash"]["keep_image"] = false;
        const std::string board_path = dir + "/scenario.json";
        std::ofstream(board_path) << board.dump();
        Options flashload = o;
        flashload.trace.clear();
        flashload.discard_output = true;
        flashload.argv = {"flashload", "0", "0", file};
        const std::string report_path = dir + "/report.json";
        std::string refusal;
        const std::optional<boardsim::LaunchPlan> plan = boardsim::plan_launch(
            {.program = "flashload", .library = o.library, .self_dir = self_dir().string()},
            refusal);
        if (!plan) {
            throw std::runtime_error(refusal);
        }
        int signal = 0;
        run(flashload, *plan, board_path, report_path, "", &signal);
        std::ifstream in(report_path);
        return in ? json::parse(in, nullptr, false) : json();
    };
    std::fflush(stdout);
    const int status = boardsim::inspect(o.inspect, run_flashload);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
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

int boardsim_main(int argc, char *argv[]) {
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
        plan = boardsim::plan_launch({.program = o.argv[0],
                                      .library = o.library,
                                      .emulator = !o.emulator.empty(),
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
    if (!o.inspect.empty()) {
        return inspect(o, scenario);
    }

    // The board writes its report into a folder of boardsim's own; boardsim then publishes it.
    std::string temp_pattern = (fs::temp_directory_path() / "boardsim.XXXXXX").string();
    if (mkdtemp(temp_pattern.data()) == nullptr) {
        std::fprintf(stderr, "boardsim: mkdtemp: %s\n", std::strerror(errno));
        return exit_setup;
    }
    const std::string temp_dir = temp_pattern;
    const std::string report_path = temp_dir + "/report.json";
    std::string error;
    // The VCD is drawn from the trace.
    std::string trace_path = vcd_out ? temp_dir + "/trace.jsonl" : "";
    if (trace_out) {
        trace_path = trace_out->staging_path(error);
    }

    boardsim::RunInfo info;
    info.argv = o.argv;
    info.program = fs::path(o.argv[0]).filename().string();
    int status = exit_setup;
    if (error.empty()) {
        info.status = run(o, *plan, scenario, report_path, trace_path, &info.signal);
        status = info.status;

        json report;
        if (fs::exists(report_path)) {
            std::ifstream in(report_path);
            report = json::parse(in, nullptr, false);
        }
        if (!o.quiet) {
            std::fflush(stdout);
            print_summary(report, info, label);
        }
        if (vcd_out && !publish_wires(o, trace_path, temp_dir, *vcd_out, error)) {
            status = exit_setup;
        }
        if (trace_out && !trace_out->commit(error)) {
            status = exit_setup;
        }
        if (report_out && !report.is_null() && error.empty() &&
            !publish_report(report, report_path, *report_out, error)) {
            status = exit_setup;
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", error.c_str());
    }
    std::error_code ignored;
    fs::remove_all(temp_dir, ignored);
    return status;
}

} // namespace

// No exception leaves boardsim: each ends the run with the reason.
int main(int argc, char *argv[]) {
    try {
        return boardsim_main(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return exit_setup;
    }
}
