// A program that does to its descriptors what programs and scripts do, around one SPI message
// on the board: each case is a word on the command line.
//   fds        prints its open descriptors after the message, "fd N -> what it is" each
//   closefrom  closes every descriptor from 3 up first, as a daemon does, then sends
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

// A register read of the local FPGA's version: one whole message.
int send(int fd) {
    uint8_t tx[10] = {0x01, 0x80, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0};
    uint8_t rx[10] = {};
    spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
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
    close(fd);
    return 0;
}
