#include "bus/spi_bus.h"

#include "bus/device_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace boardtools {

namespace {

constexpr uint8_t masked_byte5 = 0x00;
constexpr uint32_t local_fpga_select = 1;

uint64_t buffer_address(const void *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// SPI_IOC_MESSAGE(count) for a count known only at run time.
unsigned long message_request(unsigned count) {
    return _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, count * sizeof(spi_ioc_transfer));
}

// Applies the slot mask to a select value. Returns false when nothing is left to address.
bool apply_slot_mask(uint32_t slot_mask, uint32_t &select) {
    if ((select & slot_mask) == 0) {
        return true;
    }
    select &= ~slot_mask;
    return select != 0;
}

} // namespace

bool spi_bus::open(const char *path, spi_open_failure *failure) {
    spi_fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (spi_fd < 0) {
        *failure = spi_open_failure::not_opened;
        return false;
    }
    if (const int err = lock_device(spi_fd); err != 0) {
        print_lock_failure(path, err);
        close();
        *failure = spi_open_failure::not_locked;
        return false;
    }
    *failure = spi_open_failure::none;
    return true;
}

bool spi_bus::set_speed(const char *path, uint32_t hz) {
    errno = 0;
    const int result = spidev_set_speed(hz);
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

void spi_bus::close() {
    ::close(spi_fd);
    spi_fd = -1;
}

int spi_bus::spidev_set_speed(uint32_t hz) {
    return ioctl(spi_fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz);
}

int spi_bus::spidev_write(const uint8_t *frame) {
    return spidev_write_frames(frame, 1);
}

int spi_bus::spidev_write_frames(const uint8_t *frames, unsigned count) {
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
    return ioctl(spi_fd, message_request(count), transfer);
}

// Request and reply go in one message so that the chip select stays active across both and the
// FPGA sees a single 10-byte window; zeros are shifted out while the reply comes in.
int spi_bus::spidev_read(const uint8_t *request, uint8_t *reply) {
    spi_ioc_transfer transfer[2];
    std::memset(transfer, 0, sizeof transfer);
    transfer[0].tx_buf = buffer_address(request);
    transfer[0].len = read_request_len;
    transfer[1].rx_buf = buffer_address(reply);
    transfer[1].len = read_reply_len;
    return ioctl(spi_fd, SPI_IOC_MESSAGE(2), transfer);
}

int spi_bus::dev_spi_write(uint32_t select, uint32_t address, uint32_t value) {
    build_write_frame(txbuffer, select, address, select_byte(select), value);
    last_transfer_result = spidev_write(txbuffer);
    return 0;
}

int32_t spi_bus::dev_spi_read(uint32_t select, uint32_t address) {
    build_read_request(txbuffer, static_cast<uint8_t>(select_byte(select) | read_code), address);
    last_transfer_result = spidev_read(txbuffer, rxbuffer);
    // Kept: the value is returned whatever the acknowledge byte says, and after a failed
    // transfer it is the previous reply's.
    return static_cast<int32_t>(get_be32(rxbuffer + 1));
}

int spi_bus::dev_spi_write_batch(uint32_t select, const register_write *writes, unsigned count) {
    if (count == 0 || count > max_batch) {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < count; ++i) {
        build_write_frame(batch_frames + size_t{i} * write_frame_len, select, writes[i].address,
                          select_byte(select), writes[i].value);
    }
    return spidev_write_frames(batch_frames, count);
}

int spi_bus::dev_spi_transfer_result() const {
    return last_transfer_result;
}

int spi_bus::masked_spi_write(uint32_t select, uint32_t address, uint32_t value) {
    if (!apply_slot_mask(slot_mask, select)) {
        return 0;
    }
    uint8_t frame[write_frame_len] = {};
    build_write_frame(frame, select, address, masked_byte5, value);
    return spidev_write(frame);
}

int spi_bus::masked_spi_read(uint32_t select, uint32_t address, uint32_t *value) {
    if (!apply_slot_mask(slot_mask, select)) {
        return 0;
    }
    uint8_t request[window_len] = {};
    uint8_t reply[window_len] = {};
    build_read_request(request, static_cast<uint8_t>(select_byte(select) | read_code), address);
    // An incomplete transfer may have left any bytes in the reply: it is not acknowledged.
    const auto acknowledged = [&] {
        return access_complete(spidev_read(request, reply)) && (reply[0] & ack_bit) != 0;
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

int spi_bus::fpga_reg_write(uint32_t address, uint32_t value) {
    return masked_spi_write(local_fpga_select, address, value);
}

int spi_bus::fpga_reg_read(uint32_t address, uint32_t *value) {
    return masked_spi_read(local_fpga_select, address, value);
}

} // namespace boardtools
