// The program's memory as the kernel reaches it: a copy from or to an address that the
// program does not own fails with EFAULT instead of crashing the program, as copy_from_user
// and copy_to_user do. Used by the device models for every buffer a request points to.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace boardsim {

namespace user_memory_detail {

// Through a pipe: the kernel (or an emulator's system call layer) checks both addresses of each
// read and write, so a bad one fails with EFAULT. For where process_vm_readv is not there.
inline bool through_pipe(void *dst, const void *src, size_t n) {
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    constexpr size_t piece = 4096; // always fits in the pipe
    auto *to = static_cast<char *>(dst);
    const auto *from = static_cast<const char *>(src);
    for (size_t at = 0; at < n; at += piece) {
        const size_t k = n - at < piece ? n - at : piece;
        if (write(fds[1], from + at, k) != static_cast<ssize_t>(k)) {
            return false; // nothing of a failed write is in the pipe
        }
        if (read(fds[0], to + at, k) != static_cast<ssize_t>(k)) {
            // Drain what the failed read left, so that the pipe is empty for the next copy.
            char drain[piece];
            while (read(fds[0], drain, k) < 0 && errno == EINTR) {
            }
            return false;
        }
    }
    return true;
}

// process_vm_readv/writev on this process, one call for count pieces: the kernel checks the
// program's side. Where the calls are not there (an emulator, a sandbox), each piece through
// the pipe.
inline bool copy(const iovec *ours, const iovec *program, size_t count, bool to_program) {
    static bool vm_calls = true;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += ours[i].iov_len;
    }
    if (total == 0) {
        return true;
    }
    if (vm_calls) {
        const auto n = static_cast<unsigned long>(count);
        const ssize_t done = to_program ? process_vm_writev(getpid(), ours, n, program, n, 0)
                                        : process_vm_readv(getpid(), ours, n, program, n, 0);
        if (done == static_cast<ssize_t>(total)) {
            return true;
        }
        if (done >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return false;
        }
        vm_calls = false;
    }
    for (size_t i = 0; i < count; ++i) {
        const bool ok = to_program
                            ? through_pipe(program[i].iov_base, ours[i].iov_base, ours[i].iov_len)
                            : through_pipe(ours[i].iov_base, program[i].iov_base, ours[i].iov_len);
        if (!ok) {
            return false;
        }
    }
    return true;
}
} // namespace user_memory_detail

// Each piece i: program[i] to ours[i] (from the program) or ours[i] to program[i] (to it), the
// lengths alike, in one go; false when any byte is not the program's (an earlier piece may
// then have been copied). errno is kept.
inline bool copy_from_program(const iovec *ours, const iovec *program, size_t count) {
    const int saved = errno;
    const bool ok = user_memory_detail::copy(ours, program, count, false);
    errno = saved;
    return ok;
}

inline bool copy_to_program(const iovec *program, const iovec *ours, size_t count) {
    const int saved = errno;
    const bool ok = user_memory_detail::copy(ours, program, count, true);
    errno = saved;
    return ok;
}

// Copies n bytes from the program's address src; false when any of them is not there.
inline bool copy_from_program(void *dst, const void *src, size_t n) {
    const iovec ours{dst, n};
    const iovec program{const_cast<void *>(src), n};
    return copy_from_program(&ours, &program, 1);
}

// Copies n bytes to the program's address dst; false when any of them cannot be written.
inline bool copy_to_program(void *dst, const void *src, size_t n) {
    const iovec program{dst, n};
    const iovec ours{const_cast<void *>(src), n};
    return copy_to_program(&program, &ours, 1);
}

} // namespace boardsim
