#include "bus/spi_frames.h"

namespace boardtools {

namespace {

constexpr uint32_t select_byte_mask = 0xFF;

} // namespace

void put_be32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

uint32_t get_be32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

uint8_t select_byte(uint32_t select) {
    return static_cast<uint8_t>(select & select_byte_mask);
}

void build_write_frame(uint8_t *frame, uint32_t select, uint32_t address, uint8_t byte5,
                       uint32_t value) {
    frame[0] = select_byte(select);
    put_be32(frame + 1, address);
    frame[5] = byte5;
    put_be32(frame + 6, value);
}

void build_read_request(uint8_t *request, uint8_t code, uint32_t address) {
    request[0] = code;
    put_be32(request + 1, address);
}

} // namespace boardtools
