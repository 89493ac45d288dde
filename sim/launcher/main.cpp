// boardsim: runs one of the board tools on the simulated board, then says what the board got.
// The run in order: the command line, the outputs and the program checked, the scenario, the run
// folder, the program on the board, the summary and the files. Each refusal comes back here,
// the only place that ends boardsim.
#include "sim/launcher/command_line.h"
#include "sim/launcher/inspect.h"
#include "sim/launcher/outputs.h"
#include "sim/launcher/program_start.h"
#include "sim/launcher/report.h"
#include "sim/launcher/run_folder.h"
#include "sim/launcher/run_namespace.h"
#include "sim/launcher/scenario_library.h"
#include "sim/launcher/summary.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardsim {

namespace {

// The bytes the files of a folder hold, all of it.
uint64_t folder_bytes(const std::string &dir) {
    uint64_t bytes = 0;
    std::error_code failed;
    for (auto it = fs::recursive_directory_iterator(dir, failed);
         !failed && it != fs::recursive_directory_iterator(); it.increment(failed)) {
        std::error_code ignored;
        // The library's link is the run's, the library it names is not.
        if (!it->is_symlink(ignored) && it->is_regular_file(ignored)) {
            bytes += it->file_size(ignored);
        }
    }
    return bytes;
}

// What the checks before the run found: the outputs staged, how the program starts (none for
// --inspect), the scenario's file (found in the library or as given, "" for none), its text and
// its label.
struct Checked {
    Outputs out;
    std::optional<LaunchPlan> plan;
    std::string scenario;
    std::string text;
    std::string label;
};

// The outputs, the program and the scenario, checked before anything of the run is made; a
// status when boardsim ends here (the line on standard error).
std::optional<int> check_run(const Options &o, Checked &c) {
    if (const std::string refusal = check_outputs(o, c.out); !refusal.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
        return exit_usage;
    }
    if (o.inspect.empty()) {
        c.plan = plan_program(o);
        if (!c.plan) {
            return exit_cannot_run;
        }
    }
    if (!o.scenario.empty()) {
        const std::optional<std::string> found = find_scenario(o.scenario);
        if (!found) {
            return exit_setup;
        }
        c.scenario = *found;
    }
    if (!check_scenario(o.scenario, c.scenario, c.text, c.label)) {
        return exit_setup;
    }
    return std::nullopt;
}

// The run's namespace, its signals and its folder, and the scenario's copy in that folder,
// which scenario then names; a status when boardsim ends here (also as the namespace ends).
std::optional<int> enter_run(std::string &scenario, const std::string &text) {
    // From here on the run is in a namespace of its own, which ends whole with boardsim.
    if (const std::optional<int> ended = run_in_namespace()) {
        return *ended;
    }
    set_signals();
    if (!make_run_folder()) {
        return exit_setup;
    }
    if (!scenario.empty()) {
        // From here on the run reads the scenario from its own copy, never from the path again.
        const std::optional<std::string> kept = keep_scenario(text);
        if (!kept) {
            return exit_setup;
        }
        scenario = *kept;
    }
    return std::nullopt;
}

// The trace, the VCD and the report put in place after the run; false when one of them could
// not be (error: which and why, or the trace's own line on standard error).
bool write_outputs(const Options &o, Outputs &out, const json &report, const RunInfo &info,
                   const std::string &trace_error, std::string &error) {
    bool written = true;
    // A trace cut short is not put in place.
    if (!trace_error.empty() || (out.vcd && !publish_wires(o, info, *out.vcd, error))) {
        written = false;
    }
    if (out.trace && trace_error.empty() && !out.trace->commit(error)) {
        written = false;
    }
    // The run folder holds the most now, with everything drawn and nothing yet removed.
    json full_report = report;
    full_report["run_folder_bytes"] = folder_bytes(run_folder());
    if (out.report && error.empty() && !write_report(full_report, *out.report, error)) {
        written = false;
    }
    if (!trace_error.empty()) {
        const std::string where = o.trace == "-" ? "standard output" : out.trace->path();
        std::fprintf(stderr, "boardsim: cannot write the trace to %s: %s\n", where.c_str(),
                     trace_error.c_str());
    }
    return written;
}

// The program on the board, then the summary and the outputs; boardsim's status.
int run_and_account(const Options &o, Checked &c) {
    std::string error;
    const std::string trace_path = trace_destination(c.out, error);
    RunInfo info;
    info.program = fs::path(o.argv[0]).filename().string();
    int status = exit_setup;
    if (error.empty()) {
        std::string trace_error;
        const json report = run_on_board(o, *c.plan, c.scenario, trace_path, info, &trace_error);
        if (!report.is_null()) {
            status = info.unsimulated || info.hung ? exit_setup : info.status;
            if (!o.quiet) {
                std::fflush(stdout);
                print_summary(report, info, c.label);
                std::fflush(stdout);
            }
            if (!write_outputs(o, c.out, report, info, trace_error, error)) {
                status = exit_setup;
            }
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", error.c_str());
    }
    return status;
}

int launch(int argc, char *argv[]) {
    Options o;
    if (const std::optional<int> end = parse_options(argc, argv, o)) {
        return *end;
    }
    if (o.list) {
        list_scenarios();
        return 0;
    }
    if (o.argv.empty() && o.inspect.empty()) {
        std::fputs("boardsim: no program given (see --help)\n", stderr);
        return exit_usage;
    }
    Checked checked;
    if (const std::optional<int> end = check_run(o, checked)) {
        return *end;
    }
    if (const std::optional<int> end = enter_run(checked.scenario, checked.text)) {
        return *end;
    }
    if (!o.inspect.empty()) {
        // flashload's reading of the file, and the time of a run of it on the board of the
        // scenario, worked out without one.
        std::fflush(stdout);
        return inspect(o.inspect, checked.scenario);
    }
    const int status = run_and_account(o, checked);
    remove_run_folder();
    return status;
}

} // namespace

} // namespace boardsim

namespace {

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

} // namespace

// No exception leaves boardsim: what the library throws becomes one line and status 125.
int main(int argc, char *argv[]) {
    hold_closed_standard_descriptors();
    try {
        return boardsim::launch(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "boardsim: an unexpected failure\n");
    }
    return boardsim::exit_setup;
}
