// The file that holds one run's board: created by the launcher, mapped MAP_SHARED by it and by
// every process of the run. The mapping stays for the life of the process.
#pragma once

#include "sim/core/state.h"

#include <string>

namespace boardsim {

// Creates the file (which must not exist), sized and zeroed; nullptr with the reason in error.
SharedRegion *create_region(const std::string &path, std::string &error);
// Maps the launcher's file; nullptr with the reason in error when it is not a board of this
// layout.
SharedRegion *attach_region(const char *path, std::string &error);

} // namespace boardsim
