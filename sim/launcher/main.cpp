// boardsim: runs one of the board tools on the simulated board, then says what the board got.
// The run in order: the command line, the outputs and the program checked, the scenario, the run
// folder, the program on the board, the summary and the files. Each refusal comes back here,
// the only place that ends boardsim.
#include "command_line.h"
#include "inspect.h"
#include "outputs.h"
#include "program_start.h"
#include "report.h"
#include "run_folder.h"
#include "run_namespace.h"
#include "scenario_library.h"
#include "summary.h"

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
    Outputs out;
    if (const std::string refusal = check_outputs(o, out); !refusal.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
        return exit_usage;
    }

    std::optional<LaunchPlan> plan;
    if (o.inspect.empty()) {
        plan = plan_program(o);
        if (!plan) {
            return exit_cannot_run;
        }
    }
    std::string scenario;
    if (!o.scenario.empty()) {
        const std::optional<std::string> found = find_scenario(o.scenario);
        if (!found) {
            return exit_setup;
        }
        scenario = *found;
    }
    std::string text;
    std::string label;
    if (!check_scenario(o.scenario, scenario, text, label)) {
        return exit_setup;
    }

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
    if (!o.inspect.empty()) {
        // flashload's reading of the file, and the time of a run of it on the board of the
        // scenario, worked out without one.
        std::fflush(stdout);
        return inspect(o.inspect, scenario);
    }

    std::string error;
    const std::string trace_path = trace_destination(out, error);

    RunInfo info;
    info.program = fs::path(o.argv[0]).filename().string();
    int status = exit_setup;
    if (error.empty()) {
        std::string trace_error;
        const json report = run_on_board(o, *plan, scenario, trace_path, info, &trace_error);
        if (!report.is_null()) {
            status = info.unsimulated || info.hung ? exit_setup : info.status;
            if (!o.quiet) {
                std::fflush(stdout);
                print_summary(report, info, label);
                std::fflush(stdout);
            }
            // A trace cut short is not put in place.
            if (!trace_error.empty() || (out.vcd && !publish_wires(o, info, *out.vcd, error))) {
                status = exit_setup;
            }
            if (out.trace && trace_error.empty() && !out.trace->commit(error)) {
                status = exit_setup;
            }
            // The run folder holds the most now, with everything drawn and nothing yet removed.
            json full_report = report;
            full_report["run_folder_bytes"] = folder_bytes(run_folder());
            if (out.report && error.empty() && !write_report(full_report, *out.report, error)) {
                status = exit_setup;
            }
            if (!trace_error.empty()) {
                const std::string where = o.trace == "-" ? "standard output" : out.trace->path();
                std::fprintf(stderr, "boardsim: cannot write the trace to %s: %s\n", where.c_str(),
                             trace_error.c_str());
            }
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "boardsim: cannot write %s\n", error.c_str());
    }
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
