// boardsim --inspect: what flashload would do with a file, read the way flashload reads it.
#pragma once

#include <string>

namespace boardsim {

// Prints the file's layout, its data, the packets and the modelled time of a run without faults
// on the board of the scenario (a file, or "" for the default board), worked out without a run,
// and whether flashload takes it. Returns 0 when flashload would take the file, 1 when it would
// refuse it.
int inspect(const std::string &path, const std::string &scenario);

} // namespace boardsim
