// Starting the program on the board: its lookup, the stop signals, fork and exec with the
// simulator's library, and the wait for every process of the run.
#pragma once

#include "sim/core/state.h"
#include "sim/launcher/command_line.h"
#include "sim/launcher/program_check.h"
#include "sim/launcher/summary.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

namespace boardsim {

// The folder boardsim runs from, where it looks for the programs and its library first.
std::filesystem::path self_dir();

// SIGINT, SIGTERM and SIGHUP.
sigset_t stop_set();
// From here on the stop signals go on to the program of the run, or, with none running, end
// boardsim after its run folder is removed.
void set_signals();

// How the program given on the command line is started; nullopt (the line on standard error)
// when it cannot or must not run.
std::optional<LaunchPlan> plan_program(const Options &o);

// One run of the program on a board of its own, made in a folder of the run folder: what the
// board holds at the end, or null when the board could not be made (the reason is on standard
// error). trace is where the trace goes (a staged regular file, a FIFO or "-"); boardsim alone
// opens and writes it, from the run's shared buffer, so that no program's descriptor holds it
// and a reader sees whole lines only. *trace_error: the system's reason when a
// process of the run or the last flush could not write the trace, else empty.
nlohmann::json run_on_board(const Options &o, const LaunchPlan &plan, const std::string &scenario,
                            const std::string &trace, RunInfo &info,
                            std::string *trace_error = nullptr);

} // namespace boardsim
