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
    uint64_t total = 0; // bus operations in the trace
    bool cut() const { return drawn < total; }
};

// Reads the trace (written with the wire fields: each spi, i2c_write and i2c_read record with
// start_ns and hz) and writes the VCD, at most limit operations. Throws std::runtime_error when
// a file cannot be read or written.
VcdResult write_vcd(const std::string &trace_path, const std::string &vcd_path, uint64_t limit,
                    const std::string &command);

} // namespace boardsim
