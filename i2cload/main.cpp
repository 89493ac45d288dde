// i2cload: loads a firmware image into the board on /dev/i2c-1 with YMODEM (one file, 128-byte
// blocks, CRC-16). The outcome is the printed fail type; the exit status is always 0.
#include "getopt_integer.h"
#include "ymodem.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *i2c_device_path = "/dev/i2c-1";
constexpr const char *usage_text = "Invalid arguments, should be ./i2cload iicaddress fileaddress";
constexpr int expected_argc = 3;
// Above 7 bits the kernel refuses the address and a write would go to address 0, the general
// call that every device on the bus takes.
constexpr uint64_t max_slave_address = 0x7F;

constexpr uint8_t crc_mode_request = 'C';

constexpr unsigned start_sequence_wait_s = 5;
constexpr useconds_t handshake_read_gap_us = 10000;
constexpr unsigned handshake_reads = 3;

constexpr uint8_t start_sequence[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
constexpr int64_t largest_image = 58368; // 456 blocks
constexpr char board_name_text[] = "Corvanta";

uint32_t iicaddress = 0;
const char *file_name = nullptr;
int32_t updatesize = 0;
FILE *update_file = nullptr;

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

// From the address to the printed result. False when the run ends at once, without the closing
// step: no image, or one that cannot be measured or is too large.
bool update(uint32_t address, const char *path, const char *board_name) {
    // Stays 0 when no handshake read delivers a byte, so a silent board is never taken for 'C'.
    uint8_t readback = 0;

    iicaddress = address;
    file_name = path;
    printf("file_name = %s\n", file_name);

    update_file = fopen(file_name, "r");
    if (update_file == nullptr) {
        puts("The upgrade file required for the address requesting upgrade does not exist");
        puts("Update End");
        return false;
    }
    // A directory opens too, and would be sent as zeros.
    struct stat file_status = {};
    if (fstat(fileno(update_file), &file_status) != 0 || !S_ISREG(file_status.st_mode)) {
        printf("The upgrade file %s is not a regular file\n", file_name);
        puts("Update End");
        return false;
    }
    const int64_t size = get_file_size(update_file);
    if (size < 0 || size > largest_image) {
        puts("Update size overrange");
        return false;
    }
    updatesize = static_cast<int32_t>(size);
    printf("Update packet size : %d\n", updatesize);

    ioctl(i2c_fd, I2C_SLAVE, static_cast<unsigned long>(iicaddress));

    memcpy(sendbuffer, start_sequence, sizeof start_sequence);
    puts("update start!!!");
    static_cast<void>(write(i2c_fd, sendbuffer, sizeof start_sequence));
    sleep(start_sequence_wait_s);

    // Each read that delivers a byte overwrites the one before; the last one delivered counts.
    for (unsigned i = 0; i < handshake_reads; ++i) {
        if (i > 0) {
            usleep(handshake_read_gap_us);
        }
        static_cast<void>(read(i2c_fd, &readback, sizeof readback));
    }
    printf("CRC16 ReadBack %d\n", readback);

    const uint8_t result =
        readback == crc_mode_request
            ? ymodem_send(board_name, {update_file, file_name, static_cast<uint32_t>(updatesize)})
            : no_crc_request;
    if (result == transfer_complete) {
        puts("update result ok!");
    } else {
        printf("update result fail!Fail type %d\n", result);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    char board_name[sizeof board_name_text];
    memcpy(board_name, board_name_text, sizeof board_name_text);

    // Opened before the arguments are looked at; a failed open shows only as a board that never
    // answers.
    i2c_fd = open(i2c_device_path, O_RDWR);
    uint64_t address = 0;
    if (argc != expected_argc || getopt_integer(argv[1], &address) != 0 ||
        static_cast<uint32_t>(address) > max_slave_address) {
        puts(usage_text);
    } else if (!update(static_cast<uint32_t>(address), argv[2], board_name)) {
        return 0; // the process end releases the device
    }

    close(i2c_fd);
    if (update_file != nullptr) {
        // The image was only read: a failed close loses nothing.
        const int closed = fclose(update_file);
        static_cast<void>(closed);
    }
    return 0;
}
