// The files a run writes besides the summary (--report, --trace, --vcd): checked before the
// program starts, then written in place.
#pragma once

#include "sim/launcher/command_line.h"
#include "sim/launcher/output_file.h"
#include "sim/launcher/summary.h"

#include <optional>
#include <string>

namespace boardsim {

struct Outputs {
    std::optional<OutputFile> report;
    std::optional<OutputFile> trace;
    std::optional<OutputFile> vcd;
};

// Checks every output the options name, alone and together: the refusal, or "" when boardsim
// can go on.
std::string check_outputs(const Options &o, Outputs &out);

// Where the processes of the run write the trace: --trace's staging file; "" for no trace.
// error: why it cannot be.
std::string trace_destination(Outputs &out, std::string &error);

// --vcd: the wires drawn from the run's wire record into out; false when that failed.
bool publish_wires(const Options &o, const RunInfo &info, OutputFile &out, std::string &error);

} // namespace boardsim
