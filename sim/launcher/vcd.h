// boardsim --vcd: the wires of a run as a Value Change Dump, built from its trace, for
// logic-analyzer viewers (PulseView, GTKWave) and decoders (sigrok-cli).
#pragma once

#include <cstdint>
#include <string>

namespace boardsim {

// Frames drawn unless --vcd-limit says otherwise: a 64 KiB bitstream's run is about 17000, at
// any --batch. A frame is an SPI chip-select window (a message of --batch 32 holds up to 32) or
// an I2C transaction.
constexpr uint64_t default_vcd_limit = 20000;

struct VcdResult {
    uint64_t frames = 0;     // frames in the file
    uint64_t operations = 0; // the bus operations (SPI messages, I2C transactions) they are in
    uint64_t total = 0;      // frames of the run on the wire
    bool cut() const { return frames < total; }
};

// The run as the board counted it: its bus operations and their frames on the wire, and its end
// on the clock.
struct WireTotals {
    uint64_t operations = 0;
    uint64_t frames = 0;
    uint64_t end_ns = 0;
};

// Reads the wire record (trace lines of the first bus operations on the wire: each spi,
// i2c_write and i2c_read record with start_ns and hz) and writes the VCD of their first limit
// frames (a message cut there ends with the window that reaches it), read twice rather than
// held, so that boardsim's memory does not grow with the limit. Throws std::runtime_error when a
// file cannot be read or written.
VcdResult write_vcd(const std::string &wires_path, const std::string &vcd_path, uint64_t limit,
                    const WireTotals &run, const std::string &command);

} // namespace boardsim
