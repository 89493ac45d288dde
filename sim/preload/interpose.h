// The interposition layer: one plain function per C library call that the tools make on a device
// or a clock (calls.cpp, the one list), and the one place where such a call is routed to the
// board. Whoever hosts the board in a process gives the Route: the preload library for a program
// in a process of its own (preload.cpp), the in-process host for a tool that runs inside a fuzzer
// (tests/fuzz/inprocess.cpp). A call that the Route does not take passes through to the real C
// library, errno kept.
#pragma once

#include "sim/core/board.h"
#include "sim/core/host.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/types.h>

namespace boardsim::interpose {

constexpr int exit_board_failed = 125;

// Each host's Route is one object of static storage, set up before any call can come (a Route
// holds no state of its own), and never destroyed, so that calls during the end of the process
// still find it.
class Route {
  public:
    // Whether this thread's calls may go to a board now; when not, each call is the C library's.
    virtual bool routing() = 0;
    // The host of the board that this thread is on, or nullptr while it is on none (its waits are
    // then real, and its descriptors are all the system's).
    virtual Host *host() = 0;
    // The host that a call on descriptor fd goes to: host(), or the board joined first when fd
    // is a device that this process had before it was on the board.
    virtual Host *host_for(int /*fd*/) { return host(); }
    // The host for an open of a device file, the board joined first where need be; nullptr with
    // errno set when the open is refused.
    virtual Host *join() = 0;
    // The board's clock that this process's clock reads and waits are on (clock.h), or
    // nullptr while they are the host's.
    virtual ClockState *board_clock() = 0;
    // A pure wait of the program on that clock, by the C library call named: 0 once it ended,
    // EINTR when a handled signal ended it first.
    virtual int wait(uint64_t ns, const char *call) = 0;
    // The board failed (an exception left it): ends the process, with why.
    [[noreturn]] virtual void board_failed(const char *what) = 0;

    // The board's device models, as its scenario makes them (which device files it has), or
    // nullptr where the host has none.
    virtual const Models *models() { return nullptr; }
    // Around an operation on a simulated device: before it runs, and once it returned result.
    virtual void before_device_op() {}
    virtual void after_device_op(Device &, const char * /*op*/, const void * /*buf*/, size_t /*n*/,
                                 long /*result*/) {}
    // A file of the system that the program opened (flags as open takes them), a stream it
    // opened with fopen, one it closes.
    virtual void file_opened(const char * /*path*/, int /*flags*/) {}
    virtual void stream_opened(FILE *, const char * /*path*/, const char * /*mode*/) {}
    virtual void stream_closed(FILE *) {}
    // A stream that the program made with fdopen on a descriptor of the system's.
    virtual void stream_from_descriptor(FILE *, int /*fd*/, const char * /*mode*/) {}
    // A regular file that the program looked at with stat; the scenario may swap a FIFO in for
    // it right after.
    virtual void looked_at(const char * /*path*/) {}
    // Descriptors of a process not on the board were closed or replaced: a device that an exec
    // left it may have gone with them.
    virtual void descriptors_closed() {}
    // Where a stream stands, as ftell says it: the input that grew stands past its file's end.
    virtual off_t input_position(FILE *, off_t pos) { return pos; }
    // The bytes by which the size of the file behind a descriptor of the system's, as fstat and a
    // seek from its end give it, exceeds what its reads deliver: 0 but for the input file of a
    // scenario that says so.
    virtual uint64_t input_size_over(int /*fd*/) { return 0; }
    // Whether the scenario's input faults act on reads of this stream; then reads go here.
    virtual bool faulted_input(FILE *) { return false; }
    virtual size_t input_read(void *, size_t, size_t, FILE *) { return 0; }
    virtual int input_getc(FILE *, int (*)(FILE *)) { return EOF; }
    // A signal is about to be raised in this process.
    virtual void before_signal(int /*signal*/) {}
    // A child process was reaped, with its wait status.
    virtual void reaped(pid_t, int /*wait_status*/) {}
    // The process is about to execute path: a host may start it in another way, and returns only
    // when it did not.
    virtual void before_exec(const char * /*path*/, char *const * /*argv*/,
                             char *const * /*envp*/) {}

  protected:
    ~Route() = default;
};

// The one Route of this program, given by the host that is linked in.
Route &route();

// Ends a process of a run that the board cannot go on with (its line already said why). What
// the program put in standard output's buffer goes out first, unless another thread holds the
// stream, whose lock is never waited for (it may never be let go), or this end came from
// inside that flush.
[[noreturn]] inline void end_run() {
    static int ending = 0;
    if (__atomic_exchange_n(&ending, 1, __ATOMIC_ACQ_REL) == 0 && ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    std::_Exit(exit_board_failed);
}

template <typename F> F find_real(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        std::fprintf(stderr, "boardsim: the C library has no %s\n", name);
        end_run();
    }
    return reinterpret_cast<F>(p);
}

} // namespace boardsim::interpose

// The C library's own function behind an interposed name, looked up once per call site.
#define REAL(name)                                                                                 \
    ([] {                                                                                          \
        static const auto f = boardsim::interpose::find_real<decltype(&::name)>(#name);            \
        return f;                                                                                  \
    }())
