// The flocks that the opens of a run hold on its devices (state.h: DeviceLockRecord), as the
// host and the schedule both look at them: an open's lock lasts while any descriptor of the
// open lives, in whichever process, and the board learns of the open's end by finding its file
// no longer held.
#pragma once

#include "sim/core/state.h"

#include <cstdint>

namespace boardsim {

// Whether an open's file is still held by a descriptor of that open, in any process (each holds
// a shared flock of the system's on it). A file that cannot be opened is no open's any more.
bool lock_file_held(const char *file);

// Drops the locks of that kind whose opens ended without a close the board saw (the process
// died, an exec closed them); whether any went, and *ended_at: the latest board time their
// takers reached.
bool drop_ended_locks(BoardState &s, uint8_t kind, uint64_t *ended_at);

} // namespace boardsim
