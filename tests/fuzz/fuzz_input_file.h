// A file that holds a fuzz input, for code that opens a path or reads a stream as the tools do.
// A memory file: no disk traffic, and nothing left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

// A path under which the bytes open as a file; the content is replaced at each call.
inline const char *file_holding(const uint8_t *bytes, size_t n) {
    static const int fd = memfd_create("input", 0);
    static char path[32];
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        (n > 0 && pwrite(fd, bytes, n, 0) != static_cast<ssize_t>(n))) {
        std::perror("input file");
        std::abort();
    }
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}
