// A program that does to its descriptors what programs and scripts do, around one SPI message
// on the board: each case is a word on the command line.
//   fds        prints its open descriptors after the message, "fd N -> what it is" each
//   closefrom  closes every descriptor from 3 up first, as a daemon does, then sends
//   fdopen F   makes a stream on the device and closes it (the C library closes the descriptor
//              unseen), then opens file F, which gets the number, and writes "log line\n" to it
//   copies     sends once more on each copy of the descriptor: dup, F_DUPFD from 20, and a
//              reopen through /proc/self/fd/N
//   unseen     writes "hello" through a stream on the device (the C library's own write) and
//              "abc" with a raw system call: 8 bytes the simulator does not see
//   gone-close_range, gone-closefrom
//              the device's descriptor closed by close_range or closefrom, then an SPI message
//              on its number: "after: RESULT" (a count or an errno's name)
//   null-dup2, null-dup3
//              /dev/null put on the device's number with dup2 or dup3, then the message, a
//              write and an fstat on it: "after: ...", "write after: ...", "fstat after: ..."
//   copy-fcntl the message once more on a copy made with F_DUPFD_CLOEXEC: "copy: RESULT"
//   inherited N
//              no open: the message on descriptor N, which the program was started with
//   vfs-requests
//              the requests that the kernel answers for any descriptor before a driver sees
//              them, FIOCLEX, FIONCLEX and FIONBIO, then the message once more: each request's
//              result with what fcntl then finds, "FIOCLEX: RESULT cloexec 1", ...,
//              "after: RESULT"
//   exec-cloexec PROGRAM ARGS...
//              the device opened with O_CLOEXEC and the message sent, then PROGRAM executed
//   raw-ioctl  the message once more by a raw system call, around the C library: "raw: RESULT"
//   raw-bad    no open: an spidev and an i2c-dev request by raw system calls on descriptor 999,
//              which is not open: "raw spidev: RESULT", "raw i2c-dev: RESULT"
#include "tests/sim/uart_character.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// The character 'A' to the local FPGA's UART.
long send(int fd) {
    return send_uart_character(fd);
}

// One line per open descriptor: "fd N -> what it is".
void print_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        std::perror("descriptor_user: /proc/self/fd");
        return;
    }
    const int own = dirfd(d);
    std::vector<int> fds;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) {
            fds.push_back(std::atoi(e->d_name));
        }
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    for (const int fd : fds) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        std::printf("fd %d -> %s\n", fd, n > 0 ? target : "?");
    }
}

std::string outcome(long result) {
    if (result >= 0) {
        return std::to_string(result);
    }
    const char *name = strerrorname_np(errno);
    return name != nullptr ? name : std::to_string(errno);
}

// The descriptor replaced or closed by the call that the mode names; false when there is none.
bool replace(const std::string &mode, int fd) {
    const int null = mode.rfind("null-", 0) == 0 ? open("/dev/null", O_RDWR) : -1;
    if (mode == "gone-close_range") {
        return close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0) == 0;
    }
    if (mode == "gone-closefrom") {
        closefrom(fd);
        return true;
    }
    if (mode == "null-dup2") {
        return dup2(null, fd) == fd && close(null) == 0;
    }
    if (mode == "null-dup3") {
        return dup3(null, fd, O_CLOEXEC) == fd && close(null) == 0;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "raw-bad") {
        uint8_t bits = 0;
        std::printf("raw spidev: %s\n",
                    outcome(syscall(SYS_ioctl, 999, SPI_IOC_RD_BITS_PER_WORD, &bits)).c_str());
        std::printf("raw i2c-dev: %s\n", outcome(syscall(SYS_ioctl, 999, 0x0703, 0x50)).c_str());
        return 0;
    }
    if (mode == "inherited" && argc > 2) {
        const int given = std::atoi(argv[2]);
        std::printf("inherited: %s\n", outcome(send(given)).c_str());
        return 0;
    }
    if (mode == "exec-cloexec" && argc > 2) {
        const int fd = open("/dev/spidev1.0", O_RDWR | O_CLOEXEC);
        if (fd < 0 || send(fd) < 0) {
            std::perror("descriptor_user");
            return 1;
        }
        execvp(argv[2], argv + 2);
        std::perror("descriptor_user: exec");
        return 1;
    }
    if (mode == "closefrom") {
        syscall(SYS_close_range, 3U, ~0U, 0U);
    }
    const int fd = open("/dev/spidev1.0", O_RDWR);
    if (fd < 0 || send(fd) < 0) {
        std::perror("descriptor_user");
        return 1;
    }
    if (mode == "fds") {
        print_descriptors();
    }
    if (mode == "fdopen" && argc > 2) {
        FILE *stream = fdopen(fd, "r+");
        if (stream == nullptr || fclose(stream) != 0) {
            std::perror("descriptor_user: fdopen");
            return 1;
        }
        const int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::printf("log fd %d, device fd %d\n", log, fd);
        const char line[] = "log line\n";
        if (log < 0 || write(log, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
            std::perror("descriptor_user: log");
            return 1;
        }
        return close(log) == 0 ? 0 : 1;
    }
    if (mode == "copies") {
        const std::string again = "/proc/self/fd/" + std::to_string(fd);
        const int copies[] = {dup(fd), fcntl(fd, F_DUPFD, 20), open(again.c_str(), O_RDWR)};
        for (const int copy : copies) {
            if (copy < 0 || send(copy) < 0) {
                std::perror("descriptor_user: copy");
                return 1;
            }
            close(copy);
        }
    }
    if (replace(mode, fd)) {
        std::printf("after: %s\n", outcome(send(fd)).c_str());
        if (mode.rfind("null-", 0) == 0) {
            struct stat st = {};
            std::printf("write after: %s\n", outcome(write(fd, "x", 1)).c_str());
            const int looked = fstat(fd, &st);
            std::printf("fstat after: %s %u:%u\n",
                        looked == 0 && S_ISCHR(st.st_mode) ? "chr" : "not chr", major(st.st_rdev),
                        minor(st.st_rdev));
            close(fd);
        }
        return 0;
    }
    if (mode == "vfs-requests") {
        int on = 1;
        const long set = ioctl(fd, FIOCLEX);
        std::printf("FIOCLEX: %s cloexec %d\n", outcome(set).c_str(), fcntl(fd, F_GETFD));
        const long unset = ioctl(fd, FIONCLEX);
        std::printf("FIONCLEX: %s cloexec %d\n", outcome(unset).c_str(), fcntl(fd, F_GETFD));
        const long nonblock = ioctl(fd, FIONBIO, &on);
        std::printf("FIONBIO: %s nonblock %d\n", outcome(nonblock).c_str(),
                    (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? 1 : 0);
        std::printf("after: %s\n", outcome(send(fd)).c_str());
    }
    if (mode == "raw-ioctl") {
        std::printf("raw: %s\n", outcome(send_uart_character(fd, 'B', true)).c_str());
    }
    if (mode == "copy-fcntl") {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 30);
        std::printf("copy: %s\n", outcome(copy >= 30 ? send(copy) : -1).c_str());
        close(copy);
    }
    if (mode == "unseen") {
        FILE *stream = fdopen(dup(fd), "w");
        if (stream == nullptr || std::fputs("hello", stream) < 0 || std::fflush(stream) != 0 ||
            syscall(SYS_write, fd, "abc", 3) != 3) {
            std::perror("descriptor_user: unseen");
            return 1;
        }
        std::fclose(stream);
    }
    close(fd);
    return 0;
}
