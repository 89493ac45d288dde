// The i2c-dev device and the bus behind it (i2cdev.cpp), and what a device on that bus is.
#pragma once

#include "sim/core/board.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace boardsim {

// A device on the simulated I2C bus.
class I2cSlave {
  public:
    virtual ~I2cSlave() = default;
    // One write transaction; false when the slave does not acknowledge it.
    virtual bool write(const uint8_t *data, size_t n) = 0;
    // One read transaction: the byte count, 0 for nothing delivered, or -1 with data untouched.
    virtual ssize_t read(uint8_t *data, size_t n) = 0;
    virtual void reset() = 0;
    // What the slave holds, as the report's "i2c" object; reading it changes nothing.
    virtual json report() const = 0;
};

// The "i2c" section (its "board" is the firmware board's, i2c_board.h).
struct I2cDevSettings {
    bool present = true;
    std::string path = default_i2c_path;
    bool held_by_other_run = false;
    uint32_t address = 0x50;  // where the firmware board answers
    uint32_t bus_hz = 100000; // the bus clock
    uint64_t call_ns = 50000; // one read, write or ioctl through the kernel
    // A read returns only what the slave delivered (0 for nothing), as no Linux i2c-dev does:
    // for rehearsing a program's handling of short reads. Otherwise the rest reads 0xFF.
    bool short_reads = false;
};
I2cDevSettings read_i2cdev_settings(const Section &s);

std::unique_ptr<Device> make_i2cdev(Board &board);

} // namespace boardsim
