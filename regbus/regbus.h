// The FPGA register bus: 32-bit register writes and reads to the local FPGA and the cards behind
// it, framed as SPI transfers on spidev. One header for both tools; each tool uses its variant.
//
// Every access is one 10-byte chip-select window, most significant byte first:
//
//   write:  | select | addr 31..24 | 23..16 | 15..8 | 7..0 | byte 5 | val 31..24 | .. | 7..0 |
//           byte 5 is 0x00 for bridgeid and the select byte again for flashload.
//   read:   | select|0xA0 (retry: |0xC0) | addr 31..24 | .. | 7..0 |  then five bytes in:
//           | ack (bit 0 set: answered) | val 31..24 | 23..16 | 15..8 | 7..0 |
//
// Only the low 8 bits of a select value travel.
#pragma once

#include "options.h"

#include <cstdint>

constexpr unsigned write_frame_len = 10;
constexpr unsigned read_request_len = 5;
constexpr unsigned read_reply_len = 5;
constexpr unsigned window_len = read_request_len + read_reply_len;

constexpr uint8_t read_code = 0xA0;
constexpr uint8_t retry_read_code = 0xC0;
constexpr uint8_t ack_bit = 0x01;

// The most write frames one batched message carries: with each transfer's share of spidev's
// 4096-byte buffer rounded up to arm64's 128-byte DMA alignment, 32 frames fill it.
constexpr unsigned max_batch = 32;

constexpr uint32_t bridgeid_spi_speed_hz = 20000000;
constexpr uint32_t flashload_spi_speed_hz = 10000000;

inline constexpr const char *spi_device_path = "/dev/spidev1.0";
inline constexpr option_def spi_device_option =
    device_option("the spidev device (default /dev/spidev1.0)");

// The run's spidev device, as both tools open and set it up: read-write, never as the
// controlling terminal, without blocking, and locked for the run (device_lock.h).
enum class spi_open_failure : uint8_t {
    none,
    not_opened, // errno set; each tool says so in its own words
    not_locked, // busy with another run or not lockable: said here, and the device closed
};
// The descriptor, or -1 with the failure.
int open_spi_device(const char *path, spi_open_failure *failure);
// Sets the bus clock. A device that refuses it would be driven at a speed the tool did not
// choose: false after one line with the path and the system's reason. Nothing else is sent.
bool set_spi_speed(int fd, const char *path, uint32_t hz);

// Frame layout, as pure functions.
void put_be32(uint8_t *bytes, uint32_t value);
uint32_t get_be32(const uint8_t *bytes);
void build_write_frame(uint8_t *frame, uint32_t select, uint32_t address, uint8_t byte5,
                       uint32_t value);
void build_read_request(uint8_t *request, uint8_t code, uint32_t address);

// A register access is complete only when its whole window moved: spidev returns the bytes moved,
// and after -1 or a short count what reached the register, or came back from it, is not known.
// Both tools judge every access by this; a batched message of `windows` writes likewise.
constexpr bool access_complete(int moved, unsigned windows = 1) {
    return moved == static_cast<int>(windows * window_len);
}

// Transport, the same in both tools and the only code that calls ioctl on spidev. Each call is
// one ioctl; the result is the ioctl's: the number of bytes moved (10 for either access) or -1
// with errno set.
//
// The bus clock; a device that refuses it keeps its own.
int spidev_set_speed(int fd, uint32_t hz);
int spidev_write(int fd, const uint8_t *frame);
int spidev_read(int fd, const uint8_t *request, uint8_t *reply);
// count write frames (1 to max_batch) laid end to end, in one message: each frame is one
// transfer with cs_change set on all but the last, so that each is its own chip-select window,
// as from spidev_write. The ioctl's result: count * write_frame_len when the whole message
// moved; -1 with errno set (EMSGSIZE: the kernel's buffer is smaller, nothing moved; EINVAL
// without a call for a count out of range).
int spidev_write_frames(int fd, const uint8_t *frames, unsigned count);

// flashload's register operations. Frames live in the module's txbuffer and rxbuffer.
// dev_spi_write returns 0; dev_spi_read returns the register as a signed 32-bit value, whatever
// the acknowledge byte says (all ones reads as -1); after a failed transfer that is the value of
// the previous reply.
int dev_spi_write(int fd, uint32_t select, uint32_t address, uint32_t value);
int32_t dev_spi_read(int fd, uint32_t select, uint32_t address);
// Writes to several registers of one target in one message (see spidev_write_frames, whose
// result it returns); the frames are those that dev_spi_write would send, in the same order.
struct register_write {
    uint32_t address;
    uint32_t value;
};
int dev_spi_write_batch(int fd, uint32_t select, const register_write *writes, unsigned count);
// What the transport returned for the last dev_spi_write or dev_spi_read: window_len when the
// whole window moved, otherwise the short count or -1 (errno set by the ioctl).
int dev_spi_transfer_result();

// bridgeid's register operations and the module state they read.
extern int32_t spi_fd;
extern uint32_t slot_mask;
// The spidev_write result (complete, short or -1); 0 with nothing sent when the slot mask leaves
// no select bit.
int masked_spi_write(uint32_t select, uint32_t address, uint32_t value);
// 0 with the value stored; -1 with the value untouched when neither attempt is acknowledged (an
// incomplete read counts as unacknowledged); 0 with nothing sent and nothing stored when the
// slot mask leaves no select bit.
int masked_spi_read(uint32_t select, uint32_t address, uint32_t *value);
int fpga_reg_write(uint32_t address, uint32_t value);
int fpga_reg_read(uint32_t address, uint32_t *value);
