#include "sim/core/device_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardsim {

// System calls of their own: the schedule looks from boardsim's thread too, and a file here may
// be a device's, which the library's own open and close would take as the device.
bool lock_file_held(const char *file) {
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd < 0) {
        return false;
    }
    const bool held = syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) != 0;
    syscall(SYS_close, fd);
    return held;
}

namespace {

// The latest board time a process reached, as its program entry keeps it; 0 for none.
uint64_t end_of(const BoardState &s, int32_t pid) {
    const uint32_t seen = s.programs_seen < max_programs ? s.programs_seen : max_programs;
    for (uint32_t i = seen; i > 0; --i) {
        if (s.programs[i - 1].pid == pid) {
            return s.programs[i - 1].end_ns;
        }
    }
    return 0;
}

} // namespace

bool drop_ended_locks(BoardState &s, uint8_t kind, uint64_t *ended_at) {
    bool dropped = false;
    *ended_at = 0;
    for (DeviceLockRecord &l : s.device_locks) {
        if (l.kind != kind || l.file[0] == '\0' || lock_file_held(l.file)) {
            continue;
        }
        const uint64_t end = end_of(s, l.pid);
        *ended_at = end > *ended_at ? end : *ended_at;
        l = {};
        dropped = true;
    }
    return dropped;
}

} // namespace boardsim
