// i2cload's run: loads a firmware image into the board on /dev/i2c-1 with YMODEM (one file,
// 128-byte blocks, CRC-16). The outcome is the printed fail type; the exit status is 0, unless
// --status asks for one that tells the outcome.
#include "i2cload/run.h"

#include "bus/device_lock.h"
#include "bus/i2c_bus.h"
#include "common/input_file.h"
#include "common/options.h"
#include "common/standard_descriptors.h"
#include "common/stop_signal.h"
#include "ymodem/sender.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace boardtools {

namespace {

// Kept: the usage line names the program as "./i2cload", whatever it was started as.
constexpr const char *usage_text = "Invalid arguments, should be ./i2cload iicaddress fileaddress";

enum { opt_help, opt_version, opt_device, opt_status };
constexpr option_def option_table[] = {
    help_option,
    version_option,
    device_option("the i2c-dev device (default /dev/i2c-1)"),
    {'\0', option_kind::flag, "status", nullptr, "exit with a status that tells the outcome", 0, 0},
};
constexpr tool_help help = {
    "i2cload",
    "Usage: i2cload [options] iicaddress fileaddress\n"
    "Loads a firmware image into the board on the I2C bus with YMODEM.\n"
    "  iicaddress   the board's 7-bit I2C address (0x03 to 0x77)\n"
    "  fileaddress  the image, a regular file of 1 to 58368 bytes\n",
    "Exit status: 0, whatever the outcome (only \"update result ok!\" means success), unless\n"
    "SIGINT or SIGTERM stopped the run (130, 143). With --status: 0 after \"update result\n"
    "ok!\", 1 a failed transfer (any fail type), 2 wrong arguments or a refused image.\n",
};

// Exit statuses.
// Kept: without --status every run ends with status_ok, a failed one too; the printed fail type
// tells the outcome.
constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_refused = 2;
constexpr const char *argument_names[] = {"iicaddress", "fileaddress"};
// A device's address, the whole number: 0 is the general call that every device on the bus takes,
// 0x00 to 0x02 and 0x78 to 0x7f are reserved, and above 7 bits the kernel refuses the address
// and a write would go to address 0.
constexpr number_argument address_argument = {"iicaddress", 0x03, 0x77, "0x03 to 0x77"};

constexpr uint8_t crc_mode_request = 'C';

constexpr unsigned start_sequence_wait_s = 5;
constexpr useconds_t handshake_read_gap_us = 10000;
constexpr unsigned handshake_reads = 3;

constexpr uint8_t start_sequence[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
constexpr int64_t largest_image = 58368; // 456 blocks
constexpr char board_name_text[] = "Corvanta";

// The run: its bus and sender, and what it was given.
struct load_run {
    i2c_bus bus;
    ymodem_sender sender{bus};
    uint32_t iicaddress = 0;
    const char *file_name = nullptr;
    int32_t updatesize = 0;
    const char *device_path = i2c_device_path;
    int open_error = 0; // errno of a failed open of the device
    int lock_error = 0; // errno of a failed lock of the open device
};

// The stream's length, with its position as it was; -1 when the length cannot be found.
int64_t get_file_size(FILE *stream) {
    const long position = ftell(stream);
    if (position == -1) {
        puts("ftell failed");
        return -1;
    }
    if (fseek(stream, 0, SEEK_END) != 0) {
        puts("fseek failed");
        return -1;
    }
    const long length = ftell(stream);
    if (length == -1) {
        puts("ftell failed");
    }
    if (fseek(stream, position, SEEK_SET) != 0) {
        puts("fseek failed");
        return -1;
    }
    return length;
}

enum class update_end {
    refused, // no image, or one that cannot be measured or is too large: no closing step
    ok,
    failed,
};

update_end refused_as_not_regular(const load_run &run) {
    printf("The upgrade file %s is not a regular file\n", run.file_name);
    puts("Update End");
    return update_end::refused;
}

// Without the address every transfer would go to the one the descriptor had before: 0, the
// general call that every device on the bus takes. EBUSY: a kernel driver owns the address.
// A device that could not be opened or locked is reported here, after the argument and file
// checks, in the same single line.
bool select_board(const load_run &run) {
    if (run.bus.i2c_fd < 0) {
        printf("Cannot open %s: %s\n", run.device_path, strerror(run.open_error));
        return false;
    }
    if (run.lock_error != 0) {
        print_lock_failure(run.device_path, run.lock_error);
        return false;
    }
    if (run.bus.select_address(run.iicaddress) != 0) {
        printf("Cannot select address 0x%02x on %s: %s\n", run.iicaddress, run.device_path,
               strerror(errno));
        return false;
    }
    return true;
}

// Measures the opened image and sends it: from its checks to the printed result.
update_end send_image(load_run &run, FILE *image, const char *board_name) {
    // Stays 0 when no handshake read delivers a byte, so a silent board is never taken for 'C'.
    uint8_t readback = 0;

    const int64_t size = get_file_size(image);
    if (size < 0 || size > largest_image) {
        puts("Update size overrange");
        return update_end::refused;
    }
    // A firmware of no bytes is a failed build or copy, never an image to load.
    if (size == 0) {
        printf("The upgrade file %s is empty\n", run.file_name);
        puts("Update End");
        return update_end::refused;
    }
    run.updatesize = static_cast<int32_t>(size);
    printf("Update packet size : %d\n", run.updatesize);

    stop_between_accesses();
    if (!select_board(run)) {
        // As a board that never answered, but nothing was sent: no start sequence, no wait.
        puts("CRC16 ReadBack 0");
        puts("update result fail!Fail type 3");
        return update_end::failed;
    }

    ymodem_sender &sender = run.sender;
    memcpy(sender.sendbuffer, start_sequence, sizeof start_sequence);
    puts("update start!!!");
    sender.stop_if_asked(before_start_sequence);
    // Kept: a start sequence that does not go out is not acted on: the handshake reads decide.
    const ssize_t started = run.bus.write(sender.sendbuffer, sizeof start_sequence);
    const int start_error = errno;
    sender.stop_if_asked(during_handshake);
    sleep(start_sequence_wait_s);

    // Kept: each read that delivers a byte overwrites the one before; the last one delivered
    // counts, so 'C', 'C', NAK is no request for CRC mode.
    bool delivered_any = false;
    int read_error = 0; // of the first read that failed
    for (unsigned i = 0; i < handshake_reads; ++i) {
        sender.stop_if_asked(during_handshake);
        if (i > 0) {
            usleep(handshake_read_gap_us);
        }
        uint8_t delivered = readback;
        const ssize_t got = run.bus.read(&delivered, sizeof delivered);
        if (got == sizeof delivered) {
            readback = delivered;
            delivered_any = true;
        } else if (got < 0 && read_error == 0) {
            read_error = errno;
        }
    }
    sender.stop_if_asked(during_handshake);
    // A bus that refuses the transfers (no device at the address, no adapter behind the node)
    // must not pass for a board that never asked: the first failed call says why.
    if (started < 0) {
        printf("Cannot write the start sequence to 0x%02x on %s: %s\n", run.iicaddress,
               run.device_path, strerror(start_error));
    } else if (started != sizeof start_sequence) {
        printf("Cannot write the start sequence to 0x%02x on %s: %zd of %zu bytes written\n",
               run.iicaddress, run.device_path, started, sizeof start_sequence);
    } else if (!delivered_any && read_error != 0) {
        printf("Cannot read the handshake from 0x%02x on %s: %s\n", run.iicaddress, run.device_path,
               strerror(read_error));
    }
    printf("CRC16 ReadBack %d\n", readback);

    // Kept: block 0 names the file with the board's name, not the image's.
    const uint8_t result =
        readback == crc_mode_request
            ? sender.ymodem_send(board_name,
                                 {image, run.file_name, static_cast<uint32_t>(run.updatesize)})
            : no_crc_request;
    if (result != transfer_complete) {
        printf("update result fail!Fail type %d\n", result);
        return update_end::failed;
    }
    puts("update result ok!");
    return update_end::ok;
}

// From the address to the printed result. The image is opened here and closed here, once the
// run is over; it is only read, so a failed close loses nothing.
update_end update(load_run &run, uint32_t address, const char *path, const char *board_name) {
    run.iicaddress = address;
    run.file_name = path;
    printf("file_name = %s\n", run.file_name);

    // Only a regular file is sent: a directory would go as zeros, a device for ever.
    FILE *image = nullptr;
    const input_open opened = open_input_file(run.file_name, &image);
    if (opened == input_open::not_regular) {
        return refused_as_not_regular(run);
    }
    if (opened == input_open::failed) {
        const int err = errno;
        // Kept: "does not exist" for any failed open; the next line gives the system's reason.
        puts("The upgrade file required for the address requesting upgrade does not exist");
        printf("Cannot open %s: %s\n", run.file_name, strerror(err));
        puts("Update End");
        return update_end::refused;
    }
    const update_end end = send_image(run, image, board_name);
    const int closed = fclose(image);
    static_cast<void>(closed);
    return end;
}

} // namespace

int i2cload_run(int argc, char **argv) {
    if (!open_standard_descriptors()) {
        return status_failed; // the command line is not read yet: no status can say more
    }
    prepare_signals();
    stop_at_once("nothing was sent to the board");
    char board_name[sizeof board_name_text];
    memcpy(board_name, board_name_text, sizeof board_name_text);

    option_value options[std::size(option_table)];
    const command_line line = read_command_line(help, argc, argv, option_table, options);
    if (line.answered) {
        return status_ok;
    }
    load_run run;
    run.device_path = option_text(options[opt_device], i2c_device_path);
    const bool tell_status = options[opt_status].seen;

    // Kept: opened before the arguments are looked at, and closed after a wrong one; a failed
    // open is told where the address would be selected.
    run.open_error = run.bus.open(run.device_path);
    run.lock_error = run.open_error != 0 ? 0 : run.bus.lock();
    uint64_t address = 0;
    int status = status_refused;
    if (!line.ok || !check_argument_count(help.program, argc, argv, argument_names) ||
        !read_number_argument(address_argument, argv[1], &address)) {
        puts(usage_text);
    } else {
        const update_end end = update(run, static_cast<uint32_t>(address), argv[2], board_name);
        if (end == update_end::refused) {
            return tell_status ? status_refused : status_ok; // the process end releases the device
        }
        status = end == update_end::ok ? status_ok : status_failed;
    }

    run.bus.close();
    return tell_status ? status : status_ok;
}

} // namespace boardtools
