#include "sim/core/board_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardsim {

namespace {

// How long a waiter sleeps before it looks whether the holder still lives.
constexpr long check_ns = 50L * 1000 * 1000;

// The thread's id, asked once per thread (the lock is taken on every device operation).
__attribute__((tls_model("initial-exec"))) thread_local uint32_t own_tid = 0;

uint32_t tid() {
    if (own_tid == 0) {
        own_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return own_tid;
}

// Whether thread id t still runs: a thread that exited is gone, a process that died is a
// zombie until it is reaped.
bool alive(uint32_t t) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", t);
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return errno != ENOENT && errno != ESRCH;
    }
    char text[512];
    const ssize_t n = syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    // pid (comm) S ...: the state is the first word after the last ')'.
    const char *close = nullptr;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == ')') {
            close = c;
        }
    }
    if (close == nullptr || close[1] == '\0' || close[2] == '\0') {
        return true;
    }
    return close[2] != 'Z' && close[2] != 'X';
}

} // namespace

void lock_board(BoardLock &lock) {
    const uint32_t me = tid();
    if (__atomic_load_n(&lock.owner, __ATOMIC_RELAXED) == me) {
        ++lock.depth;
        return;
    }
    for (;;) {
        uint32_t seen = 0;
        if (__atomic_compare_exchange_n(&lock.owner, &seen, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            lock.depth = 1;
            return;
        }
        __atomic_add_fetch(&lock.waiters, 1, __ATOMIC_SEQ_CST);
        const timespec timeout = {0, check_ns};
        const long r = syscall(SYS_futex, &lock.owner, FUTEX_WAIT, seen, &timeout, nullptr, 0);
        const bool timed_out = r != 0 && errno == ETIMEDOUT;
        __atomic_sub_fetch(&lock.waiters, 1, __ATOMIC_SEQ_CST);
        // A holder that died during an operation never gives the lock back: it is taken from
        // it, and the board is as that operation left it.
        if (timed_out && !alive(seen) &&
            __atomic_compare_exchange_n(&lock.owner, &seen, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            lock.depth = 1;
            return;
        }
    }
}

bool try_lock_board(BoardLock &lock) {
    uint32_t seen = 0;
    if (!__atomic_compare_exchange_n(&lock.owner, &seen, tid(), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return false;
    }
    lock.depth = 1;
    return true;
}

void unlock_board(BoardLock &lock) {
    if (--lock.depth > 0) {
        return;
    }
    __atomic_store_n(&lock.owner, 0, __ATOMIC_RELEASE);
    if (__atomic_load_n(&lock.waiters, __ATOMIC_SEQ_CST) > 0) {
        syscall(SYS_futex, &lock.owner, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
}

void forget_thread_id() {
    own_tid = 0;
}

} // namespace boardsim
