#include "common/standard_descriptors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace boardtools {

bool open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so the lowest free descriptor is this one.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) {
                close(opened);
            }
            return false;
        }
    }
    return true;
}

void line_buffer_stdout() {
    // Standard output's own buffer once it is handed over: the C library uses it until the
    // process has ended, after any run has returned.
    static char stdout_buffer[BUFSIZ];
    (void)setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
}

} // namespace boardtools
