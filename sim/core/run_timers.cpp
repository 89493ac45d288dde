/*
 * Keeps the processes' timers in the schedule shared by the run, where a slot of kind 0 is free, 1
 * is an ITIMER_REAL and 2 a timer made by create. The functions in timers find the calling
 * process's slot under the board's lock; arm, remove and drop_timers change slots and then call
 * schedule::timers_changed. fire_timer moves a due timer to its next time, or disarms it, and then
 * sends its signal.
 */
#include "sim/core/run_timers.h"

#include "sim/core/board_lock.h"
#include "sim/core/clock.h"
#include "sim/core/schedule.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardsim {

namespace {

BoardState *run_state() {
    return schedule::board();
}

RunTimer *find(ScheduleState &s, int32_t pid, uint8_t kind, int32_t id) {
    for (RunTimer &t : s.timers) {
        if (t.kind == kind && t.pid == pid && (kind == 1 || t.id == id)) {
            return &t;
        }
    }
    return nullptr;
}

RunTimer *free_timer(ScheduleState &s) {
    for (RunTimer &t : s.timers) {
        if (t.kind == 0) {
            return &t;
        }
    }
    return nullptr;
}

uint64_t here() {
    ClockState none = {};
    return schedule::now(none);
}

// An armed timer that is already due reads as 1, since 0 means disarmed: next_ns 500 gives 300 at
// time 200 and 1 at time 500.
void setting(const RunTimer &t, uint64_t now, uint64_t *value, uint64_t *interval) {
    if (value != nullptr) {
        *value = t.armed != 0 && t.next_ns > now ? t.next_ns - now : (t.armed != 0 ? 1 : 0);
    }
    if (interval != nullptr) {
        *interval = t.interval_ns;
    }
}

void arm(RunTimer &t, bool armed, uint64_t at, uint64_t interval) {
    t.armed = armed ? 1 : 0;
    t.next_ns = at;
    t.interval_ns = interval;
    t.seq = schedule::next_seq();
    t.overrun = 0;
    schedule::timers_changed();
}

} // namespace

bool fire_timer(RunTimer &t, uint64_t now) {
    const pid_t self = getpid();
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    const int sig = t.kind == 1 ? SIGALRM : t.signal;
    if (t.interval_ns != 0) {
        // Counts from the time it was due, so late firing does not shift the rhythm, unless that
        // next time has passed too. Due at 100 with interval 50: fired at 120 it is next due at
        // 150, fired at 170 at 220.
        t.next_ns = board_sum(t.next_ns, t.interval_ns);
        t.seq = schedule::next_seq();
        if (t.next_ns <= now) {
            t.next_ns = board_sum(now, t.interval_ns);
        }
    } else {
        t.armed = 0;
    }
    // SIGEV_NONE sends nothing, but the timer had to be moved on or disarmed first.
    if (sig == 0) {
        return false;
    }
    siginfo_t info = {};
    info.si_signo = sig;
    info.si_code = t.kind == 1 ? SI_KERNEL : SI_TIMER;
    if (t.kind == 2) {
        // sigval is a union, and create read both members from the same one, so writing the int
        // over the pointer restores its bytes.
        info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(t.value_ptr));
        info.si_value.sival_int = t.value_int;
    }
    bool here_handled = false;
    if (t.pid == self && (t.tid == 0 || t.tid == tid)) {
        struct sigaction action = {};
        sigset_t mask;
        sigemptyset(&mask);
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        // Asked before sending: the signal may be delivered at once, and a handler set with
        // SA_RESETHAND would then read as SIG_DFL.
        here_handled = sigaction(sig, nullptr, &action) == 0 && sigismember(&mask, sig) == 0 &&
                       ((action.sa_flags & SA_SIGINFO) != 0 ||
                        (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN));
    }
    if (t.kind == 1) {
        // The kernel refuses a queued siginfo with a code of 0 or more, such as SI_KERNEL, for
        // another process; SI_TIMER is negative and passes.
        kill(t.pid, sig);
    } else if (t.tid != 0) {
        syscall(SYS_rt_tgsigqueueinfo, t.pid, t.tid, sig, &info);
    } else {
        syscall(SYS_rt_sigqueueinfo, t.pid, sig, &info);
    }
    return here_handled;
}

void drop_timers(ScheduleState &s, int32_t pid, bool keep_itimer) {
    for (RunTimer &t : s.timers) {
        if (t.kind != 0 && t.pid == pid && !(keep_itimer && t.kind == 1)) {
            t = {};
        }
    }
    schedule::timers_changed();
}

namespace timers {

// The other functions here, but for exec_done, use the board without a null test: call them only
// when this is true.
bool on() {
    return run_state() != nullptr;
}

void set_real(uint64_t value_ns, uint64_t interval_ns, uint64_t *old_value,
              uint64_t *old_interval) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    ScheduleState &s = b->schedule;
    const auto pid = static_cast<int32_t>(getpid());
    const uint64_t now = here();
    RunTimer *t = find(s, pid, 1, 0);
    if (t != nullptr) {
        setting(*t, now, old_value, old_interval);
    } else {
        if (old_value != nullptr) {
            *old_value = 0;
        }
        if (old_interval != nullptr) {
            *old_interval = 0;
        }
        // Disarming a timer the process does not have takes no slot.
        if (value_ns == 0 || (t = free_timer(s)) == nullptr) {
            return;
        }
        *t = {};
        t->kind = 1;
        t->pid = pid;
    }
    // With value 0 the slot stays with the process, disarmed and with no interval.
    arm(*t, value_ns != 0, board_sum(now, value_ns), value_ns != 0 ? interval_ns : 0);
}

void get_real(uint64_t *value, uint64_t *interval) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    const RunTimer *t = find(b->schedule, static_cast<int32_t>(getpid()), 1, 0);
    if (t == nullptr) {
        *value = 0;
        *interval = 0;
        return;
    }
    setting(*t, here(), value, interval);
}

int create(clockid_t clock, int signal, int32_t tid, const sigval &value) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    ScheduleState &s = b->schedule;
    const auto pid = static_cast<int32_t>(getpid());
    int id = 0;
    // Takes the smallest id the process does not use: with 0 and 2 taken, 1. The timer stays
    // disarmed until set.
    for (bool taken = true; taken; ++id) {
        taken = find(s, pid, 2, id) != nullptr;
        if (!taken) {
            break;
        }
    }
    RunTimer *t = free_timer(s);
    if (t == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    *t = {};
    t->kind = 2;
    t->pid = pid;
    t->tid = tid;
    t->id = id;
    t->signal = signal;
    t->pad[0] = static_cast<uint8_t>(clock_base(clock));
    t->value_int = value.sival_int;
    t->value_ptr = reinterpret_cast<uintptr_t>(value.sival_ptr);
    return id;
}

bool set(int id, uint64_t value_ns, uint64_t interval_ns, bool absolute, uint64_t *old_value,
         uint64_t *old_interval) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    RunTimer *t = find(b->schedule, static_cast<int32_t>(getpid()), 2, id);
    if (t == nullptr) {
        return false;
    }
    const uint64_t now = here();
    setting(*t, now, old_value, old_interval);
    uint64_t at = 0;
    if (value_ns != 0) {
        if (!absolute) {
            at = board_sum(now, value_ns);
        } else {
            // A time already past expires at once.
            const uint64_t base = base_ns(b->clock, static_cast<ClockBase>(t->pad[0]));
            // base is what the timer's clock is ahead of board time: with base 1000, value 1500 is
            // board time 500, and at now 700 it becomes 700.
            at = value_ns > base ? value_ns - base : 0;
            at = at > now ? at : now;
        }
    }
    arm(*t, value_ns != 0, at, value_ns != 0 ? interval_ns : 0);
    return true;
}

bool get(int id, uint64_t *value, uint64_t *interval) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    const RunTimer *t = find(b->schedule, static_cast<int32_t>(getpid()), 2, id);
    if (t == nullptr) {
        return false;
    }
    setting(*t, here(), value, interval);
    return true;
}

bool remove(int id) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    RunTimer *t = find(b->schedule, static_cast<int32_t>(getpid()), 2, id);
    if (t == nullptr) {
        return false;
    }
    *t = {};
    schedule::timers_changed();
    return true;
}

int overrun(int id) {
    BoardState *b = run_state();
    BoardHold hold(b->lock);
    const RunTimer *t = find(b->schedule, static_cast<int32_t>(getpid()), 2, id);
    if (t == nullptr) {
        return -1;
    }
    return t->overrun > INT_MAX ? INT_MAX : static_cast<int>(t->overrun);
}

void exec_done() {
    // exec keeps the pid, so the old image's timers are found under it.
    if (BoardState *b = run_state()) {
        BoardHold hold(b->lock);
        drop_timers(b->schedule, static_cast<int32_t>(getpid()), true);
    }
}

} // namespace timers

} // namespace boardsim
