#include "stop_signal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile sig_atomic_t requested = 0;
char stdout_buffer[BUFSIZ];
constexpr int shell_signal_base = 128;

void note_stop(int signal) {
    requested = signal;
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
    if (requested != 0) {
        end_by_signal(requested);
    }
}

} // namespace

void prepare_signals() {
    (void)atexit(end_if_stopped);
    (void)setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    set_action(SIGPIPE, SIG_IGN);
    set_action(SIGHUP, SIG_IGN);
    for (const int signal : {SIGINT, SIGTERM}) {
        if (!ignored(signal)) {
            set_action(signal, note_stop);
        }
    }
}

int stop_signal() {
    return requested;
}

const char *stop_signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

void end_by_signal(int signal) {
    (void)fflush(stdout);
    set_action(signal, SIG_DFL);
    (void)raise(signal);
    _exit(shell_signal_base + signal); // only if the signal is blocked
}
