#include "program_start.h"

#include "board.h"
#include "env.h"
#include "host_devices.h"
#include "models.h"
#include "programs.h"
#include "region.h"
#include "run_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace boardsim {

namespace {

volatile sig_atomic_t child_pid = 0;
pid_t last_child = 0;
BoardState *board_state = nullptr;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// SIGINT, SIGTERM and SIGHUP go on to the program, and to the one on the board when that is
// another process (the program may be a shell); boardsim itself carries on to give the account.
// With no program to hand it to, the signal ends boardsim, after its run folder is removed.
void forward_signal(int sig) {
    const int saved = errno;
    if (child_pid <= 0) {
        remove_run_folder_in_handler();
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

// Starts the program; its exit status, or 128 + the signal that ended it (then also in
// *signal), once it and every process it left behind have ended.
int run_program(const Options &o, const LaunchPlan &plan, const std::string &scenario,
                const std::string &state_path, const std::string &trace, BoardState &state,
                int *signal) {
    const std::string &preload = plan.library;
    std::vector<std::string> command = o.emulator;
    if (!o.emulator.empty()) {
        command.push_back("-E");
        command.push_back(std::string(env::preload) + "=" + preload);
    }
    command.push_back(plan.program);
    command.insert(command.end(), o.argv.begin() + 1, o.argv.end());

    const std::vector<std::string> nodes = host_device_nodes();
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
        if (!nodes.empty() && !hide_host_devices(nodes, why)) {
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
            setenv(env::preload, preload.c_str(), 1);
        }
        setenv(env::state, state_path.c_str(), 1);
        if (!scenario.empty()) {
            setenv(env::scenario, scenario.c_str(), 1);
        } else {
            unsetenv(env::scenario);
        }
        if (!trace.empty()) {
            setenv(env::trace, trace.c_str(), 1);
            setenv(env::trace_level, trace_level_of(o) == TraceLevel::packets ? "packets" : "full",
                   1);
        } else {
            unsetenv(env::trace);
            unsetenv(env::trace_level);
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
        record_end(state, ended, status);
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

} // namespace

fs::path self_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals) {
        sigaddset(&set, sig);
    }
    return set;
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

std::optional<LaunchPlan> plan_program(const Options &o) {
    // A name without a folder is looked up beside boardsim first; on PATH only programs count.
    const fs::path beside = self_dir() / o.argv[0];
    std::error_code ignored;
    std::string refusal;
    if (o.argv[0].find('/') != std::string::npos) {
        refusal = refuse_not_runnable(o.argv[0]);
    } else if (fs::exists(beside, ignored)) {
        refusal = refuse_not_runnable(beside.string());
    }
    if (!refusal.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
        return std::nullopt;
    }
    std::optional<LaunchPlan> plan =
        plan_launch({.program = o.argv[0],
                     .library = o.library,
                     .emulator = !o.emulator.empty(),
                     .emulator_program = o.emulator.empty() ? "" : o.emulator[0],
                     .self_dir = self_dir().string()},
                    refusal);
    if (!plan) {
        std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
    }
    return plan;
}

json run_on_board(const Options &o, const LaunchPlan &plan, const std::string &scenario,
                  const std::string &trace, bool trace_stream, RunInfo &info,
                  std::string *trace_error) {
    static int boards = 0;
    const std::string dir = run_folder() + "/board" + std::to_string(++boards);
    std::error_code failed;
    fs::create_directory(dir, failed);
    std::string error;
    SharedRegion *region = failed ? nullptr : create_region(dir + "/state", error);
    if (region == nullptr) {
        std::fprintf(stderr, "boardsim: %s\n",
                     failed ? ("cannot make " + dir + ": " + failed.message()).c_str()
                            : error.c_str());
        return nullptr;
    }
    Board board(make_models(), region->board, dir);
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
                throw ScenarioError("cannot write the trace " + trace + ": " +
                                    std::strerror(saved));
            }
            trace_path = "/dev/fd/" + std::to_string(trace_fd);
        }
        if (!trace_path.empty()) {
            board.open_trace(trace_path, &region->trace, trace_level_of(o));
        }
        if (!o.vcd.empty()) {
            // --vcd: the first --vcd-limit operations on the wire, in a file of the run.
            info.wires = dir + "/wires.jsonl";
            const int fd = open(info.wires.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                throw ScenarioError("cannot make " + info.wires + ": " + std::strerror(errno));
            }
            close(fd);
            board.open_wires(info.wires, &region->wires);
            region->board.wire_limit = o.vcd_limit;
            setenv(env::wires, info.wires.c_str(), 1);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        if (trace_fd >= 0) {
            close(trace_fd);
        }
        return nullptr;
    }
    board_state = &region->board;
    info.status =
        run_program(o, plan, scenario, dir + "/state", trace_path, region->board, &info.signal);
    info.pid = last_child;
    board_state = nullptr;
    unsetenv(env::wires);
    board.trace().flush();
    board.wires().flush();
    if (board.wires().write_error() != 0) {
        info.wires_error = std::strerror(board.wires().write_error());
    }
    info.wire_ops = region->board.wire_ops;
    info.end_ns = board.now_ns();
    if (board.trace().write_error() != 0 && trace_error != nullptr) {
        *trace_error = std::strerror(board.trace().write_error());
    }
    if (trace_fd >= 0) {
        close(trace_fd);
    }
    return board.report();
}

} // namespace boardsim
