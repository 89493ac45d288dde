// The preload library (libboardsim.so): the board's host in a program's own process. The calls
// themselves are the interposition layer's (calls.cpp); this file says where they go. Calls on
// every spidev and i2c-dev path, and on the descriptors they gave, go to the simulated board,
// which the process joins at its first open of a device file; every other file and call passes
// through to the real C library. Every process of a run reads its clocks and waits on the run's
// board clock (clock.h), which its waits advance at once; a program without the launcher has a
// board and a clock of its own from its first device open. The first file a
// program opens for reading with fopen is its input file: the scenario can make its reads fail,
// shrink or grow.
#include "sim/core/board.h"
#include "sim/core/board_lock.h"
#include "sim/core/device_node.h"
#include "sim/core/env.h"
#include "sim/core/host.h"
#include "sim/core/programs.h"
#include "sim/core/region.h"
#include "sim/core/run_timers.h"
#include "sim/core/schedule.h"
#include "sim/models/models.h"
#include "sim/preload/interpose.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using boardsim::Board;

// boardsim looks for this text in the file it preloads, so that no other library ever takes the
// simulator's place (with another one the program would run against the real system). The
// launcher holds the text reversed, so that it never passes for the library itself.
extern "C" [[gnu::used, gnu::visibility("default")]] const char boardsim_library_mark[] =
    "boardsim preload library: the simulated board's way into a program";

namespace {

[[noreturn]] void refuse_run(const std::string &why) {
    std::fprintf(stderr, "boardsim: %s\n", why.c_str());
    boardsim::interpose::end_run();
}

const char *state_path() {
    const char *path = std::getenv(boardsim::env::state);
    return path != nullptr ? path : "";
}

// The launcher's board for this run, mapped at the first need; nullptr when the program runs
// without the launcher (then a board of its own lives in this process).
boardsim::SharedRegion *run_region() {
    static bool tried = false;
    static boardsim::SharedRegion *region = nullptr;
    if (!tried) {
        tried = true;
        if (*state_path() != '\0') {
            std::string error;
            region = boardsim::attach_region(state_path(), error);
            if (region == nullptr) {
                refuse_run(error);
            }
            // Every thread of the run is on its schedule of board time from here.
            boardsim::schedule::attach(region->board);
        }
    }
    return region;
}

// A process that has opened a device of the board: the board, and the host of its device
// descriptors (host.h), through which every device call goes. A process of the run that never
// opens one (a shell, sleep between two tools) is not on the board: only its clock reads and
// waits are, on the run's clock.
struct Joined {
    explicit Joined(std::unique_ptr<Board> b);
    std::unique_ptr<Board> board;
    boardsim::Host host;
};

Joined *joined = nullptr;
// The run's board as a process that is not on it sees it: enough to put its waits on the clock
// and in the trace.
Board *waiter = nullptr;
std::string first_input; // the regular file the program opened for reading before the board
bool loading = false;    // the library reads its scenario: no input of the program's
// Trace events of this process from before it joined the board, written when it joins.
std::vector<boardsim::json> *early_events = nullptr;

// The files of the devices that an exec left open in this process (its descriptors then),
// before it is on the board.
struct InheritedFile {
    dev_t dev;
    ino_t ino;
};
constexpr size_t max_inherited = 16;
InheritedFile inherited[max_inherited] = {};
size_t inherited_count = 0;

// Set in a forked child of a process on the board: its first use of a device makes it a
// program of its own in the account.
bool forked = false;
pid_t forked_from = 0; // the process that forked it
// Joining is done once per process image, whichever thread opens a device first.
pthread_mutex_t join_mutex = PTHREAD_MUTEX_INITIALIZER;

class JoinHold {
  public:
    JoinHold() { pthread_mutex_lock(&join_mutex); }
    ~JoinHold() { pthread_mutex_unlock(&join_mutex); }
    JoinHold(const JoinHold &) = delete;
    JoinHold &operator=(const JoinHold &) = delete;
};

// The board's lock (board_lock.h), taken around whatever this library does on the board besides
// the host's own operations.
boardsim::BoardLock &board_lock() {
    return joined->board->state().lock;
}

// A trace event of the board, or one kept until this process is on the board.
void event(boardsim::json e) {
    if (joined != nullptr) {
        boardsim::BoardHold hold(board_lock());
        joined->board->event(std::move(e));
        return;
    }
    if (early_events == nullptr) {
        early_events = new std::vector<boardsim::json>();
    }
    early_events->push_back(std::move(e));
}

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

boardsim::TraceLevel trace_level_asked() {
    const char *level = std::getenv(boardsim::env::trace_level);
    return level != nullptr && std::strcmp(level, "packets") == 0 ? boardsim::TraceLevel::packets
                                                                  : boardsim::TraceLevel::full;
}

// Puts this process on the board. Every process may: programs share the board as processes
// share a device of the kernel's.
Joined *join_board() {
    JoinHold once;
    if (joined != nullptr) {
        return joined;
    }
    boardsim::SharedRegion *region = run_region();
    if (region != nullptr) {
        auto board =
            std::make_unique<Board>(boardsim::make_models(), region->board, dir_of(state_path()));
        boardsim::BoardHold hold(region->board.lock);
        // Programs come on the board in board-time order.
        boardsim::schedule::take_turn(0);
        const int index = boardsim::join_program(region->board, getpid(),
                                                 program_invocation_short_name, 0, board->now_ns());
        // After an exec the devices the earlier image had open are not this image's.
        boardsim::drop_uses(region->board, getpid(), board->now_ns());
        joined = new Joined(std::move(board));
        joined->board->set_program(index);
        if (!first_input.empty()) {
            boardsim::record_input(region->board, index, first_input.c_str());
        }
    } else {
        joined = new Joined(std::make_unique<Board>(boardsim::make_models()));
    }
    loading = true;
    boardsim::BoardHold hold(board_lock());
    try {
        const char *scenario = std::getenv(boardsim::env::scenario);
        const char *trace = std::getenv(boardsim::env::trace);
        const boardsim::TraceLevel trace_level = trace_level_asked();
        // In a run, the launcher writes the files: the program's descriptors hold none of them.
        if (region != nullptr) {
            if (trace != nullptr && trace[0] != '\0') {
                joined->board->trace().relay(&region->trace, trace_level);
            }
            if (std::getenv(boardsim::env::wires) != nullptr) {
                joined->board->wires().relay(&region->wires, boardsim::TraceLevel::full);
            }
        } else {
            joined->board->open_trace(trace != nullptr ? trace : "", nullptr, trace_level);
        }
        joined->board->load(scenario != nullptr ? scenario : "");
    } catch (const std::exception &e) {
        refuse_run(e.what());
    }
    loading = false;
    if (region == nullptr) {
        boardsim::start_board_clock(joined->board->state().clock, REAL(clock_gettime));
    }
    if (early_events != nullptr) {
        for (boardsim::json &e : *early_events) {
            joined->board->event(std::move(e));
        }
        early_events->clear();
    }
    if (region != nullptr) {
        joined->host.inherit();
    }
    return joined;
}

// The board's models as the scenario makes them, for a process that asks about a device before
// it is on the board (a shell's test -c): read on their own, once.
const boardsim::Models &board_models() {
    if (joined != nullptr) {
        return joined->board->models();
    }
    static Board *lookup = nullptr;
    JoinHold once;
    if (lookup == nullptr) {
        loading = true;
        try {
            lookup = new Board(boardsim::make_models());
            const char *scenario = std::getenv(boardsim::env::scenario);
            lookup->load(scenario != nullptr ? scenario : "");
        } catch (const std::exception &e) {
            refuse_run(e.what());
        }
        loading = false;
    }
    return lookup->models();
}

// The tool's input: the first file it opens for reading, a regular file or a character device
// such as /dev/urandom. The summary compares what the board received with it.
void note_input(const char *path, bool for_reading) {
    struct stat st = {};
    if (loading || !for_reading || path == nullptr || REAL(stat)(path, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        return;
    }
    char resolved[PATH_MAX];
    const char *full = realpath(path, resolved) != nullptr ? resolved : path;
    if (joined != nullptr && run_region() != nullptr) {
        boardsim::BoardHold hold(board_lock());
        boardsim::record_input(run_region()->board, joined->board->program(), full);
    } else if (first_input.empty()) {
        first_input = full;
    }
}

// Whoever reaps a program of the board writes down how it ended.
void note_reaped(pid_t pid, int wait_status) {
    if (std::getenv(boardsim::env::state) != nullptr) {
        if (boardsim::SharedRegion *region = run_region()) {
            boardsim::record_end(region->board, pid, wait_status);
        }
    }
}

bool reads_only(const char *mode) {
    return mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}

// Whether the signal, as the program has set it up, ends the process.
bool ends_process(int signal) {
    struct sigaction action = {};
    if (signal == SIGKILL || sigaction(signal, nullptr, &action) != 0) {
        return true;
    }
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Before a signal ends the process: a board of the process's own writes its trace out, since no
// destructor runs after that. The run's board is in the shared file and needs nothing.
void before_death(int signal) {
    if (joined != nullptr && run_region() == nullptr && ends_process(signal)) {
        joined->board->event({{"ev", "exit"}});
        joined->board->trace().flush();
    }
}

// A signal that a fault sends: the program's handler runs, or the process ends as it would.
void raise_signal(int signal) {
    before_death(signal);
    REAL(raise)(signal);
}

Joined::Joined(std::unique_ptr<Board> b)
    : board(std::move(b)), host(*board, {REAL(open), raise_signal, REAL(flock)}) {}

// A forked child of a process on the board, at its first use of a device: a program of its own,
// named, with the process it came from; it has the devices it inherited open from now on.
void adopt_child() {
    if (!forked || joined == nullptr) {
        return;
    }
    JoinHold once;
    if (!forked) {
        return;
    }
    forked = false;
    boardsim::SharedRegion *region = run_region();
    if (region == nullptr) {
        return;
    }
    boardsim::BoardHold hold(board_lock());
    boardsim::schedule::take_turn(0);
    const int index = boardsim::join_program(region->board, getpid(), program_invocation_short_name,
                                             forked_from, joined->board->now_ns());
    joined->board->set_program(index);
    joined->host.adopt(getpid());
}

// Around fork: no operation of another thread is half done in the child, and the child knows it
// is one.
void before_fork() {
    boardsim::schedule::before_fork();
    pthread_mutex_lock(&join_mutex);
    forked_from = getpid();
    if (joined != nullptr) {
        boardsim::lock_board(board_lock());
    }
}

void after_fork_parent() {
    if (joined != nullptr) {
        boardsim::unlock_board(board_lock());
    }
    pthread_mutex_unlock(&join_mutex);
}

void after_fork_child() {
    boardsim::forget_thread_id();
    boardsim::schedule::forked();
    if (joined != nullptr) {
        forked = true;
        // The parent gives back its hold on a run's lock; the child's copy of a lock of the
        // process's own memory is the child's own, and free.
        if (run_region() == nullptr) {
            board_lock() = {};
        }
    }
    // The parent's thread held it: the child's is a new one.
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    join_mutex = fresh;
}

// The program's input file: the first file this process image opens for reading with fopen.
// What its faults have done so far is kept in the run's shared state when there is one.
FILE *input_stream = nullptr;
bool input_taken = false; // this process image has had its input file
boardsim::InputFaults *input_faults = nullptr;
boardsim::InputState own_input = {};
boardsim::InputState *input_state = &own_input;

// The input faults of the run's scenario, read on their own: a program opens its input file
// before it opens a device, so before it has the board's scenario.
const boardsim::InputFaults &scenario_input_faults() {
    if (input_faults == nullptr) {
        loading = true;
        try {
            const char *scenario = std::getenv(boardsim::env::scenario);
            input_faults = new boardsim::InputFaults(
                boardsim::read_input_faults(scenario != nullptr ? scenario : ""));
        } catch (const std::exception &e) {
            refuse_run(e.what());
        }
        loading = false;
    }
    return *input_faults;
}

// The input fault that swaps a FIFO in for the file right after the program's first look at
// it: the file is removed and a FIFO made in its place, once per process image.
bool fifo_made = false;

void looked_at(const char *path) {
    if (loading || fifo_made || path == nullptr) {
        return;
    }
    const std::string &target = scenario_input_faults().becomes_fifo;
    if (target.empty()) {
        return;
    }
    char looked[PATH_MAX];
    char wanted[PATH_MAX];
    if (realpath(path, looked) == nullptr || realpath(target.c_str(), wanted) == nullptr ||
        std::strcmp(looked, wanted) != 0) {
        return;
    }
    fifo_made = true;
    if (unlink(looked) != 0 || mkfifo(looked, S_IRUSR | S_IWUSR) != 0) {
        refuse_run("input.becomes_fifo: " + target +
                   " cannot become a FIFO: " + std::strerror(errno));
    }
    event({{"ev", "input_fault"}, {"kind", "becomes_fifo"}, {"path", looked}});
}

void note_input_stream(FILE *stream, const char *path, const char *mode) {
    if (stream == nullptr || loading || input_taken || !reads_only(mode)) {
        return;
    }
    input_taken = true;
    input_stream = stream;
    if (boardsim::SharedRegion *region = run_region()) {
        if (boardsim::InputState *slot = boardsim::input_slot(region->board, getpid())) {
            input_state = slot;
        }
    }
    *input_state = {};
    input_state->pid = getpid();
    event({{"ev", "input_open"}, {"path", path}});
    static_cast<void>(scenario_input_faults());
}

bool faulted_input(FILE *stream) {
    return stream != nullptr && stream == input_stream && scenario_input_faults().any();
}

// The offset where the file fails or ends, whichever comes first.
uint64_t input_limit() {
    const boardsim::InputFaults &in = scenario_input_faults();
    return std::min(in.read_fails_at, in.shrinks_at);
}

// A read reached the limit: the stream shows the error (errno set) or the end, as the real
// stream would. The flags are glibc's own.
void reach_limit(FILE *stream) {
    const boardsim::InputFaults &in = scenario_input_faults();
    const bool fails = in.read_fails_at <= in.shrinks_at;
    if (input_state->limit_told == 0) {
        input_state->limit_told = 1;
        event({{"ev", "input_fault"},
               {"kind", fails ? "read_fails" : "shrinks"},
               {"at", input_limit()}});
    }
    if (fails) {
        stream->_flags |= _IO_ERR_SEEN;
        errno = in.err;
    } else {
        stream->_flags |= _IO_EOF_SEEN;
    }
}

// Bytes that appeared behind the end of the file, up to n; they read as 0x5a.
size_t grow(FILE *stream, uint8_t *to, size_t n) {
    const uint64_t left = scenario_input_faults().grows_by - input_state->grown;
    const size_t extra = static_cast<size_t>(std::min<uint64_t>(left, n));
    if (extra > 0) {
        if (input_state->grown == 0) {
            event({{"ev", "input_fault"}, {"kind", "grows"}, {"by", left}});
        }
        std::memset(to, scenario_input_faults().grows_with, extra);
        input_state->grown += extra;
        clearerr(stream);
    }
    return extra;
}

size_t input_read(void *buf, size_t size, size_t n, FILE *stream) {
    if (size == 0 || n == 0) {
        return 0;
    }
    const uint64_t want = static_cast<uint64_t>(size) * n;
    const off_t pos = REAL(ftello)(stream);
    const uint64_t limit = input_limit();
    uint64_t allowed = want;
    if (pos >= 0 && limit != boardsim::never) {
        const auto at = static_cast<uint64_t>(pos);
        allowed = limit > at ? std::min(want, limit - at) : 0;
    }
    size_t got = allowed > 0 ? REAL(fread)(buf, 1, allowed, stream) : 0;
    if (got == allowed && allowed < want) {
        reach_limit(stream);
    } else if (got < want && ferror(stream) == 0) {
        got += grow(stream, static_cast<uint8_t *>(buf) + got, static_cast<size_t>(want - got));
        if (got < want) {
            stream->_flags |= _IO_EOF_SEEN;
        }
    }
    return got / size;
}

int input_getc(FILE *stream, int (*real)(FILE *)) {
    const off_t pos = REAL(ftello)(stream);
    const uint64_t limit = input_limit();
    if (pos >= 0 && limit != boardsim::never && static_cast<uint64_t>(pos) >= limit) {
        reach_limit(stream);
        return EOF;
    }
    const int c = real(stream);
    uint8_t extra = 0;
    if (c == EOF && ferror(stream) == 0 && grow(stream, &extra, 1) == 1) {
        return extra;
    }
    return c;
}

// A stream that has delivered bytes behind the file's end stands that far past it, as a file that
// grew would.
off_t input_position(FILE *stream, off_t pos) {
    if (pos < 0 || !faulted_input(stream) || input_state->grown == 0) {
        return pos;
    }
    struct stat st = {};
    if (REAL(fstat)(fileno(stream), &st) != 0 || pos != st.st_size) {
        return pos;
    }
    return pos + static_cast<off_t>(input_state->grown);
}

uint64_t input_size_over(int fd) {
    if (loading || input_stream == nullptr || fd < 0 || fd != fileno(input_stream)) {
        return 0;
    }
    const uint64_t by = scenario_input_faults().size_larger_by;
    if (by != 0 && input_state->size_told == 0) {
        input_state->size_told = 1;
        event({{"ev", "input_fault"}, {"kind", "size_larger"}, {"by", by}});
    }
    return by;
}

// Whether path is an ELF program of the given machine.
bool built_for(const char *path, long machine) {
    const int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char header[20] = {};
    const ssize_t got = REAL(read)(fd, header, sizeof header);
    REAL(close)(fd);
    const bool big = header[5] == 2;
    const long found = big ? (header[18] << 8) | header[19] : (header[19] << 8) | header[18];
    return got == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header,
                       "\x7f"
                       "ELF",
                       4) == 0 &&
           found == machine;
}

// Under --emulator, a program of the emulated machine that this process executes: the emulator
// starts it instead, with the run's preload list given to the emulated program (the emulator,
// a host program, takes no library of the simulator's). Returns when it is no such program, or
// the emulator could not be executed (errno set).
void exec_emulated(const char *path, char *const argv[], char *const envp[]) {
    const char *words = std::getenv(boardsim::env::emulator);
    const char *machine = std::getenv(boardsim::env::emulated_machine);
    if (words == nullptr || machine == nullptr ||
        !built_for(path, std::strtol(machine, nullptr, 10))) {
        return;
    }
    std::vector<std::string> command;
    for (const char *at = words; *at != '\0';) {
        const char *end = std::strchr(at, '\n');
        if (end == nullptr) {
            end = at + std::strlen(at);
        }
        command.emplace_back(at, end);
        at = *end == '\0' ? end : end + 1;
    }
    std::vector<char *> env;
    std::string preload;
    for (char *const *e = envp; e != nullptr && *e != nullptr; ++e) {
        const size_t name = std::strlen(boardsim::env::preload);
        if (std::strncmp(*e, boardsim::env::preload, name) == 0 && (*e)[name] == '=') {
            preload = *e;
        } else {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    if (command.empty()) {
        return;
    }
    if (!preload.empty()) {
        command.emplace_back("-E");
        command.push_back(preload);
    }
    command.emplace_back(path);
    std::vector<char *> args;
    args.reserve(command.size() + 1);
    for (std::string &word : command) {
        args.push_back(word.data());
    }
    for (char *const *a = argv + (argv[0] != nullptr ? 1 : 0); *a != nullptr; ++a) {
        args.push_back(*a);
    }
    args.push_back(nullptr);
    REAL(execve)(args[0], args.data(), env.data());
}

// A wait of this process on the board's clock, in the trace as a wait of a program on the board
// is; the clock is the run's (board_clock() says there is one).
int wait_on_board(uint64_t ns, const char *call) {
    if (joined != nullptr) {
        return joined->host.wait(ns, call);
    }
    boardsim::SharedRegion *region = run_region();
    if (waiter == nullptr) {
        waiter = new Board(boardsim::make_models(), region->board, dir_of(state_path()));
        const char *trace = std::getenv(boardsim::env::trace);
        if (trace != nullptr && trace[0] != '\0') {
            waiter->trace().relay(&region->trace, trace_level_asked());
        }
    }
    boardsim::BoardHold hold(region->board.lock);
    const int result = waiter->wait(ns, call);
    waiter->trace().settle(); // as a process that leaves the board leaves the buffer
    return result;
}

// The devices that an exec left this process, not on the board, looked up again: those whose
// last descriptor went (closed by the exec, or by the process since) are no longer its in the
// account of who has a device open, as the kernel closed them.
void recount_inherited() {
    boardsim::SharedRegion *region = run_region();
    if (region == nullptr || joined != nullptr) {
        return;
    }
    inherited_count = 0;
    uint32_t opens[3] = {};
    for (const boardsim::DeviceFile &f : boardsim::device_files_open(dir_of(state_path()))) {
        struct stat st = {};
        if (boardsim::system_fstat(f.fd, st) != 0) {
            continue;
        }
        bool seen = false;
        for (size_t i = 0; i < inherited_count; ++i) {
            seen = seen || (inherited[i].dev == st.st_dev && inherited[i].ino == st.st_ino);
        }
        if (!seen && inherited_count < max_inherited) {
            inherited[inherited_count++] = {st.st_dev, st.st_ino};
            ++opens[boardsim::kind_code(f.kind)];
        }
    }
    boardsim::BoardHold hold(region->board.lock);
    const uint64_t now = boardsim::board_time(region->board.clock);
    for (uint8_t kind = 1; kind <= 2; ++kind) {
        boardsim::keep_uses(region->board, kind, getpid(), opens[kind], now);
    }
}

// Whether a descriptor of a process not yet on the board is a device that an exec left open.
bool inherited_device(int fd) {
    if (inherited_count == 0) {
        return false;
    }
    struct stat st = {};
    if (boardsim::system_fstat(fd, st) != 0) {
        return false;
    }
    for (size_t i = 0; i < inherited_count; ++i) {
        if (inherited[i].dev == st.st_dev && inherited[i].ino == st.st_ino) {
            return true;
        }
    }
    return false;
}

// Where the interposed calls of this process go.
class PreloadRoute final : public boardsim::interpose::Route {
  public:
    bool routing() override { return true; }
    boardsim::Host *host() override { return joined != nullptr ? &joined->host : nullptr; }
    boardsim::Host *host_for(int fd) override {
        if (joined == nullptr && inherited_device(fd)) {
            join_board();
        }
        return host();
    }
    boardsim::Host *join() override {
        adopt_child();
        Joined *j = join_board();
        return j != nullptr ? &j->host : nullptr;
    }
    void before_device_op() override { adopt_child(); }
    const boardsim::Models *models() override { return &board_models(); }
    boardsim::ClockState *board_clock() override {
        boardsim::SharedRegion *region = joined == nullptr ? run_region() : nullptr;
        boardsim::ClockState *c = joined != nullptr   ? &joined->board->state().clock
                                  : region != nullptr ? &region->board.clock
                                                      : nullptr;
        return c != nullptr && __atomic_load_n(&c->started, __ATOMIC_ACQUIRE) != 0 ? c : nullptr;
    }
    int wait(uint64_t ns, const char *call) override { return ::wait_on_board(ns, call); }
    [[noreturn]] void board_failed(const char *what) override {
        std::fprintf(stderr, "boardsim: the simulated board failed: %s\n", what);
        boardsim::interpose::end_run();
    }
    void file_opened(const char *path, int flags) override {
        if ((flags & O_ACCMODE) == O_RDONLY) {
            note_input(path, true);
            ::looked_at(path);
        }
    }
    void stream_from_descriptor(FILE *stream, int fd, const char *mode) override {
        char link[64];
        char path[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        note_input_stream(stream, path, mode);
    }
    void looked_at(const char *path) override { ::looked_at(path); }
    void descriptors_closed() override {
        if (inherited_count != 0) {
            recount_inherited();
        }
    }
    off_t input_position(FILE *stream, off_t pos) override { return ::input_position(stream, pos); }
    uint64_t input_size_over(int fd) override { return ::input_size_over(fd); }
    void stream_opened(FILE *stream, const char *path, const char *mode) override {
        note_input(path, reads_only(mode));
        note_input_stream(stream, path, mode);
    }
    void stream_closed(FILE *stream) override {
        if (stream != nullptr && stream == input_stream) {
            input_stream = nullptr;
        }
    }
    bool faulted_input(FILE *stream) override { return ::faulted_input(stream); }
    size_t input_read(void *buf, size_t size, size_t n, FILE *stream) override {
        return ::input_read(buf, size, n, stream);
    }
    int input_getc(FILE *stream, int (*real)(FILE *)) override {
        return ::input_getc(stream, real);
    }
    void before_signal(int signal) override { before_death(signal); }
    void reaped(pid_t pid, int wait_status) override { note_reaped(pid, wait_status); }
    void before_exec(const char *path, char *const argv[], char *const envp[]) override {
        exec_emulated(path, argv, envp);
    }
};

constinit PreloadRoute preload_route;

} // namespace

boardsim::interpose::Route &boardsim::interpose::route() {
    return preload_route;
}

// The launcher learns that the library entered the run's main program, which it could not know
// from the program's output: a library that the loader left out means a run on the real system.
__attribute__((constructor)) static void mark_main_program() {
    // The process comes into the run's schedule as it starts; the timers of timer_create that
    // an earlier image of it had are gone with the exec.
    if (run_region() != nullptr) {
        boardsim::timers::exec_done();
    }
    const char *main_pid = std::getenv(boardsim::env::main_pid);
    if (main_pid == nullptr || std::strtol(main_pid, nullptr, 10) != getpid()) {
        return;
    }
    if (boardsim::SharedRegion *region = run_region()) {
        __atomic_store_n(&region->board.main_preloaded, 1, __ATOMIC_SEQ_CST);
    }
}

__attribute__((constructor)) static void watch_forks() {
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// A device that the process image before an exec left open is still open, as on the kernel:
// the process comes on the board at its first use of one, as a forked child does.
// Those the exec closed (O_CLOEXEC) are closed in the account from now on.
__attribute__((constructor)) static void note_inherited_devices() {
    if (*state_path() != '\0') {
        recount_inherited();
    }
}

// A program leaves the board when it ends; its lines stay in the run's trace buffer.
__attribute__((destructor)) static void leave_board() {
    if (joined == nullptr || forked) {
        // Not on the board (or a forked child that never used a device): it leaves the schedule
        // only.
        boardsim::schedule::leave_process();
        return;
    }
    try {
        Board &b = *joined->board;
        boardsim::BoardHold hold(board_lock());
        b.event({{"ev", "exit"}});
        if (boardsim::SharedRegion *region = run_region()) {
            joined->host.leave();
            b.trace().settle();
            b.wires().settle();
            boardsim::leave_program(region->board, getpid());
        } else {
            b.trace().flush();
        }
        boardsim::schedule::leave_process();
    } catch (const std::exception &e) {
        preload_route.board_failed(e.what());
    }
}
