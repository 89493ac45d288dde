// The run's I2C bus on i2c-dev: the descriptor, held for as long as the run uses the device. The
// only code that calls ioctl, read or write on i2c-dev; each call is one system call, and its
// result is the call's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace boardtools {

inline constexpr const char *i2c_device_path = "/dev/i2c-1";

struct i2c_bus {
    // -1 until the device is open: never standard input's 0, which a write would reach.
    int i2c_fd = -1;

    // Opens the device read-write: 0, or the errno of the failed open.
    int open(const char *path);
    // Takes the run's lock on the open device: 0, or the errno (device_lock.h).
    int lock() const;
    // Selects the board that every later read and write goes to: 0, or -1 with errno set.
    int select_address(uint32_t address) const;
    // The number of bytes moved, or -1 with errno set.
    ssize_t write(const uint8_t *bytes, size_t n) const;
    ssize_t read(uint8_t *bytes, size_t n) const;
    void close();
};

} // namespace boardtools
