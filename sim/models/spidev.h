// The spidev device (spidev.cpp) and what its kernel driver costs and allows.
#pragma once

#include "sim/core/board.h"

#include <cstdint>
#include <memory>
#include <string>

namespace boardsim {

// The fastest clock the controller drives: each transfer gets at most this, whatever speed was
// asked for, as the SPI core clamps it (the boardbridge kernel module declares the same).
constexpr uint32_t spi_controller_max_hz = 50000000;

// The "spidev" section.
struct SpidevSettings {
    bool present = true;
    std::string path = default_spi_path;
    bool held_by_other_run = false;
    uint32_t default_speed_hz = 1000000; // spi->max_speed_hz: the speed after the last close
    uint32_t mode = 0;                   // the device's mode bits when the run starts
    uint64_t call_ns = 50000;      // one ioctl: entry, copies, the controller driver, completion
    uint64_t cs_change_ns = 10000; // the SPI core's wait when cs_change gives no delay of its own
    uint32_t bufsiz = 4096;        // the spidev module parameter: bytes per side of one message
    uint32_t alignment = 128;      // each transfer's share of bufsiz is rounded up to this
};
SpidevSettings read_spidev_settings(const Section &s);

// first: no other open of the device lives (Models::open).
std::unique_ptr<Device> make_spidev(Board &board, bool first);
// The device's settings when the run starts.
SpidevState initial_spidev_state(const SpidevSettings &settings);

} // namespace boardsim
