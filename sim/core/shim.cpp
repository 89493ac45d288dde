// The preload shim: one plain function per C library call that the tools make on a device or a
// clock. Calls on every spidev and i2c-dev path, and on the descriptors they gave, go to the
// simulated board; every other file and call passes through to the real C library. All waits
// advance the virtual clock at once. The first file a program opens for reading with fopen is
// its input file: the scenario can make its reads fail, shrink or grow.
#include "board.h"
#include "env.h"
#include "host.h"
#include "programs.h"
#include "region.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using boardsim::Board;
using boardsim::Device;
using boardsim::wants_mode;

// boardsim looks for this text in the file it preloads, so that no other library ever takes the
// simulator's place (with another one the program would run against the real system). The
// launcher holds the text reversed, so that it never passes for the library itself.
extern "C" [[gnu::used, gnu::visibility("default")]] const char boardsim_library_mark[] =
    "boardsim preload library: the simulated board's way into a program";

namespace {

constexpr uint64_t ns_per_us = 1000;
constexpr uint64_t ns_per_s = 1000000000;
constexpr int exit_scenario_error = 125;

template <typename F> F find_real(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        std::fprintf(stderr, "boardsim: the C library has no %s\n", name);
        std::_Exit(exit_scenario_error);
    }
    return reinterpret_cast<F>(p);
}

// The C library's own function behind an intercepted name, looked up once per call site.
#define REAL(name)                                                                                 \
    ([] {                                                                                          \
        static const auto f = find_real<decltype(&::name)>(#name);                                 \
        return f;                                                                                  \
    }())

[[noreturn]] void refuse_run(const std::string &why) {
    std::fprintf(stderr, "boardsim: %s\n", why.c_str());
    std::_Exit(exit_scenario_error);
}

// No exception leaves the library into the program: a board that fails ends the run, with why.
template <typename F> auto guarded(F &&f) {
    try {
        return f();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: the simulated board failed: %s\n", e.what());
        std::_Exit(exit_scenario_error);
    }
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
        }
    }
    return region;
}

// A process that has opened a device of the board: the board, and the host of its device
// descriptors (host.h), through which every device call goes. A process that never opens one (a
// shell, sleep between two tools) is not on the board: it runs on the host's clock and leaves no
// mark.
struct Joined {
    explicit Joined(std::unique_ptr<Board> b);
    std::unique_ptr<Board> board;
    boardsim::Host host;
};

Joined *joined = nullptr;
timespec real_start = {};
std::string first_input; // the regular file the program opened for reading before the board
bool loading = false;    // the library reads its scenario: no input of the program's
// Trace events of this process from before it joined the board, written when it joins.
std::vector<boardsim::json> *early_events = nullptr;

// A trace event of the board, or one kept until this process is on the board.
void event(boardsim::json e) {
    if (joined != nullptr) {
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

// Puts this process on the board; nullptr (errno EBUSY) when another program holds it.
Joined *join_board() {
    if (joined != nullptr) {
        return joined;
    }
    boardsim::SharedRegion *region = run_region();
    if (region != nullptr) {
        int index = -1;
        pid_t holder = 0;
        if (!boardsim::claim_board(region->board, getpid(), program_invocation_short_name, index,
                                   holder)) {
            __atomic_fetch_add(&region->board.refused_opens, 1, __ATOMIC_SEQ_CST);
            region->board.refused_pid = getpid();
            region->board.refused_holder = holder;
            boardsim::put_text(region->board.refused_name, program_invocation_short_name);
            std::fprintf(stderr,
                         "boardsim: %s (pid %d) opened a device while pid %d is on the board: "
                         "refused, one program at a time\n",
                         program_invocation_short_name, static_cast<int>(getpid()),
                         static_cast<int>(holder));
            errno = EBUSY;
            return nullptr;
        }
        joined = new Joined(std::make_unique<Board>(region->board, dir_of(state_path())));
        joined->board->set_program(index);
        if (!first_input.empty()) {
            boardsim::record_input(region->board, index, first_input.c_str());
        }
    } else {
        joined = new Joined(std::make_unique<Board>());
    }
    REAL(clock_gettime)(CLOCK_REALTIME, &real_start);
    loading = true;
    try {
        const char *scenario = std::getenv(boardsim::env::scenario);
        const char *trace = std::getenv(boardsim::env::trace);
        const char *level = std::getenv(boardsim::env::trace_level);
        joined->board->open_trace(
            trace != nullptr ? trace : "", region != nullptr ? &region->trace : nullptr,
            level != nullptr && std::strcmp(level, "packets") == 0 ? boardsim::TraceLevel::packets
                                                                   : boardsim::TraceLevel::full);
        joined->board->load(scenario != nullptr ? scenario : "");
    } catch (const std::exception &e) {
        refuse_run(e.what());
    }
    loading = false;
    if (early_events != nullptr) {
        for (boardsim::json &e : *early_events) {
            joined->board->event(std::move(e));
        }
        early_events->clear();
    }
    return joined;
}

Device *device_of(int fd) {
    return joined != nullptr ? joined->host.device(fd) : nullptr;
}

int open_simulated(const char *path, int flags) {
    return guarded([&] {
        Joined *j = join_board();
        return j != nullptr ? j->host.open(path, flags) : -1;
    });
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
        boardsim::record_input(run_region()->board, joined->board->program(), full);
    } else if (first_input.empty()) {
        first_input = full;
    }
}

void looked_at(const char *path);

// An open that names a device file of the board, however it spells it, goes to the board; one
// whose lookup fails fails as the kernel would fail it; any other goes to the system.
template <typename Real> int open_file(int dirfd, const char *path, int flags, Real &&real) {
    const boardsim::OpenTarget t = boardsim::open_target(dirfd, path, flags);
    if (t.kind == boardsim::OpenTarget::device) {
        return open_simulated(t.path, flags);
    }
    if (t.kind == boardsim::OpenTarget::refused) {
        errno = t.err;
        return -1;
    }
    const int fd = real();
    if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        guarded([&] {
            note_input(path, true);
            looked_at(path);
        });
    }
    return fd;
}

// Whoever reaps a program of the board writes down how it ended.
void note_reaped(pid_t pid, int wait_status) {
    if (pid > 0 && std::getenv(boardsim::env::state) != nullptr) {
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
    : board(std::move(b)), host(*board, {REAL(open), raise_signal}) {}

// One operation on a simulated device; a board that fails ends the run.
template <typename Op> auto device_op(Op &&run) {
    return guarded([&] { return run(joined->host); });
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

void wait_ns(uint64_t ns, const char *call) {
    guarded([&] { joined->host.wait(ns, call); });
}

timespec virtual_time(clockid_t clock) {
    const uint64_t now = joined->board->now_ns();
    timespec t = {};
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        const uint64_t start = static_cast<uint64_t>(real_start.tv_sec) * ns_per_s +
                               static_cast<uint64_t>(real_start.tv_nsec);
        const uint64_t at = start + now;
        t.tv_sec = static_cast<time_t>(at / ns_per_s);
        t.tv_nsec = static_cast<long>(at % ns_per_s);
    } else {
        t.tv_sec = static_cast<time_t>(now / ns_per_s);
        t.tv_nsec = static_cast<long>(now % ns_per_s);
    }
    return t;
}

uint64_t to_ns(const timespec *t) {
    if (t == nullptr || t->tv_sec < 0 || t->tv_nsec < 0) {
        return 0;
    }
    return static_cast<uint64_t>(t->tv_sec) * ns_per_s + static_cast<uint64_t>(t->tv_nsec);
}

} // namespace

extern "C" {

// The fortified entry points that a -D_FORTIFY_SOURCE build calls in place of open, read and
// fread. The C library declares them only for fortified code; the names are the library's own.
// NOLINTBEGIN(bugprone-reserved-identifier)
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream);
[[noreturn]] void __chk_fail();
// NOLINTEND(bugprone-reserved-identifier)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(open)(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(open64)(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(dirfd, path, flags, [&] { return REAL(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(dirfd, path, flags, [&] { return REAL(openat64)(dirfd, path, flags, mode); });
}

// The fortified opens take no mode: the C library calls them only without O_CREAT and
// O_TMPFILE. A file they open is noted as the plain open notes it.
int __open_2(const char *path, int flags) {
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(__open_2)(path, flags); });
}

int __open64_2(const char *path, int flags) {
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(__open64_2)(path, flags); });
}

int __openat_2(int dirfd, const char *path, int flags) {
    return open_file(dirfd, path, flags, [&] { return REAL(__openat_2)(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return open_file(dirfd, path, flags, [&] { return REAL(__openat64_2)(dirfd, path, flags); });
}

int close(int fd) {
    if (device_of(fd) != nullptr) {
        guarded([&] { joined->host.close(fd); });
    }
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (Device *d = device_of(fd)) {
        return static_cast<int>(
            device_op([&](boardsim::Host &h) { return h.ioctl(*d, request, arg); }));
    }
    return REAL(ioctl)(fd, request, arg);
}

int flock(int fd, int operation) {
    if (Device *d = device_of(fd)) {
        return device_op([&](boardsim::Host &h) { return h.flock(*d, operation); });
    }
    return REAL(flock)(fd, operation);
}

int raise(int signal) {
    guarded([&] { before_death(signal); });
    return REAL(raise)(signal);
}

ssize_t read(int fd, void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        return device_op([&](boardsim::Host &h) { return h.read(*d, buf, n); });
    }
    return REAL(read)(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    if (Device *d = device_of(fd)) {
        if (n > buflen) {
            __chk_fail();
        }
        return device_op([&](boardsim::Host &h) { return h.read(*d, buf, n); });
    }
    return REAL(__read_chk)(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        return device_op([&](boardsim::Host &h) { return h.write(*d, buf, n); });
    }
    return REAL(write)(fd, buf, n);
}

unsigned int sleep(unsigned int seconds) {
    if (joined == nullptr) {
        return REAL(sleep)(seconds);
    }
    wait_ns(seconds * ns_per_s, "sleep");
    return 0;
}

int usleep(useconds_t us) {
    if (joined == nullptr) {
        return REAL(usleep)(us);
    }
    wait_ns(us * ns_per_us, "usleep");
    return 0;
}

int nanosleep(const timespec *request, timespec *remaining) {
    if (joined == nullptr) {
        return REAL(nanosleep)(request, remaining);
    }
    wait_ns(to_ns(request), "nanosleep");
    if (remaining != nullptr) {
        *remaining = {};
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remaining) {
    if (joined == nullptr) {
        return REAL(clock_nanosleep)(clock, flags, request, remaining);
    }
    uint64_t ns = to_ns(request);
    if ((flags & TIMER_ABSTIME) != 0) {
        const timespec now = virtual_time(clock);
        const uint64_t at = to_ns(&now);
        ns = ns > at ? ns - at : 0;
    }
    wait_ns(ns, "clock_nanosleep");
    if (remaining != nullptr) {
        *remaining = {};
    }
    return 0;
}

int clock_gettime(clockid_t clock, timespec *t) {
    if (joined == nullptr) {
        return REAL(clock_gettime)(clock, t);
    }
    *t = virtual_time(clock);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz) {
    if (joined == nullptr) {
        return REAL(gettimeofday)(tv, tz);
    }
    const timespec now = virtual_time(CLOCK_REALTIME);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / static_cast<long>(ns_per_us);
    return 0;
}

time_t time(time_t *out) {
    if (joined == nullptr) {
        return REAL(time)(out);
    }
    const time_t now = virtual_time(CLOCK_REALTIME).tv_sec;
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

FILE *fopen(const char *path, const char *mode) {
    FILE *file = REAL(fopen)(path, mode);
    if (file != nullptr) {
        guarded([&] {
            note_input(path, reads_only(mode));
            note_input_stream(file, path, mode);
        });
    }
    return file;
}

FILE *fopen64(const char *path, const char *mode) {
    FILE *file = REAL(fopen64)(path, mode);
    if (file != nullptr) {
        guarded([&] {
            note_input(path, reads_only(mode));
            note_input_stream(file, path, mode);
        });
    }
    return file;
}

// A loader that opens its input with open and reads it through fdopen: the stream is its input
// as one from fopen would be.
FILE *fdopen(int fd, const char *mode) {
    FILE *file = REAL(fdopen)(fd, mode);
    if (file != nullptr && device_of(fd) == nullptr) {
        guarded([&] {
            char link[64];
            char path[PATH_MAX];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, path, sizeof path - 1);
            path[n > 0 ? n : 0] = '\0';
            note_input_stream(file, path, mode);
        });
    }
    return file;
}

int stat(const char *path, struct stat *st) {
    const int result = REAL(stat)(path, st);
    if (result == 0 && S_ISREG(st->st_mode)) {
        guarded([&] { looked_at(path); });
    }
    return result;
}

int stat64(const char *path, struct stat64 *st) {
    const int result = REAL(stat64)(path, st);
    if (result == 0 && S_ISREG(st->st_mode)) {
        guarded([&] { looked_at(path); });
    }
    return result;
}

// A stream that has delivered bytes behind the file's end stands that far past it, as a file that
// grew would.
off_t input_position(FILE *stream, off_t pos) {
    if (pos < 0 || !faulted_input(stream) || input_state->grown == 0) {
        return pos;
    }
    struct stat st = {};
    if (fstat(fileno(stream), &st) != 0 || pos != st.st_size) {
        return pos;
    }
    return pos + static_cast<off_t>(input_state->grown);
}

long ftell(FILE *stream) {
    const long pos = REAL(ftell)(stream);
    return static_cast<long>(guarded([&] { return input_position(stream, pos); }));
}

off_t ftello(FILE *stream) {
    const off_t pos = REAL(ftello)(stream);
    return guarded([&] { return input_position(stream, pos); });
}

int fclose(FILE *stream) {
    if (stream != nullptr && stream == input_stream) {
        input_stream = nullptr;
    }
    return REAL(fclose)(stream);
}

size_t fread(void *buf, size_t size, size_t n, FILE *stream) {
    if (guarded([&] { return faulted_input(stream); })) {
        return guarded([&] { return input_read(buf, size, n, stream); });
    }
    return REAL(fread)(buf, size, n, stream);
}

size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream) {
    if (guarded([&] { return faulted_input(stream); })) {
        if (size != 0 && n > buflen / size) {
            __chk_fail();
        }
        return guarded([&] { return input_read(buf, size, n, stream); });
    }
    return REAL(__fread_chk)(buf, buflen, size, n, stream);
}

int getc(FILE *stream) {
    if (guarded([&] { return faulted_input(stream); })) {
        return guarded([&] { return input_getc(stream, REAL(getc)); });
    }
    return REAL(getc)(stream);
}

int fgetc(FILE *stream) {
    if (guarded([&] { return faulted_input(stream); })) {
        return guarded([&] { return input_getc(stream, REAL(fgetc)); });
    }
    return REAL(fgetc)(stream);
}

pid_t wait(int *status) {
    int st = 0;
    const pid_t pid = REAL(wait)(&st);
    note_reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t waitpid(pid_t which, int *status, int options) {
    int st = 0;
    const pid_t pid = REAL(waitpid)(which, &st, options);
    note_reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t wait3(int *status, int options, struct rusage *usage) {
    int st = 0;
    const pid_t pid = REAL(wait3)(&st, options, usage);
    note_reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t wait4(pid_t which, int *status, int options, struct rusage *usage) {
    int st = 0;
    const pid_t pid = REAL(wait4)(which, &st, options, usage);
    note_reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    const int r = REAL(waitid)(type, id, info, options);
    if (r == 0 && info != nullptr && info->si_pid > 0 && (options & WNOWAIT) == 0) {
        if (info->si_code == CLD_EXITED) {
            note_reaped(info->si_pid, W_EXITCODE(info->si_status, 0));
        } else if (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) {
            note_reaped(info->si_pid, info->si_status);
        }
    }
    return r;
}

} // extern "C"

// A program leaves the board when it ends; its lines stay in the run's trace buffer.
__attribute__((destructor)) static void leave_board() {
    if (joined == nullptr) {
        return;
    }
    guarded([] {
        Board &b = *joined->board;
        b.event({{"ev", "exit"}});
        if (boardsim::SharedRegion *region = run_region()) {
            b.trace().settle();
            boardsim::release_board(region->board, getpid());
        } else {
            b.trace().flush();
        }
    });
}
