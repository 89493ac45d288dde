// The environment through which the launcher hands a run to the library in each process.
#pragma once

namespace boardsim::env {

inline constexpr const char *preload = "LD_PRELOAD";
// The run's board: the launcher's state file (state.h), mapped by every process.
inline constexpr const char *state = "BOARDSIM_STATE";
inline constexpr const char *scenario = "BOARDSIM_SCENARIO";
inline constexpr const char *trace = "BOARDSIM_TRACE";
// "full" or "packets" (trace.h); a process of a run takes the level from the run's state.
inline constexpr const char *trace_level = "BOARDSIM_TRACE_LEVEL";
// --vcd: the file of the run that takes the first bus operations on the wire, as trace lines
// (as many as the board's state says).
inline constexpr const char *wires = "BOARDSIM_WIRES";

} // namespace boardsim::env
