// What the i2c board's parts share of YMODEM: the control bytes, the layout of a block frame and
// the kinds of frame the board tells apart.
//
// A block frame, 133 bytes:
//   0      SOH
//   1      block number (wraps at 256; block 0 carries name and size, or nothing at the end)
//   2      its complement
//   3..130 128 data bytes
//   131    CRC-16/XMODEM of the data, high byte
//   132    low byte
#pragma once

#include "sim/core/state.h"

#include <cstddef>
#include <cstdint>

namespace boardsim {

constexpr uint8_t soh = 0x01;
constexpr uint8_t eot = 0x04;
constexpr uint8_t ack = 0x06;
constexpr uint8_t nak = 0x15;
constexpr uint8_t can = 0x18;
constexpr uint8_t crc_request = 'C';

constexpr size_t frame_len = 133;
constexpr size_t data_offset = 3;
constexpr size_t data_len = ymodem_data_bytes;
constexpr size_t crc_offset = data_offset + data_len;

// Which frame the board takes a write for. "unexpected" frames are matched by "any" only.
enum class Kind : uint8_t { header, data, eot1, eot2, end, unexpected };

inline const char *kind_name(Kind k) {
    switch (k) {
    case Kind::header:
        return "header";
    case Kind::data:
        return "data";
    case Kind::eot1:
        return "eot1";
    case Kind::eot2:
        return "eot2";
    case Kind::end:
        return "end";
    case Kind::unexpected:
        break;
    }
    return "unexpected";
}

} // namespace boardsim
