// The board's host for a tool that runs inside the fuzzer. The preload shim hosts the board for
// a program in a process of its own, and takes over every clock and sleep of that process. Here
// that would also take over libFuzzer's own timers and the sleeps of its memory watch thread
// (a sleep that returns at once becomes a busy loop on another thread, racing with the run).
// So this host routes only the calls of the thread that runs the tool, only while it runs, and
// leaves the clocks alone: the tools read no clock on the paths the fuzzers reach (flashload's
// ready wait reads one only after 256 busy polls, which the healthy flash model never gives).
#include "inprocess.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using boardsim::Board;
using boardsim::Device;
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

struct Run {
    Board board;
    std::map<int, std::unique_ptr<Device>> devices;
    std::vector<FILE *> streams;
    Outcome *outcome = nullptr;
    uint64_t max_device_ops = 0;
};

// Set only on the thread that calls the tool, and only during the call.
thread_local Run *current = nullptr;

bool is_device_path(const char *path) {
    return boardsim::device_kind(path) != nullptr;
}

Device *device_of(int fd) {
    if (current == nullptr) {
        return nullptr;
    }
    auto it = current->devices.find(fd);
    return it == current->devices.end() ? nullptr : it->second.get();
}

int open_simulated(const char *path, int flags) {
    int err = 0;
    std::unique_ptr<Device> device = current->board.open_device(path, flags, err);
    if (!device) {
        errno = err;
        return -1;
    }
    // A real descriptor stands behind each simulated device, so that numbers never collide.
    const int fd = REAL(open)("/dev/null", O_RDWR);
    if (fd >= 0) {
        current->devices[fd] = std::move(device);
    }
    return fd;
}

bool wants_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// One device operation, or the fault that the scenario puts in its place, as the shim runs it.
template <typename Op> long device_op(Device *d, const char *op, bool transfer, Op &&run) {
    Run &r = *current;
    if (++r.outcome->device_ops > r.max_device_ops) {
        std::fprintf(stderr, "inprocess: more than %llu device operations: the tool does not end\n",
                     static_cast<unsigned long long>(r.max_device_ops));
        std::abort();
    }
    r.board.next_op();
    long result = 0;
    int err = 0;
    if (!r.board.fault(d->kind(), op, transfer, result, err)) {
        err = 0;
        result = run(err);
    }
    if (result < 0) {
        errno = err;
    }
    return result;
}

bool is_i2c(const Device *d) {
    return std::strcmp(d->kind(), "i2c") == 0;
}

void wait_ns(uint64_t ns, const char *call) {
    current->board.wait(ns, call);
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
    for (const auto &d : r.devices) {
        REAL(close)(d.first);
    }
    for (FILE *f : r.streams) {
        REAL(fclose)(f);
    }
    outcome.report = r.board.report();
    return outcome;
}

} // namespace inprocess

extern "C" {

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (current != nullptr && is_device_path(path)) {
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
    if (current != nullptr && is_device_path(path)) {
        return open_simulated(path, flags);
    }
    return REAL(open64)(path, flags, mode);
}

int close(int fd) {
    if (device_of(fd) != nullptr) {
        current->devices.erase(fd);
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
        return static_cast<int>(device_op(d, "ioctl", d->is_transfer(request),
                                          [&](int &err) { return d->ioctl(request, arg, err); }));
    }
    return REAL(ioctl)(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t n) {
    if (Device *d = device_of(fd)) {
        const long got = device_op(d, "read", true, [&](int &err) { return d->read(buf, n, err); });
        if (is_i2c(d)) {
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
    return REAL(read)(fd, buf, n);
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
        const long put =
            device_op(d, "write", true, [&](int &err) { return d->write(buf, n, err); });
        if (is_i2c(d)) {
            current->outcome->i2c.back().result = put;
        }
        return put;
    }
    return REAL(write)(fd, buf, n);
}

FILE *fopen(const char *path, const char *mode) {
    FILE *f = REAL(fopen)(path, mode);
    if (current != nullptr && f != nullptr) {
        current->streams.push_back(f);
    }
    return f;
}

int fclose(FILE *f) {
    if (current != nullptr) {
        std::vector<FILE *> &s = current->streams;
        for (auto it = s.begin(); it != s.end(); ++it) {
            if (*it == f) {
                s.erase(it);
                break;
            }
        }
    }
    return REAL(fclose)(f);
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
