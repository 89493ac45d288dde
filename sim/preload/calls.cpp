// The one list of the C library calls that the simulated board takes over. Each asks the Route
// (interpose.h) whether the call is the board's: a device file's open, an operation on a
// device's descriptor, a wait or a clock of a process on the board; anything else goes to the
// real C library. Besides, the stdio calls on the program's input file and the waits for child
// processes tell the Route what happened, since the board accounts for both.
#include "interpose.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using boardsim::Device;
using boardsim::Host;
using boardsim::interpose::ns_per_s;
using boardsim::interpose::ns_per_us;
using boardsim::interpose::Route;
using boardsim::interpose::route;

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

// An open that names a device file of the board, however it spells it, goes to the board; one
// whose lookup fails fails as the kernel would fail it; any other goes to the system.
template <typename Real> int open_file(int dirfd, const char *path, int flags, Real &&real) {
    Route &r = route();
    if (!r.routing()) {
        return real();
    }
    const boardsim::OpenTarget t = boardsim::open_target(dirfd, path, flags);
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

// The simulated device behind a descriptor of a process on the board, or nullptr.
Device *device_of(Route &r, int fd) {
    Host *h = r.host();
    return h != nullptr ? h->device(fd) : nullptr;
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

void wait_ns(Route &r, uint64_t ns, const char *call) {
    guarded(r, [&] { r.host()->wait(ns, call); });
}

uint64_t to_ns(const timespec *t) {
    if (t == nullptr || t->tv_sec < 0 || t->tv_nsec < 0) {
        return 0;
    }
    return static_cast<uint64_t>(t->tv_sec) * ns_per_s + static_cast<uint64_t>(t->tv_nsec);
}

bool on_board(Route &r) {
    return r.routing() && r.host() != nullptr;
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
        const boardsim::OpenTarget t = boardsim::open_target(AT_FDCWD, path, 0);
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
        boardsim::open_target(AT_FDCWD, path, 0).kind == boardsim::OpenTarget::device) {
        std::fprintf(stderr,
                     "boardsim: %s reopened a stream onto %s with freopen, which the simulated "
                     "board cannot take: the run stops\n",
                     program_invocation_short_name, path);
        std::_Exit(boardsim::interpose::exit_board_failed);
    }
}

// Whoever reaps a program of the board writes down how it ended.
void reaped(pid_t pid, int st) {
    if (pid > 0) {
        Route &r = route();
        guarded(r, [&] { r.reaped(pid, st); });
    }
}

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
size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream);
[[noreturn]] void __chk_fail();
// NOLINTEND(bugprone-reserved-identifier)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (boardsim::wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(open)(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (boardsim::wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(AT_FDCWD, path, flags, [&] { return REAL(open64)(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (boardsim::wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open_file(dirfd, path, flags, [&] { return REAL(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (boardsim::wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): false alarm, va_start is above
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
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
    if (device_of(r, fd) != nullptr) {
        guarded(r, [&] { r.host()->close(fd); });
    }
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Route &r = route();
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
    return REAL(__read_chk)(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) {
    Route &r = route();
    if (Device *d = device_of(r, fd)) {
        return device_op(r, *d, "write", buf, n, [&](Host &h) { return h.write(*d, buf, n); });
    }
    return REAL(write)(fd, buf, n);
}

unsigned int sleep(unsigned int seconds) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(sleep)(seconds);
    }
    wait_ns(r, seconds * ns_per_s, "sleep");
    return 0;
}

int usleep(useconds_t us) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(usleep)(us);
    }
    wait_ns(r, us * ns_per_us, "usleep");
    return 0;
}

int nanosleep(const timespec *request, timespec *remaining) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(nanosleep)(request, remaining);
    }
    wait_ns(r, to_ns(request), "nanosleep");
    if (remaining != nullptr) {
        *remaining = {};
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remaining) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(clock_nanosleep)(clock, flags, request, remaining);
    }
    uint64_t ns = to_ns(request);
    if ((flags & TIMER_ABSTIME) != 0) {
        const timespec now = r.clock(clock);
        const uint64_t at = to_ns(&now);
        ns = ns > at ? ns - at : 0;
    }
    wait_ns(r, ns, "clock_nanosleep");
    if (remaining != nullptr) {
        *remaining = {};
    }
    return 0;
}

int clock_gettime(clockid_t clock, timespec *t) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(clock_gettime)(clock, t);
    }
    *t = r.clock(clock);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(gettimeofday)(tv, tz);
    }
    const timespec now = r.clock(CLOCK_REALTIME);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / static_cast<long>(ns_per_us);
    return 0;
}

time_t time(time_t *out) {
    Route &r = route();
    if (!on_board(r)) {
        return REAL(time)(out);
    }
    const time_t now = r.clock(CLOCK_REALTIME).tv_sec;
    if (out != nullptr) {
        *out = now;
    }
    return now;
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

int stat(const char *path, struct stat *st) {
    const int result = REAL(stat)(path, st);
    if (result == 0 && S_ISREG(st->st_mode)) {
        Route &r = route();
        guarded(r, [&] { r.looked_at(path); });
    }
    return result;
}

int stat64(const char *path, struct stat64 *st) {
    const int result = REAL(stat64)(path, st);
    if (result == 0 && S_ISREG(st->st_mode)) {
        Route &r = route();
        guarded(r, [&] { r.looked_at(path); });
    }
    return result;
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
    if (fd >= 0 && device_of(r, fd) != nullptr) {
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
    const pid_t pid = REAL(wait)(&st);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t waitpid(pid_t which, int *status, int options) {
    int st = 0;
    const pid_t pid = REAL(waitpid)(which, &st, options);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t wait3(int *status, int options, struct rusage *usage) {
    int st = 0;
    const pid_t pid = REAL(wait3)(&st, options, usage);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

pid_t wait4(pid_t which, int *status, int options, struct rusage *usage) {
    int st = 0;
    const pid_t pid = REAL(wait4)(which, &st, options, usage);
    reaped(pid, st);
    if (status != nullptr) {
        *status = st;
    }
    return pid;
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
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
