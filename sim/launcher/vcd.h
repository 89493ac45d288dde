// boardsim --vcd: the wires of a run as a Value Change Dump, built from its trace, for
// logic-analyzer viewers (PulseView, GTKWave) and decoders (sigrok-cli).
#pragma once

#include <cstdint>
#include <string>

namespace boardsim {

// Operations drawn unless --vcd-limit says otherwise: a 64 KiB bitstream's run is about 17000.
constexpr uint64_t default_vcd_limit = 20000;

struct VcdResult {
    uint64_t drawn = 0; // bus operations (SPI messages, I2C transactions) in the file
    uint64_t total = 0; // bus operations of the run on the wire
    bool cut() const { return drawn < total; }
};

// The run as the board counted it: its bus operations on the wire, and its end on the clock.
struct WireTotals {
    uint64_t operations = 0;
    uint64_t end_ns = 0;
};

// Reads the wire record (trace lines of the first bus operations on the wire: each spi,
// i2c_write and i2c_read record with start_ns and hz) and writes the VCD of at most limit of
// them, read twice rather than held, so that boardsim's memory does not grow with the limit.
// Throws std::runtime_error when a file cannot be read or written.
VcdResult write_vcd(const std::string &wires_path, const std::string &vcd_path, uint64_t limit,
                    const WireTotals &run, const std::string &command);

} // namespace boardsim
