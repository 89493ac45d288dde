#include "ymodem/frames.h"

#include <cstring>

namespace boardtools {

namespace {

constexpr uint16_t crc_polynomial = 0x1021;
constexpr uint16_t crc_top_bit = 0x8000;
constexpr unsigned bits_per_byte = 8;
constexpr uint8_t byte_mask = 0xFF;

constexpr uint32_t highest_decimal_divisor = 1000000000;
constexpr uint32_t decimal_base = 10;

} // namespace

void uint_to_decimal(char *text, uint32_t value) {
    uint32_t divisor = highest_decimal_divisor;
    unsigned position = 0;
    unsigned kept = 0;
    for (unsigned i = 0; i < decimal_digits_len; ++i) {
        const char digit = static_cast<char>('0' + value / divisor);
        text[position] = digit;
        ++position;
        value %= divisor;
        divisor /= decimal_base;
        // Until the first non-zero digit, each zero is overwritten by the next digit.
        if (digit == '0' && kept == 0) {
            position = 0;
        } else {
            ++kept;
        }
    }
}

int crc16_append(uint8_t *bytes, uint32_t length) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << bits_per_byte));
        for (unsigned bit = 0; bit < bits_per_byte; ++bit) {
            if ((crc & crc_top_bit) != 0) {
                crc = static_cast<uint16_t>((crc << 1) ^ crc_polynomial);
            } else {
                crc = static_cast<uint16_t>(crc << 1);
            }
        }
    }
    bytes[length] = static_cast<uint8_t>(crc >> bits_per_byte);
    bytes[length + 1] = static_cast<uint8_t>(crc & byte_mask);
    return 0;
}

void ymodem_header_block(uint8_t *block, const char *name, uint32_t size) {
    block[frame_index] = soh;
    block[number_index] = header_block_number;
    block[complement_index] = static_cast<uint8_t>(~header_block_number);

    unsigned at = data_index;
    for (unsigned i = 0; i < max_file_name_len && name[i] != '\0'; ++i) {
        block[at] = static_cast<uint8_t>(name[i]);
        ++at;
    }
    block[at] = 0;
    ++at;

    char digits[decimal_digits_len];
    memset(digits, 0, sizeof digits);
    uint_to_decimal(digits, size);
    for (unsigned i = 0; i < decimal_digits_len && digits[i] != '\0'; ++i) {
        block[at] = static_cast<uint8_t>(digits[i]);
        ++at;
    }

    for (; at <= last_data_index; ++at) {
        block[at] = 0;
    }
}

void ymodem_data_block(uint8_t *block, uint8_t number, const uint8_t *data, unsigned length) {
    block[frame_index] = soh;
    block[number_index] = number;
    block[complement_index] = static_cast<uint8_t>(~number);
    memcpy(block + data_index, data, length);
    memset(block + data_index + length, 0, block_data_len - length);
}

} // namespace boardtools
