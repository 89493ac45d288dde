// i2cload: loads a firmware image into the board on /dev/i2c-1 with YMODEM (one file, 128-byte
// blocks, CRC-16). Every frame is one I2C write, every answer one I2C read after a fixed wait;
// the board has to have its answer ready by then. The outcome is the printed fail type; the exit
// status is 0, unless --status asks for one that tells the outcome.
#include "getopt_integer.h"
#include "options.h"
#include "ymodem.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *i2c_device_path = "/dev/i2c-1";
constexpr const char *usage_text = "Invalid arguments, should be ./i2cload iicaddress fileaddress";

enum { opt_help, opt_version, opt_device, opt_status };
constexpr option_spec option_table[] = {
    help_option,
    version_option,
    device_option("the i2c-dev device (default /dev/i2c-1)"),
    {'\0', option_kind::flag, "status", nullptr, " exit with a status that tells the outcome ", 0,
     0},
};
constexpr tool_help help = {
    "i2cload",
    "Usage: i2cload [options] iicaddress fileaddress\n"
    "Loads a firmware image into the board on the I2C bus with YMODEM.\n"
    "  iicaddress   the board's 7-bit I2C address (at most 0x7f)\n"
    "  fileaddress  the image, a regular file of at most 58368 bytes\n",
    "Exit status: 0, whatever the outcome (only \"update result ok!\" means success). With\n"
    "--status: 0 after \"update result ok!\", 1 a failed transfer (any fail type), 2 wrong\n"
    "arguments or a refused image.\n",
};

// Exit statuses; without --status every run ends with status_ok.
constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_refused = 2;
constexpr int expected_argc = 3;
// Above 7 bits the kernel refuses the address and a write would go to address 0, the general
// call that every device on the bus takes.
constexpr uint64_t max_slave_address = 0x7F;

// YMODEM control bytes (SOH is with the block layout).
constexpr uint8_t eot = 0x04;
constexpr uint8_t ack = 0x06;
constexpr uint8_t nak = 0x15;
constexpr uint8_t can = 0x18;
constexpr uint8_t crc_mode_request = 'C';

// Fail types.
constexpr uint8_t transfer_complete = 0;
constexpr uint8_t too_many_failures = 1;
constexpr uint8_t cancelled_by_board = 2;
// Fail type 3, no 'C' before the transfer, is printed as a fixed text.

constexpr uint32_t max_failed_attempts = 9; // the 10th failed attempt ends a phase
constexpr uint16_t report_every_blocks = 30;
constexpr uint32_t block_size_mask = block_data_len - 1;

// Waits, in microseconds unless named otherwise.
constexpr useconds_t header_answer_wait_us = 500000;
constexpr useconds_t answer_wait_us = 10000;
constexpr useconds_t data_cancel_confirm_wait_us = 2000;
constexpr useconds_t first_eot_cancel_confirm_wait_us = 10000;
constexpr unsigned start_sequence_wait_s = 5;
constexpr useconds_t handshake_read_gap_us = 10000;
constexpr unsigned handshake_reads = 3;

constexpr size_t header_answer_len = 2;
constexpr size_t answer_len = 1;
constexpr size_t second_eot_answer_len = 2;

constexpr uint8_t start_sequence[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
constexpr int64_t largest_image = 58368; // 456 blocks
constexpr char board_name_text[] = "Corvanta";

int i2c_fd = 0;
uint32_t iicaddress = 0;
const char *file_name = nullptr;
int32_t updatesize = 0;
// Holds the start sequence; its first byte is later replaced to make the EOT frames.
uint8_t sendbuffer[frame_len] = {};
uint8_t ackbuffer[header_answer_len] = {};

// True when the whole frame went out. The senders do not act on a failed write: the read that
// follows decides.
bool send_bytes(const uint8_t *bytes, size_t n) {
    const ssize_t written = write(i2c_fd, bytes, n);
    return written >= 0 && static_cast<size_t>(written) == n;
}

void send_block(uint8_t *block) {
    crc16_append(block + data_index, block_data_len);
    send_bytes(block + frame_index, frame_len);
}

// Only a read that delivers nothing is no answer. A failed read (-1) counts as answered and
// leaves ackbuffer as it was.
bool read_answer(size_t n) {
    return read(i2c_fd, ackbuffer, n) != 0;
}

// The board confirms a CAN with a second CAN; anything else and the frame goes again. A CAN
// that is not confirmed is no failed attempt, so that one stray byte costs nothing; but a board
// that keeps sending lone CANs must not hold the transfer for ever: from the tenth in one phase
// on, each counts as a failed attempt.
void confirm_cancel(uint8_t &result, uint32_t &unconfirmed, uint32_t &errors) {
    if (read_answer(answer_len) && ackbuffer[0] == can) {
        result = cancelled_by_board;
    } else if (++unconfirmed > max_failed_attempts) {
        ++errors;
    }
}

// The two EOT phases differ only in these: the answer that passes, the answer's length, the
// wait before the read that confirms a cancel, and the texts.
struct EotPhase {
    const char *send_line;
    const char *answer_format;
    const char *error_line;
    uint8_t passes;
    size_t answer_len;
    useconds_t cancel_confirm_wait_us; // 0: the confirming read follows at once
};

// A receiver answers the first EOT with NAK and the second with ACK.
constexpr EotPhase first_eot = {
    .send_line = "End Flag Send First!!",
    .answer_format = " end read back first data: %d\n",
    .error_line = "End Flag Send First Error!!!",
    .passes = nak,
    .answer_len = answer_len,
    .cancel_confirm_wait_us = first_eot_cancel_confirm_wait_us,
};
constexpr EotPhase second_eot = {
    .send_line = "End Flag Send Second!!",
    .answer_format = " end read back second data: %d\n",
    .error_line = "End Flag Send Second Error!!!",
    .passes = ack,
    .answer_len = second_eot_answer_len,
    .cancel_confirm_wait_us = 0,
};

// Sends the EOT frame, sendbuffer with its first byte replaced, until the phase passes, the
// board cancels or the attempts run out.
uint8_t send_eot(const EotPhase &phase) {
    uint8_t result = transfer_complete;
    bool acknowledged = false;
    uint32_t errors = 0;
    uint32_t unconfirmed = 0;
    ackbuffer[0] = 0;
    while (result == transfer_complete && !acknowledged) {
        puts(phase.send_line);
        sendbuffer[0] = eot;
        send_bytes(sendbuffer, frame_len);
        usleep(answer_wait_us);
        if (read_answer(phase.answer_len)) {
            printf(phase.answer_format, ackbuffer[0]);
            if (ackbuffer[0] == phase.passes) {
                acknowledged = true;
            } else if (ackbuffer[0] == can) {
                if (phase.cancel_confirm_wait_us != 0) {
                    usleep(phase.cancel_confirm_wait_us);
                }
                confirm_cancel(result, unconfirmed, errors);
            } else {
                ++errors;
            }
        } else {
            ++errors;
        }
        if (errors > max_failed_attempts) {
            result = too_many_failures;
            puts(phase.error_line);
        }
    }
    return result;
}

uint8_t ymodem_send(const char *name) {
    uint8_t block[block_buffer_len];
    memset(block, 0, sizeof block);
    uint8_t result = transfer_complete;
    uint32_t errors = 0;
    uint32_t unconfirmed = 0; // CANs not confirmed in the current phase
    bool acknowledged = false;

    printf("updatesize = %d", updatesize);
    const auto size = static_cast<uint32_t>(updatesize);
    const auto packetnumber =
        static_cast<uint16_t>(size / block_data_len + ((size & block_size_mask) != 0 ? 1 : 0));
    const uint32_t announced_size = packetnumber * block_data_len;
    printf("packet number: %d", packetnumber);
    ymodem_header_block(block, name, announced_size);

    // Header block. ackbuffer is not cleared here: it holds 0 from program start.
    while (result == transfer_complete && !acknowledged) {
        send_block(block);
        usleep(header_answer_wait_us);
        if (read_answer(header_answer_len)) {
            printf("first packet read back: %d\n", ackbuffer[0]);
            if (ackbuffer[0] == ack) {
                acknowledged = true;
            } else if (ackbuffer[0] == can && ackbuffer[1] == can) {
                result = cancelled_by_board;
            } else {
                puts("first packet read back data!");
                ++errors;
            }
        } else {
            puts("first packet read back error!");
            ++errors;
        }
        if (errors > max_failed_attempts) {
            printf("first packet read back error time overrange!!");
            result = too_many_failures;
        }
    }

    // Data blocks; block numbers on the wire are the low 8 bits of index and wrap after 255.
    uint16_t index = 1;
    while (result == transfer_complete && index <= packetnumber) {
        const bool reported = index % report_every_blocks == 0 || index == packetnumber;
        if (reported) {
            printf("result = %d; index = %d  packetnumber = %d\n", result, index, packetnumber);
        }
        ymodem_data_block(block, static_cast<uint8_t>(index));
        acknowledged = false;
        errors = 0;
        unconfirmed = 0;
        ackbuffer[0] = 0;
        while (result == transfer_complete && !acknowledged) {
            send_block(block);
            usleep(answer_wait_us);
            if (read_answer(answer_len)) {
                if (reported) {
                    printf("%d index packet read back: %d\n", index, ackbuffer[0]);
                }
                if (ackbuffer[0] == ack) {
                    if (reported) {
                        printf("%d index packet send OK!\n", index);
                    }
                    acknowledged = true;
                    ++index;
                } else if (ackbuffer[0] == can) {
                    usleep(data_cancel_confirm_wait_us);
                    confirm_cancel(result, unconfirmed, errors);
                } else {
                    ++errors;
                }
            } else {
                ++errors;
            }
            if (errors > max_failed_attempts) {
                result = too_many_failures;
                printf(" NO.%d packet read back error time overrange!!", index);
            }
        }
    }
    if (result != transfer_complete) {
        return result;
    }

    result = send_eot(first_eot);
    if (result != transfer_complete) {
        return result;
    }
    result = send_eot(second_eot);
    if (result != transfer_complete) {
        return result;
    }

    // End block: an empty block 0 closes the batch. Sent once; only a CAN counts.
    block[frame_index] = soh;
    block[number_index] = 0;
    block[complement_index] = static_cast<uint8_t>(~block[number_index]);
    memset(block + data_index, 0, block_buffer_len - data_index);
    crc16_append(block + data_index, block_data_len);
    puts("End Packet Send !!!");
    send_bytes(block + frame_index, frame_len);
    usleep(answer_wait_us);
    if (read_answer(answer_len) && ackbuffer[0] == can) {
        result = cancelled_by_board;
    }
    return result;
}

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

// From the address to the printed result.
update_end update(uint32_t address, const char *path, const char *board_name) {
    // Stays 0 when no handshake read delivers a byte, so a silent board is never taken for 'C'.
    uint8_t readback = 0;

    iicaddress = address;
    file_name = path;
    printf("file_name = %s\n", file_name);

    update_file = fopen(file_name, "r");
    if (update_file == nullptr) {
        puts("The upgrade file required for the address requesting upgrade does not exist");
        puts("Update End");
        return update_end::refused;
    }
    // A directory opens too, and would be sent as zeros.
    struct stat file_status = {};
    if (fstat(fileno(update_file), &file_status) != 0 || !S_ISREG(file_status.st_mode)) {
        printf("The upgrade file %s is not a regular file\n", file_name);
        puts("Update End");
        return update_end::refused;
    }
    const int64_t size = get_file_size(update_file);
    if (size < 0 || size > largest_image) {
        puts("Update size overrange");
        return update_end::refused;
    }
    updatesize = static_cast<int32_t>(size);
    printf("Update packet size : %d\n", updatesize);

    ioctl(i2c_fd, I2C_SLAVE, static_cast<unsigned long>(iicaddress));

    memcpy(sendbuffer, start_sequence, sizeof start_sequence);
    puts("update start!!!");
    send_bytes(sendbuffer, sizeof start_sequence);
    sleep(start_sequence_wait_s);

    // Each read that delivers a byte overwrites the one before; the last one delivered counts.
    for (unsigned i = 0; i < handshake_reads; ++i) {
        if (i > 0) {
            usleep(handshake_read_gap_us);
        }
        uint8_t delivered = readback;
        if (read(i2c_fd, &delivered, sizeof delivered) == sizeof delivered) {
            readback = delivered;
        }
    }
    printf("CRC16 ReadBack %d\n", readback);

    if (readback != crc_mode_request) {
        puts("update result fail!Fail type 3");
        return update_end::failed;
    }
    const uint8_t result = ymodem_send(board_name);
    if (result != transfer_complete) {
        printf("update result fail!Fail type %d\n", result);
        return update_end::failed;
    }
    puts("update result ok!");
    return update_end::ok;
}

} // namespace

int main(int argc, char *argv[]) {
    char board_name[sizeof board_name_text];
    memcpy(board_name, board_name_text, sizeof board_name_text);

    option_value options[std::size(option_table)];
    const command_line line = read_command_line(help, argc, argv, option_table, options);
    if (line.answered) {
        return status_ok;
    }
    const char *const device = option_text(options[opt_device], i2c_device_path);
    const bool tell_status = options[opt_status].seen;

    // Opened before the arguments are looked at; a failed open shows only as a board that never
    // answers.
    i2c_fd = open(device, O_RDWR);
    uint64_t address = 0;
    int status = status_refused;
    if (!line.ok || argc != expected_argc || getopt_integer(argv[1], &address) != 0 ||
        static_cast<uint32_t>(address) > max_slave_address) {
        puts(usage_text);
    } else {
        const update_end end = update(static_cast<uint32_t>(address), argv[2], board_name);
        if (end == update_end::refused) {
            return tell_status ? status_refused : status_ok; // the process end releases the device
        }
        status = end == update_end::ok ? status_ok : status_failed;
    }

    close(i2c_fd);
    if (update_file != nullptr) {
        // The image was only read: a failed close loses nothing.
        const int closed = fclose(update_file);
        static_cast<void>(closed);
    }
    return tell_status ? status : status_ok;
}
