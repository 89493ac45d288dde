// The run's FPGA register bus on spidev: the descriptor, the select filter and the frame buffers,
// held for as long as the run uses the device. The only code that calls ioctl on spidev; each
// transport call is one ioctl, and its result is the ioctl's: the number of bytes moved (10 for
// either access) or -1 with errno set. The frames are those of spi_frames.h.
//
// Two kinds of register access, by what the caller needs of a read:
//   dev_spi_*     a target's registers as they answer: byte 5 repeats the select byte, a read
//                 is sent once and its value is returned whatever the acknowledge bit says;
//                 the caller judges each access by dev_spi_transfer_result() (flashload).
//   masked_spi_*  through the select filter (slot_mask): byte 5 is 0, a read that is not
//                 acknowledged is asked once more with the retry code, and only an
//                 acknowledged value is stored (bridgeid).
#pragma once

#include "bus/spi_frames.h"

#include <cstdint>

namespace boardtools {

constexpr uint32_t bridgeid_spi_speed_hz = 20000000;
constexpr uint32_t flashload_spi_speed_hz = 10000000;

inline constexpr const char *spi_device_path = "/dev/spidev1.0";

enum class spi_open_failure : uint8_t {
    none,
    not_opened, // errno set; each tool says so in its own words
    not_locked, // busy with another run or not lockable: said here, and the device closed
};

// One write of a batch (dev_spi_write_batch).
struct register_write {
    uint32_t address;
    uint32_t value;
};

struct spi_bus {
    int32_t spi_fd = -1;
    // Select bits taken away from every masked access's select value (see masked_spi_write).
    uint32_t slot_mask = 0;
    // dev_spi_*: shared by every access and never cleared.
    // Kept: a read leaves bytes 5..9 of txbuffer as the last write left them (they are not sent).
    uint8_t txbuffer[write_frame_len] = {};
    uint8_t rxbuffer[read_reply_len] = {};
    int last_transfer_result = 0;
    uint8_t batch_frames[max_batch * write_frame_len] = {};

    // Opens the device as both tools do: read-write, never as the controlling terminal, without
    // blocking, and locked for the run (device_lock.h). false with the failure.
    bool open(const char *path, spi_open_failure *failure);
    // Sets the bus clock. A device that refuses it would be driven at a speed the tool did not
    // choose: false after one line with the path and the system's reason. Nothing else is sent.
    bool set_speed(const char *path, uint32_t hz);
    void close();

    // The bus clock; a device that refuses it keeps its own.
    int spidev_set_speed(uint32_t hz);
    int spidev_write(const uint8_t *frame);
    int spidev_read(const uint8_t *request, uint8_t *reply);
    // count write frames (1 to max_batch) laid end to end, in one message: each frame is one
    // transfer with cs_change set on all but the last, so that each is its own chip-select
    // window, as from spidev_write. The ioctl's result: count * write_frame_len when the whole
    // message moved; -1 with errno set (EMSGSIZE: the kernel's buffer is smaller, nothing moved;
    // EINVAL without a call for a count out of range).
    int spidev_write_frames(const uint8_t *frames, unsigned count);

    // dev_spi_write returns 0; dev_spi_read returns the register as a signed 32-bit value,
    // whatever the acknowledge byte says (all ones reads as -1); after a failed transfer that is
    // the value of the previous reply.
    int dev_spi_write(uint32_t select, uint32_t address, uint32_t value);
    int32_t dev_spi_read(uint32_t select, uint32_t address);
    // Writes to several registers of one target in one message (see spidev_write_frames, whose
    // result it returns); the frames are those that dev_spi_write would send, in the same order.
    int dev_spi_write_batch(uint32_t select, const register_write *writes, unsigned count);
    // What the transport returned for the last dev_spi_write or dev_spi_read: window_len when
    // the whole window moved, otherwise the short count or -1 (errno set by the ioctl).
    int dev_spi_transfer_result() const;

    // The spidev_write result (complete, short or -1); 0 with nothing sent when the slot mask
    // leaves no select bit.
    int masked_spi_write(uint32_t select, uint32_t address, uint32_t value);
    // 0 with the value stored; -1 with the value untouched when neither attempt is acknowledged
    // (an incomplete read counts as unacknowledged); 0 with nothing sent and nothing stored when
    // the slot mask leaves no select bit.
    int masked_spi_read(uint32_t select, uint32_t address, uint32_t *value);
    // The masked accesses to the local FPGA.
    int fpga_reg_write(uint32_t address, uint32_t value);
    int fpga_reg_read(uint32_t address, uint32_t *value);
};

} // namespace boardtools
