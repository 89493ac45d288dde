#include "regbus.h"

#include "device_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint32_t select_byte_mask = 0xFF;
constexpr uint8_t bridgeid_byte5 = 0x00;
constexpr uint32_t local_fpga_select = 1;

// flashload: shared by every access and never cleared; a read leaves bytes 5..9 of txbuffer as
// the last write left them (they are not sent).
uint8_t txbuffer[write_frame_len];
uint8_t rxbuffer[read_reply_len];
int last_transfer_result = 0;
uint8_t batch_frames[max_batch * write_frame_len];

uint8_t select_byte(uint32_t select) {
    return static_cast<uint8_t>(select & select_byte_mask);
}

uint64_t buffer_address(const void *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// SPI_IOC_MESSAGE(count) for a count known only at run time.
unsigned long message_request(unsigned count) {
    return _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, count * sizeof(spi_ioc_transfer));
}

// Applies the slot mask to a select value. Returns false when nothing is left to address.
bool apply_slot_mask(uint32_t &select) {
    if ((select & slot_mask) == 0) {
        return true;
    }
    select &= ~slot_mask;
    return select != 0;
}

} // namespace

int32_t spi_fd = -1;
uint32_t slot_mask = 0;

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

int open_spi_device(const char *path, spi_open_failure *failure) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *failure = spi_open_failure::not_opened;
        return -1;
    }
    if (const int err = lock_device(fd); err != 0) {
        print_lock_failure(path, err);
        close(fd);
        *failure = spi_open_failure::not_locked;
        return -1;
    }
    *failure = spi_open_failure::none;
    return fd;
}

bool set_spi_speed(int fd, const char *path, uint32_t hz) {
    errno = 0;
    const int result = spidev_set_speed(fd, hz);
    if (result == 0) {
        return true;
    }
    if (result < 0) {
        printf("Cannot set the SPI clock of %s to %u Hz: %s\n", path, hz, strerror(errno));
    } else {
        printf("Cannot set the SPI clock of %s to %u Hz: the driver returned %d\n", path, hz,
               result);
    }
    return false;
}

int spidev_set_speed(int fd, uint32_t hz) {
    return ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz);
}

int spidev_write(int fd, const uint8_t *frame) {
    return spidev_write_frames(fd, frame, 1);
}

int spidev_write_frames(int fd, const uint8_t *frames, unsigned count) {
    if (count == 0 || count > max_batch) {
        errno = EINVAL;
        return -1;
    }
    spi_ioc_transfer transfer[max_batch];
    std::memset(transfer, 0, sizeof transfer);
    for (unsigned i = 0; i < count; ++i) {
        transfer[i].tx_buf = buffer_address(frames + size_t{i} * write_frame_len);
        transfer[i].len = write_frame_len;
        transfer[i].cs_change = i + 1 < count ? 1 : 0;
    }
    return ioctl(fd, message_request(count), transfer);
}

// Request and reply go in one message so that the chip select stays active across both and the
// FPGA sees a single 10-byte window; zeros are shifted out while the reply comes in.
int spidev_read(int fd, const uint8_t *request, uint8_t *reply) {
    spi_ioc_transfer transfer[2];
    std::memset(transfer, 0, sizeof transfer);
    transfer[0].tx_buf = buffer_address(request);
    transfer[0].len = read_request_len;
    transfer[1].rx_buf = buffer_address(reply);
    transfer[1].len = read_reply_len;
    return ioctl(fd, SPI_IOC_MESSAGE(2), transfer);
}

int dev_spi_write(int fd, uint32_t select, uint32_t address, uint32_t value) {
    build_write_frame(txbuffer, select, address, select_byte(select), value);
    last_transfer_result = spidev_write(fd, txbuffer);
    return 0;
}

int32_t dev_spi_read(int fd, uint32_t select, uint32_t address) {
    build_read_request(txbuffer, static_cast<uint8_t>(select_byte(select) | read_code), address);
    last_transfer_result = spidev_read(fd, txbuffer, rxbuffer);
    return static_cast<int32_t>(get_be32(rxbuffer + 1));
}

int dev_spi_write_batch(int fd, uint32_t select, const register_write *writes, unsigned count) {
    if (count == 0 || count > max_batch) {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < count; ++i) {
        build_write_frame(batch_frames + size_t{i} * write_frame_len, select, writes[i].address,
                          select_byte(select), writes[i].value);
    }
    return spidev_write_frames(fd, batch_frames, count);
}

int dev_spi_transfer_result() {
    return last_transfer_result;
}

int masked_spi_write(uint32_t select, uint32_t address, uint32_t value) {
    if (!apply_slot_mask(select)) {
        return 0;
    }
    uint8_t frame[write_frame_len] = {};
    build_write_frame(frame, select, address, bridgeid_byte5, value);
    return spidev_write(spi_fd, frame);
}

int masked_spi_read(uint32_t select, uint32_t address, uint32_t *value) {
    if (!apply_slot_mask(select)) {
        return 0;
    }
    uint8_t request[window_len] = {};
    uint8_t reply[window_len] = {};
    build_read_request(request, static_cast<uint8_t>(select_byte(select) | read_code), address);
    // An incomplete transfer may have left any bytes in the reply: it is not acknowledged.
    const auto acknowledged = [&] {
        return access_complete(spidev_read(spi_fd, request, reply)) && (reply[0] & ack_bit) != 0;
    };
    if (!acknowledged()) {
        request[0] = static_cast<uint8_t>(select_byte(select) | retry_read_code);
        if (!acknowledged()) {
            return -1;
        }
    }
    *value = get_be32(reply + 1);
    return 0;
}

int fpga_reg_write(uint32_t address, uint32_t value) {
    return masked_spi_write(local_fpga_select, address, value);
}

int fpga_reg_read(uint32_t address, uint32_t *value) {
    return masked_spi_read(local_fpga_select, address, value);
}
