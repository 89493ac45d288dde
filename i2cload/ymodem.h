// YMODEM as i2cload puts it on the bus: 128-byte blocks closed by a CRC-16/XMODEM, and the sender
// that sends one file through them.
//
// A block is built in place in a 134-byte block buffer; index 0 is never written and never sent,
// the 133-byte frame is indices 1 to 133:
//
//   | 1: SOH | 2: block number n | 3: 255 - n | 4..131: 128 data bytes | 132: CRC hi | 133: CRC lo
//   |
//
// The CRC covers only the data bytes. Block 0 (the header) carries the file name (at most 64
// characters), a zero byte, the size in decimal digits, and zeros to the end.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint8_t soh = 0x01;

constexpr unsigned block_buffer_len = 134;
constexpr unsigned frame_len = 133;
constexpr unsigned block_data_len = 128;
constexpr unsigned frame_index = 1; // where the frame starts in the block buffer
constexpr unsigned number_index = 2;
constexpr unsigned complement_index = 3;
constexpr unsigned data_index = 4;
constexpr unsigned crc_index = data_index + block_data_len;
constexpr unsigned last_data_index = crc_index - 1;

constexpr unsigned max_file_name_len = 64;
constexpr unsigned decimal_digits_len = 10; // room for every 32-bit value, no terminator

// Builds block 0 in indices 1 to 131: the name (cut to 64 characters), a zero byte, the size
// value in decimal, zeros.
void ymodem_header_block(uint8_t *block, const char *name, uint32_t size);
// Builds data block `number` in indices 1 to 131 from `length` (at most 128) data bytes, zeros
// after them.
void ymodem_data_block(uint8_t *block, uint8_t number, const uint8_t *data, unsigned length);
// Stores the CRC-16/XMODEM of the `length` bytes right behind them, high byte first. Returns 0.
int crc16_append(uint8_t *bytes, uint32_t length);
// Writes `value` in decimal without leading zeros from text[0] into a zeroed 10-byte buffer;
// writes no terminator of its own.
void uint_to_decimal(char *text, uint32_t value);

// The sender. Every frame is one I2C write on i2c_fd, every answer one I2C read after a fixed
// wait; the board has to have its answer ready by then.
extern int i2c_fd;
// Holds the start sequence; its first byte replaced, it is the EOT frame.
extern uint8_t sendbuffer[frame_len];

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

// Honours a stop request: after the start sequence, one write of the YMODEM abort (CAN CAN), so
// that the board's loader leaves the transfer; then the line that says where the run stopped,
// and the end by the signal. Called before each write, so the frame in flight and its answer
// are finished first.
void stop_if_asked(int32_t at, uint16_t blocks);

// Sends the image as `name`: block 0, the data blocks, two EOT frames and the end block, and
// prints each step. Returns the fail type.
uint8_t ymodem_send(const char *name, const ymodem_image &image);
