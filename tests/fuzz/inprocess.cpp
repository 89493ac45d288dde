// The board's host for a tool that runs inside the fuzzer. The preload shim hosts the board for
// a program in a process of its own, and takes over every clock and sleep of that process. Here
// that would also take over libFuzzer's own timers and the sleeps of its memory watch thread
// (a sleep that returns at once becomes a busy loop on another thread, racing with the run).
// So this host routes only the calls of the thread that runs the tool, only while it runs, and
// leaves the clocks alone: the tools read no clock on the paths the fuzzers reach (flashload's
// ready wait reads one only after 256 busy polls, which the healthy flash model never gives).
// The device calls it routes go through the board's host layer (host.h), as the shim's do, so
// that the tool gets the same faults, fault results and signals here as under the shim.
#include "inprocess.h"

#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using boardsim::Board;
using boardsim::Device;
using boardsim::wants_mode;
using inprocess::I2cTransfer;
using inprocess::Outcome;

constexpr uint64_t ns_per_us = 1000;
constexpr uint64_t ns_per_s = 1000000000;

template <typename F> F find_real(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        std::fprintf(stderr, "inprocess: the C library has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

// The C library's own function behind an interposed name, looked up once per call site.
#define REAL(name)                                                                                 \
    ([] {                                                                                          \
        static const auto f = find_real<decltype(&::name)>(#name);                                 \
        return f;                                                                                  \
    }())

// A signal that a fault sends arrives as it would in the tool's own process: its handler runs,
// or the process ends.
void raise_signal(int signal) {
    static_cast<void>(::raise(signal));
}

struct Run {
    Board board;
    boardsim::Host host{board, {REAL(open), raise_signal}};
    std::vector<FILE *> streams;
    Outcome *outcome = nullptr;
    uint64_t max_device_ops = 0;
};

// Set only on the thread that calls the tool, and only during the call.
thread_local Run *current = nullptr;

Device *device_of(int fd) {
    return current != nullptr ? current->host.device(fd) : nullptr;
}

// Every operation on a device counts towards the limit that tells a hang.
boardsim::Host &device_op() {
    Run &r = *current;
    if (++r.outcome->device_ops > r.max_device_ops) {
        std::fprintf(stderr, "inprocess: more than %llu device operations: the tool does not end\n",
                     static_cast<unsigned long long>(r.max_device_ops));
        std::abort();
    }
    return r.host;
}

bool is_i2c(const Device *d) {
    return std::strcmp(d->kind(), "i2c") == 0;
}

// A read on a device; one on the i2c bus is kept in the outcome.
ssize_t read_device(Device &d, void *buf, size_t n) {
    const ssize_t got = device_op().read(d, buf, n);
    if (is_i2c(&d)) {
        I2cTransfer t;
        t.len = n;
        t.result = got;
        if (got > 0) {
            const auto *b = static_cast<const uint8_t *>(buf);
            t.bytes.assign(b, b + got);
        }
        current->outcome->i2c.push_back(std::move(t));
    }
    return got;
}

void wait_ns(uint64_t ns, const char *call) {
    current->host.wait(ns, call);
}

int capture_file() {
    static const int fd = memfd_create("stdout", 0);
    return fd;
}

// Standard output goes into a memory file for the call; what was buffered before goes out first.
int begin_capture() {
    std::fflush(stdout);
    const int fd = capture_file();
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        std::perror("inprocess: capture file");
        std::abort();
    }
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::perror("inprocess: standard output");
        std::abort();
    }
    return saved;
}

std::string end_capture(int saved) {
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    REAL(close)(saved);
    const int fd = capture_file();
    struct stat st = {};
    fstat(fd, &st);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// A device file of the board, however the tool spells it, opens on the board of the run; a
// lookup that fails fails as it does under the preload library.
template <typename Real> int open_file(const char *path, int flags, Real &&real) {
    if (current == nullptr) {
        return real();
    }
    const boardsim::OpenTarget t = boardsim::open_target(AT_FDCWD, path, flags);
    if (t.kind == boardsim::OpenTarget::device) {
        return current->host.open(t.path, flags);
    }
    if (t.kind == boardsim::OpenTarget::refused) {
        errno = t.err;
        return -1;
    }
    return real();
}

} // namespace

namespace inprocess {

Outcome run(tool_main tool, const std::vector<std::string> &args, const json &scenario,
            uint64_t max_device_ops) {
    Outcome outcome;
    Run r;
    r.board.load(scenario, "fuzz input");
    r.outcome = &outcome;
    r.max_device_ops = max_device_ops;

    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    const int saved = begin_capture();
    current = &r;
    outcome.status = tool(static_cast<int>(words.size()), argv.data());
    current = nullptr;
    outcome.out = end_capture(saved);

    // What the end of the tool's process would release.
    for (const int fd : r.host.descriptors()) {
        REAL(close)(fd);
    }
    for (FILE *stream : r.streams) {
        REAL(fclose)(stream);
    }
    outcome.report = r.board.report();
    return outcome;
}

} // namespace inprocess

extern "C" {

// The fortified entry points that a -D_FORTIFY_SOURCE build calls in place of open and read.
// The C library declares them only for fortified code; the names are the library's own.
// NOLINTBEGIN(bugprone-reserved-identifier)
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
[[noreturn]] void __chk_fail();
// NOLINTEND(bugprone-reserved-identifier)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(path, flags, [&] { return REAL(open)(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(path, flags, [&] { return REAL(open64)(path, flags, mode); });
}

int __open_2(const char *path, int flags) {
    return open_file(path, flags, [&] { return REAL(__open_2)(path, flags); });
}

int __open64_2(const char *path, int flags) {
    return open_file(path, flags, [&] { return REAL(__open64_2)(path, flags); });
}

int close(int fd) {
    if (device_of(fd) != nullptr) {
        current->host.close(fd);
    }
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (Device *d = device_of(fd)) {
        if (!is_i2c(d)) {
            ++current->outcome->spi_ioctls;
        }
        return static_cast<int>(device_op().ioctl(*d, request, arg));
    }
    return REAL(ioctl)(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        return read_device(*d, buf, n);
    }
    return REAL(read)(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    if (Device *d = device_of(fd)) {
        if (n > buflen) {
            __chk_fail();
        }
        return read_device(*d, buf, n);
    }
    return REAL(__read_chk)(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        if (is_i2c(d)) {
            I2cTransfer t;
            t.write = true;
            t.len = n;
            const auto *b = static_cast<const uint8_t *>(buf);
            t.bytes.assign(b, b + n);
            current->outcome->i2c.push_back(std::move(t));
        }
        const ssize_t put = device_op().write(*d, buf, n);
        if (is_i2c(d)) {
            current->outcome->i2c.back().result = put;
        }
        return put;
    }
    return REAL(write)(fd, buf, n);
}

int flock(int fd, int operation) {
    if (Device *d = device_of(fd)) {
        return device_op().flock(*d, operation);
    }
    return REAL(flock)(fd, operation);
}

FILE *fopen(const char *path, const char *mode) {
    FILE *stream = REAL(fopen)(path, mode);
    if (current != nullptr && stream != nullptr) {
        current->streams.push_back(stream);
    }
    return stream;
}

FILE *fdopen(int fd, const char *mode) {
    FILE *stream = REAL(fdopen)(fd, mode);
    if (current != nullptr && stream != nullptr) {
        current->streams.push_back(stream);
    }
    return stream;
}

int fclose(FILE *stream) {
    if (current != nullptr) {
        std::vector<FILE *> &s = current->streams;
        for (auto it = s.begin(); it != s.end(); ++it) {
            if (*it == stream) {
                s.erase(it);
                break;
            }
        }
    }
    return REAL(fclose)(stream);
}

unsigned int sleep(unsigned int seconds) {
    if (current == nullptr) {
        return REAL(sleep)(seconds);
    }
    wait_ns(seconds * ns_per_s, "sleep");
    return 0;
}

int usleep(useconds_t us) {
    if (current == nullptr) {
        return REAL(usleep)(us);
    }
    wait_ns(us * ns_per_us, "usleep");
    return 0;
}

} // extern "C"
