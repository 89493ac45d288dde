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
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The character 'A' to the local FPGA's UART: one whole message, one register write.
int send(int fd) {
    uint8_t tx[10] = {0x01, 0x00, 0x05, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x41};
    spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.len = sizeof tx;
    return ioctl(fd, SPI_IOC_MESSAGE(1), &t);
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

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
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
