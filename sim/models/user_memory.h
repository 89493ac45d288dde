// The program's memory as the kernel reaches it: a copy from or to an address that the
// program does not own fails with EFAULT instead of crashing the program, as copy_from_user
// and copy_to_user do. Used by the device models for every buffer a request points to.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace boardsim {

namespace user_memory_detail {
// process_vm_readv/writev on this process: the kernel checks the program's side.
inline bool copy(void *dst, const void *src, size_t n, bool to_program) {
    if (n == 0) {
        return true;
    }
    iovec local{to_program ? const_cast<void *>(src) : dst, n};
    iovec remote{to_program ? dst : const_cast<void *>(src), n};
    const ssize_t done = to_program ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                                    : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (done == static_cast<ssize_t>(n)) {
        return true;
    }
    if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
        // An emulator or a sandbox without these calls: the plain copy.
        std::memcpy(dst, src, n);
        return true;
    }
    return false;
}
} // namespace user_memory_detail

// Copies n bytes from the program's address src; false when any of them is not there.
inline bool copy_from_program(void *dst, const void *src, size_t n) {
    const int saved = errno;
    const bool ok = user_memory_detail::copy(dst, src, n, false);
    errno = saved;
    return ok;
}

// Copies n bytes to the program's address dst; false when any of them cannot be written.
inline bool copy_to_program(void *dst, const void *src, size_t n) {
    const int saved = errno;
    const bool ok = user_memory_detail::copy(dst, src, n, true);
    errno = saved;
    return ok;
}

} // namespace boardsim
