#include "sim/core/host.h"

#include "sim/core/board_lock.h"
#include "sim/core/device_locks.h"
#include "sim/core/device_node.h"
#include "sim/core/programs.h"
#include "sim/core/schedule.h"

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
#include <sys/syscall.h>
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
    if (system_fstat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    for (const std::unique_ptr<Open> &o : opens_) {
        if (o->dev == st.st_dev && o->ino == st.st_ino) {
            return o.get();
        }
    }
    return nullptr;
}

Host::Host(Board &board, HostCalls calls) : board_(board), calls_(calls), pid_(getpid()) {}

Device *Host::KnownDescriptors::find(int fd) const {
    if (fd < direct) {
        return find_unlocked(fd);
    }
    const auto it = high_.find(fd);
    return it != high_.end() ? it->second : nullptr;
}

void Host::KnownDescriptors::set(int fd, Device *d) {
    if (fd >= 0 && fd < direct) {
        low_[fd].store(d, std::memory_order_release);
    } else if (fd >= direct) {
        high_[fd] = d;
    }
}

void Host::KnownDescriptors::erase(int fd) {
    set(fd, nullptr);
    high_.erase(fd);
}

void Host::KnownDescriptors::erase_device(const Device *d) {
    for (std::atomic<Device *> &slot : low_) {
        if (slot.load(std::memory_order_relaxed) == d) {
            slot.store(nullptr, std::memory_order_release);
        }
    }
    for (auto it = high_.begin(); it != high_.end();) {
        it = it->second == d ? high_.erase(it) : std::next(it);
    }
}

void Host::KnownDescriptors::clear() {
    for (std::atomic<Device *> &slot : low_) {
        slot.store(nullptr, std::memory_order_release);
    }
    high_.clear();
}

Device *Host::device(int fd) const {
    if (Device *d = known_.find_unlocked(fd)) {
        return d;
    }
    BoardHold hold(board_.state().lock);
    return find_device(fd);
}

Device *Host::find_device(int fd) const {
    if (Device *d = known_.find(fd)) {
        return d;
    }
    Open *o = open_of(fd);
    if (o == nullptr) {
        return nullptr;
    }
    known_.set(fd, o->device.get());
    return o->device.get();
}

Host::Open *Host::open_of_device(const Device &d) const {
    for (const std::unique_ptr<Open> &o : opens_) {
        if (o->device.get() == &d) {
            return o.get();
        }
    }
    return nullptr;
}

std::vector<int> Host::descriptors() const {
    BoardHold hold(board_.state().lock);
    std::vector<int> fds;
    fds.reserve(opens_.size());
    for (const std::unique_ptr<Open> &o : opens_) {
        if (open_of(o->fd) == o.get()) {
            fds.push_back(o->fd);
        }
    }
    return fds;
}

void Host::forget(int fd) {
    BoardHold hold(board_.state().lock);
    known_.erase(fd);
}

void Host::release_all() {
    BoardHold hold(board_.state().lock);
    known_.clear();
    opens_.clear();
}

void Host::adopt(pid_t pid) {
    pid_ = pid;
    if (!shared()) {
        return;
    }
    for (const std::unique_ptr<Open> &o : opens_) {
        begin_use(board_.state(), o->kind, pid_, board_.now_ns());
    }
}

void Host::leave() {
    if (shared()) {
        drop_uses(board_.state(), pid_, board_.now_ns());
    }
}

namespace {

// The access the file behind a device's descriptor is opened with: the program's own, so that
// fcntl's F_GETFL, a raw read or write and an exec see the descriptor as the program opened it.
// An open for neither reading nor writing (access mode 3, for ioctls only) takes a file open for
// both, since the open's flock on its file needs one of them.
int file_access(int flags) {
    const int access = flags & O_ACCMODE;
    return access == O_RDONLY || access == O_WRONLY ? access : O_RDWR;
}

} // namespace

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
    int fd = -1;
    // An earlier image of this process (before an exec) counted its opens from 1 too: its files
    // keep their names, and this open takes the next free one.
    do {
        const int n =
            std::snprintf(file, sizeof file, "%s/%s-%d-%u-%s", folder.c_str(), device_kind(path),
                          static_cast<int>(getpid()), ++files_made_, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd = calls_.open(file, file_access(flags) | O_CREAT | O_EXCL | cloexec, 0600);
    } while (fd < 0 && errno == EEXIST);
    made_ = file;
    // The open holds its file while any copy of its descriptor lives, in any process: another
    // open's flock on the device is taken back when this one is found no longer held.
    if (fd >= 0 && calls_.flock != nullptr) {
        calls_.flock(fd, LOCK_SH);
    }
    return fd;
}

int Host::open(const char *path, int flags) {
    int signal = 0;
    int fd = -1;
    {
        BoardHold hold(board_.state().lock);
        schedule::take_turn(0);
        int err = 0;
        // The descriptor is a real one, so that the program gets the number the kernel would
        // give.
        made_.clear();
        const char *path_kind = device_kind(path);
        const bool first = path_kind != nullptr && !other_open_lives(kind_code(path_kind));
        std::unique_ptr<Device> device = board_.open_device(
            path, flags, err, [&] { return make_file(path, flags); }, fd, first);
        if (!device) {
            signal = take_signal(); // a signal at a failed open comes all the same
            fd = -1;
            errno = err;
        } else {
            struct stat st = {};
            if (system_fstat(fd, st) != 0) {
                err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            const uint8_t kind = kind_code(device->kind());
            opens_.push_back(
                std::make_unique<Open>(Open{st.st_dev, st.st_ino, fd, std::move(device), kind,
                                            made_, path, flags & O_ACCMODE}));
            known_.set(fd, opens_.back()->device.get());
            if (shared()) {
                begin_use(board_.state(), kind, pid_, board_.now_ns());
                note_live_open(kind);
            }
            signal = take_signal();
        }
    }
    deliver_signal(signal);
    return fd;
}

void Host::close(int fd) {
    BoardHold hold(board_.state().lock);
    schedule::take_turn(0);
    const Device *device = find_device(fd);
    Open *o = device != nullptr ? open_of_device(*device) : nullptr;
    if (o == nullptr) {
        return;
    }
    known_.erase(fd);
    // Another descriptor of the same file keeps the device open.
    if (!held_elsewhere(*o, fd)) {
        close_open(o);
    }
}

bool Host::held_elsewhere(const Open &o, int skip) const {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return skip < 0; // unknown: closed only when the program closes one of its own
    }
    bool other = false;
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        const int n = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && n != skip && n != own && open_of(n) == &o) {
            other = true;
            break;
        }
    }
    closedir(d);
    return other;
}

void Host::close_open(Open *o) {
    board_.event({{"ev", "close"}, {"dev", o->device->kind()}});
    if (shared()) {
        end_use(board_.state(), o->kind, pid_, board_.now_ns());
        // The open may have ended with this close, and its lock with it: the flocks that wait
        // for one look again, once this thread's next event shows the descriptor gone.
        if (lock_of(*o) != nullptr) {
            schedule::flock_released(o->kind, board_.now_ns());
        }
    } else {
        unlock(*o); // no other process shares this board's opens
    }
    known_.erase_device(o->device.get());
    opens_.erase(std::find_if(opens_.begin(), opens_.end(),
                              [&](const std::unique_ptr<Open> &p) { return p.get() == o; }));
}

void Host::sweep() {
    BoardHold hold(board_.state().lock);
    known_.clear();
    std::vector<Open *> gone;
    for (const std::unique_ptr<Open> &o : opens_) {
        if (!held_elsewhere(*o, -1)) {
            gone.push_back(o.get());
        }
    }
    for (Open *o : gone) {
        close_open(o);
    }
}

std::string Host::device_path(int fd) const {
    BoardHold hold(board_.state().lock);
    const Device *device = find_device(fd);
    const Open *o = device != nullptr ? open_of_device(*device) : nullptr;
    return o != nullptr ? o->path : "";
}

// Every process of a run starts with this look, so it costs what it must: one stat of each
// descriptor, and the path only of a file on the run folder's file system.
std::vector<DeviceFile> device_files_open(const std::string &folder) {
    std::vector<DeviceFile> found;
    struct stat where = {};
    if (folder.empty() || system_stat(AT_FDCWD, folder.c_str(), where, 0) != 0) {
        return found;
    }
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return found;
    }
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        const int n = std::atoi(e->d_name);
        struct stat st = {};
        if (e->d_name[0] == '.' || n == own || system_fstat(n, st) != 0 ||
            st.st_dev != where.st_dev || !S_ISREG(st.st_mode)) {
            continue;
        }
        char link[64];
        char target[path_room];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", n);
        const ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0 || static_cast<size_t>(len) <= folder.size() + 1) {
            continue;
        }
        target[len] = '\0';
        if (std::strncmp(target, folder.c_str(), folder.size()) != 0 ||
            target[folder.size()] != '/') {
            continue;
        }
        const char *name = target + folder.size() + 1;
        if (std::strncmp(name, "spi-", 4) == 0) {
            found.push_back({n, "spi"});
        } else if (std::strncmp(name, "i2c-", 4) == 0) {
            found.push_back({n, "i2c"});
        }
    }
    closedir(d);
    return found;
}

void Host::inherit() {
    BoardHold hold(board_.state().lock);
    for (const DeviceFile &f : device_files_open(board_.folder())) {
        struct stat st = {};
        if (system_fstat(f.fd, st) != 0) {
            continue;
        }
        if (open_of(f.fd) != nullptr) {
            continue; // another descriptor of an open already taken
        }
        const std::string path = board_.models().path(f.kind);
        char link[64];
        char file[path_room];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", f.fd);
        const ssize_t len = readlink(link, file, sizeof file - 1);
        file[len > 0 ? len : 0] = '\0';
        const uint8_t kind = kind_code(f.kind);
        // The open goes on, its settings as they are: no first open of the device.
        // The file was opened as the program opened the device (file_access).
        const int access = fcntl(f.fd, F_GETFL) & O_ACCMODE;
        opens_.push_back(std::make_unique<Open>(Open{st.st_dev, st.st_ino, f.fd,
                                                     board_.models().open(board_, f.kind, false),
                                                     kind, file, path, access}));
        known_.set(f.fd, opens_.back()->device.get());
        board_.event({{"ev", "inherit"}, {"dev", f.kind}, {"path", path}, {"fd", f.fd}});
        if (shared()) {
            begin_use(board_.state(), kind, pid_, board_.now_ns());
        }
    }
}

// A signal that the scenario sends during the operation just run is taken with the lock held,
// and delivered, as the kernel would deliver it on the way back from the call, without it; errno
// stays as the operation left it.
int Host::take_signal() {
    const int signal = board_.take_signal();
    if (signal != 0) {
        board_.event({{"ev", "signal"}, {"signal", signal_name(signal)}});
    }
    return signal;
}

void Host::deliver_signal(int signal) {
    if (signal == 0) {
        return;
    }
    const int saved = errno;
    calls_.raise(signal);
    errno = saved;
}

template <typename Op>
long Host::run_operation(Device &d, const char *op, bool transfer, Op &&run) {
    long result = 0;
    int err = 0;
    int signal = 0;
    {
        BoardHold hold(board_.state().lock);
        // In board-time order with every other thread's operations and waits; a transfer also
        // waits for its bus, as the controller queues messages.
        const Open *found = open_of_device(d);
        const bool waited = schedule::take_turn(found != nullptr && transfer ? found->kind : 0);
        // A device that another thread closed meanwhile is a descriptor that is no longer open.
        const Open *o = waited ? open_of_device(d) : found;
        if (o == nullptr) {
            errno = EBADF;
            return -1;
        }
        // A flock that waited may find its open closed by another thread since: the open is not
        // looked at after the operation.
        const uint8_t kind = o->kind;
        result = run_locked(*o, d, op, transfer, run, err);
        schedule::bus_done(transfer ? kind : 0);
        if (shared()) {
            touch_use(board_.state(), kind, pid_, board_.now_ns(), use_hint_);
        }
        signal = take_signal();
    }
    if (result < 0) {
        errno = err;
    }
    deliver_signal(signal);
    return result;
}

template <typename Op>
long Host::run_locked(const Open &o, Device &d, const char *op, bool transfer, Op &&run, int &err) {
    board_.next_op();
    long result = 0;
    bool reaches_device = false;
    if (board_.fault(d.kind(), op, transfer, result, err, &reaches_device)) {
        json e = {{"ev", "fault"}, {"dev", d.kind()}, {"op", op}, {"result", result}};
        if (result < 0) {
            e["errno"] = errno_name(err);
        }
        if (reaches_device) {
            e["reaches_device"] = true;
            int ignored = 0;
            static_cast<void>(run(o, ignored));
        }
        board_.event(e);
    } else {
        err = 0;
        result = run(o, err);
    }
    return result;
}

long Host::ioctl(Device &d, unsigned long request, void *arg) {
    return run_operation(d, "ioctl", d.is_transfer(request),
                         [&](const Open &, int &err) { return d.ioctl(request, arg, err); });
}

// As the kernel's read and write: a descriptor not opened for it is refused before the driver.
ssize_t Host::read(Device &d, void *buf, size_t n) {
    return run_operation(d, "read", true, [&](const Open &o, int &err) -> ssize_t {
        if (o.access != O_RDONLY && o.access != O_RDWR) {
            err = EBADF;
            return -1;
        }
        return d.read(buf, n, err);
    });
}

ssize_t Host::write(Device &d, const void *buf, size_t n) {
    return run_operation(d, "write", true, [&](const Open &o, int &err) -> ssize_t {
        if (o.access != O_WRONLY && o.access != O_RDWR) {
            err = EBADF;
            return -1;
        }
        return d.write(buf, n, err);
    });
}

int Host::flock(Device &d, int operation) {
    // As the kernel's flock takes a request before it looks at the file: one of the removed
    // LOCK_MAND kind is done at once and does nothing, and one that is not exactly LOCK_SH,
    // LOCK_EX or LOCK_UN (with or without LOCK_NB) is refused.
    const auto cmd = static_cast<unsigned>(operation);
    if ((cmd & LOCK_MAND) != 0) {
        return 0;
    }
    const unsigned type = cmd & ~static_cast<unsigned>(LOCK_NB);
    if (type != LOCK_SH && type != LOCK_EX && type != LOCK_UN) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(run_operation(
        d, "flock", false, [&](const Open &o, int &err) { return lock(o, operation, err); }));
}

int Host::wait(uint64_t ns, const char *call) {
    BoardHold hold(board_.state().lock);
    return board_.wait(ns, call);
}

// A flock belongs to the open, as the kernel keeps it with the open file description: every
// copy of the open's descriptor, in this process or a forked child, holds it; another open of
// the run, by this program or another one, is refused while one holds it exclusively. A lock
// that another run holds refuses a request the same. A blocking request that another process's
// open refuses waits on the board's clock until that lock goes (an unlock, a conversion, the
// open's last close, its process's death) and then looks again, as the kernel's does. One that
// could never be granted (the program's own other open holds the lock, or another run does)
// would wait for ever: it is refused as well and is a broken rule.
long Host::lock(const Open &o, int operation, int &err) {
    long result = 0;
    const int mode = operation & (LOCK_EX | LOCK_SH | LOCK_UN);
    const uint8_t kind = o.kind;
    const char *const device_kind_name = o.device->kind();
    if (mode != LOCK_UN && o.access != O_RDONLY && o.access != O_WRONLY && o.access != O_RDWR) {
        err = EBADF; // as the kernel refuses a lock on a descriptor open for neither
        result = -1;
    } else if (mode == LOCK_UN) {
        if (unlock(o)) {
            schedule::flock_released(kind, board_.now_ns());
        }
    } else if (mode == LOCK_EX || mode == LOCK_SH) {
        result = take_lock(o, operation, err);
    }
    board_.event(
        {{"ev", "flock"}, {"dev", device_kind_name}, {"op", operation}, {"result", result}});
    return result;
}

long Host::take_lock(const Open &o, int operation, int &err) {
    const bool exclusive = (operation & LOCK_EX) != 0;
    const uint8_t kind = o.kind;
    const uint64_t dev = o.dev;
    const uint64_t ino = o.ino;
    DeviceLockRecord *mine = lock_of(o);
    if (mine != nullptr) {
        if ((mine->exclusive != 0) == exclusive) {
            return 0;
        }
        // The kernel converts a lock by letting the one held go first, whatever becomes of the
        // request: the flocks that it kept out look again.
        *mine = {};
        schedule::flock_released(kind, board_.now_ns());
    }
    const char *model = kind == 1 ? "spidev" : "i2c-dev";
    for (;;) {
        const char *why = nullptr;
        bool waits = false;
        if (board_.held_by_other_run(kind_name(kind))) {
            why = "flock without LOCK_NB on a device another run holds: it would wait for that "
                  "run to end";
        } else {
            // Locks whose opens ended unseen went then: the flocks that waited for them come
            // first, each at its place in board time.
            uint64_t ended = 0;
            if (shared() && calls_.flock != nullptr &&
                drop_ended_locks(board_.state(), kind, &ended) &&
                schedule::flock_released(kind, std::min(ended, board_.now_ns()))) {
                schedule::take_turn(0);
                continue;
            }
            const int holder = lock_holder(kind, dev, ino, exclusive);
            if (holder == holder_own) {
                why = "flock without LOCK_NB on a device that another open of the same process "
                      "holds locked: it would wait for ever";
            } else if (holder == holder_other) {
                waits = true;
            }
        }
        if (why == nullptr && !waits) {
            return record_lock(o, exclusive, err);
        }
        if ((operation & LOCK_NB) != 0) {
            err = EWOULDBLOCK;
            return -1;
        }
        if (waits) {
            const int waited = schedule::flock_wait(kind);
            if (waited == EINTR) {
                err = EINTR;
                return -1;
            }
            if (waited == 0) {
                schedule::take_turn(0);
                // Another thread closed the open's last descriptor meanwhile: the kernel's
                // flock still takes the lock, which goes at once with the file's last
                // reference, and returns 0.
                if (std::none_of(opens_.begin(), opens_.end(),
                                 [&](const std::unique_ptr<Open> &p) { return p.get() == &o; })) {
                    return 0;
                }
                continue;
            }
            why = "flock without LOCK_NB on a device that another open of the run holds locked: "
                  "it would wait for that open to end";
        }
        board_.rule(model, why);
        err = EWOULDBLOCK;
        return -1;
    }
}

DeviceLockRecord *Host::lock_of(const Open &o) {
    for (DeviceLockRecord &l : board_.state().device_locks) {
        if (l.kind == o.kind && l.dev == o.dev && l.ino == o.ino) {
            return &l;
        }
    }
    return nullptr;
}

long Host::record_lock(const Open &o, bool exclusive, int &err) {
    DeviceLockRecord *free = nullptr;
    for (DeviceLockRecord &l : board_.state().device_locks) {
        if (l.kind == 0) {
            free = &l;
            break;
        }
    }
    if (free == nullptr) {
        err = ENOLCK; // more locks at once than the board keeps
        return -1;
    }
    *free = {};
    free->kind = o.kind;
    free->dev = o.dev;
    free->ino = o.ino;
    free->exclusive = exclusive ? 1 : 0;
    free->pid = static_cast<int32_t>(pid_);
    put_text(free->file, o.file.c_str());
    return 0;
}

// Whether an open's file is still held by a descriptor of that open, in any process: then the
// system refuses an exclusive lock of it.
bool Host::file_held(const char *file) const {
    return lock_file_held(file);
}

// On a board of its own the process's opens are all there are; on a run's board each open's
// file tells whether it lives, and the records of those that ended are dropped.
bool Host::other_open_lives(uint8_t kind) {
    if (!shared() || calls_.flock == nullptr) {
        return std::any_of(opens_.begin(), opens_.end(),
                           [&](const std::unique_ptr<Open> &o) { return o->kind == kind; });
    }
    bool lives = false;
    for (LiveOpenRecord &r : board_.state().live_opens) {
        if (r.kind != kind) {
            continue;
        }
        if (file_held(r.file)) {
            lives = true;
        } else {
            r = {};
        }
    }
    return lives;
}

// An open beyond the table's room goes unrecorded: while it lives, an open that finds no other
// takes itself for the first.
void Host::note_live_open(uint8_t kind) {
    if (made_.empty() || calls_.flock == nullptr) {
        return;
    }
    for (LiveOpenRecord &r : board_.state().live_opens) {
        if (r.kind == 0) {
            r.kind = kind;
            put_text(r.file, made_.c_str());
            return;
        }
    }
}

// Who holds a lock on the device that a request of the open (dev, ino) conflicts with: none,
// another process's open, or an open of this process's own (then it can never go while the
// request waits). A lock whose open is no longer held by any descriptor (its file takes an
// exclusive lock of the system's again) went with the open's last close.
int Host::lock_holder(uint8_t kind, uint64_t dev, uint64_t ino, bool exclusive) {
    int holder = holder_none;
    for (DeviceLockRecord &l : board_.state().device_locks) {
        if (l.kind != kind || (l.dev == dev && l.ino == ino) || (!exclusive && l.exclusive == 0)) {
            continue;
        }
        if (l.file[0] != '\0' && calls_.flock != nullptr && !file_held(l.file)) {
            l = {};
            continue;
        }
        const bool own =
            std::any_of(opens_.begin(), opens_.end(), [&](const std::unique_ptr<Open> &p) {
                return p->kind == kind && p->dev == l.dev && p->ino == l.ino;
            });
        if (own) {
            return holder_own;
        }
        holder = holder_other;
    }
    return holder;
}

bool Host::unlock(const Open &o) {
    bool held = false;
    for (DeviceLockRecord &l : board_.state().device_locks) {
        if (l.kind == o.kind && l.dev == o.dev && l.ino == o.ino) {
            l = {};
            held = true;
        }
    }
    return held;
}

} // namespace boardsim
