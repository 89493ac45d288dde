// How a bitstream's data go into the flash: packets of 256 bytes through the packet window, the
// last one padded with zeros. flashload sends them so; boardsim's --inspect and its flash
// summary count them the same way.
#pragma once

#include <cstdint>

constexpr uint64_t bitstream_packet_len = 256;

// The packets that carry data_len bytes: whole packets, the last one padded with zeros, and one
// of zeros alone when the data fill their packets exactly.
// Kept: the packet of zeros alone after data that fill their packets exactly.
constexpr uint64_t bitstream_packets(uint64_t data_len) {
    return data_len / bitstream_packet_len + 1;
}
