#include "common/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardtools {

namespace {

// The rule itself: only a regular file is an input.
bool regular(const struct stat &status) {
    return S_ISREG(status.st_mode);
}

} // namespace

input_open open_input_file(const char *path, FILE **stream, unsigned *mode) {
    *stream = nullptr;
    // A path that plainly names no regular file is not opened at all: opening a device can act
    // on it (a serial line's modem lines, a tape's rewind). What decides is the descriptor.
    struct stat named = {};
    if (stat(path, &named) == 0 && !regular(named)) {
        if (mode != nullptr) {
            *mode = named.st_mode;
        }
        return input_open::not_regular;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return input_open::failed;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return input_open::failed;
    }
    if (mode != nullptr) {
        *mode = status.st_mode;
    }
    if (!regular(status)) {
        close(fd);
        return input_open::not_regular;
    }
    // A regular file never blocks; the flag is cleared all the same, so that no read of it can
    // end early with EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return input_open::failed;
    }
    FILE *const file = fdopen(fd, "r");
    if (file == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
        return input_open::failed;
    }
    *stream = file;
    return input_open::opened;
}

int64_t input_file_size(FILE *stream) {
    struct stat status = {};
    if (fstat(fileno(stream), &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.st_size);
}

bool input_goes_on(FILE *stream) {
    return getc(stream) != EOF;
}

} // namespace boardtools
