// Sets and shows spidev's settings through opens, closes and processes, a step per argument, so
// that tests can see which of them the device keeps:
//   open          opens /dev/spidev1.0: the descriptor the steps after it use
//   close         closes that descriptor (the one opened before it is used next)
//   hold          forks a child that keeps a copy of the descriptor open until this program ends
//   mode=M        SPI_IOC_WR_MODE32 with M;  lsb=L  SPI_IOC_WR_LSB_FIRST;  bits=B  the word size
//   speed=HZ      SPI_IOC_WR_MAX_SPEED_HZ
//   show          prints "mode M bits B lsb L speed HZ" as the RD requests read them
// Each request that fails prints "STEP: ERRNO-NAME".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void failed(const std::string &step) {
    const int err = errno;
    const char *name = strerrorname_np(err);
    std::printf("%s: %s\n", step.c_str(), name != nullptr ? name : std::to_string(err).c_str());
}

template <typename T> void set(int fd, unsigned long request, const std::string &step) {
    const size_t eq = step.find('=');
    T value = static_cast<T>(std::strtoul(step.c_str() + eq + 1, nullptr, 0));
    if (ioctl(fd, request, &value) < 0) {
        failed(step);
    }
}

void show(int fd) {
    uint32_t mode = 0;
    uint8_t bits = 0;
    uint8_t lsb = 0;
    uint32_t speed = 0;
    if (ioctl(fd, SPI_IOC_RD_MODE32, &mode) < 0 || ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0 ||
        ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0 ||
        ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
        failed("show");
        return;
    }
    std::printf("mode %u bits %u lsb %u speed %u\n", mode, bits, lsb, speed);
}

} // namespace

int main(int argc, char *argv[]) {
    std::vector<int> fds;
    std::vector<pid_t> children;
    int release[2] = {-1, -1}; // the children wait for its write end to close
    if (pipe(release) != 0) {
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "open") {
            const int fd = open("/dev/spidev1.0", O_RDWR);
            if (fd < 0) {
                failed(step);
                return 1;
            }
            fds.push_back(fd);
            continue;
        }
        if (fds.empty()) {
            std::printf("%s: no descriptor open\n", step.c_str());
            return 2;
        }
        const int fd = fds.back();
        if (step == "close") {
            close(fd);
            fds.pop_back();
        } else if (step == "hold") {
            const pid_t pid = fork();
            if (pid == 0) {
                close(release[1]);
                char c = 0;
                while (read(release[0], &c, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
            children.push_back(pid);
        } else if (step.rfind("mode=", 0) == 0) {
            set<uint32_t>(fd, SPI_IOC_WR_MODE32, step);
        } else if (step.rfind("lsb=", 0) == 0) {
            set<uint8_t>(fd, SPI_IOC_WR_LSB_FIRST, step);
        } else if (step.rfind("bits=", 0) == 0) {
            set<uint8_t>(fd, SPI_IOC_WR_BITS_PER_WORD, step);
        } else if (step.rfind("speed=", 0) == 0) {
            set<uint32_t>(fd, SPI_IOC_WR_MAX_SPEED_HZ, step);
        } else if (step == "show") {
            show(fd);
        } else {
            std::printf("%s: no such step\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    close(release[1]);
    for (const pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
