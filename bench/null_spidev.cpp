// A stand-in for /dev/spidev1.0 that answers every register access at once, in the process:
// the flash control register reads erase done, the packet ready registers read 1, every
// transfer moves its bytes. Preloaded into flashload it leaves the program's own work (frames,
// file reads, output) and the call into the C library, without a device model behind it.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint32_t flash_control_reg = 0x04000110;
constexpr uint32_t erase_done = 0x40000000;
constexpr uint32_t ready = 1;

int null_fd = -1;

using OpenFn = int (*)(const char *, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);

bool is_message(unsigned long request) {
    return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
           _IOC_DIR(request) == _IOC_WRITE && _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0;
}

// A read is a request and a reply in two transfers; every other message is writes. Each moves
// all its bytes.
int answer(unsigned long request, void *arg) {
    if (!is_message(request)) {
        return 0;
    }
    const auto *t = static_cast<const spi_ioc_transfer *>(arg);
    const size_t n = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    if (n == 2 && t[1].rx_buf != 0) {
        const auto *request_bytes = reinterpret_cast<const uint8_t *>(t[0].tx_buf);
        auto *reply = reinterpret_cast<uint8_t *>(t[1].rx_buf);
        const uint32_t address = static_cast<uint32_t>(request_bytes[1]) << 24 |
                                 static_cast<uint32_t>(request_bytes[2]) << 16 |
                                 static_cast<uint32_t>(request_bytes[3]) << 8 | request_bytes[4];
        const uint32_t value = address == flash_control_reg ? erase_done : ready;
        reply[0] = 1;
        for (int i = 0; i < 4; ++i) {
            reply[1 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
    }
    int moved = 0;
    for (size_t i = 0; i < n; ++i) {
        moved += static_cast<int>(t[i].len);
    }
    return moved;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (std::strcmp(path, "/dev/spidev1.0") == 0) {
        null_fd = real("/dev/null", O_RDWR);
        return null_fd;
    }
    return real(path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    static const auto real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd == null_fd && fd >= 0) {
        return answer(request, arg);
    }
    return real(fd, request, arg);
}

} // extern "C"
