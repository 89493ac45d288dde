// The scenario library: the scenario files that come with boardsim, found by name.
#pragma once

#include <optional>
#include <string>

namespace boardsim {

// A scenario file by its path, or a library scenario by its name; nullopt (the line on standard
// error) when there is neither.
std::optional<std::string> find_scenario(const std::string &given);
// --list: each library scenario and its description, one line each.
void list_scenarios();
// Reads the scenario (file "": the default board) as the board reads it, and gives the label the
// summary names it by; false (the line on standard error) when the board refuses it.
bool check_scenario(const std::string &given, const std::string &file, std::string &label);

} // namespace boardsim
