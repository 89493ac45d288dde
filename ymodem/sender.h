// The YMODEM sender: one file through the frames of frames.h, over the run's I2C bus. Every frame
// is one I2C write, every answer one I2C read after a fixed wait; the board has to have its
// answer ready by then.
#pragma once

#include "bus/i2c_bus.h"
#include "ymodem/frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace boardtools {

// Fail types, the outcome of a transfer.
constexpr uint8_t transfer_complete = 0;
constexpr uint8_t too_many_failures = 1;
constexpr uint8_t cancelled_by_board = 2;
constexpr uint8_t no_crc_request = 3;
constexpr uint8_t transfer_failed = 4; // the end block's write failed, or the image's read

// The image being sent, opened and measured by the caller.
struct ymodem_image {
    FILE *file;
    const char *path;
    uint32_t size;
};

// Where a run is when a stop is asked for (SIGINT, SIGTERM), for the line it prints: one of these,
// or the index of the block being sent (0 is block 0).
constexpr int32_t before_start_sequence = -3;
constexpr int32_t during_handshake = -2;
constexpr int32_t at_transfer_end = -1; // the EOT frames and the end block

constexpr size_t header_answer_len = 2;

// One transfer's sender, for the run.
struct ymodem_sender {
    const i2c_bus &bus;
    // Holds the start sequence; its first byte replaced, it is the EOT frame.
    // Kept: the EOT frame is these 133 bytes, the rest of the start sequence and zeros after EOT.
    uint8_t sendbuffer[frame_len] = {};
    // Every answer is read into it; byte 0 decides, byte 1 only for block 0.
    uint8_t ackbuffer[header_answer_len] = {};
    uint16_t packetnumber = 0; // the data blocks of the image being sent

    // Honours a stop request: after the start sequence, one write of the YMODEM abort (CAN CAN),
    // so that the board's loader leaves the transfer; then the line that says where the run
    // stopped, and the end by the signal. Called before each write, so the frame in flight and
    // its answer are finished first.
    void stop_if_asked(int32_t at);

    // Sends the image as `name`: block 0, the data blocks, two EOT frames and the end block, and
    // prints each step. Returns the fail type.
    uint8_t ymodem_send(const char *name, const ymodem_image &image);
};

} // namespace boardtools
