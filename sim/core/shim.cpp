// The preload shim: one plain function per C library call that the tools make on a device or a
// clock. Calls on every spidev and i2c-dev path, and on the descriptors they gave, go to the
// simulated board; every other file and call passes through to the real C library. All waits
// advance the virtual clock at once. The first file the program opens for reading with fopen is
// its input file: the board records its path, and the scenario can make its reads fail, shrink
// or grow.
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

using boardsim::Board;
using boardsim::Device;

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

bool is_device_path(const char *path) {
    return boardsim::device_kind(path) != nullptr;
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

Board *board_ptr = nullptr;
std::map<int, std::unique_ptr<Device>> *devices = nullptr;
timespec real_start = {};
// While the board reads its scenario and opens its trace, their files are not the program's.
bool loading = false;

Board &board() {
    if (board_ptr == nullptr) {
        board_ptr = new Board();
        devices = new std::map<int, std::unique_ptr<Device>>();
        REAL(clock_gettime)(CLOCK_REALTIME, &real_start);
        loading = true;
        try {
            const char *scenario = std::getenv("BOARDSIM_SCENARIO");
            const char *trace = std::getenv("BOARDSIM_TRACE");
            const char *level = std::getenv("BOARDSIM_TRACE_LEVEL");
            board_ptr->open_trace(trace != nullptr ? trace : "",
                                  level != nullptr && std::strcmp(level, "packets") == 0
                                      ? boardsim::TraceLevel::packets
                                      : boardsim::TraceLevel::full);
            board_ptr->load(scenario != nullptr ? scenario : "");
        } catch (const std::exception &e) {
            std::fprintf(stderr, "boardsim: %s\n", e.what());
            std::_Exit(exit_scenario_error);
        }
        loading = false;
    }
    return *board_ptr;
}

// The end of the run: the board says what it received. Also called just before a signal ends
// the process, since no destructor runs after that.
void finish_run() {
    static bool finished = false;
    if (finished) {
        return;
    }
    finished = true;
    Board &b = board();
    b.event({{"ev", "exit"}});
    b.trace().flush();
    if (const char *path = std::getenv("BOARDSIM_REPORT")) {
        b.write_report(path);
    }
}

// Whether the signal, as the program has set it up, ends the process.
bool ends_process(int signal) {
    struct sigaction action = {};
    if (signal == SIGKILL || sigaction(signal, nullptr, &action) != 0) {
        return true;
    }
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// A signal the scenario sends during the operation just run, as the kernel would on the way
// back from the call.
void deliver_signal(Board &b) {
    const int signal = b.take_signal();
    if (signal == 0) {
        return;
    }
    const int saved = errno;
    b.event({{"ev", "signal"}, {"signal", boardsim::signal_name(signal)}});
    if (ends_process(signal)) {
        finish_run();
    }
    REAL(raise)(signal);
    errno = saved;
}

Device *device_of(int fd) {
    if (devices == nullptr) {
        return nullptr;
    }
    auto it = devices->find(fd);
    return it == devices->end() ? nullptr : it->second.get();
}

int open_simulated(const char *path, int flags) {
    return guarded([&] {
        Board &b = board();
        int err = 0;
        std::unique_ptr<Device> device = b.open_device(path, flags, err);
        if (!device) {
            errno = err;
            return -1;
        }
        // A real descriptor stands behind each simulated device, so that numbers never collide.
        const int fd = REAL(open)("/dev/null", O_RDWR);
        if (fd < 0) {
            return -1;
        }
        (*devices)[fd] = std::move(device);
        return fd;
    });
}

bool wants_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Runs one device operation, or the fault that the scenario puts in its place.
template <typename Op> long device_op_unguarded(Device *d, const char *op, bool transfer, Op &run) {
    Board &b = board();
    b.next_op();
    long result = 0;
    int err = 0;
    bool reaches_device = false;
    if (b.fault(d->kind(), op, transfer, result, err, &reaches_device)) {
        boardsim::json e = {{"ev", "fault"}, {"dev", d->kind()}, {"op", op}, {"result", result}};
        if (result < 0) {
            e["errno"] = boardsim::errno_name(err);
        }
        if (reaches_device) {
            e["reaches_device"] = true;
            int ignored = 0;
            static_cast<void>(run(ignored));
        }
        b.event(e);
    } else {
        err = 0;
        result = run(err);
    }
    if (result < 0) {
        errno = err;
    }
    deliver_signal(b);
    return result;
}

template <typename Op> long device_op(Device *d, const char *op, bool transfer, Op &&run) {
    return guarded([&] { return device_op_unguarded(d, op, transfer, run); });
}

ssize_t read_device(Device *d, void *buf, size_t n) {
    return device_op(d, "read", true, [&](int &err) { return d->read(buf, n, err); });
}

// A lock that another run holds refuses a non-blocking request; a blocking one would wait until
// that run ends, which the simulated run cannot, so it is refused as well and is a broken rule.
long lock_device(Device *d, int operation, int &err) {
    Board &b = board();
    long result = 0;
    if ((operation & (LOCK_EX | LOCK_SH)) != 0 && b.held_by_other_run(d->kind())) {
        if ((operation & LOCK_NB) == 0) {
            b.rule(std::strcmp(d->kind(), "spi") == 0 ? "spidev" : "i2c-dev",
                   "flock without LOCK_NB on a device another run holds: it would wait for that "
                   "run to end");
        }
        err = EWOULDBLOCK;
        result = -1;
    }
    b.event({{"ev", "flock"}, {"dev", d->kind()}, {"op", operation}, {"result", result}});
    return result;
}

// The program's input file, while it is open.
FILE *input_stream = nullptr;
uint64_t grown = 0; // bytes delivered behind the file's end

bool reads_only(const char *mode) {
    return mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}

FILE *note_input(FILE *stream, const char *path, const char *mode) {
    if (stream != nullptr && !loading && input_stream == nullptr && reads_only(mode)) {
        Board &b = board();
        if (b.input_path().empty()) {
            b.input_opened(path);
            input_stream = stream;
        }
    }
    return stream;
}

bool faulted_input(FILE *stream) {
    return stream != nullptr && stream == input_stream && board().input_faults().any();
}

// The offset where the file fails or ends, whichever comes first.
uint64_t input_limit() {
    const boardsim::InputFaults &in = board().input_faults();
    return std::min(in.read_fails_at, in.shrinks_at);
}

// A read reached the limit: the stream shows the error (errno set) or the end, as the real
// stream would. The flags are glibc's own.
void reach_limit(FILE *stream) {
    const boardsim::InputFaults &in = board().input_faults();
    static bool told = false;
    const bool fails = in.read_fails_at <= in.shrinks_at;
    if (!told) {
        told = true;
        board().event({{"ev", "input_fault"},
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
    const uint64_t left = board().input_faults().grows_by - grown;
    const size_t extra = static_cast<size_t>(std::min<uint64_t>(left, n));
    if (extra > 0) {
        if (grown == 0) {
            board().event({{"ev", "input_fault"}, {"kind", "grows"}, {"by", left}});
        }
        std::memset(to, 0x5a, extra);
        grown += extra;
        clearerr(stream);
    }
    return extra;
}

size_t input_read(void *buf, size_t size, size_t n, FILE *stream) {
    if (size == 0 || n == 0) {
        return 0;
    }
    const uint64_t want = static_cast<uint64_t>(size) * n;
    const off_t pos = ftello(stream);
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
    const off_t pos = ftello(stream);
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
    guarded([&] { board().wait(ns, call); });
}

timespec virtual_time(clockid_t clock) {
    const uint64_t now = board().now_ns();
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
// fread. The C library declares them only for fortified code.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream);
[[noreturn]] void __chk_fail();

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(openat64)(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) {
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(__open_2)(path, flags);
}

int __open64_2(const char *path, int flags) {
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(__open64_2)(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags) {
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(__openat_2)(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    if (is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(__openat64_2)(dirfd, path, flags);
}

int close(int fd) {
    if (Device *d = device_of(fd)) {
        guarded([&] {
            board().event({{"ev", "close"}, {"dev", d->kind()}});
            devices->erase(fd);
        });
    }
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (Device *d = device_of(fd)) {
        return static_cast<int>(device_op(d, "ioctl", d->is_transfer(request),
                                          [&](int &err) { return d->ioctl(request, arg, err); }));
    }
    return REAL(ioctl)(fd, request, arg);
}

int flock(int fd, int operation) {
    if (Device *d = device_of(fd)) {
        return static_cast<int>(
            device_op(d, "flock", false, [&](int &err) { return lock_device(d, operation, err); }));
    }
    return REAL(flock)(fd, operation);
}

int raise(int signal) {
    if (board_ptr != nullptr && ends_process(signal)) {
        guarded([] { finish_run(); });
    }
    return REAL(raise)(signal);
}

FILE *fopen(const char *path, const char *mode) {
    FILE *stream = REAL(fopen)(path, mode);
    return guarded([&] { return note_input(stream, path, mode); });
}

FILE *fopen64(const char *path, const char *mode) {
    FILE *stream = REAL(fopen64)(path, mode);
    return guarded([&] { return note_input(stream, path, mode); });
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

ssize_t read(int fd, void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        return read_device(d, buf, n);
    }
    return REAL(read)(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    if (Device *d = device_of(fd)) {
        if (n > buflen) {
            __chk_fail();
        }
        return read_device(d, buf, n);
    }
    return REAL(__read_chk)(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        return device_op(d, "write", true, [&](int &err) { return d->write(buf, n, err); });
    }
    return REAL(write)(fd, buf, n);
}

unsigned int sleep(unsigned int seconds) {
    wait_ns(seconds * ns_per_s, "sleep");
    return 0;
}

int usleep(useconds_t us) {
    wait_ns(us * ns_per_us, "usleep");
    return 0;
}

int nanosleep(const timespec *request, timespec *remaining) {
    wait_ns(to_ns(request), "nanosleep");
    if (remaining != nullptr) {
        *remaining = {};
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remaining) {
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
    *t = virtual_time(clock);
    return 0;
}

int gettimeofday(struct timeval *tv, void *) {
    const timespec now = virtual_time(CLOCK_REALTIME);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / static_cast<long>(ns_per_us);
    return 0;
}

time_t time(time_t *out) {
    const time_t now = virtual_time(CLOCK_REALTIME).tv_sec;
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

} // extern "C"

// At exit the board says what it received.
__attribute__((destructor)) static void write_report() {
    guarded([] { finish_run(); });
}
