// The board's host for a tool that runs inside the fuzzer: the Route of the interposition layer
// (sim/preload/interpose.h) that the fuzzers link, in place of the preload library's. The
// preload library hosts the board for a program in a process of its own, and takes over every
// clock and sleep of that process. Here that would also take over libFuzzer's own timers and
// the sleeps of its memory watch thread (a sleep that returns at once becomes a busy loop on
// another thread, racing with the run). So this host routes only the calls of the thread that
// runs the tool, and only while it runs. The calls are the same list as the preload library's
// and reach the same host layer (host.h), so that the tool gets the same devices, waits, clocks,
// faults, fault results and signals here as under the preload library.
#include "tests/fuzz/inprocess.h"

#include "sim/core/host.h"
#include "sim/models/models.h"
#include "sim/preload/interpose.h"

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

// A signal that a fault sends arrives as it would in the tool's own process: its handler runs,
// or the process ends.
void raise_signal(int signal) {
    static_cast<void>(::raise(signal));
}

struct Run {
    Board board{boardsim::make_models()};
    boardsim::Host host{board, {REAL(open), raise_signal}};
    std::vector<FILE *> streams;
    Outcome *outcome = nullptr;
    uint64_t max_device_ops = 0;
};

// Set only on the thread that calls the tool, and only during the call.
thread_local Run *current = nullptr;

bool is_i2c(const Device *d) {
    return std::strcmp(d->kind(), "i2c") == 0;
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

// Every operation on a device counts towards the limit that tells a hang; the i2c bus's reads
// and writes, and the spidev ioctls, are kept in the outcome.
class InprocessRoute final : public boardsim::interpose::Route {
  public:
    bool routing() override { return current != nullptr; }
    boardsim::Host *host() override { return current != nullptr ? &current->host : nullptr; }
    boardsim::Host *join() override { return &current->host; }
    boardsim::ClockState *board_clock() override {
        return current != nullptr ? &current->board.state().clock : nullptr;
    }
    int wait(uint64_t ns, const char *call) override { return current->host.wait(ns, call); }
    [[noreturn]] void board_failed(const char *what) override {
        std::fprintf(stderr, "inprocess: the simulated board failed: %s\n", what);
        std::abort();
    }
    void before_device_op() override {
        Run &r = *current;
        if (++r.outcome->device_ops > r.max_device_ops) {
            std::fprintf(stderr,
                         "inprocess: more than %llu device operations: the tool does not end\n",
                         static_cast<unsigned long long>(r.max_device_ops));
            std::abort();
        }
    }
    void after_device_op(Device &d, const char *op, const void *buf, size_t n,
                         long result) override {
        const bool read = std::strcmp(op, "read") == 0;
        const bool write = std::strcmp(op, "write") == 0;
        if (!is_i2c(&d)) {
            if (std::strcmp(op, "ioctl") == 0) {
                ++current->outcome->spi_ioctls;
            }
            return;
        }
        if (!read && !write) {
            return;
        }
        I2cTransfer t;
        t.write = write;
        t.len = n;
        t.result = result;
        const auto *b = static_cast<const uint8_t *>(buf);
        if (write) {
            t.bytes.assign(b, b + n);
        } else if (result > 0) {
            t.bytes.assign(b, b + result);
        }
        current->outcome->i2c.push_back(std::move(t));
    }
    void stream_opened(FILE *stream, const char *, const char *) override {
        if (current != nullptr) {
            current->streams.push_back(stream);
        }
    }
    void stream_from_descriptor(FILE *stream, int, const char *) override {
        if (current != nullptr) {
            current->streams.push_back(stream);
        }
    }
    void stream_closed(FILE *stream) override {
        if (current != nullptr) {
            std::vector<FILE *> &s = current->streams;
            for (auto it = s.begin(); it != s.end(); ++it) {
                if (*it == stream) {
                    s.erase(it);
                    break;
                }
            }
        }
    }
};

constinit InprocessRoute inprocess_route;

} // namespace

boardsim::interpose::Route &boardsim::interpose::route() {
    return inprocess_route;
}

namespace inprocess {

Outcome run(ToolRun tool, const std::vector<std::string> &args, const json &scenario,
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
    boardsim::start_board_clock(r.board.state().clock, REAL(clock_gettime));
    current = &r;
    outcome.status = tool(static_cast<int>(words.size()), argv.data());
    current = nullptr;
    outcome.out = end_capture(saved);

    // What the end of the tool's process would release.
    for (const int fd : r.host.descriptors()) {
        REAL(close)(fd);
    }
    r.host.release_all();
    for (FILE *stream : r.streams) {
        REAL(fclose)(stream);
    }
    outcome.report = r.board.report();
    return outcome;
}

} // namespace inprocess
