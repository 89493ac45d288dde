// The smallest use of the board's SPI device that the test programs make: one character to the
// local FPGA's first UART, in one whole message of one register write.
#pragma once

#include <cstdint>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// What the ioctl returns: 10, the message's bytes, or -1 with errno set. raw: by a raw system
// call, around the C library.
inline long send_uart_character(int fd, uint8_t character = 'A', bool raw = false) {
    uint8_t tx[10] = {0x01, 0x00, 0x05, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, character};
    spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.len = sizeof tx;
    return raw ? syscall(SYS_ioctl, fd, SPI_IOC_MESSAGE(1), &t) : ioctl(fd, SPI_IOC_MESSAGE(1), &t);
}
