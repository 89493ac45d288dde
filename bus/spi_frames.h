// The FPGA register bus's frames: 32-bit register writes and reads to the local FPGA and the cards
// behind it, as bytes of one SPI chip-select window. Pure: nothing here touches a device.
//
// Every access is one 10-byte chip-select window, most significant byte first:
//
//   write:  | select | addr 31..24 | 23..16 | 15..8 | 7..0 | byte 5 | val 31..24 | .. | 7..0 |
//           byte 5 is 0x00 for bridgeid and the select byte again for flashload.
//   read:   | select|0xA0 (retry: |0xC0) | addr 31..24 | .. | 7..0 |  then five bytes in:
//           | ack (bit 0 set: answered) | val 31..24 | 23..16 | 15..8 | 7..0 |
//
// Only the low 8 bits of a select value travel.
#pragma once

#include <cstdint>

namespace boardtools {

constexpr unsigned write_frame_len = 10;
constexpr unsigned read_request_len = 5;
constexpr unsigned read_reply_len = 5;
constexpr unsigned window_len = read_request_len + read_reply_len;

constexpr uint8_t read_code = 0xA0;
constexpr uint8_t retry_read_code = 0xC0;
constexpr uint8_t ack_bit = 0x01;

// The most write frames one batched message carries: with each transfer's share of spidev's
// 4096-byte buffer rounded up to arm64's 128-byte DMA alignment, 32 frames fill it.
constexpr unsigned max_batch = 32;

void put_be32(uint8_t *bytes, uint32_t value);
uint32_t get_be32(const uint8_t *bytes);
// Kept: a select value above 0xFF travels as its low 8 bits, without a word.
uint8_t select_byte(uint32_t select);
void build_write_frame(uint8_t *frame, uint32_t select, uint32_t address, uint8_t byte5,
                       uint32_t value);
void build_read_request(uint8_t *request, uint8_t code, uint32_t address);

// A write frame fills its window as a read's request and reply do: access_complete judges a
// write, and a batch of writes, by window_len.
static_assert(write_frame_len == window_len, "a write frame is one whole window");

// A register access is complete only when its whole window moved: spidev returns the bytes moved,
// and after -1 or a short count what reached the register, or came back from it, is not known.
// Both tools judge every access by this; a batched message of `windows` writes likewise.
constexpr bool access_complete(int moved, unsigned windows = 1) {
    return moved == static_cast<int>(windows * window_len);
}

} // namespace boardtools
