// The run in a PID namespace of its own, so that it ends whole with boardsim, however boardsim
// ends: boardsim forks the process that carries on with the run as the namespace's init (with a
// /proc of the namespace, so that it and the programs see the same process ids), and when that
// init goes the kernel ends every process of the namespace. The init dies with boardsim, and
// the program is never its pid 1, which ignores the signals it leaves at their default.
#pragma once

#include <optional>
#include <sys/types.h>

namespace boardsim {

// In boardsim: the status to exit with once the run ended in its namespace. nullopt in the
// process that goes on with the run: the namespace's init, or boardsim itself where no
// namespace can be made (a line on standard error says so and what it means).
std::optional<int> run_in_namespace();

// True in the init of the run's namespace.
bool in_run_namespace();

// The terminal whose foreground boardsim has, or -1: the program gets that foreground.
int run_terminal();
// Gives the terminal's foreground to group.
void give_terminal(int tty, pid_t group);
// The terminal back to boardsim's own group at the end of the run.
void take_terminal_back(int tty);
// The program's group was stopped from the terminal: boardsim stops too, so that the shell's
// job control sees the job stopped; once it is continued the group gets the terminal back and
// goes on.
void stop_with_program(int tty, pid_t group);

// Lets go of the run's watch of its device files without waiting for the kernel to free it (in
// the init, through boardsim, outside the namespace).
void let_go_of_watch(int watch);

// For a signal handler in the init: the run ends by sig, and boardsim with it, by the same
// signal (the init itself cannot end by a signal it leaves at its default).
[[noreturn]] void end_run_by_signal(int sig);

} // namespace boardsim
