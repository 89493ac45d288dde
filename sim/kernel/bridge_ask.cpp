// Requests whose answer is the bridge module's own rather than the kernel's, for the kernel
// check's checks of the module; they have no counterpart under boardsim, whose model plays the
// kernel and not this module. Each request named on the command line is asked of /dev/i2c-1
// and answered on one line as "request: answer".
//
//   boardbridge-ask recv-len   a read whose first byte gives its length (I2C_M_RECV_LEN)
//   boardbridge-ask write      one write of 1 byte to 0x50, the board's address
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint16_t board_address = 0x50;

std::string answer(long r, int err) {
    if (r >= 0) {
        return "ok " + std::to_string(r);
    }
    const char *name = strerrorname_np(err);
    return std::string("error ") + (name != nullptr ? name : std::to_string(err));
}

long rdwr(int fd, i2c_msg &msg, int &err) {
    i2c_rdwr_ioctl_data data = {&msg, 1};
    errno = 0;
    const long r = ioctl(fd, I2C_RDWR, &data);
    err = errno;
    return r;
}

} // namespace

int main(int argc, char *argv[]) {
    const int fd = open("/dev/i2c-1", O_RDWR);
    if (fd < 0) {
        std::printf("ask: cannot open /dev/i2c-1: %s\n", std::strerror(errno));
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string what = argv[i];
        int err = 0;
        if (what == "recv-len") {
            // i2c-dev takes the buffer's first byte as the length so far, and wants room for
            // a whole SMBus block behind it.
            uint8_t in[1 + I2C_SMBUS_BLOCK_MAX] = {1};
            i2c_msg msg = {board_address, I2C_M_RD | I2C_M_RECV_LEN, sizeof in, in};
            const long r = rdwr(fd, msg, err);
            std::printf("i2c read with I2C_M_RECV_LEN: %s\n", answer(r, err).c_str());
        } else if (what == "write") {
            uint8_t out[1] = {0x43};
            i2c_msg msg = {board_address, 0, sizeof out, out};
            const long r = rdwr(fd, msg, err);
            std::printf("i2c write of 1 byte to 0x50: %s\n", answer(r, err).c_str());
        } else {
            std::printf("usage: boardbridge-ask recv-len|write...\n");
            close(fd);
            return 2;
        }
    }
    close(fd);
    return 0;
}
