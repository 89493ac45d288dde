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
// Reads the scenario (file "": the default board) once, as the board reads it, and gives its
// text and the label the summary names it by; false (the line on standard error) when it cannot
// be read or the board refuses it.
bool check_scenario(const std::string &given, const std::string &file, std::string &text,
                    std::string &label);
// The run's own copy of the scenario's text, in the run folder: every process of the run reads
// that one, whatever its working directory or standard input. Its path, or nullopt (the line on
// standard error) when it cannot be written.
std::optional<std::string> keep_scenario(const std::string &text);

} // namespace boardsim
