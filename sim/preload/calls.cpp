// The one list of the C library calls that the simulated board takes over. Each asks the Route
// (interpose.h) whether the call is the board's: a device file's open, an operation on a
// device's descriptor, a wait or a clock of a process on the board; anything else goes to the
// real C library. Besides, the stdio calls on the program's input file and the waits for child
// processes tell the Route what happened, since the board accounts for both.
#include "sim/core/device_node.h"
#include "sim/core/run_timers.h"
#include "sim/core/schedule.h"
#include "sim/core/time_units.h"
#include "sim/preload/interpose.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using boardsim::Device;
using boardsim::Host;
using boardsim::ns_per_ms;
using boardsim::ns_per_s;
using boardsim::ns_per_us;
using boardsim::interpose::Route;
using boardsim::interpose::route;
// The units of a signed count of nanoseconds (a timeout, where -1 is none).
using Ns64 = boardsim::TimeUnits<int64_t>;

namespace {

// No exception leaves the board into the program: a board that fails ends the run, with why.
template <typename F> auto guarded(Route &r, F &&f) {
    try {
        return f();
    } catch (const std::exception &e) {
        r.board_failed(e.what());
    }
    std::abort(); // not reached: board_failed ends the process
}

// Where an open lands: a device file of the board by its path (open_target), or a character
// device of spidev's or i2c-dev's numbers wherever it is, which is the board's device of that
// number, or refused as the board's kernel refuses a number it has no device for. A node of the
// host's own is never opened.
boardsim::OpenTarget open_landing(Route &r, int dirfd, const char *path, int flags) {
    boardsim::OpenTarget t = boardsim::open_target(dirfd, path, flags);
    struct stat st = {};
    if (t.kind != boardsim::OpenTarget::host || path == nullptr || (flags & O_PATH) != 0 ||
        boardsim::system_stat(dirfd, path, st,
                              (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) != 0 ||
        !S_ISCHR(st.st_mode) || boardsim::node_kind(st.st_rdev) == nullptr) {
        return t;
    }
    const char *kind = boardsim::node_kind(st.st_rdev);
    const boardsim::Models *models = guarded(r, [&] { return r.models(); });
    // The kernel's answer for a number none of its drivers serves: spidev's open finds no
    // device of that minor, and i2c-dev has no character device of an adapter it does not have.
    int err = ENXIO;
    const std::string board_path =
        models != nullptr ? boardsim::node_path(st.st_rdev, models->path("spi"), err) : "";
    if (models != nullptr && !board_path.empty() && models->present(kind, board_path) &&
        board_path.size() < sizeof t.path) {
        t.kind = boardsim::OpenTarget::device;
        std::memcpy(t.path, board_path.c_str(), board_path.size() + 1);
        return t;
    }
    std::fprintf(stderr,
                 "boardsim: %s is character device %u:%u, which is none of the board's devices: "
                 "the open fails (%s), as the board's kernel fails it\n",
                 path, major(st.st_rdev), minor(st.st_rdev), std::strerror(err));
    t.kind = boardsim::OpenTarget::refused;
    t.err = err;
    return t;
}

// An open that names a device file of the board, however it spells it, goes to the board; one
// whose lookup fails fails as the kernel would fail it; any other goes to the system.
template <typename Real> int open_file(int dirfd, const char *path, int flags, Real &&real) {
    Route &r = route();
    if (!r.routing()) {
        return real();
    }
    const boardsim::OpenTarget t = open_landing(r, dirfd, path, flags);
    if (t.kind == boardsim::OpenTarget::device) {
        return guarded(r, [&] {
            Host *h = r.join();
            return h != nullptr ? h->open(t.path, flags) : -1;
        });
    }
    if (t.kind == boardsim::OpenTarget::refused) {
        errno = t.err;
        return -1;
    }
    const int fd = real();
    if (fd >= 0) {
        guarded(r, [&] {
            if (Host *h = r.host()) {
                h->forget(fd); // the number is this file's now
            }
            r.file_opened(path, flags);
        });
    }
    return fd;
}

// The mode argument of a variadic open, begun with va_start after flags: present only where
// the flags ask the file to be made (O_CREAT, O_TMPFILE), 0 otherwise. The caller ends ap.
mode_t open_mode(int flags, va_list ap) {
    if (!boardsim::wants_mode(flags)) {
        return 0;
    }
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, the caller began ap
    return static_cast<mode_t>(va_arg(ap, int));
}

// The simulated device behind a descriptor of a process on the board, or nullptr.
Device *device_of(Route &r, int fd) {
    Host *h = r.routing() ? r.host_for(fd) : nullptr;
    return h != nullptr ? h->device(fd) : nullptr;
}

// The same, for a close: a device that an exec left open is closed without the process coming
// on the board for it.
Device *open_device_of(Route &r, int fd) {
    Host *h = r.host();
    return h != nullptr ? h->device(fd) : nullptr;
}

// A look at a path (stat, lstat, fstatat, statx) that the system answered with result and st:
// a device file of the board, however it is spelled, is the board's node, and one the board does
// not have is not there. Only an empty file, a character device or nothing at the path can be
// one, so that the lookup is done for those alone.
int look_at_path(Route &r, int dirfd, const char *path, bool follow, int result, struct stat &st) {
    const int err = errno;
    const bool maybe = result == 0 ? (S_ISREG(st.st_mode) && st.st_size == 0) || S_ISCHR(st.st_mode)
                                   : err == ENOENT;
    if (!r.routing() || path == nullptr || !maybe) {
        return result;
    }
    const boardsim::OpenTarget t = boardsim::open_target(dirfd, path, follow ? 0 : O_NOFOLLOW);
    const boardsim::Models *models =
        t.kind == boardsim::OpenTarget::device ? guarded(r, [&] { return r.models(); }) : nullptr;
    if (models == nullptr) {
        errno = err;
        return result;
    }
    if (!models->present(boardsim::device_kind(t.path), t.path)) {
        errno = ENOENT;
        return -1;
    }
    boardsim::device_node_stat(t.path, st);
    return 0;
}

// An access check of a path that the system answered with result: a device file that the board
// does not have is not there, and one the board has, with no file at its path, is its node,
// which the run's user may read and write but not execute.
int access_answer(int dirfd, const char *path, int mode, int flags, int result) {
    Route &r = route();
    if (!r.routing() || path == nullptr) {
        return result;
    }
    const int err = errno;
    const bool follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
    struct stat st = {};
    const int looked = boardsim::system_stat(dirfd, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    const int seen = look_at_path(r, dirfd, path, follow, looked, st);
    if (seen != 0 && looked == 0) {
        errno = ENOENT;
        return -1;
    }
    if (seen == 0 && looked != 0) {
        errno = (mode & X_OK) != 0 ? EACCES : err;
        return (mode & X_OK) != 0 ? -1 : 0;
    }
    errno = err;
    return result;
}

// A look at a descriptor (fstat): a device's is its node's.
int look_at_descriptor(Route &r, int fd, int result, struct stat &st) {
    Host *h = r.routing() ? r.host_for(fd) : nullptr;
    if (h == nullptr) {
        return result;
    }
    const int err = errno;
    const std::string path = guarded(r, [&] { return h->device_path(fd); });
    if (path.empty()) {
        errno = err;
        return result;
    }
    boardsim::device_node_stat(path.c_str(), st);
    return 0;
}

// statx's fields from stat's, as the kernel fills them for a device node.
void to_statx(const struct stat &st, unsigned mask, struct statx &x) {
    const struct statx_timestamp none = {};
    const struct statx_timestamp btime = x.stx_btime;
    x = {};
    x.stx_mask = STATX_BASIC_STATS;
    x.stx_blksize = static_cast<uint32_t>(st.st_blksize);
    x.stx_nlink = static_cast<uint32_t>(st.st_nlink);
    x.stx_uid = st.st_uid;
    x.stx_gid = st.st_gid;
    x.stx_mode = static_cast<uint16_t>(st.st_mode);
    x.stx_ino = st.st_ino;
    x.stx_size = static_cast<uint64_t>(st.st_size);
    x.stx_blocks = static_cast<uint64_t>(st.st_blocks);
    const auto stamp = [](const timespec &t) {
        struct statx_timestamp s = {};
        s.tv_sec = t.tv_sec;
        s.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
        return s;
    };
    x.stx_atime = stamp(st.st_atim);
    x.stx_mtime = stamp(st.st_mtim);
    x.stx_ctime = stamp(st.st_ctim);
    x.stx_btime = (mask & STATX_BTIME) != 0 ? btime : none;
    x.stx_rdev_major = major(st.st_rdev);
    x.stx_rdev_minor = minor(st.st_rdev);
    x.stx_dev_major = major(st.st_dev);
    x.stx_dev_minor = minor(st.st_dev);
}

// Whether a pread or pwrite of n bytes at offset goes on as a read or write of the device: the
// kernel refuses a negative offset, spidev, a stream, every offset, and i2c-dev one whose end
// runs past the largest position (errno set).
bool takes_position(const Device &d, off_t offset, size_t n) {
    if (offset < 0 || std::strcmp(d.kind(), "spi") == 0) {
        errno = offset < 0 ? EINVAL : ESPIPE;
        return false;
    }
    if (n <= static_cast<size_t>(INT64_MAX) &&
        static_cast<uint64_t>(offset) + n > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The requests that the kernel answers for any descriptor before its driver sees them (the
// close-on-exec flag, non-blocking mode, and asynchronous mode, which neither spidev nor i2c-dev
// offers): on a device's descriptor the system answers them as the kernel does, since the file
// behind it is a descriptor of the same kind.
bool answered_by_the_system(unsigned long request) {
    return request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC;
}

// A call that gave a new descriptor (when made is true): a number that the system just gave is
// no device by an old lookup.
int new_descriptor(bool made, int fd) {
    Route &r = route();
    if (made && fd >= 0 && r.routing()) {
        if (Host *h = r.host()) {
            guarded(r, [&] { h->forget(fd); });
        }
    }
    return fd;
}

bool empty_path(const char *path) {
    return path == nullptr || *path == '\0';
}

// A directory entry of a regular file with a device file's name (a run's own /dev holds one at
// each usual name): the board's node when the board has that device, else no entry at all, as
// the board's /dev lists only the devices its kernel made.
template <typename Entry, typename Real> Entry *list_entry(DIR *dir, Real &&real) {
    Route &r = route();
    for (;;) {
        Entry *e = real(dir);
        if (e == nullptr || e->d_type != DT_REG || !r.routing() ||
            (std::strncmp(e->d_name, "spidev", 6) != 0 &&
             std::strncmp(e->d_name, "i2c-", 4) != 0)) {
            return e;
        }
        const boardsim::OpenTarget t = boardsim::open_target(dirfd(dir), e->d_name, O_NOFOLLOW);
        const boardsim::Models *models = t.kind == boardsim::OpenTarget::device
                                             ? guarded(r, [&] { return r.models(); })
                                             : nullptr;
        if (models == nullptr) {
            return e;
        }
        if (models->present(boardsim::device_kind(t.path), t.path)) {
            e->d_type = DT_CHR;
            return e;
        }
    }
}

// The system's descriptors may have been closed unseen: the board's host looks at them again.
void descriptors_changed(Route &r) {
    if (!r.routing()) {
        return;
    }
    if (Host *h = r.host()) {
        guarded(r, [&] { h->sweep(); });
    } else {
        guarded(r, [&] { r.descriptors_closed(); });
    }
}

// One operation on a simulated device, as the board's host runs it.
template <typename Op>
long device_op(Route &r, Device &d, const char *op, const void *buf, size_t n, Op &&run) {
    return guarded(r, [&] {
        r.before_device_op();
        const long result = run(*r.host());
        const int err = errno;
        r.after_device_op(d, op, buf, n, result);
        errno = err;
        return result;
    });
}

// The board's clock that this process's clock reads and waits are on, or nullptr: then they
// are the host's.
boardsim::ClockState *board_clock(Route &r) {
    return r.routing() ? guarded(r, [&] { return r.board_clock(); }) : nullptr;
}

// A board wait: 0 once it ended, or EINTR when a handled signal ended it first; *left then the
// board time it had still to go.
int wait_ns(Route &r, uint64_t ns, const char *call, uint64_t *left = nullptr) {
    boardsim::ClockState *c = r.board_clock();
    const uint64_t from = c != nullptr ? boardsim::schedule::now(*c) : 0;
    const int result = guarded(r, [&] { return r.wait(ns, call); });
    if (left != nullptr) {
        const uint64_t took = c != nullptr ? boardsim::schedule::now(*c) - from : ns;
        *left = result == EINTR && took < ns ? ns - took : 0;
    }
    return result;
}

// A read of a clock id of the board's, its cost counted.
timespec read_clock(boardsim::ClockState &c, boardsim::ClockBase base) {
    return boardsim::to_timespec(boardsim::base_ns(c, base) +
                                 boardsim::schedule::read_clock(c, boardsim::clock_read_ns));
}

bool valid(const timespec *t) {
    return t != nullptr && t->tv_sec >= 0 && t->tv_nsec >= 0 &&
           static_cast<uint64_t>(t->tv_nsec) < ns_per_s;
}

// Past forever_ns a wait never ends: the product is not let wrap.
uint64_t to_ns(const timespec *t) {
    const auto s = static_cast<uint64_t>(t->tv_sec);
    if (s >= boardsim::forever_ns / ns_per_s) {
        return boardsim::forever_ns;
    }
    return boardsim::board_sum(s * ns_per_s, static_cast<uint64_t>(t->tv_nsec));
}

uint64_t to_ns(const timeval *t) {
    const auto s = static_cast<uint64_t>(t->tv_sec);
    if (s >= boardsim::forever_ns / ns_per_s) {
        return boardsim::forever_ns;
    }
    return boardsim::board_sum(s * ns_per_s, static_cast<uint64_t>(t->tv_usec) * ns_per_us);
}

timespec left_as_timespec(uint64_t ns) {
    return ns >= boardsim::forever_ns ? timespec{INT64_MAX, 0} : boardsim::to_timespec(ns);
}

// A timeout that a pure wait takes on the board's clock: a valid one that is not zero (a zero
// timeout is a check, which the C library makes).
bool board_timeout(const timespec *t) {
    return valid(t) && to_ns(t) > 0;
}

bool valid(const timeval *t) {
    return t != nullptr && t->tv_sec >= 0 && t->tv_usec >= 0 &&
           static_cast<uint64_t>(t->tv_usec) < ns_per_s / ns_per_us;
}

bool board_timeout(const timeval *t) {
    return valid(t) && (t->tv_sec > 0 || t->tv_usec > 0);
}

// Whether select's sets hold no descriptor below nfds.
bool watches_none(int nfds, const fd_set *r, const fd_set *w, const fd_set *e) {
    if (nfds < 0 || nfds > FD_SETSIZE) {
        return false;
    }
    for (int fd = 0; fd < nfds; ++fd) {
        if ((r != nullptr && FD_ISSET(fd, r)) || (w != nullptr && FD_ISSET(fd, w)) ||
            (e != nullptr && FD_ISSET(fd, e))) {
            return false;
        }
    }
    return true;
}

// Whether poll's list holds no descriptor (the kernel skips negative ones).
bool watches_none(const pollfd *fds, nfds_t n) {
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd >= 0) {
            return false;
        }
    }
    return true;
}

// Whether an epoll instance watches no descriptor, as the kernel lists them in fdinfo; false
// when that cannot be read.
bool watches_none(int epfd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", epfd);
    const int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n = 0; (n = REAL(read)(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    REAL(close)(fd);
    return text.find("tfd:") == std::string::npos;
}

// A timerfd on the board's clock. Its descriptor is a real timerfd that is never armed, so the
// program can close it, and a read with no expiry to come blocks as the kernel's would; its
// timer is kept here, in board time.
struct BoardTimer {
    int fd;
    boardsim::ClockBase base;
    bool armed;
    uint64_t next_ns; // board time of the next expiry, while armed
    uint64_t interval_ns;
    uint64_t expired; // expirations not yet read
};

std::mutex timers_lock;
std::vector<BoardTimer> timers; // under timers_lock
bool any_timer = false;         // whether timers holds any; read without the lock

// The timer of a descriptor, with timers_lock held.
BoardTimer *timer_of(int fd) {
    if (!__atomic_load_n(&any_timer, __ATOMIC_ACQUIRE)) {
        return nullptr;
    }
    for (BoardTimer &t : timers) {
        if (t.fd == fd) {
            return &t;
        }
    }
    return nullptr;
}

bool is_timer(int fd) {
    if (!__atomic_load_n(&any_timer, __ATOMIC_ACQUIRE)) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    return timer_of(fd) != nullptr;
}

void forget_timer(int fd) {
    if (!__atomic_load_n(&any_timer, __ATOMIC_ACQUIRE)) {
        return;
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    std::erase_if(timers, [&](const BoardTimer &t) { return t.fd == fd; });
    __atomic_store_n(&any_timer, !timers.empty(), __ATOMIC_RELEASE);
}

void forget_timers(unsigned first, unsigned last) {
    if (!__atomic_load_n(&any_timer, __ATOMIC_ACQUIRE)) {
        return;
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    std::erase_if(timers, [&](const BoardTimer &t) {
        return static_cast<unsigned>(t.fd) >= first && static_cast<unsigned>(t.fd) <= last;
    });
    __atomic_store_n(&any_timer, !timers.empty(), __ATOMIC_RELEASE);
}

// Counts the expirations up to the board's time now.
void advance(BoardTimer &t, uint64_t now) {
    if (!t.armed || now < t.next_ns) {
        return;
    }
    if (t.interval_ns == 0) {
        ++t.expired;
        t.armed = false;
        return;
    }
    const uint64_t k = (now - t.next_ns) / t.interval_ns + 1;
    t.expired += k;
    t.next_ns += k * t.interval_ns;
}

itimerspec timer_setting(const BoardTimer &t, uint64_t now) {
    itimerspec v = {};
    v.it_interval = boardsim::to_timespec(t.interval_ns);
    if (t.armed && t.next_ns > now) {
        v.it_value = boardsim::to_timespec(t.next_ns - now);
    }
    return v;
}

bool has_timer(const pollfd *fds, nfds_t n) {
    if (!__atomic_load_n(&any_timer, __ATOMIC_ACQUIRE)) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd >= 0 && timer_of(fds[i].fd) != nullptr) {
            return true;
        }
    }
    return false;
}

// Marks the timers of the list that have expired by now as readable; how many entries are
// ready, those the real check found included.
int timers_ready(pollfd *fds, nfds_t n, const std::vector<bool> &timer_at, uint64_t now,
                 uint64_t *next) {
    int ready = 0;
    const std::lock_guard<std::mutex> hold(timers_lock);
    for (nfds_t i = 0; i < n; ++i) {
        if (timer_at[i]) {
            fds[i].revents = 0;
            BoardTimer *t = timer_of(fds[i].fd);
            if (t != nullptr && (fds[i].events & POLLIN) != 0) {
                advance(*t, now);
                if (t->expired > 0) {
                    fds[i].revents = POLLIN;
                } else if (t->armed && next != nullptr) {
                    *next = std::min(*next, t->next_ns);
                }
            }
        }
        ready += fds[i].revents != 0 ? 1 : 0;
    }
    return ready;
}

// A poll of a list that holds timerfds of the board's clock. The other descriptors get the real
// check without a timeout; when nothing is ready, the wait takes the board's time to the first
// expiry, or to the timeout (timeout_ns; none when -1) when that comes first. With no timer
// armed, the other descriptors are waited on as without timers.
int poll_with_timers(Route &r, boardsim::ClockState &c, pollfd *fds, nfds_t n, int64_t timeout_ns,
                     const sigset_t *mask, const char *call) {
    std::vector<pollfd> real(fds, fds + n);
    std::vector<bool> timer_at(n, false);
    bool others = false;
    {
        const std::lock_guard<std::mutex> hold(timers_lock);
        for (nfds_t i = 0; i < n; ++i) {
            timer_at[i] = fds[i].fd >= 0 && timer_of(fds[i].fd) != nullptr;
            others = others || (fds[i].fd >= 0 && !timer_at[i]);
            real[i].fd = timer_at[i] ? -1 : fds[i].fd;
        }
    }
    const timespec zero = {};
    if (REAL(ppoll)(real.data(), n, &zero, mask) < 0) {
        return -1;
    }
    for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = real[i].revents;
    }
    uint64_t next = UINT64_MAX;
    const uint64_t now = boardsim::schedule::now(c);
    if (const int ready = timers_ready(fds, n, timer_at, now, &next);
        ready > 0 || timeout_ns == 0) {
        return ready;
    }
    if (next == UINT64_MAX && (others || timeout_ns < 0)) {
        // No board timer can end this wait: it is the real descriptors' (or it never ends).
        const timespec t = boardsim::to_timespec(static_cast<uint64_t>(timeout_ns));
        const int got = REAL(ppoll)(real.data(), n, timeout_ns < 0 ? nullptr : &t, mask);
        for (nfds_t i = 0; got >= 0 && i < n; ++i) {
            fds[i].revents = real[i].revents;
        }
        return got;
    }
    uint64_t ns = next - now;
    if (timeout_ns >= 0 && static_cast<uint64_t>(timeout_ns) < ns) {
        ns = static_cast<uint64_t>(timeout_ns);
    }
    if (wait_ns(r, ns, call) == EINTR) {
        errno = EINTR;
        return -1;
    }
    return timers_ready(fds, n, timer_at, boardsim::schedule::now(c), nullptr);
}

// select's sets as poll's list, for a wait that watches a timerfd of the board's.
int select_with_timers(Route &r, boardsim::ClockState &c, int nfds, fd_set *reads, fd_set *writes,
                       fd_set *errors, int64_t timeout_ns, const sigset_t *mask, const char *call) {
    std::vector<pollfd> fds;
    for (int fd = 0; fd < nfds; ++fd) {
        const short events =
            static_cast<short>((reads != nullptr && FD_ISSET(fd, reads) ? POLLIN : 0) |
                               (writes != nullptr && FD_ISSET(fd, writes) ? POLLOUT : 0) |
                               (errors != nullptr && FD_ISSET(fd, errors) ? POLLPRI : 0));
        if (events != 0) {
            fds.push_back({fd, events, 0});
        }
    }
    if (poll_with_timers(r, c, fds.data(), fds.size(), timeout_ns, mask, call) < 0) {
        return -1;
    }
    int ready = 0;
    for (const pollfd &p : fds) {
        if ((p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
    }
    for (fd_set *set : {reads, writes, errors}) {
        if (set != nullptr) {
            FD_ZERO(set);
        }
    }
    for (const pollfd &p : fds) {
        const auto mark = [&](fd_set *set, short when) {
            if (set != nullptr && (p.revents & when) != 0) {
                FD_SET(p.fd, set);
                ++ready;
            }
        };
        mark(reads, POLLIN | POLLHUP | POLLERR);
        mark(writes, POLLOUT | POLLERR);
        mark(errors, POLLPRI);
    }
    return ready;
}

bool select_has_timer(int nfds, const fd_set *r, const fd_set *w, const fd_set *e) {
    if (!__atomic_load_n(&any_timer, __ATOMIC_ACQUIRE) || nfds < 0 || nfds > FD_SETSIZE) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    for (int fd = 0; fd < nfds; ++fd) {
        if (((r != nullptr && FD_ISSET(fd, r)) || (w != nullptr && FD_ISSET(fd, w)) ||
             (e != nullptr && FD_ISSET(fd, e))) &&
            timer_of(fd) != nullptr) {
            return true;
        }
    }
    return false;
}

// A read of a timerfd of the board's: the expirations so far, after a wait on the board's clock
// to the next one when there are none yet.
ssize_t timer_read(Route &r, boardsim::ClockState &c, int fd, void *buf, size_t n) {
    if (n < sizeof(uint64_t)) {
        errno = EINVAL;
        return -1;
    }
    uint64_t expired = 0;
    for (bool waited = false;; waited = true) {
        std::unique_lock<std::mutex> hold(timers_lock);
        BoardTimer *t = timer_of(fd);
        if (t == nullptr) {
            hold.unlock();
            return REAL(read)(fd, buf, n);
        }
        const uint64_t now = boardsim::schedule::now(c);
        advance(*t, now);
        if (t->expired > 0) {
            expired = t->expired;
            t->expired = 0;
            break;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (!t->armed || waited || (flags >= 0 && (flags & O_NONBLOCK) != 0)) {
            // No expiry to come: the real descriptor, never armed, answers as the kernel would.
            hold.unlock();
            return REAL(read)(fd, buf, n);
        }
        const uint64_t ns = t->next_ns - now;
        hold.unlock();
        if (wait_ns(r, ns, "read") == EINTR) {
            errno = EINTR;
            return -1;
        }
    }
    std::memcpy(buf, &expired, sizeof expired);
    return sizeof expired;
}

void note_stream(FILE *file, const char *path, const char *mode) {
    if (file != nullptr) {
        Route &r = route();
        guarded(r, [&] {
            if (Host *h = r.host()) {
                h->forget(fileno(file));
            }
            r.stream_opened(file, path, mode);
        });
    }
}

bool faulted(Route &r, FILE *stream) {
    return guarded(r, [&] { return r.faulted_input(stream); });
}

// The open flags of an fopen mode, as the C library takes them.
int stream_flags(const char *mode) {
    int flags = mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_CREAT;
    flags |= mode[0] == 'w' ? O_TRUNC : 0;
    flags |= mode[0] == 'a' ? O_APPEND : 0;
    for (const char *m = mode + 1; *m != '\0' && *m != ','; ++m) {
        if (*m == '+') {
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        } else if (*m == 'e') {
            flags |= O_CLOEXEC;
        } else if (*m == 'x') {
            flags |= O_EXCL;
        }
    }
    return flags;
}

// The stdio calls of a stream on a device: each read and write of its buffer is one operation on
// the board, as the kernel takes the C library's own reads and writes.
ssize_t stream_read(void *cookie, char *buf, size_t n) {
    return read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, n);
}

ssize_t stream_write(void *cookie, const char *buf, size_t n) {
    return write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, n);
}

int stream_close(void *cookie) {
    return close(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
}

// An fopen of a device file of the board: a stream whose reads and writes go to the board, and
// whose fileno is the device's descriptor (std::fstream reads and writes through it, a program
// may give it to ioctl). Any other file is the system's.
template <typename Real> FILE *open_stream(const char *path, const char *mode, Real &&real) {
    Route &r = route();
    if (r.routing() && path != nullptr && mode != nullptr &&
        (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a')) {
        const boardsim::OpenTarget t = open_landing(r, AT_FDCWD, path, 0);
        if (t.kind == boardsim::OpenTarget::refused) {
            errno = t.err;
            return nullptr;
        }
        if (t.kind == boardsim::OpenTarget::device) {
            const int fd = open(path, stream_flags(mode), 0666);
            if (fd < 0) {
                return nullptr;
            }
            const cookie_io_functions_t calls = {stream_read, stream_write, nullptr, stream_close};
            FILE *file =
                fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, calls);
            if (file == nullptr) {
                const int err = errno;
                close(fd);
                errno = err;
                return nullptr;
            }
            file->_fileno = fd; // glibc's field: fileno gives it, the stream's calls stay ours
            return file;
        }
    }
    FILE *file = real();
    note_stream(file, path, mode);
    return file;
}

void refuse_reopen(const char *path) {
    Route &r = route();
    if (r.routing() && path != nullptr &&
        open_landing(r, AT_FDCWD, path, 0).kind == boardsim::OpenTarget::device) {
        std::fprintf(stderr,
                     "boardsim: %s reopened a stream onto %s with freopen, which the simulated "
                     "board cannot take: the run stops\n",
                     program_invocation_short_name, path);
        boardsim::interpose::end_run();
    }
}

// A call of the wait family that may sleep until a child ends: the schedule counts the thread as
// asleep meanwhile, so that a run of a shell and its tool pays no look at /proc per operation.
class SleepOnChild {
  public:
    explicit SleepOnChild(bool sleeps) : sleeps_(sleeps) {
        if (sleeps_) {
            boardsim::schedule::kernel_sleep(true);
        }
    }
    ~SleepOnChild() {
        if (sleeps_) {
            const int err = errno;
            boardsim::schedule::kernel_sleep(false);
            errno = err;
        }
    }
    SleepOnChild(const SleepOnChild &) = delete;
    SleepOnChild &operator=(const SleepOnChild &) = delete;

  private:
    bool sleeps_;
};

// Whoever reaps a program of the board writes down how it ended.
void reaped(pid_t pid, int st) {
    if (pid > 0) {
        Route &r = route();
        guarded(r, [&] { r.reaped(pid, st); });
    }
}

// The timers of the board's clock (run_timers.h): alarm and setitimer's ITIMER_REAL, and
// timer_create's on the realtime, monotonic and boottime clocks with a signal or a thread's id
// to notify. The CPU-time timers, SIGEV_THREAD and the other clocks are the host's.
bool board_timers(Route &r) {
    return board_clock(r) != nullptr && boardsim::timers::on();
}

timeval to_timeval(uint64_t ns) {
    const timespec t = left_as_timespec(ns);
    return {t.tv_sec, static_cast<suseconds_t>(t.tv_nsec / boardsim::TimeUnits<long>::ns_per_us)};
}

itimerspec to_itimerspec(uint64_t value, uint64_t interval) {
    return {left_as_timespec(interval), left_as_timespec(value)};
}

// Board timers are told from the C library's by their ids: the kernel's are small numbers, and
// glibc's own SIGEV_THREAD timers are negative.
constexpr uintptr_t board_timer_ids = 0x5b000000;

bool board_timer(timer_t id, int &n) {
    const auto v = reinterpret_cast<uintptr_t>(id);
    if (v < board_timer_ids || v >= board_timer_ids + 0x100000) {
        return false;
    }
    n = static_cast<int>(v - board_timer_ids);
    return true;
}

// A seek from the end of a file that is reported larger: to where that end would be, past the
// bytes it holds, where reads find nothing.
template <typename Real> int seek_stream(FILE *stream, off_t offset, int whence, Real &&real) {
    if (whence == SEEK_END && stream != nullptr) {
        Route &r = route();
        const int fd = fileno(stream);
        const uint64_t over = fd >= 0 ? guarded(r, [&] { return r.input_size_over(fd); }) : 0;
        struct stat st = {};
        if (over != 0 && REAL(fstat)(fd, &st) == 0) {
            return real(st.st_size + static_cast<off_t>(over) + offset, SEEK_SET);
        }
    }
    return real(offset, whence);
}

// The makers of threads and processes are taken only where a run has a schedule. A board of
// the process's own (the fuzzers') has none, and there a pthread_create of this file would stand
// in front of the sanitizer runtime's own, linked into the same program, which then never hears
// of the threads made: their stacks go unscanned, and what they hold is reported as leaked.
#ifndef BOARDSIM_OWN_BOARD_ONLY
struct ThreadStart {
    void *(*run)(void *);
    void *arg;
    boardsim::schedule::Room room;
};

void *start_thread(void *p) {
    const ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    boardsim::schedule::thread_started(start.room);
    return start.run(start.arg);
}

pthread_mutex_t spawn_mutex = PTHREAD_MUTEX_INITIALIZER;

template <typename Real> int spawn_in_order(pid_t *pid, Real &&real) {
    if (!boardsim::schedule::on()) {
        return real(pid);
    }
    pthread_mutex_lock(&spawn_mutex);
    const boardsim::schedule::Room room = boardsim::schedule::make_room(true);
    pid_t child = -1;
    const int r = real(&child);
    boardsim::schedule::made(room, r == 0 ? child : -1);
    pthread_mutex_unlock(&spawn_mutex);
    if (r == 0 && pid != nullptr) {
        *pid = child;
    }
    return r;
}
#endif

} // namespace

extern "C" {

// The fortified entry points that a -D_FORTIFY_SOURCE build calls in place of open, read and
// fread. The C library declares them only for fortified code; the names are the library's own.
// NOLINTBEGIN(bugprone-reserved-identifier)
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
ssize_t __pread_chk(int fd, void *buf, size_t n, off_t offset, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t n, off64_t offset, size_t buflen);
size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream);
[[noreturn]] void __chk_fail();
// NOLINTEND(bugprone-reserved-identifier)

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(open)(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(open64)(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return open_file(dirfd, path, flags, [&] { return REAL(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return open_file(dirfd, path, flags, [&] { return REAL(openat64)(dirfd, path, flags, mode); });
}

// The fortified opens take no mode: the C library calls them only without O_CREAT and
// O_TMPFILE. A file they open is noted as the plain open notes it.
int __open_2(const char *path, int flags) {
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(__open_2)(path, flags); });
}

int __open64_2(const char *path, int flags) {
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(__open64_2)(path, flags); });
}

int __openat_2(int dirfd, const char *path, int flags) {
    return open_file(dirfd, path, flags, [&] { return REAL(__openat_2)(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return open_file(dirfd, path, flags, [&] { return REAL(__openat64_2)(dirfd, path, flags); });
}

int close(int fd) {
    Route &r = route();
    if (open_device_of(r, fd) != nullptr) {
        guarded(r, [&] { r.host()->close(fd); });
    }
    forget_timer(fd);
    const int result = REAL(close)(fd);
    if (result == 0 && r.routing() && r.host() == nullptr) {
        guarded(r, [&] { r.descriptors_closed(); });
    }
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Route &r = route();
    if (answered_by_the_system(request)) {
        return REAL(ioctl)(fd, request, arg);
    }
    if (Device *d = device_of(r, fd)) {
        return static_cast<int>(
            device_op(r, *d, "ioctl", arg, 0, [&](Host &h) { return h.ioctl(*d, request, arg); }));
    }
    return REAL(ioctl)(fd, request, arg);
}

int flock(int fd, int operation) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        return static_cast<int>(
            device_op(r, *d, "flock", nullptr, 0, [&](Host &h) { return h.flock(*d, operation); }));
    }
    return REAL(flock)(fd, operation);
}

int raise(int signal) {
    Route &r = route();
    guarded(r, [&] { r.before_signal(signal); });
    return REAL(raise)(signal);
}

ssize_t read(int fd, void *buf, size_t n) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        return device_op(r, *d, "read", buf, n, [&](Host &h) { return h.read(*d, buf, n); });
    }
    if (boardsim::ClockState *c = is_timer(fd) ? board_clock(r) : nullptr) {
        return timer_read(r, *c, fd, buf, n);
    }
    return REAL(read)(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        if (n > buflen) {
            __chk_fail();
        }
        return device_op(r, *d, "read", buf, n, [&](Host &h) { return h.read(*d, buf, n); });
    }
    if (boardsim::ClockState *c = is_timer(fd) ? board_clock(r) : nullptr) {
        if (n > buflen) {
            __chk_fail();
        }
        return timer_read(r, *c, fd, buf, n);
    }
    return REAL(__read_chk)(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        return device_op(r, *d, "write", buf, n, [&](Host &h) { return h.write(*d, buf, n); });
    }
    return REAL(write)(fd, buf, n);
}

// The waits and clock reads of every process of a run are on the board's clock (clock.h). A
// pure wait (a sleep; a select, poll or epoll wait with a timeout and no descriptor to watch,
// once a real check with no timeout found nothing; a sigtimedwait with no signal pending) takes
// the board's time at once and ends as its timeout would. A wait on descriptors stays real.

unsigned int sleep(unsigned int seconds) {
    Route &r = route();
    if (board_clock(r) == nullptr) {
        return REAL(sleep)(seconds);
    }
    uint64_t left = 0;
    if (wait_ns(r, uint64_t{seconds} * ns_per_s, "sleep", &left) == EINTR) {
        // The seconds left, as the C library rounds them.
        return static_cast<unsigned int>(left / ns_per_s +
                                         (left % ns_per_s >= ns_per_s / 2 ? 1 : 0));
    }
    return 0;
}

int usleep(useconds_t us) {
    Route &r = route();
    if (board_clock(r) == nullptr) {
        return REAL(usleep)(us);
    }
    if (wait_ns(r, uint64_t{us} * ns_per_us, "usleep") == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int nanosleep(const timespec *request, timespec *remaining) {
    Route &r = route();
    if (board_clock(r) == nullptr || !valid(request)) {
        return REAL(nanosleep)(request, remaining);
    }
    uint64_t left = 0;
    const int result = wait_ns(r, to_ns(request), "nanosleep", &left);
    if (remaining != nullptr) {
        *remaining = left_as_timespec(left);
    }
    if (result == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

// The clocks that the kernel sleeps on are the board's too; the coarse, raw, alarm and CPU-time
// clocks are the kernel's to take or refuse.
int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remaining) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    const bool sleeps = clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC ||
                        clock == CLOCK_BOOTTIME || clock == CLOCK_TAI;
    if (c == nullptr || !sleeps || !valid(request)) {
        return REAL(clock_nanosleep)(clock, flags, request, remaining);
    }
    uint64_t ns = to_ns(request);
    if ((flags & TIMER_ABSTIME) != 0) {
        const uint64_t at =
            boardsim::base_ns(*c, boardsim::clock_base(clock)) + boardsim::schedule::now(*c);
        ns = ns > at ? ns - at : 0;
    }
    uint64_t left = 0;
    const int result = wait_ns(r, ns, "clock_nanosleep", &left);
    if (remaining != nullptr && (flags & TIMER_ABSTIME) == 0) {
        *remaining = left_as_timespec(left);
    }
    return result; // the error number itself, as clock_nanosleep gives it
}

int select(int nfds, fd_set *reads, fd_set *writes, fd_set *errors, timeval *timeout) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c != nullptr && select_has_timer(nfds, reads, writes, errors) &&
        (timeout == nullptr || valid(timeout))) {
        const int64_t ns = timeout == nullptr
                               ? -1
                               : static_cast<int64_t>(timeout->tv_sec) * Ns64::ns_per_s +
                                     static_cast<int64_t>(timeout->tv_usec) * Ns64::ns_per_us;
        const uint64_t start = boardsim::schedule::now(*c);
        const int got =
            select_with_timers(r, *c, nfds, reads, writes, errors, ns, nullptr, "select");
        if (timeout != nullptr && got >= 0) {
            const uint64_t took = boardsim::schedule::now(*c) - start;
            *timeout = {};
            if (took < static_cast<uint64_t>(ns)) {
                const uint64_t left = static_cast<uint64_t>(ns) - took;
                timeout->tv_sec = static_cast<time_t>(left / ns_per_s);
                timeout->tv_usec = static_cast<suseconds_t>(left % ns_per_s / ns_per_us);
            }
        }
        return got;
    }
    if (c == nullptr || !board_timeout(timeout) || !watches_none(nfds, reads, writes, errors)) {
        return REAL(select)(nfds, reads, writes, errors, timeout);
    }
    timeval zero = {};
    if (const int n = REAL(select)(nfds, reads, writes, errors, &zero); n != 0) {
        return n;
    }
    uint64_t left = 0;
    const int result = wait_ns(r, to_ns(timeout), "select", &left);
    // The time left, as the kernel leaves it.
    *timeout = {};
    if (result == EINTR) {
        const timespec t = left_as_timespec(left);
        timeout->tv_sec = t.tv_sec;
        timeout->tv_usec =
            static_cast<suseconds_t>(t.tv_nsec / boardsim::TimeUnits<long>::ns_per_us);
        errno = EINTR;
        return -1;
    }
    return 0;
}

int pselect(int nfds, fd_set *reads, fd_set *writes, fd_set *errors, const timespec *timeout,
            const sigset_t *mask) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c != nullptr && select_has_timer(nfds, reads, writes, errors) &&
        (timeout == nullptr || valid(timeout))) {
        const int64_t ns = timeout == nullptr ? -1 : static_cast<int64_t>(to_ns(timeout));
        return select_with_timers(r, *c, nfds, reads, writes, errors, ns, mask, "pselect");
    }
    if (c == nullptr || !board_timeout(timeout) || !watches_none(nfds, reads, writes, errors)) {
        return REAL(pselect)(nfds, reads, writes, errors, timeout, mask);
    }
    const timespec zero = {};
    if (const int n = REAL(pselect)(nfds, reads, writes, errors, &zero, mask); n != 0) {
        return n; // a signal that the mask let through
    }
    if (wait_ns(r, to_ns(timeout), "pselect") == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int poll(pollfd *fds, nfds_t n, int timeout_ms) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c != nullptr && has_timer(fds, n)) {
        const int64_t ns = timeout_ms < 0 ? -1 : int64_t{timeout_ms} * Ns64::ns_per_ms;
        return poll_with_timers(r, *c, fds, n, ns, nullptr, "poll");
    }
    if (c == nullptr || timeout_ms <= 0 || !watches_none(fds, n)) {
        return REAL(poll)(fds, n, timeout_ms);
    }
    if (const int got = REAL(poll)(fds, n, 0); got != 0) {
        return got;
    }
    if (wait_ns(r, static_cast<uint64_t>(timeout_ms) * ns_per_ms, "poll") == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c != nullptr && (timeout == nullptr || valid(timeout)) && has_timer(fds, n)) {
        const int64_t ns = timeout == nullptr ? -1 : static_cast<int64_t>(to_ns(timeout));
        return poll_with_timers(r, *c, fds, n, ns, mask, "ppoll");
    }
    if (c == nullptr || !board_timeout(timeout) || !watches_none(fds, n)) {
        return REAL(ppoll)(fds, n, timeout, mask);
    }
    const timespec zero = {};
    if (const int got = REAL(ppoll)(fds, n, &zero, mask); got != 0) {
        return got;
    }
    if (wait_ns(r, to_ns(timeout), "ppoll") == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int epoll_wait(int epfd, epoll_event *events, int most, int timeout_ms) {
    Route &r = route();
    if (board_clock(r) == nullptr || timeout_ms <= 0 || !watches_none(epfd)) {
        return REAL(epoll_wait)(epfd, events, most, timeout_ms);
    }
    if (const int got = REAL(epoll_wait)(epfd, events, most, 0); got != 0) {
        return got;
    }
    if (wait_ns(r, static_cast<uint64_t>(timeout_ms) * ns_per_ms, "epoll_wait") == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int epoll_pwait(int epfd, epoll_event *events, int most, int timeout_ms, const sigset_t *mask) {
    Route &r = route();
    if (board_clock(r) == nullptr || timeout_ms <= 0 || !watches_none(epfd)) {
        return REAL(epoll_pwait)(epfd, events, most, timeout_ms, mask);
    }
    if (const int got = REAL(epoll_pwait)(epfd, events, most, 0, mask); got != 0) {
        return got;
    }
    if (wait_ns(r, static_cast<uint64_t>(timeout_ms) * ns_per_ms, "epoll_pwait") == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int sigtimedwait(const sigset_t *set, siginfo_t *info, const timespec *timeout) {
    Route &r = route();
    if (board_clock(r) == nullptr || !board_timeout(timeout)) {
        return REAL(sigtimedwait)(set, info, timeout);
    }
    const timespec zero = {};
    const int got = REAL(sigtimedwait)(set, info, &zero);
    if (got >= 0 || errno != EAGAIN) {
        return got;
    }
    if (wait_ns(r, to_ns(timeout), "sigtimedwait") == EINTR) {
        errno = EINTR;
        return -1;
    }
    // A signal of the set that came meanwhile (blocked, it ended no board wait).
    if (const int late = REAL(sigtimedwait)(set, info, &zero); late >= 0 || errno != EAGAIN) {
        return late;
    }
    errno = EAGAIN;
    return -1;
}

// A timerfd on CLOCK_REALTIME, CLOCK_MONOTONIC or CLOCK_BOOTTIME is on the board's clock: its
// settime, gettime, read and the select and poll waits on it; an epoll instance cannot watch one.
int timerfd_create(clockid_t clock, int flags) {
    Route &r = route();
    const bool board =
        clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME;
    const int fd = REAL(timerfd_create)(clock, flags);
    if (fd >= 0 && board && board_clock(r) != nullptr) {
        guarded(r, [&] {
            if (Host *h = r.host()) {
                h->forget(fd);
            }
        });
        const std::lock_guard<std::mutex> hold(timers_lock);
        std::erase_if(timers, [&](const BoardTimer &t) { return t.fd == fd; });
        timers.push_back({fd, boardsim::clock_base(clock), false, 0, 0, 0});
        __atomic_store_n(&any_timer, true, __ATOMIC_RELEASE);
    }
    return fd;
}

int timerfd_settime(int fd, int flags, const itimerspec *setting, itimerspec *old) {
    Route &r = route();
    boardsim::ClockState *c = is_timer(fd) ? board_clock(r) : nullptr;
    if (c == nullptr || setting == nullptr || !valid(&setting->it_value) ||
        !valid(&setting->it_interval) ||
        (flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) != 0) {
        return REAL(timerfd_settime)(fd, flags, setting, old);
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    BoardTimer *t = timer_of(fd);
    if (t == nullptr) {
        return REAL(timerfd_settime)(fd, flags, setting, old);
    }
    const uint64_t now = boardsim::schedule::now(*c);
    advance(*t, now);
    if (old != nullptr) {
        *old = timer_setting(*t, now);
    }
    const uint64_t value = to_ns(&setting->it_value);
    const uint64_t base = boardsim::base_ns(*c, t->base);
    t->expired = 0;
    t->armed = value != 0;
    t->interval_ns = to_ns(&setting->it_interval);
    t->next_ns = (flags & TFD_TIMER_ABSTIME) == 0 ? now + value : value > base ? value - base : 0;
    advance(*t, now); // a time already past expires at once
    return 0;
}

int timerfd_gettime(int fd, itimerspec *setting) {
    Route &r = route();
    boardsim::ClockState *c = is_timer(fd) ? board_clock(r) : nullptr;
    if (c == nullptr || setting == nullptr) {
        return REAL(timerfd_gettime)(fd, setting);
    }
    const std::lock_guard<std::mutex> hold(timers_lock);
    BoardTimer *t = timer_of(fd);
    if (t == nullptr) {
        return REAL(timerfd_gettime)(fd, setting);
    }
    const uint64_t now = boardsim::schedule::now(*c);
    advance(*t, now);
    *setting = timer_setting(*t, now);
    return 0;
}

int epoll_ctl(int epfd, int op, int fd, epoll_event *event) {
    if (op == EPOLL_CTL_ADD && is_timer(fd)) {
        std::fprintf(stderr,
                     "boardsim: %s watches a timerfd of the board's clock with epoll, which the "
                     "simulated board cannot take: the run stops\n",
                     program_invocation_short_name);
        boardsim::interpose::end_run();
    }
    return REAL(epoll_ctl)(epfd, op, fd, event);
}

unsigned int alarm(unsigned int seconds) {
    Route &r = route();
    if (!board_timers(r)) {
        return REAL(alarm)(seconds);
    }
    uint64_t old = 0;
    boardsim::timers::set_real(uint64_t{seconds} * ns_per_s, 0, &old, nullptr);
    // The seconds that were left, as the kernel rounds them.
    const uint64_t s = old / ns_per_s;
    const uint64_t us = old % ns_per_s / ns_per_us;
    return static_cast<unsigned int>(s + ((s == 0 && us != 0) || us >= 500000 ? 1 : 0));
}

int setitimer(__itimer_which_t which, const itimerval *value, itimerval *old) {
    Route &r = route();
    if (which != ITIMER_REAL || value == nullptr || !valid(&value->it_value) ||
        !valid(&value->it_interval) || !board_timers(r)) {
        return REAL(setitimer)(which, value, old);
    }
    uint64_t old_value = 0;
    uint64_t old_interval = 0;
    boardsim::timers::set_real(to_ns(&value->it_value), to_ns(&value->it_interval), &old_value,
                               &old_interval);
    if (old != nullptr) {
        old->it_value = to_timeval(old_value);
        old->it_interval = to_timeval(old_interval);
    }
    return 0;
}

int getitimer(__itimer_which_t which, itimerval *value) {
    Route &r = route();
    if (which != ITIMER_REAL || value == nullptr || !board_timers(r)) {
        return REAL(getitimer)(which, value);
    }
    uint64_t v = 0;
    uint64_t i = 0;
    boardsim::timers::get_real(&v, &i);
    value->it_value = to_timeval(v);
    value->it_interval = to_timeval(i);
    return 0;
}

int timer_create(clockid_t clock, sigevent *event, timer_t *id) {
    Route &r = route();
    const bool board_clock_id =
        clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME;
    const int notify = event != nullptr ? event->sigev_notify : SIGEV_SIGNAL;
    if (!board_clock_id || id == nullptr ||
        (notify != SIGEV_SIGNAL && notify != SIGEV_NONE && notify != SIGEV_THREAD_ID) ||
        !board_timers(r)) {
        return REAL(timer_create)(clock, event, id);
    }
    int signal = SIGALRM;
    sigval value = {};
    int32_t tid = 0;
    if (event != nullptr) {
        signal = notify == SIGEV_NONE ? 0 : event->sigev_signo;
        value = event->sigev_value;
        if (notify == SIGEV_THREAD_ID) {
            tid = event->_sigev_un._tid;
        }
        if (signal < 0 || signal >= NSIG) {
            errno = EINVAL;
            return -1;
        }
    } else {
        value.sival_int = 0; // the kernel gives the timer's id; no program here reads it
    }
    const int n = boardsim::timers::create(clock, signal, tid, value);
    if (n < 0) {
        return -1;
    }
    *id = reinterpret_cast<timer_t>(board_timer_ids + static_cast<uintptr_t>(n));
    return 0;
}

int timer_settime(timer_t id, int flags, const itimerspec *value, itimerspec *old) {
    int n = 0;
    if (!board_timer(id, n)) {
        return REAL(timer_settime)(id, flags, value, old);
    }
    if (value == nullptr || !valid(&value->it_value) || !valid(&value->it_interval)) {
        errno = EINVAL;
        return -1;
    }
    uint64_t old_value = 0;
    uint64_t old_interval = 0;
    if (!boardsim::timers::set(n, to_ns(&value->it_value), to_ns(&value->it_interval),
                               (flags & TIMER_ABSTIME) != 0, &old_value, &old_interval)) {
        errno = EINVAL;
        return -1;
    }
    if (old != nullptr) {
        *old = to_itimerspec(old_value, old_interval);
    }
    return 0;
}

int timer_gettime(timer_t id, itimerspec *value) {
    int n = 0;
    if (!board_timer(id, n)) {
        return REAL(timer_gettime)(id, value);
    }
    uint64_t v = 0;
    uint64_t i = 0;
    if (!boardsim::timers::get(n, &v, &i)) {
        errno = EINVAL;
        return -1;
    }
    *value = to_itimerspec(v, i);
    return 0;
}

int timer_delete(timer_t id) {
    int n = 0;
    if (!board_timer(id, n)) {
        return REAL(timer_delete)(id);
    }
    if (!boardsim::timers::remove(n)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int timer_getoverrun(timer_t id) {
    int n = 0;
    if (!board_timer(id, n)) {
        return REAL(timer_getoverrun)(id);
    }
    const int got = boardsim::timers::overrun(n);
    if (got < 0) {
        errno = EINVAL;
    }
    return got;
}

// Every read of a clock of the board's costs clock_read_ns on it; the CPU-time clocks stay the
// host's, and clock_getres is the kernel's.
int clock_gettime(clockid_t clock, timespec *t) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    const boardsim::ClockBase base = boardsim::clock_base(clock);
    if (c == nullptr || base == boardsim::ClockBase::none) {
        return REAL(clock_gettime)(clock, t);
    }
    *t = read_clock(*c, base);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c == nullptr) {
        return REAL(gettimeofday)(tv, tz);
    }
    if (tz != nullptr) {
        REAL(gettimeofday)(nullptr, tz);
    }
    const timespec now = read_clock(*c, boardsim::ClockBase::realtime);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / boardsim::TimeUnits<long>::ns_per_us;
    return 0;
}

time_t time(time_t *out) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c == nullptr) {
        return REAL(time)(out);
    }
    const time_t now = read_clock(*c, boardsim::ClockBase::realtime).tv_sec;
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

int timespec_get(timespec *t, int base) {
    Route &r = route();
    boardsim::ClockState *c = board_clock(r);
    if (c == nullptr || base != TIME_UTC) {
        return REAL(timespec_get)(t, base);
    }
    *t = read_clock(*c, boardsim::ClockBase::realtime);
    return base;
}

FILE *fopen(const char *path, const char *mode) {
    return open_stream(path, mode, [&] { return REAL(fopen)(path, mode); });
}

FILE *fopen64(const char *path, const char *mode) {
    return open_stream(path, mode, [&] { return REAL(fopen64)(path, mode); });
}

// A stream cannot be turned into one on the board in place: reopening one onto a device is said,
// and ends the run, rather than left to reach the host.
FILE *freopen(const char *path, const char *mode, FILE *stream) {
    refuse_reopen(path);
    return REAL(freopen)(path, mode, stream);
}

FILE *freopen64(const char *path, const char *mode, FILE *stream) {
    refuse_reopen(path);
    return REAL(freopen64)(path, mode, stream);
}

// A loader that opens its input with open and reads it through fdopen: the stream is its input
// as one from fopen would be.
FILE *fdopen(int fd, const char *mode) {
    FILE *file = REAL(fdopen)(fd, mode);
    if (file != nullptr) {
        Route &r = route();
        if (device_of(r, fd) == nullptr) {
            guarded(r, [&] { r.stream_from_descriptor(file, fd, mode); });
        }
    }
    return file;
}

// Every look at a device file or a device's descriptor shows the board's node (device_node.h);
// a regular file that the program looked at with stat is the input faults' business too.
int stat(const char *path, struct stat *st) {
    Route &r = route();
    const int result = look_at_path(r, AT_FDCWD, path, true, REAL(stat)(path, st), *st);
    if (result == 0 && S_ISREG(st->st_mode)) {
        guarded(r, [&] { r.looked_at(path); });
    }
    return result;
}

int stat64(const char *path, struct stat64 *st) {
    static_assert(sizeof(struct stat64) == sizeof(struct stat));
    Route &r = route();
    const int result = look_at_path(r, AT_FDCWD, path, true, REAL(stat64)(path, st),
                                    *reinterpret_cast<struct stat *>(st));
    if (result == 0 && S_ISREG(st->st_mode)) {
        guarded(r, [&] { r.looked_at(path); });
    }
    return result;
}

int access(const char *path, int mode) {
    return access_answer(AT_FDCWD, path, mode, 0, REAL(access)(path, mode));
}

int faccessat(int dirfd, const char *path, int mode, int flags) {
    return access_answer(dirfd, path, mode, flags, REAL(faccessat)(dirfd, path, mode, flags));
}

int eaccess(const char *path, int mode) {
    return access_answer(AT_FDCWD, path, mode, 0, REAL(eaccess)(path, mode));
}

int euidaccess(const char *path, int mode) {
    return access_answer(AT_FDCWD, path, mode, 0, REAL(euidaccess)(path, mode));
}

int lstat(const char *path, struct stat *st) {
    Route &r = route();
    return look_at_path(r, AT_FDCWD, path, false, REAL(lstat)(path, st), *st);
}

int lstat64(const char *path, struct stat64 *st) {
    Route &r = route();
    return look_at_path(r, AT_FDCWD, path, false, REAL(lstat64)(path, st),
                        *reinterpret_cast<struct stat *>(st));
}

// The input file of a scenario whose file system reports it larger than it is: its size, and a
// seek from its end, count the bytes that its reads never deliver.
int fstat(int fd, struct stat *st) {
    Route &r = route();
    const int result = look_at_descriptor(r, fd, REAL(fstat)(fd, st), *st);
    if (result == 0 && S_ISREG(st->st_mode)) {
        st->st_size += static_cast<off_t>(guarded(r, [&] { return r.input_size_over(fd); }));
    }
    return result;
}

int fstat64(int fd, struct stat64 *st) {
    return fstat(fd, reinterpret_cast<struct stat *>(st));
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    Route &r = route();
    const int result = REAL(fstatat)(dirfd, path, st, flags);
    if ((flags & AT_EMPTY_PATH) != 0 && empty_path(path)) {
        return look_at_descriptor(r, dirfd, result, *st);
    }
    return look_at_path(r, dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, result, *st);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    return fstatat(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
}

// A directory's entries: a device file of the board is a character device there (find -type c
// goes by the entry's type), and one the board does not have is not listed.
dirent *readdir(DIR *dir) {
    return list_entry<dirent>(dir, [](DIR *d) { return REAL(readdir)(d); });
}

dirent64 *readdir64(DIR *dir) {
    return list_entry<dirent64>(dir, [](DIR *d) { return REAL(readdir64)(d); });
}

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *x) {
    Route &r = route();
    const int result = REAL(statx)(dirfd, path, flags, mask, x);
    if (!r.routing() || (result != 0 && errno == EFAULT)) {
        return result;
    }
    const int err = errno;
    struct stat st = {};
    if (result == 0) {
        st.st_mode = x->stx_mode;
        st.st_size = static_cast<off_t>(x->stx_size);
    }
    const bool descriptor = (flags & AT_EMPTY_PATH) != 0 && empty_path(path);
    const int looked =
        descriptor ? look_at_descriptor(r, dirfd, result, st)
                   : look_at_path(r, dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, result, st);
    if (looked == 0 && st.st_rdev != 0) {
        to_statx(st, mask, *x); // the board's node
        return 0;
    }
    if (looked == result) {
        errno = err; // the system's answer stands
    }
    return looked;
}

// A device node cannot be sought in: spidev refuses a position for every call, i2c-dev only
// for lseek (its pread and pwrite are a read and a write, as the kernel's VFS passes them).
off_t lseek(int fd, off_t offset, int whence) {
    Route &r = route();
    if (device_of(r, fd) != nullptr) {
        errno = ESPIPE;
        return -1;
    }
    return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    static_assert(sizeof(off64_t) == sizeof(off_t));
    return lseek(fd, offset, whence);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        return takes_position(*d, offset, n) ? read(fd, buf, n) : -1;
    }
    return REAL(pread)(fd, buf, n, offset);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t offset) {
    return pread(fd, buf, n, static_cast<off_t>(offset));
}

// The fortified pread checks the buffer first, as the C library's does.
ssize_t __pread_chk(int fd, void *buf, size_t n, off_t offset, size_t buflen) {
    if (n > buflen) {
        __chk_fail();
    }
    return pread(fd, buf, n, offset);
}

ssize_t __pread64_chk(int fd, void *buf, size_t n, off64_t offset, size_t buflen) {
    return __pread_chk(fd, buf, n, static_cast<off_t>(offset), buflen);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        return takes_position(*d, offset, n) ? write(fd, buf, n) : -1;
    }
    return REAL(pwrite)(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset) {
    return pwrite(fd, buf, n, static_cast<off_t>(offset));
}

// Descriptors that the system gives or takes away without a close the library sees: a new
// number is never a device by an old lookup, and a device whose last descriptor went is closed.
int dup(int fd) {
    return new_descriptor(true, REAL(dup)(fd));
}

int dup2(int fd, int to) {
    const int result = REAL(dup2)(fd, to);
    if (result >= 0 && fd != to) {
        forget_timer(to);
        descriptors_changed(route());
    }
    return result;
}

int dup3(int fd, int to, int flags) {
    const int result = REAL(dup3)(fd, to, flags);
    if (result >= 0) {
        forget_timer(to);
        descriptors_changed(route());
    }
    return result;
}

int close_range(unsigned first, unsigned last, int flags) {
    const int result = REAL(close_range)(first, last, flags);
    if (result == 0 && (static_cast<unsigned>(flags) & CLOSE_RANGE_CLOEXEC) == 0) {
        forget_timers(first, last);
        descriptors_changed(route());
    }
    return result;
}

void closefrom(int first) {
    REAL(closefrom)(first);
    forget_timers(static_cast<unsigned>(std::max(first, 0)), ~0U);
    descriptors_changed(route());
}

// fcntl's duplicates are new numbers; every other command is the system's. Its third argument
// is an int or a pointer, passed on as the caller gave it.
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return new_descriptor(cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC, REAL(fcntl)(fd, cmd, arg));
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return new_descriptor(cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC, REAL(fcntl64)(fd, cmd, arg));
}

int fseek(FILE *stream, long offset, int whence) {
    return seek_stream(stream, offset, whence, [&](off_t to, int from) {
        return REAL(fseek)(stream, static_cast<long>(to), from);
    });
}

int fseeko(FILE *stream, off_t offset, int whence) {
    return seek_stream(stream, offset, whence,
                       [&](off_t to, int from) { return REAL(fseeko)(stream, to, from); });
}

long ftell(FILE *stream) {
    const long pos = REAL(ftell)(stream);
    Route &r = route();
    return static_cast<long>(guarded(r, [&] { return r.input_position(stream, pos); }));
}

off_t ftello(FILE *stream) {
    const off_t pos = REAL(ftello)(stream);
    Route &r = route();
    return guarded(r, [&] { return r.input_position(stream, pos); });
}

int fclose(FILE *stream) {
    Route &r = route();
    guarded(r, [&] { r.stream_closed(stream); });
    // A stream made on a device's descriptor: the C library closes that descriptor itself.
    const int fd = stream != nullptr ? fileno(stream) : -1;
    if (fd >= 0 && open_device_of(r, fd) != nullptr) {
        guarded(r, [&] { r.host()->close(fd); });
    }
    return REAL(fclose)(stream);
}

size_t fread(void *buf, size_t size, size_t n, FILE *stream) {
    Route &r = route();
    if (faulted(r, stream)) {
        return guarded(r, [&] { return r.input_read(buf, size, n, stream); });
    }
    return REAL(fread)(buf, size, n, stream);
}

size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream) {
    Route &r = route();
    if (faulted(r, stream)) {
        if (size != 0 && n > buflen / size) {
            __chk_fail();
        }
        return guarded(r, [&] { return r.input_read(buf, size, n, stream); });
    }
    return REAL(__fread_chk)(buf, buflen, size, n, stream);
}

int getc(FILE *stream) {
    Route &r = route();
    if (faulted(r, stream)) {
        return guarded(r, [&] { return r.input_getc(stream, REAL(getc)); });
    }
    return REAL(getc)(stream);
}

int fgetc(FILE *stream) {
    Route &r = route();
    if (faulted(r, stream)) {
        return guarded(r, [&] { return r.input_getc(stream, REAL(fgetc)); });
    }
    return REAL(fgetc)(stream);
}

// The child of a fork is in the run's schedule from before the fork (schedule.h); a fork that
// failed gives its place up.
pid_t fork() {
    const pid_t pid = REAL(fork)();
    if (pid != 0) {
        const int err = errno;
        boardsim::schedule::fork_done(pid < 0);
        errno = err;
    }
    return pid;
}

#ifndef BOARDSIM_OWN_BOARD_ONLY
// A thread of pthread_create's and a process that the C library makes without a fork of ours
// (posix_spawn, and system, whose child glibc makes with clone inside the library) take their
// places in the run's order from their creator's (schedule.h); until then they count by their
// kernel state. posix_spawn calls of one process go one at a time, so that each child takes the
// place kept for it: the room is its own once the call returned with its pid, and a child that
// comes into the run before that takes the one place its parent keeps. (Two system calls of two
// threads of one process at once may have their children's places swapped.)
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*run)(void *), void *arg) {
    const boardsim::schedule::Room room = boardsim::schedule::make_room(false);
    if (room.slot == nullptr) {
        return REAL(pthread_create)(thread, attr, run, arg);
    }
    auto *start = new (std::nothrow) ThreadStart{run, arg, room};
    if (start == nullptr) {
        boardsim::schedule::made(room, -1);
        return EAGAIN; // as pthread_create says it lacks the resources for another thread
    }
    const int r = REAL(pthread_create)(thread, attr, start_thread, start);
    if (r != 0) {
        delete start;
        boardsim::schedule::made(room, -1);
    }
    return r;
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    return spawn_in_order(pid, [&](pid_t *child) {
        return REAL(posix_spawn)(child, path, actions, attr, argv, envp);
    });
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    return spawn_in_order(pid, [&](pid_t *child) {
        return REAL(posix_spawnp)(child, file, actions, attr, argv, envp);
    });
}

int system(const char *command) {
    const boardsim::schedule::Room room =
        command != nullptr ? boardsim::schedule::make_room(true) : boardsim::schedule::Room{};
    const int r = REAL(system)(command);
    const int err = errno;
    boardsim::schedule::made(room, -1);
    errno = err;
    return r;
}
#endif

// A vfork child (a shell's way to start a command) is made as fork makes it, so that it is in
// the schedule before its parent goes on: what a vfork child may do (exec, _exit) a forked one
// does the same.
pid_t vfork() {
    return fork();
}

// A program of the machine that --emulator runs, started by any process of the run (a host
// shell, or one under the emulator), is started under the emulator with that machine's library.
int execve(const char *path, char *const argv[], char *const envp[]) {
    Route &r = route();
    if (r.routing()) {
        r.before_exec(path, argv, envp);
    }
    return REAL(execve)(path, argv, envp);
}

int execv(const char *path, char *const argv[]) {
    return execve(path, argv, environ);
}

// A name without a slash is the first program of that name on PATH, as the C library looks it up.
int execvpe(const char *file, char *const argv[], char *const envp[]) {
    Route &r = route();
    if (r.routing() && *file != '\0') {
        std::string found = file;
        if (std::strchr(file, '/') == nullptr) {
            const char *path = std::getenv("PATH");
            const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
            found.clear();
            for (size_t at = 0; at <= dirs.size() && found.empty();) {
                const size_t end = std::min(dirs.find(':', at), dirs.size());
                const std::string dir = dirs.substr(at, end - at);
                const std::string full = (dir.empty() ? "." : dir) + "/" + file;
                if (access(full.c_str(), X_OK) == 0) {
                    found = full;
                }
                at = end + 1;
            }
        }
        if (!found.empty()) {
            r.before_exec(found.c_str(), argv, envp);
        }
    }
    return REAL(execvpe)(file, argv, envp);
}

int execvp(const char *file, char *const argv[]) {
    return execvpe(file, argv, environ);
}

pid_t wait(int *status) {
    int st = 0;
    const SleepOnChild asleep(true);
    const pid_t pid = REAL(wait)(&st);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t waitpid(pid_t which, int *status, int options) {
    int st = 0;
    const SleepOnChild asleep((options & WNOHANG) == 0);
    const pid_t pid = REAL(waitpid)(which, &st, options);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t wait3(int *status, int options, struct rusage *usage) {
    int st = 0;
    const SleepOnChild asleep((options & WNOHANG) == 0);
    const pid_t pid = REAL(wait3)(&st, options, usage);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t wait4(pid_t which, int *status, int options, struct rusage *usage) {
    int st = 0;
    const SleepOnChild asleep((options & WNOHANG) == 0);
    const pid_t pid = REAL(wait4)(which, &st, options, usage);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    const SleepOnChild asleep((options & WNOHANG) == 0);
    const int r = REAL(waitid)(type, id, info, options);
    if (r == 0 && info != nullptr && info->si_pid > 0 && (options & WNOWAIT) == 0) {
        if (info->si_code == CLD_EXITED) {
            reaped(info->si_pid, W_EXITCODE(info->si_status, 0));
        } else if (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) {
            reaped(info->si_pid, info->si_status);
        }
    }
    return r;
}

} // extern "C"
