// The environment through which the launcher hands a run to the library in each process.
#pragma once

namespace boardsim::env {

inline constexpr const char *preload = "LD_PRELOAD";
// The run's board: the launcher's state file (state.h), mapped by every process.
inline constexpr const char *state = "BOARDSIM_STATE";
inline constexpr const char *scenario = "BOARDSIM_SCENARIO";
inline constexpr const char *trace = "BOARDSIM_TRACE";

} // namespace boardsim::env
