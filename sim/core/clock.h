// The board's clock: one per run, kept in the run's shared state (state.h), started by the
// launcher before the program starts, and read by every process of the run through every clock
// id of the board's. It moves only by the models' costs, the programs' waits and their clock
// reads, so that the same run gives the same times; another process of the run may move it at
// any moment, so its parts are read and added to atomically.
#pragma once

#include "sim/core/state.h"
#include "sim/core/time_units.h"

#include <cstdint>
#include <ctime>

namespace boardsim {

// What one clock read costs on the board's clock: about what reading the clock through the vDSO
// takes on a 64-bit ARM core. A program that polls the clock until a deadline sees it move.
inline constexpr uint64_t clock_read_ns = 100;

inline uint64_t board_time(const ClockState &c) {
    return __atomic_load_n(&c.wait_ns, __ATOMIC_ACQUIRE) +
           __atomic_load_n(&c.wire_ns, __ATOMIC_ACQUIRE) +
           __atomic_load_n(&c.cs_change_ns, __ATOMIC_ACQUIRE) +
           __atomic_load_n(&c.call_ns, __ATOMIC_ACQUIRE) +
           __atomic_load_n(&c.read_ns, __ATOMIC_ACQUIRE);
}

// A program's read of the clock: the board's time once the read's cost is on it. Reads that
// follow one another, in any processes of the run, never see the time go back.
inline uint64_t read_board_clock(ClockState &c) {
    __atomic_fetch_add(&c.reads, 1, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&c.read_ns, clock_read_ns, __ATOMIC_ACQ_REL);
    return board_time(c);
}

inline void add_wait(ClockState &c, uint64_t ns) {
    __atomic_fetch_add(&c.wait_ns, ns, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&c.waits, 1, __ATOMIC_ACQ_REL);
}

// The host clock that a clock id of the board counts from. The CPU-time clocks (and any id the
// board does not know) have none: they stay the host's.
enum class ClockBase { none, realtime, monotonic, boottime, tai };

inline ClockBase clock_base(clockid_t id) {
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
        return ClockBase::realtime;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
        return ClockBase::monotonic;
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
        return ClockBase::boottime;
    case CLOCK_TAI:
        return ClockBase::tai;
    default:
        return ClockBase::none;
    }
}

inline uint64_t base_ns(const ClockState &c, ClockBase b) {
    switch (b) {
    case ClockBase::realtime:
        return c.realtime_base_ns;
    case ClockBase::monotonic:
        return c.monotonic_base_ns;
    case ClockBase::boottime:
        return c.boottime_base_ns;
    case ClockBase::tai:
        return c.tai_base_ns;
    case ClockBase::none:
        break;
    }
    return 0;
}

inline timespec to_timespec(uint64_t ns) {
    timespec t = {};
    t.tv_sec = static_cast<time_t>(ns / ns_per_s);
    t.tv_nsec = static_cast<long>(ns % ns_per_s);
    return t;
}

// Starts the board's clock at the host's clocks now, as gettime (the C library's clock_gettime)
// gives them. The board's time itself is not touched.
inline void start_board_clock(ClockState &c, int (*gettime)(clockid_t, timespec *)) {
    const auto now = [&](clockid_t id) {
        timespec t = {};
        gettime(id, &t);
        return static_cast<uint64_t>(t.tv_sec) * ns_per_s + static_cast<uint64_t>(t.tv_nsec);
    };
    c.realtime_base_ns = now(CLOCK_REALTIME);
    c.monotonic_base_ns = now(CLOCK_MONOTONIC);
    c.boottime_base_ns = now(CLOCK_BOOTTIME);
    c.tai_base_ns = now(CLOCK_TAI);
    __atomic_store_n(&c.started, 1, __ATOMIC_RELEASE);
}

} // namespace boardsim
