// bridgeid's run: sends the module-ID command through a UART block of the local FPGA.
#include "bridgeid/run.h"

#include "bus/spi_bus.h"
#include "common/options.h"
#include "common/standard_descriptors.h"
#include "common/stop_signal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace boardtools {

namespace {

constexpr const char *usage_text = "Usage: bridgeid <Id(0-4)>\nExample: bridgeid 3";
constexpr const char *argument_names[] = {"Id"};
constexpr number_argument id_argument = {"Id", 0, UINT64_MAX, nullptr};

enum { opt_help, opt_version, opt_device, opt_speed };
constexpr option_def option_table[] = {
    help_option,
    version_option,
    spi_device_option,
    speed_option("the SPI clock, 1 to 4294967295 Hz (default 20000000)"),
};
constexpr tool_help help = {
    "bridgeid",
    "Usage: bridgeid [options] Id\n"
    "Sends the module-ID command through a UART block of the FPGA on the spidev device.\n"
    "  Id  4: ID 4 through the block at 0x50000; any other number: ID 3 through 0x60000\n",
    "Exit status: 0 the command was sent; 1 wrong arguments (a --speed of 0 or no number\n"
    "included), the device cannot be opened, is busy with another run or refuses the clock\n"
    "(20000000 Hz, or that of --speed), the transmitter stayed full for a second, a character\n"
    "write failed or moved only part of its window, or the block acknowledged no status read;\n"
    "130, 143 SIGINT or SIGTERM stopped the run (a \"Stopped by\" line says what was sent).\n",
};

// UART bridge status register bits.
constexpr uint32_t transmitter_full_bit = 1U << 3;

constexpr useconds_t transmitter_poll_us = 1000;
// A UART drains a character in well under a millisecond at any usual rate; a transmitter that is
// still full after a second of polls is stuck.
constexpr unsigned transmitter_poll_limit = 1000;
constexpr unsigned pause_after_send_s = 1;

constexpr int exit_sent = 0;
constexpr int exit_failed = 1;

struct id_row {
    uint32_t slot_mask;
    uint32_t id_index; // zero-based: the ID sent is id_index + 1
    uint32_t rx_reg;
    uint32_t tx_reg;
    uint32_t status_reg;
    uint32_t fourth_reg;
};

constexpr id_row id3_row = {0x08, 2, 0x60000, 0x60004, 0x60008, 0x6000C};
constexpr id_row id4_row = {0x10, 3, 0x50000, 0x50004, 0x50008, 0x5000C};
constexpr int32_t id4_argument = 4;

// The run: its bus, the selected block's settings (they start as the first row) and what the
// block's status reads gave.
struct bridge_run {
    spi_bus bus;
    uint32_t id_index = id3_row.id_index;
    // Kept: the receive and fourth registers are carried with the block but never accessed.
    uint32_t rx_reg = id3_row.rx_reg;
    uint32_t tx_reg = id3_row.tx_reg;
    uint32_t status_reg = id3_row.status_reg;
    uint32_t fourth_reg = id3_row.fourth_reg;
    // Last status the block acknowledged; an unacknowledged read leaves it as it was.
    // Kept: it starts at 0, so a block that acknowledges no read takes every character at once.
    uint32_t bridge_status = 0;
    // Whether the block acknowledged any status read of the run: one that acknowledged none has
    // given no sign that it is there, and the characters went out blind.
    bool status_acknowledged = false;

    void select_row(const id_row &row) {
        bus.slot_mask = row.slot_mask;
        id_index = row.id_index;
        rx_reg = row.rx_reg;
        tx_reg = row.tx_reg;
        status_reg = row.status_reg;
        fourth_reg = row.fourth_reg;
    }
};

constexpr size_t cmd_buffer_len = 20;

// A stop asked for during the send, honoured before the next access: nothing more is sent.
void stop_if_asked(const bridge_run &run, size_t sent, size_t length) {
    if (const int signal = stop_signal()) {
        printf("Stopped by %s: %zu of %zu characters sent to the UART at 0x%x\n",
               stop_signal_name(signal), sent, length, run.tx_reg);
        end_by_signal(signal);
    }
}

// Writes the text character by character into the transmit register, reading the status
// register before each one and waiting in 1 ms steps while the transmitter is full. An
// unacknowledged status read is no failure here: the loop goes on with the last status it saw.
// Returns 0 when every character went out, -1 when the transmitter stayed full or a character
// write failed; nothing more is sent then. A stop signal ends the run before the next access.
int bridge_send(bridge_run &run, const char *text) {
    const size_t length = std::strlen(text);
    size_t sent = 0;
    unsigned full_polls = 0;
    while (sent < length) {
        stop_if_asked(run, sent, length);
        if (run.bus.fpga_reg_read(run.status_reg, &run.bridge_status) == 0) {
            run.status_acknowledged = true;
        }
        if ((run.bridge_status & transmitter_full_bit) != 0) {
            if (full_polls == transmitter_poll_limit) {
                printf("UART at 0x%x stayed full for %u ms: %zu of %zu characters sent\n",
                       run.tx_reg, transmitter_poll_limit, sent, length);
                return -1;
            }
            ++full_polls;
            usleep(transmitter_poll_us);
            continue;
        }
        full_polls = 0;
        stop_if_asked(run, sent, length);
        const int moved = run.bus.fpga_reg_write(run.tx_reg, static_cast<uint8_t>(text[sent]));
        if (!access_complete(moved)) {
            if (moved < 0) {
                printf("Write to UART at 0x%x failed: %s: %zu of %zu characters sent\n", run.tx_reg,
                       strerror(errno), sent, length);
            } else {
                printf("Write to UART at 0x%x failed: %d of %u bytes moved: %zu of %zu characters "
                       "sent\n",
                       run.tx_reg, moved, window_len, sent, length);
            }
            return -1;
        }
        ++sent;
    }
    return 0;
}

} // namespace

int bridgeid_run(int argc, char **argv) {
    if (!open_standard_descriptors()) {
        return exit_failed;
    }
    prepare_stop_signals();
    stop_at_once("nothing was sent to the board");
    option_value options[std::size(option_table)];
    const command_line line = read_command_line(help, argc, argv, option_table, options);
    if (line.answered) {
        return exit_sent;
    }
    const char *const device = option_text(options[opt_device], spi_device_path);
    // The word is read before the device is opened, so that a typo touches no hardware.
    uint64_t value = 0;
    if (!line.ok || !check_argument_count(help.program, argc, argv, argument_names) ||
        !read_number_argument(id_argument, argv[1], &value)) {
        puts(usage_text);
        return exit_failed;
    }

    bridge_run run;
    spi_open_failure failure = spi_open_failure::none;
    if (!run.bus.open(device, &failure)) {
        if (failure == spi_open_failure::not_opened) {
            const int err = errno;
            // Kept: the spelling "Cant' open", as the line has always read.
            printf("Cant' open %s\n", device);
            printf("%s: %s\n", device, strerror(err));
        }
        return exit_failed;
    }
    stop_between_accesses();
    if (!run.bus.set_speed(device, option_speed(options[opt_speed], bridgeid_spi_speed_hz))) {
        run.bus.close();
        return exit_failed;
    }

    // Kept: only the low 32 bits are compared, and every value but 4 (3 or any other) sends ID 3.
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(value));
    run.select_row(id == id4_argument ? id4_row : id3_row);

    char cmd[cmd_buffer_len] = {};
    (void)snprintf(cmd, sizeof cmd, "\r:M0:ID %u\r", run.id_index + 1);
    printf("cmd=%s\n", cmd);

    // A send that stopped on a failure ends the run at once; the pause belongs to a sent command.
    if (bridge_send(run, cmd) != 0) {
        run.bus.close();
        return exit_failed;
    }
    // Nothing is in flight from here on: a stop ends the run at once, also in the pause, with
    // what the block was given.
    char sent_line[128];
    if (run.status_acknowledged) {
        (void)snprintf(sent_line, sizeof sent_line, "the command was sent to the UART at 0x%x",
                       run.tx_reg);
    } else {
        (void)snprintf(sent_line, sizeof sent_line,
                       "the %zu characters were sent to the UART at 0x%x, which acknowledged no "
                       "status read",
                       std::strlen(cmd), run.tx_reg);
    }
    stop_at_once(sent_line);
    if (const int signal = stop_signal()) { // asked for during the last character
        printf("Stopped by %s: %s\n", stop_signal_name(signal), sent_line);
        end_by_signal(signal);
    }
    sleep(pause_after_send_s);
    run.bus.close();
    if (!run.status_acknowledged) {
        printf("UART at 0x%x acknowledged no status read: the %zu characters went out unchecked\n",
               run.tx_reg, std::strlen(cmd));
        return exit_failed;
    }
    return exit_sent;
}

} // namespace boardtools
