#include "host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace boardsim {

bool is_device_path(const char *path) {
    return device_kind(path) != nullptr;
}

bool wants_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

Device *Host::device(int fd) const {
    auto it = devices_.find(fd);
    return it == devices_.end() ? nullptr : it->second.get();
}

std::vector<int> Host::descriptors() const {
    std::vector<int> fds;
    fds.reserve(devices_.size());
    for (const auto &d : devices_) {
        fds.push_back(d.first);
    }
    return fds;
}

int Host::open(const char *path, int flags) {
    int err = 0;
    std::unique_ptr<Device> device = board_.open_device(path, flags, err);
    if (!device) {
        errno = err;
        deliver_signal(); // a signal at a failed open comes all the same
        return -1;
    }
    const int fd = calls_.open("/dev/null", O_RDWR);
    if (fd < 0) {
        return -1;
    }
    devices_[fd] = std::move(device);
    deliver_signal();
    return fd;
}

void Host::close(int fd) {
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        return;
    }
    board_.event({{"ev", "close"}, {"dev", it->second->kind()}});
    devices_.erase(it);
}

// A signal that the scenario sends during the operation just run, as the kernel would deliver
// it on the way back from the call; errno stays as the operation left it.
void Host::deliver_signal() {
    const int signal = board_.take_signal();
    if (signal == 0) {
        return;
    }
    const int saved = errno;
    board_.event({{"ev", "signal"}, {"signal", signal_name(signal)}});
    calls_.raise(signal);
    errno = saved;
}

template <typename Op>
long Host::run_operation(Device &d, const char *op, bool transfer, Op &&run) {
    board_.next_op();
    long result = 0;
    int err = 0;
    bool reaches_device = false;
    if (board_.fault(d.kind(), op, transfer, result, err, &reaches_device)) {
        json e = {{"ev", "fault"}, {"dev", d.kind()}, {"op", op}, {"result", result}};
        if (result < 0) {
            e["errno"] = errno_name(err);
        }
        if (reaches_device) {
            e["reaches_device"] = true;
            int ignored = 0;
            static_cast<void>(run(ignored));
        }
        board_.event(e);
    } else {
        err = 0;
        result = run(err);
    }
    if (result < 0) {
        errno = err;
    }
    deliver_signal();
    return result;
}

long Host::ioctl(Device &d, unsigned long request, void *arg) {
    return run_operation(d, "ioctl", d.is_transfer(request),
                         [&](int &err) { return d.ioctl(request, arg, err); });
}

ssize_t Host::read(Device &d, void *buf, size_t n) {
    return run_operation(d, "read", true, [&](int &err) { return d.read(buf, n, err); });
}

ssize_t Host::write(Device &d, const void *buf, size_t n) {
    return run_operation(d, "write", true, [&](int &err) { return d.write(buf, n, err); });
}

int Host::flock(Device &d, int operation) {
    return static_cast<int>(
        run_operation(d, "flock", false, [&](int &err) { return lock(d, operation, err); }));
}

// A lock that another run holds refuses a non-blocking request; a blocking one would wait until
// that run ends, which the simulated run cannot, so it is refused as well and is a broken rule.
long Host::lock(Device &d, int operation, int &err) {
    long result = 0;
    if ((operation & (LOCK_EX | LOCK_SH)) != 0 && board_.held_by_other_run(d.kind())) {
        if ((operation & LOCK_NB) == 0) {
            board_.rule(std::strcmp(d.kind(), "spi") == 0 ? "spidev" : "i2c-dev",
                        "flock without LOCK_NB on a device another run holds: it would wait for "
                        "that run to end");
        }
        err = EWOULDBLOCK;
        result = -1;
    }
    board_.event({{"ev", "flock"}, {"dev", d.kind()}, {"op", operation}, {"result", result}});
    return result;
}

} // namespace boardsim
