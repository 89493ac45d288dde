// The run folder: where the board's state, its images and the staged outputs of one run live,
// removed on every end of boardsim that it can see.
#pragma once

#include <string>

namespace boardsim {

// Makes the folder, with the stop signals held off until the signal handler can find it; false
// (the line on standard error) when it cannot be made. It is removed at exit.
bool make_run_folder();
// The folder's path ("" before it is made and after it is removed).
const std::string &run_folder();
void remove_run_folder();
// The same with system calls alone, for a signal handler.
void remove_run_folder_in_handler();

} // namespace boardsim
