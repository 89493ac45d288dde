// flashload's run: writes a bitstream file into the flash that holds the bitstream of the local
// FPGA or of a card. The FPGA does the flash work; this program starts the erase, waits for it,
// and streams the file's data in 256-byte packets through a window of 64 registers.
#include "flashload/run.h"

#include "bitstream/bitstream.h"
#include "bitstream/packets.h"
#include "bus/spi_bus.h"
#include "common/input_file.h"
#include "common/options.h"
#include "common/plural.h"
#include "common/standard_descriptors.h"
#include "common/stop_signal.h"
#include "common/tool_time_units.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <unistd.h>

namespace boardtools {

namespace {

// The run's results.
// Kept: negative, so that the shell sees 255, 254 and 253.
constexpr int status_ok = 0;
constexpr int status_arguments = -1;
constexpr int status_open = -2;
constexpr int status_failed = -3;

constexpr const char *argument_names[] = {"subcard", "start-address", "bitstream-file"};
// The select byte has one bit per target, but a read carries it ORed with the read code 0xA0:
// from card 5 on (0x20, 0x40, 0x80) that byte names no single target, and such a card can be
// erased but never read.
constexpr number_argument subcard_argument = {"subcard", 0, 4, "0 to 4"};
// Bit 31 of the control register is the start bit, so flash addresses end below it; the whole
// number is checked, so that no higher bit is silently dropped.
constexpr uint64_t last_start_address = 0x7FFFFFFF;
constexpr number_argument start_argument = {"start-address", 0, last_start_address,
                                            "0 to 0x7FFFFFFF"};
static_assert(last_start_address == flash_address_end - 1);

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

constexpr auto packet_len = static_cast<unsigned>(bitstream_packet_len);
constexpr uint32_t packet_words = 64;
constexpr unsigned bytes_per_word = 4;
constexpr int dot_every = 200;
constexpr int line_every = 4000;
// --progress: a line each time the packets written cross a multiple of 5 % of them.
constexpr long progress_steps = 20;
constexpr double bytes_per_kib = 1024;

// Large enough that the file costs one read call per 256 packets.
constexpr size_t file_buffer_len = size_t{64} * 1024;

// Kept: the usage line as it has always read, its four spaces included.
const char *const usage_text =
    "Invalid arguments!    ./flashload 1 0x400000 ../FPGA/zelk_download.bit";

enum { opt_help, opt_version, opt_device, opt_speed, opt_batch, opt_force, opt_progress };
constexpr option_def option_table[] = {
    help_option,
    version_option,
    spi_device_option,
    speed_option("the SPI clock, 1 to 4294967295 Hz (default 10000000)"),
    {'\0', option_kind::number, "batch", "N",
     "register writes per SPI message, 1 to 32 (default 1, each its own)", 1, max_batch},
    {'\0', option_kind::flag, "force", nullptr,
     "program data without a sync word AA 99 55 66 in their first 64 KiB", 0, 0},
    {'\0', option_kind::flag, "progress", nullptr,
     "say the data's size, then a line at each 5 % of the packets, not the dots", 0, 0},
};

constexpr tool_help help = {
    "flashload",
    "Usage: flashload [options] subcard start-address bitstream-file\n"
    "Erases and programs the bitstream flash of the local FPGA or a card.\n"
    "  subcard         0 for the local FPGA, 1 to 4 for a card (a read of 5 to 7 would name\n"
    "                  no single target)\n"
    "  start-address   the flash address the data goes to, 0 to 0x7FFFFFFF\n"
    "  bitstream-file  a bitstream with a header, or raw data from its first 0xFF byte; its\n"
    "                  data must hold the sync word AA 99 55 66 in their first 64 KiB\n",
    "Exit status:\n"
    "  0    Update finish!: every packet was written and the update ended.\n"
    "  255  wrong arguments (a --speed of 0 or no number included); nothing was opened.\n"
    "  254  the flash was not touched: the device or the file cannot be opened; the device is\n"
    "       busy with another run or refuses the clock (10000000 Hz, or that of --speed); the\n"
    "       file cannot be read, or is refused: not a regular file, no configuration data, a\n"
    "       header field past its end or with an unknown key, fewer data than its header\n"
    "       declares, packed, data that start at or past its size, fewer bytes than its size\n"
    "       promises, no sync word, or data that run past the flash's last address from the\n"
    "       start address.\n"
    "  253  run again before the target is reset: a failed start write (the erase may have\n"
    "       started; or, refused as too long before anything moved, the flash not touched), no\n"
    "       such subcard, erase timeout, a failed register transfer, the target not ready for a\n"
    "       packet within 5 s (ready timeout), or a file that ended before its data, failed to\n"
    "       read or changed while it was sent.\n"
    "  130, 143  stopped by SIGINT or SIGTERM.\n",
};

// The packets that carry data_len bytes (packets.h).
long packets_for(long data_len) {
    return static_cast<long>(bitstream_packets(static_cast<uint64_t>(data_len)));
}

// How far the run has come, for the line that ends it early.
struct progress {
    bool erase_started; // the start write moved all its bytes
    bool answered;      // the control register read back after it was not all ones
    bool erased;        // a read of the control register has shown the erase-done bit
    long packet;        // the packet being written, from 1; 0 before the first
    long packets;
    long written; // packets the target has taken whole
};

// The run: its bus, the target's select value and registers, how far it has come, and the
// bitstream file's read buffer.
struct flash_run {
    spi_bus bus;
    uint32_t select = 0;
    uint32_t ready_reg = 0;
    uint32_t window = 0;
    // Register writes per message in the packet window (--batch). 1 sends each as its own
    // message; a kernel that refuses a message as too long halves this for the rest of the run.
    unsigned batch = 1;
    bool progress_lines = false; // --progress
    int64_t first_packet_ns = 0; // when the first packet began, on the monotonic clock
    progress run_progress = {};
    char file_buffer[file_buffer_len] = {};
};

// Where the run is and what the flash holds there, in the words of every line that ends a run
// early, a stop's or a failed transfer's: " at packet 3 of 9", "the flash is erased and not
// fully programmed".
struct run_point {
    char where[64];
    const char *holds;
};

// A stop comes before an access; a transfer that may have moved bytes (any failure but the
// kernel's refusal of a message as too long, which comes before anything moves) is one whose bytes
// may have reached the target: a failed start write may have started the erase. The flash is
// called erased only once the erase-done bit was seen: until the target answered the start write,
// even whether it is there is not known.
run_point where_the_run_is(const flash_run &t, bool may_have_moved) {
    const progress &p = t.run_progress;
    run_point point = {};
    if (!p.erase_started) {
        point.holds = may_have_moved ? "the erase may have started" : "the flash was not touched";
    } else if (!p.answered) {
        (void)snprintf(point.where, sizeof point.where, " after the start write");
        point.holds = "the erase may have started";
    } else if (p.packet == 0) {
        (void)snprintf(point.where, sizeof point.where, " during the erase wait");
        point.holds = p.erased ? "the flash is erased and not programmed"
                               : "the erase has started and was not seen to finish";
    } else if (p.written < p.packets) {
        (void)snprintf(point.where, sizeof point.where, " at packet %ld of %ld", p.packet,
                       p.packets);
        point.holds = "the flash is erased and not fully programmed";
    } else if (p.packets == 1) {
        (void)snprintf(point.where, sizeof point.where, " after the only packet");
        point.holds = "the flash holds the data, but the update was not ended";
    } else {
        (void)snprintf(point.where, sizeof point.where, " after the last of %ld packets",
                       p.packets);
        point.holds = "the flash holds the data, but the update was not ended";
    }
    return point;
}

// The one line of a failed transfer: what failed, where the run was, why, and what the flash
// holds. `moved` is the transport's result, with its errno in `err`.
void print_transfer_failure(const flash_run &t, const char *transfer, int moved, unsigned expected,
                            int err) {
    const run_point point = where_the_run_is(t, moved >= 0 || err != EMSGSIZE);
    if (moved < 0) {
        printf("%s failed%s: %s; %s\n", transfer, point.where, strerror(err), point.holds);
    } else {
        printf("%s failed%s: %d of %u bytes moved; %s\n", transfer, point.where, moved, expected,
               point.holds);
    }
}

// A failed register transfer ends the run: what reached the flash is not known, unless the
// kernel refused the message before anything moved, as its line then says.
bool transfer_ok(flash_run &t, const char *access, uint32_t address) {
    const int moved = t.bus.dev_spi_transfer_result();
    if (access_complete(moved)) {
        return true;
    }
    const int err = errno;
    char transfer[48];
    (void)snprintf(transfer, sizeof transfer, "Register %s 0x%x", access, address);
    print_transfer_failure(t, transfer, moved, window_len, err);
    return false;
}

// A stop request is honoured before the next access: the access in flight has been finished,
// and nothing more is sent (not the rest of a packet, not the 0 that ends the update).
void stop_if_asked(const flash_run &t) {
    const int signal = stop_signal();
    if (signal == 0) {
        return;
    }
    const run_point point = where_the_run_is(t, false);
    printf("Stopped by %s%s: %s\n", stop_signal_name(signal), point.where, point.holds);
    end_by_signal(signal);
}

bool reg_write(flash_run &t, uint32_t address, uint32_t value) {
    stop_if_asked(t);
    t.bus.dev_spi_write(t.select, address, value);
    return transfer_ok(t, "write to", address);
}

bool reg_read(flash_run &t, uint32_t address, int32_t *value) {
    stop_if_asked(t);
    *value = t.bus.dev_spi_read(t.select, address);
    return transfer_ok(t, "read of", address);
}

// A read of the flash control register once the erase has been started: what it shows of the
// erase is what the lines that end the run may say.
bool control_read(flash_run &t, int32_t *flag) {
    if (!reg_read(t, flash_control_reg, flag)) {
        return false;
    }
    if (*flag != absent_target && (static_cast<uint32_t>(*flag) & erase_done_bit) != 0) {
        t.run_progress.erased = true;
    }
    return true;
}

// Reads and prints the flash control register.
bool print_erase_flag(flash_run &t) {
    int32_t flag = 0;
    if (!control_read(t, &flag)) {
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

enum send_result { sent_ok, send_failed };

// Sends the next *n of the `left` window writes in one message, *n being at most `batch`. On
// EMSGSIZE nothing moved, and the same frames go again in messages half as long, down to one
// write. Returns the transport's result for the message sent last, with its errno in *err.
int write_batch_with_fallback(flash_run &t, const register_write *writes, unsigned left,
                              unsigned *n, int *err) {
    unsigned &batch = t.batch;
    const unsigned asked = batch;
    int moved = 0;
    for (;;) {
        *n = std::min(batch, left);
        stop_if_asked(t);
        moved = t.bus.dev_spi_write_batch(t.select, writes, *n);
        *err = errno;
        if (moved >= 0 || *err != EMSGSIZE || batch == 1) {
            break;
        }
        batch /= 2;
    }
    if (batch != asked) {
        // Every size refused on the way down: asked, halved until the one now used.
        (void)fputs("Messages of ", stdout);
        for (unsigned size = asked; size > batch; size /= 2) {
            const char *gap = size == asked ? "" : size / 2 > batch ? ", " : " and ";
            printf("%s%u", gap, size);
        }
        printf(" register writes refused: %s; using --batch %u from now on\n", strerror(EMSGSIZE),
               batch);
    }
    return moved;
}

// The packet's 64 word writes in messages of up to `batch` writes, each write its own
// chip-select window. A message is complete only when all its bytes moved; after any other
// result, which of its writes reached the window is not known.
send_result write_packet_batched(flash_run &t, const uint8_t *packet) {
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
        if (!access_complete(moved, n)) {
            char transfer[64];
            if (n == 1) {
                (void)snprintf(transfer, sizeof transfer, "Register write to 0x%x",
                               writes[k].address);
            } else {
                (void)snprintf(transfer, sizeof transfer, "Register writes to 0x%x..0x%x",
                               writes[k].address, writes[k + n - 1].address);
            }
            print_transfer_failure(t, transfer, moved, expected, err);
            return send_failed;
        }
        k += n;
    }
    return sent_ok;
}

send_result send_packet(flash_run &t, const uint8_t *packet) {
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
                const run_point point = where_the_run_is(t, false);
                printf("Ready timeout%s: the target was not ready within %ld s; %s\n", point.where,
                       ready_timeout_s, point.holds);
                return send_failed;
            }
        }
    }
    if (t.batch > 1) {
        return write_packet_batched(t, packet);
    }
    for (uint32_t k = 0; k < packet_words; ++k) {
        const uint32_t address = (t.window + k) << word_index_shift;
        if (!reg_write(t, address, get_be32(packet + size_t{k} * bytes_per_word))) {
            return send_failed;
        }
    }
    return sent_ok;
}

// The header of the file, or why it is refused. Checked before the erase, which would destroy
// the flash's current bitstream for a file that cannot replace it. `force` takes data without a
// sync word.
bool check_bitstream(FILE *file, const char *path, bool force, bitstream_layout *layout) {
    const bitstream_check check = find_bitstream_layout(file, layout);
    if (check == layout_found || (check == no_sync_word && force)) {
        return true;
    }
    if (check == file_read_failed) {
        printf("Failed to read %s: %s\n", path, strerror(errno));
        return false;
    }
    char why[256];
    bitstream_refusal(why, sizeof why, check, *layout);
    printf("Refused %s: %s; the flash was not touched\n", path, why);
    return false;
}

// Opens the bitstream file, which must be a regular file.
FILE *open_bitstream(const char *path) {
    FILE *file = nullptr;
    switch (open_input_file(path, &file)) {
    case input_open::opened:
        return file;
    case input_open::failed:
        printf("Failed to open %s: %s\n", path, strerror(errno));
        return nullptr;
    case input_open::not_regular:
        printf("Refused %s: it is not a regular file; the flash was not touched\n", path);
        return nullptr;
    }
    return nullptr;
}

// Writes 0 to the control register, which ends the update, and says so.
int finish(flash_run &t) {
    if (!reg_write(t, flash_control_reg, end_update)) {
        return status_failed;
    }
    puts("Update finish!");
    return status_ok;
}

// Starts the erase and finds whether the target is there: status_ok, or the run's status.
// Kept: a start write that the kernel refused before anything moved is still a failed register
// transfer (253); only its line says that the flash was not touched.
int start_erase(flash_run &t, uint32_t start_address) {
    if (!reg_write(t, flash_control_reg, start_address | start_bit)) {
        return status_failed;
    }
    t.run_progress.erase_started = true;
    int32_t flag = 0;
    if (!control_read(t, &flag)) {
        return status_failed;
    }
    if (flag == absent_target) {
        // Kept: the control register is left as the start write set it.
        puts("No such subcard!");
        return status_failed;
    }
    t.run_progress.answered = true;
    return status_ok;
}

// The erase wait.
// Kept: the count alone decides the timeout, also when the test after the last wait finds the
// erase done; the flag is printed before the loop, at each wait and after it.
bool wait_for_erase(flash_run &t) {
    int erase_waits = 0;
    if (!print_erase_flag(t)) {
        return false;
    }
    for (;;) {
        int32_t flag = 0;
        if (!control_read(t, &flag)) {
            return false;
        }
        if ((static_cast<uint32_t>(flag) & erase_done_bit) != 0 || erase_waits == max_erase_waits) {
            break;
        }
        if (!print_erase_flag(t)) {
            return false;
        }
        ++erase_waits;
        sleep(erase_wait_s);
    }
    if (!print_erase_flag(t)) {
        return false;
    }
    if (erase_waits == max_erase_waits) {
        puts("Erase timeout!");
        // Kept: the device is closed here only; every other run leaves it to the process end.
        t.bus.close();
        return false;
    }
    return true;
}

// The configuration data as the file was measured before the erase: from the data start to the
// end of the file as its descriptor measured it after the header was read. A file that changes in
// the meantime must not reach the flash as if it were the one measured.
struct data_source {
    FILE *file;
    const char *path;
    long measured; // data bytes, from the data start
    long taken;    // data bytes read so far
};

enum read_result { read_done, read_failed };

// Fills `n` bytes from the data: the next data bytes, then zeros after the measured end. When a
// read ends before the measured end, or the file goes on past it, says so and fails.
// The read never asks for more than n, whatever the counts say.
read_result read_data(data_source &d, uint8_t *to, size_t n, long sent) {
    const long left = std::max(d.measured - d.taken, 0L);
    const size_t want = left < static_cast<long>(n) ? static_cast<size_t>(left) : n;
    const size_t got = fread(to, 1, want, d.file);
    d.taken += static_cast<long>(got);
    bool changed = got < want;
    if (!changed && d.taken >= d.measured) {
        changed = input_goes_on(d.file);
    }
    if (ferror(d.file) != 0) {
        printf("Reading %s failed after %ld of %ld data %s were sent: %s; the flash is not "
               "fully programmed\n",
               d.path, sent, d.measured, plural(d.measured, "byte", "bytes"), strerror(errno));
        return read_failed;
    }
    if (changed) {
        printf("%s changed while it was sent: %ld of %ld data %s were sent; the flash is not "
               "fully programmed\n",
               d.path, sent, d.measured, plural(d.measured, "byte", "bytes"));
        return read_failed;
    }
    memset(to + got, 0, n - got);
    return read_done;
}

// --progress: after packet k of all of them, a line when k crossed a multiple of 5 % of them,
// with the time since the first packet began, the rate and the time left at that rate.
void print_progress(const flash_run &t, long k, long packets) {
    if (k * progress_steps / packets == (k - 1) * progress_steps / packets) {
        return;
    }
    const int64_t elapsed_ns = std::max<int64_t>(monotonic_ns() - t.first_packet_ns, 1);
    const double elapsed_s = static_cast<double>(elapsed_ns) / ns_per_s;
    const double kib = static_cast<double>(k) * packet_len / bytes_per_kib;
    const double left_s = elapsed_s * static_cast<double>(packets - k) / static_cast<double>(k);
    printf("Progress: %ld%% (%ld of %ld %s) in %.3f s, %.1f KiB/s, %.3f s left\n",
           k * 100 / packets, k, packets, plural(packets, "packet", "packets"), elapsed_s,
           kib / elapsed_s, left_s);
}

// Streams the data in packets: packet k holds data bytes (k - 1) * 256 on, the last one filled
// with zeros (all zeros when the data fill the packets before it). The first packet already
// holds its first byte.
bool stream_data(flash_run &t, data_source &d, uint8_t first) {
    const long packets = packets_for(d.measured);
    t.run_progress.packets = packets;
    uint8_t packet[packet_len];
    packet[0] = first;
    d.taken = 1;
    if (t.progress_lines) {
        t.first_packet_ns = monotonic_ns();
    }
    for (long k = 1; k <= packets; ++k) {
        t.run_progress.packet = k;
        const long sent = (k - 1) * packet_len;
        const bool read = k == 1 ? read_data(d, packet + 1, packet_len - 1, sent) == read_done
                                 : read_data(d, packet, packet_len, sent) == read_done;
        if (!read || send_packet(t, packet) != sent_ok) {
            return false;
        }
        t.run_progress.written = k;
        // Kept: the dots go out without a line break, one every 200th packet, and the
        // "finish" lines at the first packet, every 4000th and the last.
        if (k == packets) {
            if (packets > 1) {
                printf("Packet %ld finish!\n", k);
            }
        } else if (k == 1) {
            printf("Packet %ld finish!\n", k);
        } else {
            if (k % dot_every == 0 && !t.progress_lines) {
                putchar('.');
                (void)fflush(stdout); // progress only: a console that fails is no reason to stop
            }
            if (k % line_every == 0) {
                printf("Packet %ld finish!\n", k);
            }
        }
        if (t.progress_lines) {
            print_progress(t, k, packets);
        }
    }
    return true;
}

// The run once its bitstream file is open: from the file's checks to the update's end.
int program(flash_run &t, FILE *file, const char *path, const char *device, uint32_t speed_hz,
            bool force, uint32_t start_address) {
    bitstream_layout layout = {};
    if (!check_bitstream(file, path, force, &layout)) {
        return status_open;
    }
    data_source data = {file, path, layout.data_len, 0};
    const auto data_len = static_cast<uint64_t>(data.measured);
    if (!bitstream_fits(data_len, start_address)) {
        char why[256];
        bitstream_fit_refusal(why, sizeof why, data_len, start_address, false);
        printf("Refused %s: %s; the flash was not touched\n", path, why);
        return status_open;
    }
    if (t.progress_lines) {
        printf("Data: %ld %s in %ld %s of %u\n", data.measured,
               plural(data.measured, "byte", "bytes"), packets_for(data.measured),
               plural(packets_for(data.measured), "packet", "packets"), packet_len);
    }
    printf("subcard_cmd = 0x%x\n", t.select);

    stop_between_accesses();
    if (!t.bus.set_speed(device, speed_hz)) {
        return status_open; // nothing was sent: the flash was not touched
    }

    const int started = start_erase(t, start_address);
    if (started != status_ok) {
        return started;
    }
    if (!wait_for_erase(t)) {
        return status_failed;
    }
    uint8_t first = 0;
    if (!remove_header(file, &layout, &first)) {
        printf("%s ended before its configuration data: the flash is erased but not "
               "programmed\n",
               path);
        return status_failed;
    }
    puts("Header removed!");
    if (!stream_data(t, data, first)) {
        return status_failed;
    }
    return finish(t);
}

} // namespace

int flashload_run(int argc, char **argv) {
    if (!open_standard_descriptors()) {
        return status_open;
    }
    prepare_signals();
    stop_at_once("the flash was not touched");
    option_value options[std::size(option_table)];
    const command_line line = read_command_line(help, argc, argv, option_table, options);
    if (line.answered) {
        return status_ok;
    }
    const char *const device = option_text(options[opt_device], spi_device_path);
    uint64_t subcard_arg = 0;
    uint64_t start_arg = 0;
    if (!line.ok || !check_argument_count(help.program, argc, argv, argument_names) ||
        !read_number_argument(subcard_argument, argv[1], &subcard_arg) ||
        !read_number_argument(start_argument, argv[2], &start_arg)) {
        puts(usage_text);
        return status_arguments;
    }
    const auto subcard = static_cast<int32_t>(subcard_arg);
    const auto start_address = static_cast<uint32_t>(start_arg);
    const char *const path = argv[3];
    const bool card = subcard != 0;

    flash_run t;
    t.select = 1U << subcard;
    t.ready_reg = card ? packet_ready_reg_card : packet_ready_reg_fpga;
    t.window = card ? packet_window_card : packet_window_fpga;
    t.batch = options[opt_batch].seen ? static_cast<unsigned>(options[opt_batch].number) : 1;
    t.progress_lines = options[opt_progress].seen;

    spi_open_failure failure = spi_open_failure::none;
    if (!t.bus.open(device, &failure)) {
        if (failure == spi_open_failure::not_opened) {
            printf("Failed to open %s: %s\n", device, strerror(errno));
        }
        return status_open;
    }
    FILE *const file = open_bitstream(path);
    if (file == nullptr) {
        return status_open;
    }
    (void)setvbuf(file, t.file_buffer, _IOFBF, sizeof t.file_buffer); // else the default buffer
    const int status =
        program(t, file, path, device, option_speed(options[opt_speed], flashload_spi_speed_hz),
                options[opt_force].seen, start_address);
    // The stream reads into the run's buffer, so it ends with the run. It is only read: a failed
    // close loses nothing.
    const int closed = fclose(file);
    static_cast<void>(closed);
    return status;
}

} // namespace boardtools
