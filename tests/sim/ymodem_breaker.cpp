// A YMODEM sender that breaks the receiver's rules on purpose, so that tests can see the
// simulated firmware board notice: damaged frames, frames out of order, stray reads.
#include "ymodem/frames.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

using boardtools::block_buffer_len;
using boardtools::block_data_len;
using boardtools::complement_index;
using boardtools::crc16_append;
using boardtools::crc_index;
using boardtools::data_index;
using boardtools::frame_index;
using boardtools::frame_len;
using boardtools::number_index;
using boardtools::soh;
using boardtools::ymodem_header_block;

namespace {

int fd = -1;
uint8_t answer[2];

// The bus itself takes every frame and answers every read; only the receiver's rules are broken.
// A bus that refuses one makes the run worthless, so it ends there.
void send(const uint8_t *bytes, size_t n) {
    if (write(fd, bytes, n) != static_cast<ssize_t>(n)) {
        std::fprintf(stderr, "ymodem_breaker: write of %zu bytes: %s\n", n, std::strerror(errno));
        std::exit(1);
    }
}

void answer_read(size_t n) {
    if (read(fd, answer, n) < 0) {
        std::fprintf(stderr, "ymodem_breaker: read of %zu bytes: %s\n", n, std::strerror(errno));
        std::exit(1);
    }
}

// A data block numbered n whose data bytes are all n, CRC appended.
void data_block(uint8_t *block, uint8_t n) {
    block[frame_index] = soh;
    block[number_index] = n;
    block[complement_index] = static_cast<uint8_t>(~n);
    std::memset(block + data_index, n, block_data_len);
    crc16_append(block + data_index, block_data_len);
}

} // namespace

int main() {
    fd = open("/dev/i2c-1", O_RDWR);
    ioctl(fd, I2C_SLAVE, 0x50UL);
    const uint8_t hello[5] = {1, 2, 3, 4, 5};
    send(hello, sizeof hello);
    const uint8_t start[8] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
    send(start, sizeof start);
    answer_read(1);

    uint8_t block[block_buffer_len] = {};
    ymodem_header_block(block, "Corvanta", 256);
    crc16_append(block + data_index, block_data_len);
    block[crc_index] ^= 1;
    send(block + frame_index, frame_len);
    answer_read(2);
    block[crc_index] ^= 1;
    send(block + frame_index, frame_len);
    answer_read(2);

    data_block(block, 2);
    send(block + frame_index, frame_len);
    answer_read(1);
    data_block(block, 1);
    block[complement_index] = 0;
    send(block + frame_index, frame_len);
    answer_read(1);
    data_block(block, 1);
    send(block + frame_index, frame_len);
    answer_read(1);

    uint8_t eot[frame_len] = {0x04};
    send(eot, sizeof eot);
    answer_read(1);
    data_block(block, 2);
    send(block + frame_index, 100);
    answer_read(1);
    send(block + frame_index, frame_len);
    answer_read(1);
    answer_read(1);
    answer_read(1);

    send(eot, sizeof eot);
    answer_read(1);
    send(eot, sizeof eot);
    answer_read(2);
    std::memset(block, 0, sizeof block);
    block[frame_index] = soh;
    block[complement_index] = 0xFF;
    block[data_index] = 'x';
    crc16_append(block + data_index, block_data_len);
    send(block + frame_index, frame_len);
    answer_read(1);
    send(eot, sizeof eot);
    close(fd);
    return 0;
}
