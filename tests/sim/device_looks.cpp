// A program that looks at a device file every way a program can, opens it and uses it: one line
// per look or call, "CALL: what it found" (a node as "chr MAJOR:MINOR mode MODE size SIZE", any
// other file by its type, a failure by its errno's name).
//   device_looks PATH     stat, lstat, fstatat (following links and not), statx of PATH, and
//                         access and faccessat (AT_EACCESS) for reading and writing; then
//                         open, fstat, fstatat and statx of the descriptor, lseek, pread and
//                         pwrite (at 0, before 0, and one byte at the largest offset, whose end
//                         is past the largest position), and one transfer: an SPI message that
//                         sends 'A' to the local FPGA's UART, or on an I2C bus a 1-byte read from
//                         0x50 (the board)
// For I2C, pread and pwrite go to 0x51, where nobody answers: a call that reaches the bus fails
// with ENXIO there, and the board's state stays as it was.
#include "tests/sim/uart_character.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

std::string failure() {
    const char *name = strerrorname_np(errno);
    return name != nullptr ? name : std::to_string(errno);
}

std::string describe(mode_t mode, unsigned rmajor, unsigned rminor, long long size) {
    char text[128];
    if (S_ISCHR(mode)) {
        std::snprintf(text, sizeof text, "chr %u:%u mode %o size %lld", rmajor, rminor,
                      mode & 07777U, size);
        return text;
    }
    return S_ISREG(mode) ? "regular file" : S_ISLNK(mode) ? "symbolic link" : "other";
}

std::string look(int result, const struct stat &st) {
    return result == 0 ? describe(st.st_mode, major(st.st_rdev), minor(st.st_rdev), st.st_size)
                       : failure();
}

std::string look(int result, const struct statx &x) {
    return result == 0 ? describe(x.stx_mode, x.stx_rdev_major, x.stx_rdev_minor,
                                  static_cast<long long>(x.stx_size))
                       : failure();
}

std::string outcome(long result) {
    return result >= 0 ? std::to_string(result) : failure();
}

void line(const char *call, const std::string &what) {
    std::printf("%s: %s\n", call, what.c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: device_looks PATH\n");
        return 2;
    }
    const char *path = argv[1];
    struct stat st = {};
    struct statx x = {};
    line("stat", look(stat(path, &st), st));
    line("lstat", look(lstat(path, &st), st));
    line("fstatat", look(fstatat(AT_FDCWD, path, &st, 0), st));
    line("fstatat nofollow", look(fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW), st));
    line("statx", look(statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &x), x));
    line("access", outcome(access(path, R_OK | W_OK)));
    line("faccessat", outcome(faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS)));
    const int fd = open(path, O_RDWR);
    line("open", fd >= 0 ? "ok" : failure());
    if (fd < 0) {
        return 1;
    }
    line("fstat", look(fstat(fd, &st), st));
    line("fstatat empty", look(fstatat(fd, "", &st, AT_EMPTY_PATH), st));
    line("statx empty", look(statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x), x));
    fstat(fd, &st);
    const bool i2c = major(st.st_rdev) == 89;
    if (i2c) {
        ioctl(fd, I2C_SLAVE, 0x51);
    }
    uint8_t byte = 0;
    line("lseek", outcome(lseek(fd, 0, SEEK_SET)));
    line("pread", outcome(pread(fd, &byte, 1, 0)));
    line("pread before 0", outcome(pread(fd, &byte, 1, -1)));
    line("pwrite", outcome(pwrite(fd, &byte, 1, 0)));
    line("pread at the end", outcome(pread(fd, &byte, 1, INT64_MAX)));
    line("pwrite at the end", outcome(pwrite(fd, &byte, 1, INT64_MAX)));
    if (i2c) {
        ioctl(fd, I2C_SLAVE, 0x50);
        line("read", outcome(read(fd, &byte, 1)));
    } else {
        line("spi message", outcome(send_uart_character(fd)));
    }
    return close(fd) == 0 ? 0 : 1;
}
