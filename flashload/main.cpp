// flashload: writes a bitstream file into the flash that holds the bitstream of the local FPGA
// or of a card. The FPGA does the flash work; this program starts the erase, waits for it, and
// streams the file's data in 256-byte packets through a window of 64 registers.
#include "bitstream.h"
#include "getopt_integer.h"
#include "options.h"
#include "regbus.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// main's results, as the shell sees them: 255, 254, 253.
constexpr int status_ok = 0;
constexpr int status_arguments = -1;
constexpr int status_open = -2;
constexpr int status_failed = -3;

constexpr int expected_argc = 4;
constexpr uint64_t last_subcard = 7; // the select byte has one bit per target
constexpr uint64_t low_32_bits = 0xFFFFFFFF;

// Flash control register: the start address with the start bit starts erase and programming;
// 0 ends the update. Reads all ones when the target is absent.
constexpr uint32_t flash_control_reg = 0x04000110;
constexpr uint32_t start_bit = 0x80000000;
constexpr uint32_t erase_done_bit = 0x40000000;
constexpr uint32_t end_update = 0;
constexpr int32_t absent_target = -1;
constexpr int max_erase_waits = 40;
constexpr unsigned erase_wait_s = 1;

// Packet ready register (reads exactly 1 when the next packet may be written) and the packet
// window: 64 word registers at word indexes base + k, sent as byte addresses (index << 2).
constexpr uint32_t packet_ready_reg_fpga = 0x04000018;
constexpr uint32_t packet_ready_reg_card = 0x04000108;
constexpr uint32_t packet_window_fpga = 0x28000;
constexpr uint32_t packet_window_card = 0x4018000;
constexpr unsigned word_index_shift = 2;
constexpr int32_t packet_ready = 1;

// The FPGA writes each packet into flash before it is ready again; a target that stays busy
// this long has stopped. The clock is read only every so many polls, so that a packet that is
// ready soon costs no clock read at all.
constexpr long ready_timeout_s = 5;
constexpr uint32_t ready_polls_per_clock_read = 256;
constexpr int64_t ns_per_s = 1000000000;

constexpr unsigned packet_len = 256;
constexpr uint32_t packet_words = 64;
constexpr unsigned bytes_per_word = 4;
constexpr int dot_every = 200;
constexpr int line_every = 4000;

// Large enough that the file costs one read call per 256 packets.
constexpr size_t file_buffer_len = size_t{64} * 1024;
char file_buffer[file_buffer_len];

const char *const usage_text =
    "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit";

enum { opt_help, opt_version, opt_device, opt_batch };
constexpr option_spec option_table[] = {
    help_option,
    version_option,
    spi_device_option,
    {'\0', option_kind::number, "batch", "N",
     "register writes per SPI message, 1 to 32 (default 1, each its own)", 1, max_batch},
};

// Register writes per message in the packet window (--batch). 1 sends each as its own message;
// a kernel that refuses a message as too long halves this for the rest of the run.
unsigned batch = 1;
constexpr tool_help help = {
    "flashload",
    "Usage: flashload [options] subcard start-address bitstream-file\n"
    "Erases and programs the bitstream flash of the local FPGA or a card.\n"
    "  subcard         0 for the local FPGA, 1 to 7 for a card\n"
    "  start-address   the flash address the data goes to\n"
    "  bitstream-file  a bitstream with a header, or raw data from its first 0xFF byte\n",
    "Exit status: 0 Update finish!; 255 wrong arguments; 254 the device or the file cannot be\n"
    "opened, or the file is refused (the flash was not touched); 253 no such subcard, erase\n"
    "timeout, a failed transfer or a file cut short (run again before the target is reset).\n",
};

// The target of this run: the handle and select value of every register access.
struct target {
    int fd;
    uint32_t select;
    uint32_t ready_reg;
    uint32_t window;
};

// A failed register transfer ends the run: what reached the flash is not known.
bool transfer_ok(const char *access, uint32_t address) {
    const int moved = dev_spi_transfer_result();
    if (moved == static_cast<int>(window_len)) {
        return true;
    }
    if (moved < 0) {
        printf("Register %s 0x%x failed: %s\n", access, address, strerror(errno));
    } else {
        printf("Register %s 0x%x failed: %d of %u bytes moved\n", access, address, moved,
               window_len);
    }
    return false;
}

bool reg_write(const target &t, uint32_t address, uint32_t value) {
    dev_spi_write(t.fd, t.select, address, value);
    return transfer_ok("write to", address);
}

bool reg_read(const target &t, uint32_t address, int32_t *value) {
    *value = dev_spi_read(t.fd, t.select, address);
    return transfer_ok("read of", address);
}

// Reads and prints the flash control register.
bool print_erase_flag(const target &t) {
    int32_t flag = 0;
    if (!reg_read(t, flash_control_reg, &flag)) {
        return false;
    }
    printf("Erase flag: 0x%x\n", static_cast<uint32_t>(flag));
    return true;
}

int64_t monotonic_ns() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

enum send_result { sent, send_failed };

// One message of n window writes; on EMSGSIZE nothing moved, and the same frames go again in
// messages half as long, down to one write. Returns the transport's result for the message
// that was sent last, with its errno in *err.
int write_batch_with_fallback(const target &t, const register_write *writes, unsigned left,
                              unsigned *n, int *err) {
    const unsigned asked = batch;
    int moved = 0;
    for (;;) {
        *n = std::min(batch, left);
        moved = dev_spi_write_batch(t.fd, t.select, writes, *n);
        *err = errno;
        if (moved >= 0 || *err != EMSGSIZE || batch == 1) {
            break;
        }
        batch /= 2;
    }
    if (batch != asked) {
        printf("Messages of %u register writes refused: %s; using --batch %u from now on\n", asked,
               strerror(EMSGSIZE), batch);
    }
    return moved;
}

// The packet's 64 word writes in messages of up to `batch` writes, each write its own
// chip-select window. A message is complete only when all its bytes moved; after any other
// result, which of its writes reached the window is not known.
send_result write_packet_batched(const target &t, const uint8_t *packet, int number) {
    register_write writes[packet_words] = {};
    for (uint32_t k = 0; k < packet_words; ++k) {
        writes[k] = {(t.window + k) << word_index_shift,
                     get_be32(packet + size_t{k} * bytes_per_word)};
    }
    for (unsigned k = 0; k < packet_words;) {
        unsigned n = 0;
        int err = 0;
        const int moved = write_batch_with_fallback(t, writes + k, packet_words - k, &n, &err);
        const unsigned expected = n * write_frame_len;
        if (moved != static_cast<int>(expected)) {
            printf("Packet %d: register writes to 0x%x..0x%x failed: ", number, writes[k].address,
                   writes[k + n - 1].address);
            if (moved < 0) {
                printf("%s\n", strerror(err));
            } else {
                printf("%d of %u bytes moved\n", moved, expected);
            }
            return send_failed;
        }
        k += n;
    }
    return sent;
}

send_result send_packet(const target &t, const uint8_t *packet, int number) {
    bool clock_started = false;
    int64_t deadline_ns = 0;
    for (uint32_t polls = 1;; ++polls) {
        int32_t ready = 0;
        if (!reg_read(t, t.ready_reg, &ready)) {
            return send_failed;
        }
        if (ready == packet_ready) {
            break;
        }
        if (polls % ready_polls_per_clock_read == 0) {
            const int64_t now_ns = monotonic_ns();
            if (!clock_started) {
                clock_started = true;
                deadline_ns = now_ns + ready_timeout_s * ns_per_s;
            } else if (now_ns >= deadline_ns) {
                printf("Packet %d: the target was not ready within %ld s; the flash is not "
                       "fully programmed\n",
                       number, ready_timeout_s);
                return send_failed;
            }
        }
    }
    if (batch > 1) {
        return write_packet_batched(t, packet, number);
    }
    for (uint32_t k = 0; k < packet_words; ++k) {
        const uint32_t address = (t.window + k) << word_index_shift;
        if (!reg_write(t, address, get_be32(packet + size_t{k} * bytes_per_word))) {
            return send_failed;
        }
    }
    return sent;
}

// The header of the file, or why it is refused. Checked before the erase, which would destroy
// the flash's current bitstream for a file that cannot replace it.
bool check_bitstream(FILE *file, const char *path, bitstream_layout *layout) {
    switch (find_bitstream_layout(file, layout)) {
    case layout_found:
        return true;
    case no_ff_byte:
        printf(layout->fields ? "Refused %s: its configuration data holds no 0xFF byte; the "
                                "flash was not touched\n"
                              : "Refused %s: it holds no 0xFF byte, so no configuration data; "
                                "the flash was not touched\n",
               path);
        return false;
    case fields_past_end:
        printf("Refused %s: its header field at offset %ld runs past the end of the file; the "
               "flash was not touched\n",
               path, layout->bad_offset);
        return false;
    case unknown_field_key:
        printf("Refused %s: unknown header field key 0x%02x at offset %ld; the flash was not "
               "touched\n",
               path, layout->bad_key, layout->bad_offset);
        return false;
    case data_truncated:
        printf("Refused %s: it holds %ld of the %lu configuration data bytes that its header "
               "declares (truncated?); the flash was not touched\n",
               path, layout->file_size - layout->data_start,
               static_cast<unsigned long>(layout->declared_length));
        return false;
    case file_read_failed:
        printf("Failed to read %s: %s\n", path, strerror(errno));
        return false;
    case packed_file:
        printf("Refused %s: it is %s, not a bitstream; the flash was not touched\n", path,
               layout->packed_kind);
        return false;
    }
    return false;
}

// Writes 0 to the control register, which ends the update, and says so.
int finish(const target &t) {
    if (!reg_write(t, flash_control_reg, end_update)) {
        return status_failed;
    }
    puts("Update finish!");
    return status_ok;
}

} // namespace

int main(int argc, char *argv[]) {
    option_value options[std::size(option_table)];
    const command_line line = read_command_line(help, argc, argv, option_table, options);
    if (line.answered) {
        return status_ok;
    }
    const char *const device = option_text(options[opt_device], spi_device_path);
    if (!line.ok || argc != expected_argc) {
        puts(usage_text);
        return status_arguments;
    }
    uint64_t subcard_arg = 0;
    uint64_t start_arg = 0;
    if (getopt_integer(argv[1], &subcard_arg) != 0 || subcard_arg > last_subcard ||
        getopt_integer(argv[2], &start_arg) != 0) {
        puts(usage_text);
        return status_arguments;
    }
    const auto subcard = static_cast<int32_t>(subcard_arg);
    const uint32_t subcard_cmd = 1U << subcard;
    const auto start_address = static_cast<uint32_t>(start_arg & low_32_bits);
    const char *const path = argv[3];
    const bool card = subcard != 0;
    batch = options[opt_batch].seen ? static_cast<unsigned>(options[opt_batch].number) : 1;

    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        printf("Failed to open %s: %s\n", device, strerror(errno));
        return status_open;
    }
    FILE *const file = fopen(path, "r");
    if (file == nullptr) {
        printf("Failed to open %s: %s\n", path, strerror(errno));
        return status_open;
    }
    (void)setvbuf(file, file_buffer, _IOFBF, sizeof file_buffer); // else the default buffer
    bitstream_layout layout = {};
    if (!check_bitstream(file, path, &layout)) {
        return status_open;
    }
    printf("subcard_cmd = 0x%x\n", subcard_cmd);

    uint32_t speed_hz = flashload_spi_speed_hz;
    ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed_hz); // at the device's own speed if refused
    const target t = {fd, subcard_cmd, card ? packet_ready_reg_card : packet_ready_reg_fpga,
                      card ? packet_window_card : packet_window_fpga};

    if (!reg_write(t, flash_control_reg, start_address | start_bit)) {
        return status_failed;
    }
    int32_t flag = 0;
    if (!reg_read(t, flash_control_reg, &flag)) {
        return status_failed;
    }
    if (flag == absent_target) {
        puts("No such subcard!");
        return status_failed;
    }

    // The erase wait. The count alone decides the timeout, also when the test after the last
    // wait finds the erase done.
    int erase_waits = 0;
    if (!print_erase_flag(t)) {
        return status_failed;
    }
    for (;;) {
        if (!reg_read(t, flash_control_reg, &flag)) {
            return status_failed;
        }
        if ((static_cast<uint32_t>(flag) & erase_done_bit) != 0 || erase_waits == max_erase_waits) {
            break;
        }
        if (!print_erase_flag(t)) {
            return status_failed;
        }
        ++erase_waits;
        sleep(erase_wait_s);
    }
    if (!print_erase_flag(t)) {
        return status_failed;
    }
    if (erase_waits == max_erase_waits) {
        puts("Erase timeout!");
        close(fd);
        return status_failed;
    }

    uint8_t packet[packet_len];
    if (!remove_header(file, &layout, &packet[0])) {
        printf("%s ended before its configuration data: the flash is erased but not "
               "programmed\n",
               path);
        return status_failed;
    }
    puts("Header removed!");

    // The first packet already holds its first byte.
    int packets = 0;
    const size_t first = fread(packet + 1, 1, packet_len - 1, file);
    if (first < packet_len - 1) {
        memset(packet + 1 + first, 0, packet_len - 1 - first);
        if (send_packet(t, packet, 1) != sent) {
            return status_failed;
        }
        return finish(t);
    }
    if (send_packet(t, packet, 1) != sent) {
        return status_failed;
    }
    packets = 1;
    printf("Packet %d finish!\n", packets);

    for (;;) {
        const size_t got = fread(packet, 1, packet_len, file);
        if (got < packet_len) {
            memset(packet + got, 0, packet_len - got);
            break;
        }
        if (send_packet(t, packet, packets + 1) != sent) {
            return status_failed;
        }
        ++packets;
        if (packets % dot_every == 0) {
            putchar('.');
            (void)fflush(stdout); // progress only: a console that fails is no reason to stop
        }
        if (packets % line_every == 0) {
            printf("Packet %d finish!\n", packets);
            (void)fflush(stdout);
        }
    }
    // The last packet, all zeros when the data filled the packets before it.
    if (send_packet(t, packet, packets + 1) != sent) {
        return status_failed;
    }
    ++packets;
    printf("Packet %d finish!\n", packets);
    return finish(t);
}
