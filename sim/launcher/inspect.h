// boardsim --inspect: what flashload would do with a file, read the way flashload reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace boardsim {

// Runs flashload with the file on the simulated board, its output discarded, and gives the
// board's report (null when there is none).
using FlashloadRun = std::function<nlohmann::json(const std::string &file)>;

// Prints the file's layout, its data, the packets and the modelled time of the run, and whether
// flashload takes it. Returns 0 when flashload would take the file, 1 when it would refuse it.
int inspect(const std::string &path, const FlashloadRun &run);

} // namespace boardsim
