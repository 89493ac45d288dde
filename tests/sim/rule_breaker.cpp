// A program that breaks the bus rules on purpose, so that tests can see the models notice.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int message(int fd, spi_ioc_transfer *t) {
    return ioctl(fd, SPI_IOC_MESSAGE(1), t);
}

} // namespace

int main() {
    const int fd = open("/dev/spidev1.0", O_RDWR);
    uint8_t frame[10] = {0x01, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x41};
    spi_ioc_transfer t[1];

    // A descriptor field that is not zero.
    std::memset(t, 0, sizeof t);
    t[0].tx_buf = reinterpret_cast<uintptr_t>(frame);
    t[0].len = 10;
    t[0].speed_hz = 1000000;
    message(fd, t);

    // A window of 6 bytes.
    t[0].speed_hz = 0;
    t[0].len = 6;
    message(fd, t);

    // A write to an address that is no register.
    const uint8_t nowhere[10] = {0x01, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0x01};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(nowhere);
    t[0].len = 10;
    message(fd, t);

    // A write that names two targets at once.
    frame[0] = 0x03;
    t[0].tx_buf = reinterpret_cast<uintptr_t>(frame);
    message(fd, t);
    close(fd);
    return 0;
}
