#include "bus/device_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/file.h>

namespace boardtools {

int lock_device(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

void print_lock_failure(const char *path, int err) {
    if (err == EWOULDBLOCK) {
        printf("%s is busy: another run is using it\n", path);
    } else {
        printf("Cannot lock %s: %s\n", path, strerror(err));
    }
}

} // namespace boardtools
