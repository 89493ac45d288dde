// Runs a built board tool on the simulated board and hands back what happened: exit status,
// standard output and error, the trace and the board's report.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace e2e {

using json = nlohmann::json;

struct Result {
    int status = -1;        // as the shell sees it: 0..255, or 128 + signal
    bool timed_out = false; // killed after the real-time limit
    long max_rss_kb = 0;    // peak resident memory of the program, simulator included
    std::string out;
    std::string err;
    std::vector<json> trace; // one object per trace line
    json report;             // what the board holds at the end (null if none was written)
    std::string report_path; // where the report was written (images lie beside it)

    // Trace records of one kind ("spi", "wait", "reg_write", "i2c_write", ...), in order.
    std::vector<json> events(const std::string &ev) const;
};

struct Options {
    json scenario = nullptr;    // null: the healthy default board
    bool trace = true;          // large runs switch the trace off
    bool simulated = true;      // false: run the program as it is (boardsim itself)
    bool stdout_closed = false; // standard output is a pipe whose reader has gone (`| head -2`)
    int closed_fd = -1;         // a descriptor (0, 1 or 2) the program starts without (`>&-`)
};

// Runs boardsim itself, not under the shim; under a cross build it starts the programs through
// the same emulator that runs it.
Result boardsim(std::vector<std::string> args);

// The emulator command that starts the target's programs ("" on a native build), as words.
std::vector<std::string> run_prefix();

// Where the built programs are (boardsim, the tools).
std::string bin_dir();
// The path of a built program: bin_dir()/name.
inline std::string tool(const std::string &name) {
    return bin_dir() + "/" + name;
}

// Runs a shell script with sh -c, not under the simulator (a script may start boardsim itself).
Result shell(const std::string &script);

// Runs a program; where this machine lets no run of boardsim have a /dev of its own, the line
// that boardsim then gives on every run is taken out of its standard error (the tests that need
// a private /dev skip with that line).
Result run(const std::string &program, const std::vector<std::string> &args,
           const Options &options = {});

// The line that boardsim gives on every run where this machine lets it make no /dev of the run's
// own, or "".
const std::string &private_dev_missing();

// A fresh directory for this test program's files, removed when the program ends.
const std::string &scratch_dir();
// Writes bytes into scratch_dir()/name and returns the path.
std::string write_file(const std::string &name, const std::string &bytes);

// Hex text of the waits in the trace, in microseconds, in order.
std::vector<uint64_t> waits_us(const Result &r);

} // namespace e2e
