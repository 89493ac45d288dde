// How a bitstream's data go into the flash: packets of 256 bytes through the packet window, the
// last one padded with zeros, from a start address on. flashload sends them so and decides by
// bitstream_fits where they may go; boardsim's --inspect and its flash summary count them, and
// judge a file, the same way.
#pragma once

#include <cstdint>

namespace boardtools {

constexpr uint64_t bitstream_packet_len = 256;

// The packets that carry data_len bytes: whole packets, the last one padded with zeros, and one
// of zeros alone when the data fill their packets exactly.
// Kept: the packet of zeros alone after data that fill their packets exactly.
constexpr uint64_t bitstream_packets(uint64_t data_len) {
    return data_len / bitstream_packet_len + 1;
}

// The flash of every target ends below the start bit, bit 31 of its control register.
constexpr uint64_t flash_address_end = 0x80000000;

// Whether the packets of data_len bytes, written from start, end within the flash.
constexpr bool bitstream_fits(uint64_t data_len, uint64_t start) {
    return start < flash_address_end &&
           bitstream_packets(data_len) * bitstream_packet_len <= flash_address_end - start;
}

// The highest start address from which they do, for data that fit from 0.
constexpr uint64_t bitstream_last_start(uint64_t data_len) {
    return flash_address_end - bitstream_packets(data_len) * bitstream_packet_len;
}

} // namespace boardtools
