// The environment through which the launcher hands a run to the library in each process.
#pragma once

namespace boardsim::env {

inline constexpr const char *preload = "LD_PRELOAD";
// The run's board: the launcher's state file (state.h), mapped by every process.
inline constexpr const char *state = "BOARDSIM_STATE";
inline constexpr const char *scenario = "BOARDSIM_SCENARIO";
// The trace's file. In a run it only says that there is a trace: the launcher alone writes it,
// from the run's shared state.
inline constexpr const char *trace = "BOARDSIM_TRACE";
// "full" or "packets" (trace.h); a process of a run takes the level from the run's state.
inline constexpr const char *trace_level = "BOARDSIM_TRACE_LEVEL";
// --vcd: the file of the run that takes the first bus operations on the wire, as trace lines
// (as many as the board's state says).
inline constexpr const char *wires = "BOARDSIM_WIRES";
// Under --emulator: the emulator's words, one a line, and the ELF machine number it runs. A
// program of that machine that a process of the run starts is started under the emulator.
inline constexpr const char *emulator = "BOARDSIM_EMULATOR";
inline constexpr const char *emulated_machine = "BOARDSIM_EMULATED_MACHINE";
// The pid of the run's main program: the library marks in the board's state that it entered it.
inline constexpr const char *main_pid = "BOARDSIM_MAIN_PID";

} // namespace boardsim::env
