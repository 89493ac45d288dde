#include "bus/i2c_bus.h"

#include "bus/device_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace boardtools {

int i2c_bus::open(const char *path) {
    i2c_fd = ::open(path, O_RDWR);
    return i2c_fd < 0 ? errno : 0;
}

int i2c_bus::lock() const {
    return lock_device(i2c_fd);
}

int i2c_bus::select_address(uint32_t address) const {
    return ioctl(i2c_fd, I2C_SLAVE, static_cast<unsigned long>(address));
}

ssize_t i2c_bus::write(const uint8_t *bytes, size_t n) const {
    return ::write(i2c_fd, bytes, n);
}

ssize_t i2c_bus::read(uint8_t *bytes, size_t n) const {
    return ::read(i2c_fd, bytes, n);
}

void i2c_bus::close() {
    ::close(i2c_fd);
    i2c_fd = -1;
}

} // namespace boardtools
