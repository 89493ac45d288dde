// The board's way in from below a kernel driver: whole SPI messages as the SPI core hands them
// to a controller, and I2C transfers as the I2C core hands them to an adapter. The kernel's
// spidev and i2c-dev have already checked and cut what the program asked for; what reaches here
// is what goes on the wire. The preload library enters above the drivers instead (sim/core/host.h).
#pragma once

#include "sim/core/board.h"

#include <cstddef>
#include <cstdint>

namespace boardsim {

struct SpiTransfer {
    const uint8_t *tx = nullptr; // nullptr: zeros go out
    uint8_t *rx = nullptr;       // nullptr: what comes in is dropped
    size_t len = 0;
    uint32_t speed_hz = 0;
    bool cs_change = false;
    uint64_t delay_ns = 0;           // after the transfer
    uint64_t cs_change_delay_ns = 0; // the chip-select change's own wait; 0: the core's default
    uint8_t bits_per_word = 8;       // as the SPI core resolved it
};

// Runs one message: each chip-select window to the FPGA, its time on the wire, the
// chip-select change after each transfer that asks for one but the last. False when the
// message is longer than the board takes in one go (err set); nothing then moved. mode: the
// device's mode bits, which the message goes out with.
bool spi_bus_message(Board &board, const SpiTransfer *t, size_t count, uint32_t mode, int &err);

struct I2cMessage {
    uint16_t addr = 0;
    bool read = false;
    uint8_t *buf = nullptr;
    size_t len = 0;
    bool ten_bit = false; // a 10-bit address: no device on this bus has one
};

// Runs the messages of one transfer in order; 0, or the errno of the message that failed
// (ENXIO: no device acknowledged the address; EREMOTEIO: the device refused the data).
// The messages after a failed one do not go out.
int i2c_bus_transfer(Board &board, I2cMessage *m, size_t count);

} // namespace boardsim
