// The timers of the run's processes on the board's clock: alarm and setitimer's ITIMER_REAL (one
// per process, kept across exec as the kernel keeps it) and timer_create's timers on the
// realtime, monotonic and boottime clocks (signal or thread-id notification, none across exec).
// Each armed timer is a pending end of the schedule (schedule.h): when the run's clock reaches
// it, the thread that moves the clock sends its signal, as the kernel would at that time.
#pragma once

#include "sim/core/state.h"

#include <csignal>
#include <cstdint>
#include <ctime>

namespace boardsim {

// Sends the timer's signal at board time now and arms it again when it repeats; with the
// board's lock held. Whether the signal's handler runs in the calling thread (the timer is its
// own process's and the signal reaches this thread first).
bool fire_timer(RunTimer &t, uint64_t now);
// The timers of process pid go (it ended), but for its ITIMER_REAL when keep_itimer (an exec).
void drop_timers(ScheduleState &s, int32_t pid, bool keep_itimer);

namespace timers {

// Whether this process's timers are the board's.
bool on();
// ITIMER_REAL of the calling process: its value and interval, the old ones given back.
void set_real(uint64_t value_ns, uint64_t interval_ns, uint64_t *old_value, uint64_t *old_interval);
void get_real(uint64_t *value, uint64_t *interval);
// A timer_create timer on the clock id: its id, or -1 (EAGAIN: no room). signal 0: SIGEV_NONE;
// tid: a SIGEV_THREAD_ID target, or 0.
int create(clockid_t clock, int signal, int32_t tid, const sigval &value);
// false: no such timer of this process. absolute: the value is a time of the timer's clock.
bool set(int id, uint64_t value_ns, uint64_t interval_ns, bool absolute, uint64_t *old_value,
         uint64_t *old_interval);
bool get(int id, uint64_t *value, uint64_t *interval);
bool remove(int id);
int overrun(int id);
// After exec, in the new image: the timer_create timers of the process are gone.
void exec_done();

} // namespace timers

} // namespace boardsim
