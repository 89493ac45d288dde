// One run per device at a time: two tools on the same FPGA would interleave their frames. Each
// tool takes an exclusive advisory lock on its open device, without waiting for it.
#pragma once

namespace boardtools {

// 0 when the lock is taken, else the errno (EWOULDBLOCK: another run holds it).
int lock_device(int fd);
// The one line that says why the device could not be locked.
void print_lock_failure(const char *path, int err);

} // namespace boardtools
