#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

namespace {

constexpr size_t path_room = sizeof(OpenTarget::path);
// The kernel's limit on the symbolic links one lookup follows, past which it fails with ELOOP.
constexpr int max_links = 40;

// A path being built in place: a lookup must not allocate.
class PathText {
  public:
    const char *c_str() const { return text_; }
    size_t size() const { return len_; }
    bool assign(const char *s, size_t n) {
        len_ = 0;
        return append(s, n);
    }
    bool append(const char *s, size_t n) {
        if (len_ + n >= sizeof(text_)) {
            return false;
        }
        std::memcpy(text_ + len_, s, n);
        len_ += n;
        text_[len_] = '\0';
        return true;
    }
    void truncate(size_t n) {
        len_ = n;
        text_[len_] = '\0';
    }

  private:
    char text_[2 * path_room] = {};
    size_t len_ = 0;
};

// The directory a relative path starts from: the working directory, or the one an openat names.
bool start_directory(int dirfd, PathText &out) {
    char dir[path_room];
    if (dirfd == AT_FDCWD) {
        if (getcwd(dir, sizeof(dir)) == nullptr) {
            return false;
        }
        return out.assign(dir, std::strlen(dir));
    }
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, dir, sizeof(dir) - 1);
    if (n <= 0 || dir[0] != '/') {
        errno = n <= 0 ? EBADF : ENOTDIR;
        return false;
    }
    return out.assign(dir, static_cast<size_t>(n));
}

bool only_slashes(const char *s) {
    while (*s == '/') {
        ++s;
    }
    return *s == '\0';
}

} // namespace

// The path is walked a component at a time as the kernel walks it: "." stays, ".." goes up from
// what is resolved so far, and a component that is a symbolic link is replaced by its target.
// A device file's own name is taken as the board's device without asking the host about it.
OpenTarget open_target(int dirfd, const char *path, int flags) {
    OpenTarget t;
    if (path == nullptr || *path == '\0' || std::strlen(path) >= path_room) {
        return t; // the kernel refuses these itself
    }
    if (device_kind(path) != nullptr) {
        t.kind = OpenTarget::device;
        std::memcpy(t.path, path, std::strlen(path) + 1);
        return t;
    }
    PathText rest;
    if (path[0] != '/') {
        if (!start_directory(dirfd, rest)) {
            if (dirfd != AT_FDCWD) {
                return t; // no directory there: the kernel refuses the open itself
            }
            t.kind = OpenTarget::refused;
            t.err = errno;
            return t;
        }
        static_cast<void>(rest.append("/", 1));
    }
    if (!rest.append(path, std::strlen(path))) {
        t.kind = OpenTarget::refused;
        t.err = ENAMETOOLONG;
        return t;
    }
    PathText done; // absolute, without a trailing slash; empty for the root
    int links = 0;
    size_t pos = 0;
    while (pos < rest.size()) {
        const char *s = rest.c_str();
        while (s[pos] == '/') {
            ++pos;
        }
        const size_t start = pos;
        while (s[pos] != '\0' && s[pos] != '/') {
            ++pos;
        }
        const size_t len = pos - start;
        if (len == 0 || (len == 1 && s[start] == '.')) {
            continue;
        }
        if (len == 2 && s[start] == '.' && s[start + 1] == '.') {
            const char *slash = std::strrchr(done.c_str(), '/');
            done.truncate(slash == nullptr ? 0 : static_cast<size_t>(slash - done.c_str()));
            continue;
        }
        const size_t parent = done.size();
        if (!done.append("/", 1) || !done.append(s + start, len)) {
            t.kind = OpenTarget::refused;
            t.err = ENAMETOOLONG;
            return t;
        }
        const bool last = only_slashes(s + pos);
        if (last && (device_kind(done.c_str()) != nullptr || (flags & O_NOFOLLOW) != 0)) {
            break;
        }
        char target[path_room];
        const ssize_t n = readlink(done.c_str(), target, sizeof(target) - 1);
        if (n <= 0) {
            continue; // no link: a directory, a file, or nothing there
        }
        if (++links > max_links) {
            t.kind = OpenTarget::refused;
            t.err = ELOOP;
            return t;
        }
        PathText next;
        if (!next.assign(target, static_cast<size_t>(n)) ||
            !next.append(s + pos, rest.size() - pos)) {
            t.kind = OpenTarget::refused;
            t.err = ENAMETOOLONG;
            return t;
        }
        rest = next;
        pos = 0;
        done.truncate(target[0] == '/' ? 0 : parent);
    }
    if (device_kind(done.c_str()) != nullptr) {
        if (done.size() >= path_room) {
            t.kind = OpenTarget::refused;
            t.err = ENAMETOOLONG;
            return t;
        }
        t.kind = OpenTarget::device;
        std::memcpy(t.path, done.c_str(), done.size() + 1);
    }
    return t;
}

bool wants_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

Host::Open *Host::open_of(int fd) const {
    if (opens_.empty()) {
        return nullptr;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    for (const std::unique_ptr<Open> &o : opens_) {
        if (o->dev == st.st_dev && o->ino == st.st_ino) {
            return o.get();
        }
    }
    return nullptr;
}

Device *Host::device(int fd) const {
    const auto it = known_.find(fd);
    if (it != known_.end()) {
        return it->second->device.get();
    }
    Open *o = open_of(fd);
    if (o == nullptr) {
        return nullptr;
    }
    known_[fd] = o;
    return o->device.get();
}

std::vector<int> Host::descriptors() const {
    std::vector<int> fds;
    fds.reserve(opens_.size());
    for (const std::unique_ptr<Open> &o : opens_) {
        if (open_of(o->fd) == o.get()) {
            fds.push_back(o->fd);
        }
    }
    return fds;
}

// The file behind a device's descriptor, named after the process, the open and the device
// (spi-1234-1-spidev1.0), so that the launcher can say what landed in it.
int Host::make_file(const char *path, int flags) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const int cloexec = flags & O_CLOEXEC;
    const std::string &folder = board_.folder();
    if (folder.empty()) {
        return memfd_create(name, cloexec != 0 ? MFD_CLOEXEC : 0);
    }
    char file[4096];
    const int n = std::snprintf(file, sizeof file, "%s/%s-%d-%u-%s", folder.c_str(),
                                device_kind(path), static_cast<int>(getpid()), ++files_made_, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return calls_.open(file, O_RDWR | O_CREAT | O_EXCL | cloexec, 0600);
}

int Host::open(const char *path, int flags) {
    int err = 0;
    // The descriptor is a real one, so that the program gets the number the kernel would give.
    int fd = -1;
    std::unique_ptr<Device> device = board_.open_device(
        path, flags, err, [&] { return make_file(path, flags); }, fd);
    if (!device) {
        errno = err;
        deliver_signal(); // a signal at a failed open comes all the same
        return -1;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    opens_.push_back(std::make_unique<Open>(Open{st.st_dev, st.st_ino, fd, std::move(device)}));
    known_[fd] = opens_.back().get();
    deliver_signal();
    return fd;
}

void Host::close(int fd) {
    Open *o = device(fd) != nullptr ? known_[fd] : nullptr;
    if (o == nullptr) {
        return;
    }
    known_.erase(fd);
    // Another descriptor of the same file keeps the device open.
    if (DIR *d = opendir("/proc/self/fd")) {
        bool other = false;
        const int own = dirfd(d);
        while (const dirent *e = readdir(d)) {
            const int n = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && n != fd && n != own && open_of(n) == o) {
                other = true;
                break;
            }
        }
        closedir(d);
        if (other) {
            return;
        }
    }
    board_.event({{"ev", "close"}, {"dev", o->device->kind()}});
    for (auto it = known_.begin(); it != known_.end();) {
        it = it->second == o ? known_.erase(it) : std::next(it);
    }
    opens_.erase(std::find_if(opens_.begin(), opens_.end(),
                              [&](const std::unique_ptr<Open> &p) { return p.get() == o; }));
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
