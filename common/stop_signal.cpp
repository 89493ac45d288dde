#include "common/stop_signal.h"

#include "common/standard_descriptors.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace boardtools {

namespace {

constexpr int shell_signal_base = 128;
constexpr size_t stop_line_len = 256;

// The stop flag: the signal that asked for the stop, and whether it ends the run at once (with
// the lines made for that before any signal can use them). The tools' one piece of mutable
// state that outlives a call: a signal handler can reach nothing else.
struct stop_flag {
    volatile sig_atomic_t requested;
    volatile sig_atomic_t at_once;
    char sigint_line[stop_line_len];
    char sigterm_line[stop_line_len];
    int sigint_line_len;
    int sigterm_line_len;
};
stop_flag stop = {};

// Only calls that are safe in a handler: the line goes out with write, and the signal is raised
// again with its default action and unblocked, so that it ends the process here.
void end_at_once(int signal) {
    const char *line = signal == SIGINT ? stop.sigint_line : stop.sigterm_line;
    const int len = signal == SIGINT ? stop.sigint_line_len : stop.sigterm_line_len;
    const ssize_t written = write(STDOUT_FILENO, line, static_cast<size_t>(len));
    static_cast<void>(written); // nothing is left to do about a console that fails
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    static_cast<void>(raise(signal));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(shell_signal_base + signal);
}

void note_stop(int signal) {
    stop.requested = signal;
    if (stop.at_once != 0) {
        end_at_once(signal);
    }
}

int make_line(char *line, const char *name, const char *consequence) {
    const int n = std::snprintf(line, stop_line_len, "Stopped by %s: %s\n", name, consequence);
    return n < 0                                 ? 0
           : n < static_cast<int>(stop_line_len) ? n
                                                 : static_cast<int>(stop_line_len) - 1;
}

void set_action(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // an access in flight is finished, not failed
    sigaction(signal, &action, nullptr);
}

bool ignored(int signal) {
    struct sigaction current = {};
    return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

// A run that ends in another way after a stop was asked for still ends as the signal would.
void end_if_stopped() {
    if (stop.requested != 0) {
        end_by_signal(stop.requested);
    }
}

} // namespace

void prepare_stop_signals() {
    (void)atexit(end_if_stopped);
    line_buffer_stdout();
    for (const int signal : {SIGINT, SIGTERM}) {
        if (!ignored(signal)) {
            set_action(signal, note_stop);
        }
    }
}

void prepare_signals() {
    set_action(SIGPIPE, SIG_IGN);
    set_action(SIGHUP, SIG_IGN);
    prepare_stop_signals();
}

void stop_at_once(const char *consequence) {
    stop.sigint_line_len = make_line(stop.sigint_line, "SIGINT", consequence);
    stop.sigterm_line_len = make_line(stop.sigterm_line, "SIGTERM", consequence);
    // A stop that came before this is honoured where the loader looks next, as it was.
    stop.at_once = 1;
}

void stop_between_accesses() {
    stop.at_once = 0;
}

int stop_signal() {
    return stop.requested;
}

const char *stop_signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

void end_by_signal(int signal) {
    static_cast<void>(fflush(stdout));
    set_action(signal, SIG_DFL);
    static_cast<void>(raise(signal));
    _exit(shell_signal_base + signal); // only if the signal is blocked
}

} // namespace boardtools
