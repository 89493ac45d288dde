// The program's memory as the kernel reaches it: a copy from or to an address that the
// program does not own fails with EFAULT instead of crashing the program, as copy_from_user
// and copy_to_user do. Used by the device models for every buffer a request points to.
//
// The check is a system call, so the pages it found to be the program's are kept: a later copy
// within them is a plain one. Programs reuse their buffers, so most copies take no call; a
// program that unmapped or write-protected a buffer it had used would crash where the kernel
// gives EFAULT, which none of the tools does.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// Page ranges already found readable (or writable) by the program, the last few of them.
class KnownPages {
  public:
    bool contain(const void *address, size_t n) const {
        const auto a = reinterpret_cast<uintptr_t>(address);
        for (size_t i = 0; i < slots; ++i) {
            if (a >= first_[i] && a + n <= end_[i] && a + n >= a) {
                return true;
            }
        }
        return false;
    }
    void add(const void *address, size_t n) {
        static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto a = reinterpret_cast<uintptr_t>(address);
        first_[next_] = a / page * page;
        end_[next_] = (a + n + page - 1) / page * page;
        next_ = (next_ + 1) % slots;
    }

  private:
    static constexpr size_t slots = 16;
    uintptr_t first_[slots] = {};
    uintptr_t end_[slots] = {};
    size_t next_ = 0;
};

inline KnownPages &known(bool to_program) {
    static KnownPages readable;
    static KnownPages writable;
    return to_program ? writable : readable;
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
    KnownPages &pages = known(to_program);
    bool all_known = true;
    for (size_t i = 0; i < count && all_known; ++i) {
        all_known =
            program[i].iov_len == 0 || pages.contain(program[i].iov_base, program[i].iov_len);
    }
    if (all_known) {
        for (size_t i = 0; i < count; ++i) {
            if (ours[i].iov_len != 0) {
                std::memcpy(to_program ? program[i].iov_base : ours[i].iov_base,
                            to_program ? ours[i].iov_base : program[i].iov_base, ours[i].iov_len);
            }
        }
        return true;
    }
    const auto remember = [&] {
        for (size_t i = 0; i < count; ++i) {
            if (program[i].iov_len != 0) {
                pages.add(program[i].iov_base, program[i].iov_len);
            }
        }
    };
    if (vm_calls) {
        const auto n = static_cast<unsigned long>(count);
        const ssize_t done = to_program ? process_vm_writev(getpid(), ours, n, program, n, 0)
                                        : process_vm_readv(getpid(), ours, n, program, n, 0);
        if (done == static_cast<ssize_t>(total)) {
            remember();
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
    remember();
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
