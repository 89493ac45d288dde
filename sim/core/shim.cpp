// The preload shim: one plain function per C library call that the tools make on a device or a
// clock. Calls on every spidev and i2c-dev path, and on the descriptors they gave, go to the
// simulated board; every other file and call passes through to the real C library. All waits
// advance the virtual clock at once.
#include "board.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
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

Board &board() {
    if (board_ptr == nullptr) {
        board_ptr = new Board();
        devices = new std::map<int, std::unique_ptr<Device>>();
        REAL(clock_gettime)(CLOCK_REALTIME, &real_start);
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
    }
    return *board_ptr;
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
    if (b.fault(d->kind(), op, transfer, result, err)) {
        boardsim::json e = {{"ev", "fault"}, {"dev", d->kind()}, {"op", op}, {"result", result}};
        if (result < 0) {
            e["errno"] = boardsim::errno_name(err);
            errno = err;
        }
        b.event(e);
        return result;
    }
    err = 0;
    result = run(err);
    if (result < 0) {
        errno = err;
    }
    return result;
}

template <typename Op> long device_op(Device *d, const char *op, bool transfer, Op &&run) {
    return guarded([&] { return device_op_unguarded(d, op, transfer, run); });
}

ssize_t read_device(Device *d, void *buf, size_t n) {
    return device_op(d, "read", true, [&](int &err) { return d->read(buf, n, err); });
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

// The fortified entry points that a -D_FORTIFY_SOURCE build calls in place of open and read.
// The C library declares them only for fortified code.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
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
    guarded([] {
        Board &b = board();
        b.event({{"ev", "exit"}});
        b.trace().flush();
        if (const char *path = std::getenv("BOARDSIM_REPORT")) {
            b.write_report(path);
        }
    });
}
