/*
 * Catches ioctl calls on the board's devices that reach the kernel directly, by a seccomp filter
 * whose listener passes from the program's process to boardsim. The constructor makes a socket
 * pair that both processes use; install() sets the filter on one side and sends the listener, and
 * start() receives it on the other. From then on serve() answers the stopped calls one by one on
 * its own thread, asking on_device() whether the descriptor is a device. That thread fills calls_
 * without a lock, so calls() is to be read only after stop() has joined it.
 */
#include "sim/launcher/raw_calls.h"

#include "sim/launcher/descriptor_message.h"

#include "sim/core/device_node.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace boardsim {

namespace {

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter compares this value before it
// looks at the call's number.
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
#error "the filter names the system call numbers of x86-64 and aarch64 only"
#endif

// The low word of the request (the kernel takes it as an unsigned int), little-endian.
constexpr uint32_t request_offset = offsetof(seccomp_data, args) + sizeof(uint64_t);

// ioctl with a request of type 'k' (spidev's: any number, size and direction), or one of
// i2c-dev's plain numbers 0x07xx, goes to boardsim; every other call is the kernel's at once.
// For every other call of the run the filter is four or ten instructions.
constexpr sock_filter filter_code[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, request_offset),
    BPF_STMT(BPF_MISC | BPF_TAX, 0),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff00),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x6b00, 5, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0700, 0, 3),
    BPF_STMT(BPF_MISC | BPF_TXA, 0),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xffff0000),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
};

// The text is never empty, so a byte travels with the descriptor. start() tells success from
// failure by the descriptor alone, not by the text.
void send_word(int end, const std::string &why, int fd) {
    const std::string text = fd >= 0 ? "L" : why;
    send_with_descriptor(end, text.data(), text.size(), fd);
}

// Gives at most 255 bytes, and "" when the file cannot be opened or read. Trailing newlines go,
// since serve() puts the text in the middle of a line.
std::string read_text(const std::string &path) {
    char text[256] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    std::string s(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

// The entry of folder whose name passes wanted and whose file is (dev, ino); "" for none.
template <typename Wanted>
std::string entry_of(const std::string &folder, dev_t dev, ino_t ino, Wanted &&wanted) {
    std::string found;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) {
        return found;
    }
    // Inode numbers are unique only within one file system, so the device number must match too. A
    // symbolic link is compared as itself, not as its target.
    while (const dirent *e = readdir(d)) {
        struct stat st = {};
        if (wanted(e->d_name) && system_stat(dirfd(d), e->d_name, st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == dev && st.st_ino == ino) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

} // namespace

RawCallWatch::RawCallWatch() {
    // Each message arrives whole on a SOCK_SEQPACKET socket, so one receive takes the text and the
    // descriptor together. On failure both ends stay -1, and install() and start() return at once.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_) != 0) {
        unwatched_ = std::string("socketpair: ") + std::strerror(errno);
    }
}

RawCallWatch::~RawCallWatch() {
    // The thread must be joined first: destroying a joinable std::thread ends the process.
    stop();
    for (int &fd : ends_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void RawCallWatch::install() {
    if (ends_[1] < 0) {
        return;
    }
    close(ends_[0]);
    ends_[0] = -1;
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter_code)),
                                const_cast<sock_filter *>(filter_code)};
    // The filter holds for the calling thread and whatever it forks or executes later. Sending the
    // listener afterwards makes no ioctl, so the filter does not stop it.
    const long listener =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0) {
        send_word(ends_[1], std::string("seccomp: ") + std::strerror(errno), -1);
    } else {
        send_word(ends_[1], "", static_cast<int>(listener));
        // The message holds its own reference to the listener, so this copy can go once it is
        // sent.
        close(static_cast<int>(listener));
    }
    close(ends_[1]);
    ends_[1] = -1;
}

void RawCallWatch::start(const std::string &folder) {
    if (ends_[0] < 0) {
        return;
    }
    folder_ = folder;
    // While boardsim held a copy of the program's end, the receive below would never see end of
    // file, and would hang if the process died before sending.
    close(ends_[1]);
    ends_[1] = -1;
    char text[256] = {};
    int listener = -1;
    const ssize_t n = receive_with_descriptor(ends_[0], text, sizeof text - 1, &listener);
    close(ends_[0]);
    ends_[0] = -1;
    if (listener < 0) {
        unwatched_ = n > 0 ? std::string(text, static_cast<size_t>(n))
                           : "the program's process ended before it started the program";
        return;
    }
    listener_ = listener;
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        unwatched_ = std::string("pipe: ") + std::strerror(errno);
        close(listener_);
        listener_ = -1;
        return;
    }
    // The run's stop signals stay with boardsim's main thread.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so everything is blocked just for the
    // creation and the old mask is put back after it.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Does nothing when no thread was started, and can be called again, as the destructor does: joined
// threads and closed descriptors are skipped.
void RawCallWatch::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        // The thread polls these descriptors, so they are closed only after it has ended.
        thread_.join();
    }
    for (int *fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// A descriptor of process pid is one of the board's devices when its file is one behind a
// device's descriptor in the run folder, a device file of the run's /dev, or a node of spidev's
// or i2c-dev's numbers.
bool RawCallWatch::on_device(pid_t pid, int fd, std::string &device) const {
    struct stat st = {};
    // Following this link reaches the open file itself, even if its name has since been removed or
    // changed.
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (system_stat(AT_FDCWD, path.c_str(), st, 0) != 0) {
        return false;
    }
    if (S_ISCHR(st.st_mode) && node_kind(st.st_rdev) != nullptr) {
        device = "character device " + std::to_string(major(st.st_rdev)) + ":" +
                 std::to_string(minor(st.st_rdev));
        return true;
    }
    // Pipes, sockets and terminals end here, without a search of the folders.
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    // spi-PID-N-DEVICE
    const std::string open = entry_of(folder_, st.st_dev, st.st_ino, [](const char *name) {
        return starts_with(name, "spi-") || starts_with(name, "i2c-");
    });
    if (!open.empty()) {
        // Both prefixes are four characters long, so the search starts at the PID. In
        // "spi-1234-2-spidev0.0" the dashes found are at 8 and 10, and the rest from 11 gives
        // "/dev/spidev0.0". Later dashes stay in the device's name; with too few dashes the whole
        // entry name is used.
        const size_t pid_end = open.find('-', 4);
        const size_t open_end =
            pid_end == std::string::npos ? pid_end : open.find('-', pid_end + 1);
        device = "/dev/" + (open_end == std::string::npos ? open : open.substr(open_end + 1));
        return true;
    }
    const std::string file = entry_of(folder_ + "/dev", st.st_dev, st.st_ino, [](const char *name) {
        return starts_with(name, "spidev") || starts_with(name, "i2c-");
    });
    // With no match this is a bare "/dev/", which serve() ignores because the result is false.
    device = "/dev/" + file;
    return !file.empty();
}

void RawCallWatch::serve() {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe is looked at before the listener, so stop() takes effect even while calls
        // are waiting.
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            // poll() skips a negative descriptor. Otherwise the hang-up would be reported again at
            // once and the loop would spin until stop().
            watched[0].fd = -1; // every process of the run has ended
            continue;
        }
        // The kernel refuses a notification buffer that is not zeroed.
        seccomp_notif call = {};
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
            continue; // the caller is gone
        }
        seccomp_notif_resp answer = {};
        answer.id = call.id;
        const pid_t pid = static_cast<pid_t>(call.pid);
        // The arguments arrive as 64-bit words; ioctl takes the descriptor and the request from
        // their low halves.
        const int fd = static_cast<int>(call.data.args[0]);
        const auto request = static_cast<unsigned>(call.data.args[1]);
        std::string device;
        // The id is checked after the lookup: had the caller died meanwhile, its pid could belong
        // to another process, and /proc would have shown that one's descriptor.
        if (on_device(pid, fd, device) &&
            ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) == 0) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "boardsim: %s (pid %d) made ioctl 0x%x on %s by a raw system call, "
                          "around the simulator's library: the board never saw it, and the run "
                          "is not simulated",
                          read_text("/proc/" + std::to_string(pid) + "/comm").c_str(),
                          static_cast<int>(pid), request, device.c_str());
            calls_.emplace_back(line);
            // The kernel takes a negative errno here; the caller sees ioctl return -1 with ENOTTY.
            answer.error = -ENOTTY;
        } else {
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        // The caller stays blocked until this answer. Sending fails when the caller has gone, and
        // then nobody is waiting for it.
        static_cast<void>(ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer));
    }
}

} // namespace boardsim
