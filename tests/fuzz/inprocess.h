// Runs a tool's run (i2cload_run, flashload_run: what its main calls) inside the fuzzer's
// process, against a simulated board built for the one call, and hands back what happened.
// Between two calls the process is as the tool found it: the descriptors and streams that it
// left open are closed, as the end of its process would close them. A run keeps its state in
// its own objects, so nothing of the call before reaches the next.
#pragma once

#include "sim/core/board.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace inprocess {

using boardsim::json;

// One transaction on /dev/i2c-1, as the bus saw it.
struct I2cTransfer {
    bool write = false;
    size_t len = 0;             // bytes asked for
    long result = 0;            // what the call returned: a byte count, 0, or -1
    std::vector<uint8_t> bytes; // what was written, or what a read delivered
};

struct Outcome {
    int status = 0;               // what the tool's run returned
    std::string out;              // everything it printed on standard output
    json report;                  // what the board holds at the end
    std::vector<I2cTransfer> i2c; // reads and writes on /dev/i2c-1, in order
    uint64_t spi_ioctls = 0;      // ioctl calls on /dev/spidev1.0, of any request
    uint64_t device_ops = 0;      // every operation on a simulated device
};

using ToolRun = int (*)(int, char **);

// Calls tool(args) with the two device files and every sleep and clock of this thread routed to a
// board built from the scenario. More than max_device_ops operations on the devices is taken for a
// hang: the process aborts at once, so that the fuzzer keeps the input.
Outcome run(ToolRun tool, const std::vector<std::string> &args, const json &scenario,
            uint64_t max_device_ops);

} // namespace inprocess
