/*
 * Runs a program in a child process and gathers its output, exit status, peak memory, trace
 * records and report into one Result. run_command builds the argument list, exec_command sets up
 * the child's descriptors and environment, and the parent then drains the pipes, reaps the child
 * and reads the run's files, in that order. run() wraps this path and cleans standard error with a
 * line that private_dev_missing learns from one probe run and keeps. The runs share one scratch
 * directory, where a counter keeps their files apart.
 */
#include "tests/support/e2e_run.h"
#include "sim/core/env.h"
#include "sim/core/time_units.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace e2e {

namespace {

constexpr int real_time_limit_s = 300;
constexpr const char *private_dev_said = "boardsim: no private /dev for the run (";

} // namespace

// Splits the build's setting at '|' and drops empty words: "emu|-L|/lib" gives three words, ""
// gives none.
std::vector<std::string> run_prefix() {
    std::vector<std::string> words;
    std::stringstream in(BOARDSIM_RUN_PREFIX);
    for (std::string w; std::getline(in, w, '|');) {
        if (!w.empty()) {
            words.push_back(w);
        }
    }
    return words;
}

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir() {
        // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that it may
        // change.
        std::string pattern = (fs::temp_directory_path() / "boardtools-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~ScratchDir() {
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The emulator's words as one --emulator value.
std::string emulator_words(const std::vector<std::string> &prefix) {
    std::string words;
    for (const std::string &w : prefix) {
        words += (words.empty() ? "" : " ") + w;
    }
    return words;
}

// Seconds on a clock that setting the system time does not move, so a deadline built on it holds.
double monotonic_s() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) +
           static_cast<double>(t.tv_nsec) / boardsim::TimeUnits<double>::ns_per_s;
}

} // namespace

std::vector<json> Result::events(const std::string &ev) const {
    std::vector<json> found;
    for (const json &e : trace) {
        if (e.value("ev", "") == ev) {
            found.push_back(e);
        }
    }
    return found;
}

Result boardsim(std::vector<std::string> args) {
    const std::vector<std::string> prefix = run_prefix();
    // --list starts no program, and refuses an option that it would ignore.
    const bool lists = std::find(args.begin(), args.end(), "--list") != args.end();
    if (!prefix.empty() && !lists) {
        // In front of the caller's words, so that the option stands before a "--" and the
        // program's own arguments.
        args.insert(args.begin(), {"--emulator", emulator_words(prefix)});
    }
    return run("boardsim", args, {.simulated = false});
}

std::string bin_dir() {
    return BOARDTOOLS_BIN_DIR;
}

Result shell(const std::string &script) {
    return run("/bin/sh", {"-c", script}, {.simulated = false});
}

const std::string &scratch_dir() {
    static ScratchDir dir;
    return dir.path;
}

std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = scratch_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Each wait record must hold "us": operator[] on a const object does not allow for a missing key.
std::vector<uint64_t> waits_us(const Result &r) {
    std::vector<uint64_t> out;
    for (const json &e : r.events("wait")) {
        out.push_back(e["us"].get<uint64_t>());
    }
    return out;
}

namespace {

// The command that runs the program: every simulated run goes through the launcher, as a person
// starts one, with its report, scenario and trace in the run's files (the trace at its full
// level: the tests read every operation).
std::vector<std::string> run_command(const std::string &program,
                                     const std::vector<std::string> &args, const Options &options,
                                     const std::string &report, const std::string &scenario,
                                     const std::string &trace) {
    const std::vector<std::string> prefix = run_prefix();
    // With a prefix, the emulator appears twice in a simulated run: here to start boardsim itself,
    // and below as the --emulator value for the programs that boardsim starts.
    std::vector<std::string> command = prefix;
    if (options.simulated) {
        command.push_back(std::string(BOARDTOOLS_BIN_DIR) + "/boardsim");
        if (!prefix.empty()) {
            command.insert(command.end(), {"--emulator", emulator_words(prefix)});
        }
        command.insert(command.end(), {"--quiet", "--report", report});
        if (!options.scenario.is_null()) {
            command.insert(command.end(), {"--scenario", scenario});
        }
        if (options.trace) {
            command.insert(command.end(), {"--trace", trace, "--trace-level", "full"});
        }
        command.push_back("--");
        command.push_back(program);
    } else {
        // Only a name without a leading '/' is looked up among the built programs, so "boardsim"
        // is found there while "/bin/sh" stays as it is.
        command.push_back(program[0] == '/' ? program
                                            : std::string(BOARDTOOLS_BIN_DIR) + "/" + program);
    }
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// In the child: its standard output and error into the pipes (output into a pipe without a
// reader under stdout_closed), closed_fd closed, the simulator's variables of this process
// taken out, then the command.
[[noreturn]] void exec_command(std::vector<std::string> command, const Options &options,
                               const int (&out_pipe)[2], const int (&err_pipe)[2]) {
    // dup2's copies do not carry the close-on-exec flag, so they outlive execvp while the pipes'
    // original descriptors vanish with it.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int gone[2];
    if (options.stdout_closed && pipe(gone) == 0) {
        close(gone[0]);
        dup2(gone[1], STDOUT_FILENO);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Comes after the dup2 calls, which would otherwise open descriptor 1 or 2 again.
    if (options.closed_fd >= 0) {
        close(options.closed_fd); // boardsim starts the program without it too
    }
    for (const char *name : {boardsim::env::preload, boardsim::env::state, boardsim::env::scenario,
                             boardsim::env::trace, boardsim::env::trace_level}) {
        unsetenv(name);
    }
    std::vector<char *> argv;
    for (std::string &s : command) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // execvp returns only on failure. The message then reaches the parent through the error pipe,
    // and 127 is the shell's status for a command it cannot find.
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    // Not exit(): that would run the static destructors in the child and delete the scratch
    // directory the parent still uses.
    _exit(127);
}

// Reads the child's standard output and error (the pipes' reading ends, which it closes) into
// r.out and r.err until both end; past the real-time limit the child gets SIGTERM and
// r.timed_out is set.
void collect_output(pid_t pid, int out, int err, Result &r) {
    const double deadline = monotonic_s() + real_time_limit_s;
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const double left = deadline - monotonic_s();
        if (left <= 0) {
            kill(pid, SIGTERM); // boardsim hands it on to the program and gives its account
            r.timed_out = true;
            break;
        }
        // The added millisecond rounds up: with 0.0004 s left the timeout is 1, not a 0 that would
        // make the loop spin.
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed writer may show as POLLHUP without POLLIN; read then returns 0, which is
            // what closes the pipe below.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    // poll skips a negative descriptor, and the closing loop at the end does not
                    // close it a second time.
                    fds[i].fd = -1;
                    --open_pipes;
                }
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
}

// The child's end: its status as the shell sees it and its peak memory.
void wait_for_child(pid_t pid, Result &r) {
    int status = 0;
    rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.max_rss_kb = usage.ru_maxrss;
    // Death by SIGKILL (9) gives 137; a plain exit with 3 gives 3.
    r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The trace's records (of a simulated run with the trace on) and the report, where written.
void read_run_files(const Options &options, const std::string &trace, Result &r) {
    if (options.simulated && options.trace) {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            // parse throws on a line that is not whole JSON, so a damaged trace ends the test
            // instead of passing as a shorter one.
            r.trace.push_back(json::parse(line));
        }
    }
    if (fs::exists(r.report_path)) {
        r.report = json::parse(read_text(r.report_path));
    }
}

Result run_as_it_is(const std::string &program, const std::vector<std::string> &args,
                    const Options &options) {
    // The probe run in private_dev_missing takes a number too, so a test should use report_path
    // and not guess the name.
    static int counter = 0;
    const std::string base = scratch_dir() + "/run" + std::to_string(++counter);
    const std::string scenario = base + ".scenario.json";
    const std::string trace = base + ".trace.jsonl";
    Result r;
    r.report_path = base + ".report.json";
    if (!options.scenario.is_null()) {
        // The temporary stream closes at the end of this statement, so the scenario is complete on
        // disk before the child starts.
        std::ofstream(scenario) << options.scenario.dump();
    }
    const std::vector<std::string> command =
        run_command(program, args, options, r.report_path, scenario, trace);
    int out_pipe[2];
    int err_pipe[2];
    // Only the standard descriptors reach the program: a test may look at what it holds.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        exec_command(command, options, out_pipe, err_pipe);
    }
    // While the parent held a writing end, the pipes would never report their end and
    // collect_output would run to its time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Output is drained before the wait: a child stuck on a full pipe would never exit.
    collect_output(pid, out_pipe[0], err_pipe[0], r);
    wait_for_child(pid, r);
    read_run_files(options, trace, r);
    return r;
}

} // namespace

const std::string &private_dev_missing() {
    static const std::string line = [] {
        std::vector<std::string> args = {"--quiet", "--", "true"};
        const std::vector<std::string> prefix = run_prefix();
        if (!prefix.empty()) {
            std::string words;
            for (const std::string &w : prefix) {
                words += (words.empty() ? "" : " ") + w;
            }
            args.insert(args.begin(), {"--emulator", words});
        }
        // Calls run_as_it_is, not run(): on finding the message, run() would call back into this
        // function while its static is still being initialised.
        const Result r = run_as_it_is("boardsim", args, {.simulated = false});
        // Keeps the line break with the line, so that run() removes the whole line. Without a
        // break, npos + 1 wraps to 0 and the result is "".
        return r.err.rfind(private_dev_said, 0) == 0 ? r.err.substr(0, r.err.find('\n') + 1)
                                                     : std::string();
    }();
    return line;
}

Result run(const std::string &program, const std::vector<std::string> &args,
           const Options &options) {
    Result r = run_as_it_is(program, args, options);
    // Most of the work is skipped here when the message is absent, and no probe run is started for
    // it.
    if (r.err.find(private_dev_said) == std::string::npos) {
        return r;
    }
    const std::string &line = private_dev_missing();
    // Removes the line only where it begins a line; a match in mid-line is stepped over. After an
    // erase the position stays, because another copy may have moved up to it. An empty line must
    // not enter the loop, as it would match without end.
    for (size_t at = 0; !line.empty() && (at = r.err.find(line, at)) != std::string::npos;) {
        if (at == 0 || r.err[at - 1] == '\n') {
            r.err.erase(at, line.size());
        } else {
            at += line.size();
        }
    }
    return r;
}

} // namespace e2e
