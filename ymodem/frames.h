// YMODEM frames as i2cload puts them on the bus: 128-byte blocks closed by a CRC-16/XMODEM. Pure:
// the builders fill a buffer and touch nothing else.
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

namespace boardtools {

constexpr uint8_t soh = 0x01;

// Kept: the 1-based block buffer, one byte longer than the frame, whose index 0 is never used.
constexpr unsigned block_buffer_len = 134;
constexpr unsigned frame_len = 133;
constexpr unsigned block_data_len = 128;
constexpr unsigned frame_index = 1; // where the frame starts in the block buffer
constexpr unsigned number_index = 2;
constexpr unsigned complement_index = 3;
constexpr unsigned data_index = 4;
constexpr unsigned crc_index = data_index + block_data_len;
constexpr unsigned last_data_index = crc_index - 1;

constexpr uint8_t header_block_number = 0;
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

} // namespace boardtools
