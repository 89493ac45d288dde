#include "sim/launcher/program_start.h"

#include "sim/core/board.h"
#include "sim/core/env.h"
#include "sim/core/programs.h"
#include "sim/core/region.h"
#include "sim/core/schedule.h"
#include "sim/core/time_units.h"
#include "sim/launcher/host_devices.h"
#include "sim/launcher/output_file.h"
#include "sim/launcher/raw_calls.h"
#include "sim/launcher/run_folder.h"
#include "sim/launcher/run_namespace.h"
#include "sim/models/models.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace boardsim {

namespace {

// The program's process group (its pid), from its start while any process of the run lives;
// group_alive while the group has a member. Once the group is empty its number may be a
// stranger's, so it is never signalled again.
volatile sig_atomic_t run_group = 0;
volatile sig_atomic_t group_alive = 0;
pid_t last_child = 0;
BoardState *board_state = nullptr;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT go on to the program's process group, and to each one on
// the board that is in another group; boardsim itself carries on to give the account. With no
// process of the run to hand it to, the signal ends boardsim, after its run folder is removed.
void forward_signal(int sig) {
    const int saved = errno;
    if (run_group <= 0) {
        remove_run_folder_in_handler();
        if (in_run_namespace()) {
            end_run_by_signal(sig);
        }
        signal(sig, SIG_DFL);
        raise(sig); // delivered as the handler returns
        return;
    }
    if (group_alive != 0) {
        kill(-run_group, sig);
    }
    if (board_state != nullptr) {
        // Programs on the board that left the group (setsid) and still run.
        const uint32_t seen = __atomic_load_n(&board_state->programs_seen, __ATOMIC_ACQUIRE);
        for (uint32_t i = 0; i < seen && i < max_programs; ++i) {
            const ProgramRecord &p = board_state->programs[i];
            if (p.pid > 0 && __atomic_load_n(&p.ended, __ATOMIC_ACQUIRE) == 0 &&
                __atomic_load_n(&p.left, __ATOMIC_ACQUIRE) == 0 && getpgid(p.pid) != run_group) {
                kill(p.pid, sig);
            }
        }
    }
    errno = saved;
}

// A process's name as the system has it, while it can still be waited for.
std::string process_name(pid_t pid) {
    std::string name;
    if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, f) != nullptr) {
            name = text;
        }
        std::fclose(f);
    }
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name.empty() ? "?" : name;
}

// Sends sig to the program's group and to every process that boardsim is the parent of now (the
// ones the program left, and those in groups of their own).
void signal_run(pid_t group, int sig) {
    if (group_alive != 0) {
        kill(-group, sig);
    }
    std::error_code failed;
    for (const auto &task : fs::directory_iterator("/proc/self/task", failed)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid = 0; children >> pid;) {
            kill(pid, sig);
        }
    }
}

uint64_t monotonic_ms() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * ms_per_s +
           static_cast<uint64_t>(t.tv_nsec) / ns_per_ms;
}

// The name that the loader gives this machine in $PLATFORM, as the kernel hands it to each
// program; a program of another machine, under its emulator, is given that machine's.
std::string own_platform() {
    const auto *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
    return platform != nullptr ? platform : "";
}

// The loader's $PLATFORM for a machine other than this one, as its kernel would name it.
std::string platform_of(uint16_t machine) {
    return machine == EM_AARCH64  ? "aarch64"
           : machine == EM_X86_64 ? "x86_64"
                                  : machine_name(machine);
}

// LD_PRELOAD splits its list at spaces and colons, so the library is preloaded through a link in
// the run folder, whose path has neither, under the loader's $PLATFORM: each process of the run
// loads the library built for its own machine (under --emulator, the host's and the emulated
// machine's), and none where none is there.
std::string preload_links(const std::string &dir, const LaunchPlan &plan, std::string &why) {
    const std::string platform = own_platform();
    if (platform.empty()) {
        why = "cannot make the library's link in " + dir + ": the system names no platform";
        return "";
    }
    std::vector<std::pair<std::string, std::string>> links;
    if (plan.libraries.empty()) {
        links.emplace_back(platform, plan.library);
    }
    std::string ignored;
    const std::optional<ProgramKind> self = read_program_kind("/proc/self/exe", ignored);
    for (const auto &[machine, library] : plan.libraries) {
        links.emplace_back(self && self->machine == machine ? platform : platform_of(machine),
                           library);
    }
    for (const auto &[name, library] : links) {
        const std::string folder = (dir + "/lib/").append(name);
        std::error_code failed;
        fs::create_directories(folder, failed);
        if (!failed) {
            fs::create_symlink(library, folder + "/libboardsim.so", failed);
        }
        if (failed) {
            why = "cannot make the library's link in " + folder + ": " + failed.message();
            return "";
        }
    }
    // valgrind does not expand $PLATFORM: under it, the program's one library is named as it is.
    if (plan.libraries.empty() &&
        fs::path(plan.program).filename().string().rfind("valgrind", 0) == 0) {
        return dir + "/lib/" + platform + "/libboardsim.so";
    }
    return dir + "/lib/$PLATFORM/libboardsim.so";
}

// The three tools beside boardsim, each through a link in a folder of the run that holds only
// them: that folder leads the run's PATH, so that a script's tools are these (an installed
// boardsim in /usr/bin puts nothing else of that folder ahead of the rest). "" when no tool is
// beside boardsim.
std::string tools_folder(const std::string &dir, std::string &why) {
    const std::string folder = dir + "/tools";
    bool any = false;
    for (const char *tool : {"bridgeid", "flashload", "i2cload"}) {
        const fs::path beside = self_dir() / tool;
        if (access(beside.c_str(), X_OK) != 0) {
            continue;
        }
        std::error_code failed;
        fs::create_directories(folder, failed);
        if (!failed) {
            fs::create_symlink(beside, folder + "/" + tool, failed);
        }
        if (failed) {
            why = "cannot make the tools' link in " + folder + ": " + failed.message();
            return "";
        }
        any = true;
    }
    return any ? folder : "";
}

// The run's PATH: the tools' folder, then the PATH boardsim was given (or the system's default).
std::string run_path(const std::string &tools) {
    std::string rest;
    if (const char *path = std::getenv("PATH")) {
        rest = path;
    } else {
        rest.resize(confstr(_CS_PATH, nullptr, 0));
        confstr(_CS_PATH, rest.data(), rest.size());
        rest.resize(std::strlen(rest.c_str()));
    }
    return tools.empty() ? rest : tools + ":" + rest;
}

// The emulator's words for the library, which starts the emulated machine's programs with it:
// its program by its full path (a process under the emulator looks no name up on the host's
// PATH), one word a line.
std::string emulator_for_library(const Options &o) {
    std::string words;
    for (size_t i = 0; i < o.emulator.size(); ++i) {
        std::string word = o.emulator[i];
        if (i == 0 && word.find('/') == std::string::npos) {
            const char *path = std::getenv("PATH");
            std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
            for (std::string d; std::getline(dirs, d, ':');) {
                const std::string candidate = (d.empty() ? "." : d) + "/" + word;
                if (access(candidate.c_str(), X_OK) == 0) {
                    word = fs::absolute(candidate).string();
                    break;
                }
            }
        }
        words += word + "\n";
    }
    return words;
}

// Serves a trace buffer of the run on a thread of its own while the run lasts (nothing when
// the trace is off); the stop signals stay with the main thread.
class TraceWriter {
  public:
    explicit TraceWriter(Trace &trace) : trace_(trace) {
        if (!trace_.on()) {
            return;
        }
        const sigset_t stops = stop_set();
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        thread_ = std::thread([this] { trace_.serve(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    TraceWriter(const TraceWriter &) = delete;
    TraceWriter &operator=(const TraceWriter &) = delete;
    ~TraceWriter() {
        if (thread_.joinable()) {
            trace_.stop();
            thread_.join();
        }
    }

  private:
    Trace &trace_;
    std::thread thread_;
};

// Moves the run's clock on boardsim's own thread while the run lasts, for the runs whose
// threads all sleep in the kernel with a timer to come; the stop signals stay with the main
// thread.
class ScheduleServer {
  public:
    explicit ScheduleServer(BoardState &state) {
        const sigset_t stops = stop_set();
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        thread_ = std::thread([this, &state] { schedule::serve(state, stop_); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ScheduleServer(const ScheduleServer &) = delete;
    ScheduleServer &operator=(const ScheduleServer &) = delete;
    ~ScheduleServer() {
        __atomic_store_n(&stop_, true, __ATOMIC_RELEASE);
        thread_.join();
    }

  private:
    volatile bool stop_ = false;
    std::thread thread_;
};

// The run's own threads in the process that carries the run: the trace's writers and the
// clock's server, from the program's start to the end of the run's last process.
struct RunThreads {
    RunThreads(Board &board, BoardState &state)
        : trace(board.trace()), wires(board.wires()), server(state) {}
    TraceWriter trace;
    TraceWriter wires;
    ScheduleServer server;
};

// What the run makes in its folder for the program before it starts.
struct RunPlaces {
    std::string preload; // the library as the program's loader is given it
    std::string tools;   // the folder of the tools beside boardsim, or ""
    std::string dev;     // the run's own /dev
    std::string state;   // the board's shared state
};

// The library's links, the tools' folder and the run's /dev, made in dir; nullopt (the line on
// standard error) when one of them cannot be made.
std::optional<RunPlaces> make_run_places(const std::string &dir, const LaunchPlan &plan) {
    RunPlaces places;
    places.state = dir + "/state";
    std::string why;
    places.preload = preload_links(dir, plan, why);
    places.dev = dir + "/dev";
    places.tools = places.preload.empty() ? "" : tools_folder(dir, why);
    if (places.preload.empty() || !why.empty() ||
        !make_private_dev(places.dev, run_folder(), why)) {
        std::fprintf(stderr, "boardsim: %s\n", why.c_str());
        return std::nullopt;
    }
    return places;
}

// The command that starts the program: the program and its arguments, behind the emulator's
// words (with the library for the emulated machine) when the emulator runs it.
std::vector<std::string> program_command(const Options &o, const LaunchPlan &plan,
                                         const std::string &preload) {
    std::vector<std::string> command;
    if (plan.emulate_main) {
        command = o.emulator;
        command.push_back("-E");
        command.push_back(std::string(env::preload) + "=" + preload);
    }
    command.push_back(plan.program);
    command.insert(command.end(), o.argv.begin() + 1, o.argv.end());
    return command;
}

// One change to the environment that the program's process inherits from boardsim: the name
// set to the value, or taken out where there is none.
struct EnvChange {
    const char *name;
    std::optional<std::string> value;
};

// The program's environment as changes to boardsim's own, in the order they are made: the
// library (unless the emulator is given it), the emulator's words and machine, the run's PATH,
// the board's state, the program's pid, the scenario and the trace. Everything else is
// boardsim's as it is.
std::vector<EnvChange> program_environment(const Options &o, const LaunchPlan &plan,
                                           const RunPlaces &places, const std::string &scenario,
                                           const std::string &trace, pid_t program) {
    const auto given = [](bool on, const std::string &value) {
        return on ? std::optional<std::string>(value) : std::nullopt;
    };
    std::vector<EnvChange> changes;
    if (!plan.emulate_main) {
        changes.push_back({env::preload, places.preload});
    }
    const bool emulated = !o.emulator.empty();
    changes.push_back({env::emulator, given(emulated, emulated ? emulator_for_library(o) : "")});
    changes.push_back(
        {env::emulated_machine, given(emulated, std::to_string(plan.emulated_machine))});
    changes.push_back({"PATH", run_path(places.tools)});
    changes.push_back({env::state, places.state});
    changes.push_back({env::main_pid, std::to_string(program)});
    changes.push_back({env::scenario, given(!scenario.empty(), scenario)});
    changes.push_back({env::trace, given(!trace.empty(), trace)});
    changes.push_back(
        {env::trace_level,
         given(!trace.empty(), trace_level_of(o) == TraceLevel::packets ? "packets" : "full")});
    return changes;
}

void change_environment(const std::vector<EnvChange> &changes) {
    for (const EnvChange &c : changes) {
        if (c.value) {
            setenv(c.name, c.value->c_str(), 1);
        } else {
            unsetenv(c.name);
        }
    }
}

// What the program's process needs between fork and exec.
struct ProgramStart {
    const Options &o;
    const LaunchPlan &plan;
    const RunPlaces &places;
    const std::string &scenario;
    const std::string &trace;
    const std::vector<std::string> &command;
    const std::vector<std::string> &host_nodes; // the host's device nodes before the run
    int tty;                                    // the terminal to take the foreground of, or -1
    sigset_t mask;                              // boardsim's signal mask before the start
    int told = -1;                              // where to say whether the process has its /dev
    int go = -1;                                // where boardsim says the run's threads are there
};

// Signals to the run reach the group, and the terminal's keys reach the program.
void join_own_group(int tty) {
    setpgid(0, 0);
    if (tty >= 0) {
        give_terminal(tty, getpid());
    }
}

// The program starts with the signal actions and mask that boardsim was given.
void restore_signals(const sigset_t &mask) {
    std::signal(SIGPIPE, SIG_DFL);
    for (const int sig : stop_signals) {
        std::signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The run's /dev becomes this process's; where it cannot, the line says so and what it means.
// Either way one byte tells boardsim.
void enter_run_dev(const ProgramStart &s) {
    std::string why;
    const char own_dev = enter_private_dev(s.places.dev, run_folder(), why) ? 1 : 0;
    if (own_dev == 0) {
        std::string names;
        for (const std::string &n : s.host_nodes) {
            names += (names.empty() ? "" : ", ") + n;
        }
        std::fprintf(stderr,
                     "boardsim: no private /dev for the run (%s): a program that bypasses the "
                     "simulator would reach the host's %s\n",
                     why.c_str(), names.empty() ? "/dev" : names.c_str());
    }
    // One byte into an empty pipe of its own: it goes whole or the parent is gone.
    (void)!write(s.told, &own_dev, 1);
}

// Once the run's threads are there (a byte on go), the filter of raw device calls set, the
// program executed in this process.
[[noreturn]] void exec_program(const std::vector<std::string> &command, int go, BoardState &state,
                               RawCallWatch &raw) {
    std::vector<char *> args;
    args.reserve(command.size() + 1);
    for (const std::string &s : command) {
        args.push_back(const_cast<char *>(s.c_str()));
    }
    args.push_back(nullptr);
    char started = 0;
    ssize_t got = -1;
    while ((got = read(go, &started, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
        std::_Exit(exit_setup); // boardsim could not start the run's threads
    }
    raw.install();
    execvp(args[0], args.data());
    state.main_preloaded = -1;
    std::fprintf(stderr, "boardsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    std::_Exit(exit_cannot_run);
}

// The program's process, from fork to exec.
[[noreturn]] void become_program(const ProgramStart &s, BoardState &state, RawCallWatch &raw) {
    join_own_group(s.tty);
    restore_signals(s.mask);
    enter_run_dev(s);
    if (s.o.discard_output && std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::_Exit(exit_cannot_run);
    }
    state.schedule.main_pid = static_cast<int32_t>(getpid());
    change_environment(program_environment(s.o, s.plan, s.places, s.scenario, s.trace, getpid()));
    exec_program(s.command, s.go, state, raw);
}

// The pipes between boardsim and the program's process: on told that process says whether it
// made its own /dev (without one, what the run made in the host's /dev is taken out again); on
// go boardsim lets it start the program.
struct StartPipes {
    int told[2] = {-1, -1};
    int go[2] = {-1, -1};
};

// Forks the program's process, which becomes the program; its pid, or -1 (the line on standard
// error, boardsim's signal mask back). The process is forked while this process has no thread
// but its own, and starts the program once the run's threads are there (RunThreads, a byte on
// go). A child forked beside running threads holds whatever lock one of them held at the fork,
// for ever: under qemu-user that is also the emulator's own locks, which it takes inside system
// calls and does not take over the fork (the lock of its cache of -L paths, held while the
// clock's server opened a path of /proc), and the child hung in its first system call with a
// path.
pid_t start_program(ProgramStart s, StartPipes &p, BoardState &state, RawCallWatch &raw) {
    const bool piped = pipe2(p.told, O_CLOEXEC | O_NONBLOCK) == 0 && pipe2(p.go, O_CLOEXEC) == 0;
    const pid_t pid = piped ? fork() : -1;
    if (pid < 0) {
        const int failed = errno;
        sigprocmask(SIG_SETMASK, &s.mask, nullptr);
        for (const int fd : {p.told[0], p.told[1], p.go[0], p.go[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        std::fprintf(stderr, "boardsim: %s: %s\n", piped ? "fork" : "pipe", std::strerror(failed));
        return -1;
    }
    if (pid == 0) {
        close(p.go[1]);
        s.told = p.told[1];
        s.go = p.go[0];
        become_program(s, state, raw);
    }
    return pid;
}

// The run's threads started in threads, then the program's process let go on to start the
// program. When a thread cannot start, that process ends without the program and boardsim's
// signal mask is back before the failure goes on.
void start_run_threads(std::optional<RunThreads> &threads, Board &board, BoardState &state,
                       pid_t pid, StartPipes &p, const sigset_t &mask) {
    close(p.told[1]);
    close(p.go[0]);
    try {
        threads.emplace(board, state);
    } catch (...) {
        close(p.go[1]); // the child ends without the program
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(p.told[0]);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        throw;
    }
    const char start = 1;
    (void)!write(p.go[1], &start, 1); // into an empty pipe: whole, or the child is gone
    close(p.go[1]);
}

// Once the program has ended, what it left that still runs: a process that the program left has
// grace_ms to end on its own, then as long again after SIGTERM before SIGKILL (which also goes
// to those orphaned since). The signal sent by now.
int hurry_processes_left(pid_t group, uint64_t waited_ms, uint64_t grace_ms, int sent) {
    if (group_alive != 0 && kill(-group, 0) != 0 && errno == ESRCH) {
        group_alive = 0;
    }
    const int next = waited_ms >= 2 * grace_ms ? SIGKILL : waited_ms >= grace_ms ? SIGTERM : 0;
    if (next != sent || next == SIGKILL) {
        sent = next;
        signal_run(group, sent);
    }
    const timespec tick = {0, 10L * 1000 * 1000};
    nanosleep(&tick, nullptr);
    return sent;
}

// A process of the run that stopped is let go on; when it is the program, boardsim stops with
// it (the job control of the terminal's shell).
void follow_stop(const siginfo_t &si, pid_t program, int tty) {
    siginfo_t taken = {};
    waitid(P_PID, static_cast<id_t>(si.si_pid), &taken, WSTOPPED | WNOHANG);
    if (si.si_pid == program && tty >= 0) {
        stop_with_program(tty, program);
    }
}

// The program's status as boardsim passes it on: its exit status, or 128 + the signal that
// ended it (then also in info.signal).
int program_status(int wait_status, RunInfo &info) {
    if (WIFSIGNALED(wait_status)) {
        info.signal = WTERMSIG(wait_status);
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

// Waits for the program and every process it leaves behind; the program's status. Those left
// are hurried once the program has ended, and each is in info.left.
int wait_for_run(pid_t program, int tty, uint64_t grace_ms, BoardState &state, RunInfo &info) {
    int result = exit_cannot_run;
    std::optional<uint64_t> ended_at;
    int sent = 0; // the signal boardsim sent the processes left, once the grace is over
    for (;;) {
        siginfo_t si = {};
        const int how = WEXITED | WNOWAIT | (ended_at ? WNOHANG : WSTOPPED);
        if (waitid(P_ALL, 0, &si, how) != 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // no process of the run is left
        }
        if (si.si_pid == 0) { // the program has ended; others still run
            sent = hurry_processes_left(program, monotonic_ms() - *ended_at, grace_ms, sent);
            continue;
        }
        if (si.si_code == CLD_STOPPED || si.si_code == CLD_TRAPPED) {
            follow_stop(si, program, tty);
            continue;
        }
        const std::string name = process_name(si.si_pid);
        int status = 0;
        if (waitpid(si.si_pid, &status, 0) != si.si_pid) {
            continue;
        }
        record_end(state, si.si_pid, status);
        if (si.si_pid == program) {
            ended_at = monotonic_ms();
            result = program_status(status, info);
        } else {
            info.left.push_back(
                {.name = name,
                 .pid = si.si_pid,
                 .wait_status = status,
                 .sent = sent != 0 && WIFSIGNALED(status) && WTERMSIG(status) == sent});
        }
    }
    return result;
}

// The device files that a process of the run opened without the simulator's library: those of
// the run's /dev, and, where the program's process had no /dev of its own (its byte on told),
// those that the run made in the host's /dev, which are taken out again.
void find_unsimulated(int watch, int told, const std::vector<std::string> &host_nodes,
                      std::vector<std::string> *unsimulated) {
    if (watch >= 0) {
        *unsimulated = device_files_opened(watch);
        let_go_of_watch(watch);
    }
    char own_dev = 1;
    if (read(told, &own_dev, 1) == 1 && own_dev == 0) {
        for (const std::string &name : remove_files_made_in_host_dev(host_nodes)) {
            unsimulated->push_back(name);
        }
    }
}

// Starts the program in a process group of its own; its exit status, or 128 + the signal that
// ended it (then also in info.signal), once it and every process it left behind have ended.
// Those get a grace, then SIGTERM, then SIGKILL; each is in info.left. *unsimulated: the device
// files that a process of the run opened without the simulator's library; raw: the calls that
// went around it.
int run_program(const Options &o, const LaunchPlan &plan, const std::string &scenario,
                const std::string &dir, const std::string &trace, Board &board, BoardState &state,
                RunInfo &info, std::vector<std::string> *unsimulated, RawCallWatch &raw) {
    const std::optional<RunPlaces> places = make_run_places(dir, plan);
    if (!places) {
        return exit_setup;
    }
    const int watch = watch_device_files(places->dev);
    const std::vector<std::string> command = program_command(o, plan, places->preload);
    const std::vector<std::string> nodes = host_device_nodes();
    const int tty = run_terminal();
    std::fflush(stdout);
    std::fflush(stderr);
    // A signal while the program starts waits until boardsim knows whom to hand it to.
    const sigset_t stops = stop_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    // The program's process is forked before the run's threads start (start_program).
    StartPipes pipes;
    const pid_t pid = start_program({.o = o,
                                     .plan = plan,
                                     .places = *places,
                                     .scenario = scenario,
                                     .trace = trace,
                                     .command = command,
                                     .host_nodes = nodes,
                                     .tty = tty,
                                     .mask = before},
                                    pipes, state, raw);
    if (pid < 0) {
        return exit_cannot_run;
    }
    std::optional<RunThreads> threads;
    start_run_threads(threads, board, state, pid, pipes, before);
    setpgid(pid, pid); // either side may come first
    raw.start(dir);
    run_group = pid;
    group_alive = 1;
    last_child = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const int result = wait_for_run(pid, tty, o.grace_ms, state, info);
    group_alive = 0;
    run_group = 0;
    threads.reset(); // no process of the run is left to serve
    take_terminal_back(tty);
    find_unsimulated(watch, pipes.told[0], nodes, unsimulated);
    close(pipes.told[0]);
    return result;
}

// Bytes that a program wrote to a device by a way the library does not see (the C library's
// own calls, a raw system call) are in the file behind the device's descriptor: never on the
// bus, and a broken rule of the run.
void note_unseen_writes(Board &board, const std::string &dir) {
    std::error_code failed;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, failed)) {
        const std::string name = e.path().filename().string();
        const bool spi = name.rfind("spi-", 0) == 0;
        if (!spi && name.rfind("i2c-", 0) != 0) {
            continue;
        }
        std::error_code ignored;
        const uintmax_t bytes = e.is_regular_file(ignored) ? e.file_size(ignored) : 0;
        if (bytes == 0 || ignored) {
            continue;
        }
        // spi-PID-N-DEVICE
        const size_t pid_end = name.find('-', 4);
        const size_t open_end =
            pid_end == std::string::npos ? pid_end : name.find('-', pid_end + 1);
        if (open_end == std::string::npos) {
            continue;
        }
        board.rule(spi ? "spidev" : "i2c-dev",
                   std::to_string(bytes) + " bytes written to " + name.substr(open_end + 1) +
                       " by pid " + name.substr(4, pid_end - 4) +
                       " in a way the simulator does not see (the C library's own calls, a raw "
                       "system call): they never reached the device");
    }
}

// The folder and the shared region of the run's next board; nullptr (the line on standard error)
// when either cannot be made.
SharedRegion *make_board_region(const std::string &dir) {
    std::error_code failed;
    fs::create_directory(dir, failed);
    std::string error;
    SharedRegion *region = failed ? nullptr : create_region(dir + "/state", error);
    if (region == nullptr) {
        std::fprintf(stderr, "boardsim: %s\n",
                     failed ? ("cannot make " + dir + ": " + failed.message()).c_str()
                            : error.c_str());
    }
    return region;
}

// --vcd: the operations that hold the first --vcd-limit frames on the wire, in a file of the
// run (info.wires), which the run's processes are told of.
void record_wires(Board &board, SharedRegion &region, const Options &o, const std::string &dir,
                  RunInfo &info) {
    info.wires = dir + "/wires.jsonl";
    const int fd = open(info.wires.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw ScenarioError("cannot make " + info.wires + ": " + std::strerror(errno));
    }
    close(fd);
    board.open_wires(info.wires, &region.wires);
    region.board.wire_limit = o.vcd_limit;
    setenv(env::wires, info.wires.c_str(), 1);
}

// The board as the scenario makes it, its clock started, the trace and the wires' record open;
// false (the line on standard error) when the scenario or a file refuses.
bool ready_board(Board &board, SharedRegion &region, const Options &o, const std::string &scenario,
                 const std::string &trace, const std::string &dir, RunInfo &info) {
    try {
        board.load(scenario);
        board.reset();
        // The run's one clock starts here, before any of its processes: each reads it as the
        // host's clocks now plus the board's time.
        start_board_clock(region.board.clock, clock_gettime);
        // Every thread of boardsim's descendants is on the run's schedule of board time.
        region.board.schedule.launcher = static_cast<int32_t>(getpid());
        // boardsim alone holds the trace's file: the processes of the run put their lines in
        // the shared buffer, and the writers below write them out, whole lines at a time.
        if (!trace.empty()) {
            board.open_trace(trace, &region.trace, trace_level_of(o));
        }
        if (!o.vcd.empty()) {
            record_wires(board, region, o, dir, info);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return false;
    }
    return true;
}

// Whether the run hung, and whether it was simulated at all: a run that the library was not in
// is no simulation, whatever the program said. Each finding has its line on standard error.
void judge_run(const BoardState &state, const LaunchPlan &plan,
               const std::vector<std::string> &unsimulated, const RawCallWatch &raw,
               RunInfo &info) {
    if (__atomic_load_n(&state.schedule.hung, __ATOMIC_ACQUIRE) != 0) {
        std::fprintf(stderr, "boardsim: %s; the run stops\n", state.schedule.hang_text);
        info.hung = true;
    }
    if (state.main_preloaded == 0 && info.pid > 0) {
        std::fprintf(stderr,
                     "boardsim: the simulator's library did not enter %s: the run is not "
                     "simulated\n",
                     plan.program.c_str());
        info.unsimulated = true;
    } else if (!unsimulated.empty()) {
        std::fprintf(stderr,
                     "boardsim: a program of the run opened /dev/%s without the simulator's "
                     "library: the run is not simulated\n",
                     unsimulated.front().c_str());
        info.unsimulated = true;
    } else if (!raw.calls().empty()) {
        std::fprintf(stderr, "%s\n", raw.calls().front().c_str());
        info.unsimulated = true;
    }
}

// The trace and the wires' record written out, and what the run's account takes from them and
// from the board's clock. *trace_error: why the trace could not be written, if it could not.
void close_records(Board &board, const BoardState &state, RunInfo &info, std::string *trace_error) {
    board.trace().flush();
    board.wires().flush();
    if (board.wires().write_error() != 0) {
        info.wires_error = std::strerror(board.wires().write_error());
    }
    info.wire_ops = state.wire_ops;
    info.wire_frames = state.wire_frames;
    info.end_ns = board.now_ns();
    if (board.trace().write_error() != 0 && trace_error != nullptr) {
        *trace_error = std::strerror(board.trace().write_error());
    }
}

} // namespace

// Read once, before the run's namespaces are made: in a chroot, the proc that the run's own
// namespace mounts names the program by its path outside the chroot.
fs::path self_dir() {
    static const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    return dir;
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
                     .emulator_words = o.emulator,
                     .self_dir = self_dir().string()},
                    refusal);
    if (!plan) {
        std::fprintf(stderr, "boardsim: %s\n", refusal.c_str());
    }
    return plan;
}

json run_on_board(const Options &o, const LaunchPlan &plan, const std::string &scenario,
                  const std::string &trace, RunInfo &info, std::string *trace_error) {
    static int boards = 0;
    const std::string dir = run_folder() + "/board" + std::to_string(++boards);
    SharedRegion *region = make_board_region(dir);
    if (region == nullptr) {
        return nullptr;
    }
    Board board(make_models(), region->board, dir);
    if (!ready_board(board, *region, o, scenario, trace, dir, info)) {
        return nullptr;
    }
    board_state = &region->board;
    std::vector<std::string> unsimulated;
    RawCallWatch raw;
    info.status =
        run_program(o, plan, scenario, dir, trace, board, region->board, info, &unsimulated, raw);
    raw.stop();
    info.pid = last_child;
    judge_run(region->board, plan, unsimulated, raw, info);
    board_state = nullptr;
    note_unseen_writes(board, dir);
    unsetenv(env::wires);
    close_records(board, region->board, info, trace_error);
    json report = board.report();
    if (!raw.unwatched().empty()) {
        report["raw_calls_unwatched"] = raw.unwatched();
    }
    return report;
}

} // namespace boardsim
