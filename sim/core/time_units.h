// The units of time the simulator converts between, in one place. The board's time is a count
// of nanoseconds in a uint64_t, and the plain names are in that type; TimeUnits<T> has the same
// units in the type of another count (a double for a rate or a text in seconds, an int64_t or a
// long for a timespec's fields), so that no use converts one. The tools have units of their own
// (common/tool_time_units.h): the board measures them with its own ruler (docs/layout.md).
#pragma once

#include <chrono>
#include <cstdint>

namespace boardsim {

template <typename T> struct TimeUnits {
    static constexpr T ns_per_us{1000};
    static constexpr T ns_per_ms{1000000};
    static constexpr T ns_per_s{1000000000};
    static constexpr T us_per_s{1000000};
    static constexpr T ms_per_s{1000};
};

inline constexpr uint64_t ns_per_us = TimeUnits<uint64_t>::ns_per_us;
inline constexpr uint64_t ns_per_ms = TimeUnits<uint64_t>::ns_per_ms;
inline constexpr uint64_t ns_per_s = TimeUnits<uint64_t>::ns_per_s;
inline constexpr uint64_t us_per_s = TimeUnits<uint64_t>::us_per_s;
inline constexpr uint64_t ms_per_s = TimeUnits<uint64_t>::ms_per_s;

// Each unit as the standard library has it.
namespace time_units_check {
using Ns = TimeUnits<std::chrono::nanoseconds::rep>;
static_assert(std::chrono::nanoseconds(std::chrono::microseconds(1)).count() == Ns::ns_per_us);
static_assert(std::chrono::nanoseconds(std::chrono::milliseconds(1)).count() == Ns::ns_per_ms);
static_assert(std::chrono::nanoseconds(std::chrono::seconds(1)).count() == Ns::ns_per_s);
static_assert(std::chrono::microseconds(std::chrono::seconds(1)).count() == Ns::us_per_s);
static_assert(std::chrono::milliseconds(std::chrono::seconds(1)).count() == Ns::ms_per_s);
} // namespace time_units_check

} // namespace boardsim
