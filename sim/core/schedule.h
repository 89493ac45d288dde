// The run's schedule of board time. Every thread of a run has its own position in board time,
// moved on by its own costs (device operations, clock reads); its events (a device operation,
// the start of a board wait) happen in board-time order with every other thread's, and a board
// wait that starts at position t with length d ends at t + d. The run's clock moves to the
// earliest pending end (a board wait's, a timer's) only when no thread of the run is running:
// each is in a board wait or asleep in the kernel, as /proc/PID/task/TID/stat says of every
// thread of the launcher's descendants, so that a pipe, the wait family or a signal wake a
// thread before the clock can move past it. Ties go in the order the threads came into the
// run. A thread that stays runnable outside every library call for longer than a bound (a
// second of its CPU time) no longer holds the clock: the move is made without it and counted.
//
// The schedule lives in the run's shared state (state.h: ScheduleState), under the board's lock.
// A board of a process's own, the fuzz harness's and the kernel bridge's board have none: their
// clock is one sum of every cost (clock.h).
#pragma once

#include "sim/core/state.h"

#include <cstdint>

namespace boardsim {

// A wait that would end past this board time waits for ever: the clock never moves to it.
inline constexpr uint64_t forever_ns = uint64_t{1} << 63;

// a + b, or forever_ns once the sum passes it.
inline uint64_t board_sum(uint64_t a, uint64_t b) {
    return a >= forever_ns || b >= forever_ns - a ? forever_ns : a + b;
}

namespace schedule {

// Puts this process on the schedule of the run whose state s is; the calling thread comes into
// it at once (after an exec it keeps the slot, and the position, it had).
void attach(BoardState &s);
// Whether this process is on a run's schedule; the run's state it is on.
bool on();
BoardState *board();

// The calling thread's position, or the clock's sum when it is on no schedule.
uint64_t now(const ClockState &c);
namespace detail {
// The calling thread's slot on the run's schedule, or nullptr, and the thread id it was found
// for (a child right after fork still has its parent's until it takes its own). Read inline on
// every cost of a device operation; set in schedule.cpp alone.
extern __attribute__((tls_model("initial-exec"))) __thread ThreadSlot *mine;
extern __attribute__((tls_model("initial-exec"))) __thread uint32_t mine_tid;
} // namespace detail

// A cost of the calling thread's (time on the wire, a kernel call): its position moves on.
inline void advance(uint64_t ns) {
    ThreadSlot *const t = detail::mine;
    if (t != nullptr && t->tid == detail::mine_tid) {
        t->position_ns = board_sum(t->position_ns, ns);
    }
}
// With the board's lock held once: waits until every event before the calling thread's next
// one (at its position; for a transfer, from when the bus of that kind is free, 1 spi, 2 i2c,
// 0 none) has happened. Whether it waited for it, when the lock may have been let go meanwhile.
bool take_turn(uint8_t bus);
// The bus of that kind is busy up to the calling thread's position.
void bus_done(uint8_t bus);
// A board wait of ns from the calling thread's turn, the board's lock held once (let go while
// it waits). 0 when it ended; EINTR when a handled signal ended it first. *waited: the board time
// it took.
int wait(uint64_t ns, const char *call, uint64_t *waited);
// A blocking flock on a device of that kind (1 spi, 2 i2c) that another open holds, the board's
// lock held once (let go while it waits): the calling thread waits with no end of its own, as in
// a board wait for ever, until flock_released gives it its turn for that kind (0: it looks at
// the lock again, at the board time it was given), or a handled signal ends the wait (EINTR;
// after a handler set with SA_RESTART it goes on waiting, as the kernel restarts a flock). -1:
// no wait can be made here (no schedule, or a call inside another one).
int flock_wait(uint8_t kind);
// The locks of that kind changed at board time at (an unlock, a conversion, a close): every
// thread whose flock waits for one looks again from then. Whether there was any.
bool flock_released(uint8_t kind, uint64_t at);
// A read of the clock that costs cost_ns: the calling thread's position then.
uint64_t read_clock(ClockState &c, uint64_t cost_ns);
// Around a call of the wait family that may sleep in the kernel until a child ends.
void kernel_sleep(bool asleep);
// In the parent, before fork: the child's place in the run's order. In the child, right after
// fork: a thread of its own at its parent's position, in that place.
void before_fork();
void forked();
// In the parent, once fork returned: whether it failed (the child's place is given up).
void fork_done(bool failed);
// A thread made with pthread_create, or a process that the C library makes without fork
// (posix_spawn, system), takes its place in the run's order from its creator's at the creation:
// the creator keeps it a slot at its own position (an event in board-time order), which the new
// thread takes as it starts (thread_started) and the new process as its image comes into the run
// (the slot of its parent's that waits for a child). Until then it counts by its kernel state.
// A room with no slot when the process is on no schedule or the table is full.
struct Room {
    ThreadSlot *slot;
    uint64_t seq; // the slot's, which no later one has
};
Room make_room(bool process);
void thread_started(const Room &room);
// The creator, once the call returned: the child's pid (its slot is its own from now on), or
// -1 (a call that failed, or one that gives no pid: a slot not yet taken is given up).
void made(const Room &room, int32_t child);
// The process ends: its threads leave the schedule, its timers go.
void leave_process();
// Where a thread's time ends: a thread that died in a board wait died at the run's clock then
// (no move has taken the clock on since: a move looks for the dead first).
uint64_t last_position(const ScheduleState &s, const ThreadSlot &t);
// boardsim's own thread, outside the run: makes the moves that no thread of the run is waiting
// to make (every one asleep in the kernel, a timer to come), until stop.
void serve(BoardState &s, const volatile bool &stop);
// The run's board time: the latest position any thread reached.
uint64_t run_time(const BoardState &s);

// For the run's timers (run_timers.h): the lock held, a timer became armed, was moved or
// disarmed; the pending ends are counted again.
void timers_changed();
// The calling thread's slot's sequence, for a timer made now.
uint64_t next_seq();

} // namespace schedule

} // namespace boardsim
