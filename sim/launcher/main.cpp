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

// --inspect: flashload's reading of the file, and a run of flashload with it on the board of
// the scenario, with only the size and hash of the image kept.
int inspect_file(const Options &o, const std::string &scenario) {
    const FlashloadRun run_flashload = [&](const std::string &file) {
        json board = scenario.empty() ? json::object() : read_scenario_file(scenario);
        board["flash"]["keep_image"] = false;
        const std::string board_path = run_folder() + "/scenario.json";
        std::ofstream(board_path) << board.dump();
        Options flashload = o;
        flashload.trace.clear();
        flashload.discard_output = true;
        flashload.argv = {"flashload", "0", "0", file};
        std::string refusal;
        const std::optional<LaunchPlan> plan = plan_launch(
            {.program = "flashload", .library = o.library, .self_dir = self_dir().string()},
            refusal);
        if (!plan) {
            throw std::runtime_error(refusal);
        }
        RunInfo info;
        return run_on_board(flashload, *plan, board_path, "", false, info);
    };
    std::fflush(stdout);
    return inspect(o.inspect, run_flashload);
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
    std::string label;
    if (!check_scenario(o.scenario, scenario, label)) {
        return exit_setup;
    }

    set_signals();
    if (!make_run_folder()) {
        return exit_setup;
    }
    if (!o.inspect.empty()) {
        return inspect_file(o, scenario);
    }

    std::string error;
    const std::string trace_path = trace_destination(out, error);

    RunInfo info;
    info.program = fs::path(o.argv[0]).filename().string();
    int status = exit_setup;
    if (error.empty()) {
        const bool trace_stream = out.trace && out.trace->kind() != OutputFile::Kind::regular;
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
                (out.vcd && !publish_wires(o, trace_path, *out.vcd, error))) {
                status = exit_setup;
            }
            if (out.trace && trace_error.empty() && !out.trace->commit(error)) {
                status = exit_setup;
            }
            if (out.report && error.empty() && !write_report(report, *out.report, error)) {
                status = exit_setup;
            }
            if (!trace_error.empty()) {
                // Without --trace, the trace that --vcd draws from, in the run's folder.
                const std::string where = o.trace == "-" ? "standard output"
                                          : out.trace    ? out.trace->path()
                                                         : trace_path;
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
