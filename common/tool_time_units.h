// The units of time the tools convert between. The tools count time as a timespec gives it, in
// signed nanoseconds (int64_t), and the units are in that type. The simulator has units of its
// own, sim/core/time_units.h, so that it measures the tools with a ruler of its own
// (docs/layout.md); the names differ, so that the launcher, which sees both folders, includes
// the one it means.
#pragma once

#include <chrono>
#include <cstdint>

inline constexpr int64_t ns_per_us = 1000;
inline constexpr int64_t ns_per_ms = 1000000;
inline constexpr int64_t ns_per_s = 1000000000;

// Each unit as the standard library has it.
static_assert(std::chrono::nanoseconds(std::chrono::microseconds(1)).count() == ns_per_us);
static_assert(std::chrono::nanoseconds(std::chrono::milliseconds(1)).count() == ns_per_ms);
static_assert(std::chrono::nanoseconds(std::chrono::seconds(1)).count() == ns_per_s);
