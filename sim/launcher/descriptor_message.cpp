/*
 * Passes a descriptor between processes as ancillary data beside ordinary bytes; the sending and
 * receiving ends lay out the same control buffer, with room for one int.
 */
#include "sim/launcher/descriptor_message.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace boardsim {

bool send_with_descriptor(int socket, const void *bytes, size_t n, int fd) {
    iovec io = {const_cast<void *>(bytes), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    // Without a descriptor msg_control stays null and plain bytes go out; passing -1 in a control
    // header would make sendmsg fail.
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that CMSG_SPACE counts: 20 against 24 bytes
        // on 64-bit Linux.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    for (;;) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE, hence false, not a SIGPIPE that could end
        // the process.
        if (sendmsg(socket, &m, MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

ssize_t receive_with_descriptor(int socket, void *bytes, size_t n, int *fd) {
    *fd = -1;
    iovec io = {bytes, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        got = recvmsg(socket, &m, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // At the end or on failure no control header is looked at, so *fd keeps its -1.
    const cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(fd, CMSG_DATA(c), sizeof(int));
    }
    return got;
}

} // namespace boardsim
