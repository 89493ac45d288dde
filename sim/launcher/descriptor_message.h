// A message over a local socket that may carry one descriptor with it (SCM_RIGHTS): how the
// processes of a run hand each other a descriptor that only one of them could open.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace boardsim {

// Sends the n bytes, with fd when it is not -1; a call that a signal interrupts is made again.
// Whether it was sent.
bool send_with_descriptor(int socket, const void *bytes, size_t n, int fd);
// Receives up to n bytes into bytes, and the descriptor that came with them into *fd (-1
// without one; it is close-on-exec); a call that a signal interrupts is made again. The count
// received, 0 at the end, or -1.
ssize_t receive_with_descriptor(int socket, void *bytes, size_t n, int *fd);

} // namespace boardsim
