// boardsim's command line: its options, the help text, and what the options refuse together.
#pragma once

#include "sim/core/trace.h"
#include "sim/launcher/vcd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

// boardsim's own exit statuses (beside the program's, which it passes on).
constexpr int exit_usage = 2;
constexpr int exit_setup = 125;
constexpr int exit_cannot_run = 127;

// How long a process of the run that is left when the program has ended may go on before it
// gets SIGTERM, and then before SIGKILL, unless --grace says.
constexpr uint64_t default_grace_ms = 2000;

struct Options {
    std::string scenario;
    std::string trace;
    std::string report;
    std::vector<std::string> emulator;
    std::string library;
    std::string trace_level; // "full" or "packets"; empty: packets, or full for --vcd
    bool quiet = false;
    bool list = false;
    std::string inspect;
    std::string vcd;
    uint64_t vcd_limit = default_vcd_limit;
    uint64_t grace_ms = default_grace_ms;
    bool discard_output = false; // the program's standard output goes to /dev/null
    std::vector<std::string> argv;
    std::vector<std::string> given; // the options on the command line, in order
};

// Reads the command line into o. nullopt: boardsim goes on; a status: boardsim ends with it,
// 0 after --help or --version printed its text, exit_usage after a refusal (its line on standard
// error).
std::optional<int> parse_options(int argc, char *argv[], Options &o);

// The trace level of the run: packets unless asked, but full for --vcd.
TraceLevel trace_level_of(const Options &o);

} // namespace boardsim
