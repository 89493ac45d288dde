#include "sim/launcher/run_namespace.h"

#include "sim/launcher/command_line.h"
#include "sim/launcher/descriptor_message.h"
#include "sim/launcher/host_devices.h"
#include "sim/launcher/program_start.h"
#include "sim/launcher/run_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace boardsim {

namespace {

bool inside = false;
int chosen_tty = -1;
// The init's messages to boardsim, and boardsim's answer to a stop.
int to_boardsim = -1;
int to_init = -1;
volatile sig_atomic_t init_pid = 0;

// What the init tells boardsim: its program stopped from the terminal, the run ended by a
// signal (the next byte), or it could not be set up (the reason follows).
constexpr char stopped_message = 'T';
constexpr char continue_message = 'C';
constexpr char signal_message = 'K';
constexpr char failed_message = 'F';
constexpr char watch_message = 'W'; // with the run's watch of its device files
// Sent by the kernel to the init when boardsim ends: the init removes the run folder and goes,
// and the kernel ends the rest of the namespace.
constexpr int boardsim_gone_signal = SIGUSR2;

int foreground_terminal() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (isatty(fd) != 0 && tcgetpgrp(fd) == getpgrp()) {
            return fd;
        }
    }
    return -1;
}

bool write_bytes(int fd, const void *bytes, size_t n) {
    const auto *p = static_cast<const char *>(bytes);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// One byte, or -1 at the end.
int read_byte(int fd) {
    for (;;) {
        unsigned char b = 0;
        const ssize_t got = read(fd, &b, 1);
        if (got == 1) {
            return b;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

// One byte from the init, and the descriptor that came with it into *fd (-1 without one).
int read_message(int socket, int *fd) {
    unsigned char b = 0;
    return receive_with_descriptor(socket, &b, 1, fd) == 1 ? b : -1;
}

// Whether boardsim still holds its end of the pipe to the init.
bool boardsim_alive() {
    pollfd p = {to_init, POLLIN, 0};
    return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0 &&
             (p.revents & POLLIN) == 0);
}

void on_boardsim_gone(int) {
    const int saved = errno;
    if (!boardsim_alive()) {
        remove_run_folder_in_handler();
        _exit(exit_setup);
    }
    errno = saved; // sent by a process of the run: not boardsim's end
}

void forward_to_init(int sig) {
    const int saved = errno;
    if (init_pid > 0) {
        kill(init_pid, sig);
    }
    errno = saved;
}

[[noreturn]] void init_failed(const std::string &what) {
    const std::string message = failed_message + what + ": " + std::strerror(errno);
    write_bytes(to_boardsim, message.data(), message.size());
    _exit(exit_setup);
}

// In the init: dies with boardsim, and gets a /proc of the namespace (in a mount namespace of
// its own, made here unless the clone made it).
void become_init(bool own_mounts) {
    inside = true;
    struct sigaction sa = {};
    sa.sa_handler = on_boardsim_gone;
    sigemptyset(&sa.sa_mask);
    sigaction(boardsim_gone_signal, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, boardsim_gone_signal);
    if (!boardsim_alive()) { // gone before the line above
        _exit(exit_setup);
    }
    if (!own_mounts && unshare(CLONE_NEWNS) != 0) {
        init_failed("unshare");
    }
    // The mounts stay inside the run's own mount namespace: nothing of the host's changes. In a
    // chroot "/" is no mount point of its own, but the /proc it was given is.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        (errno != EINVAL || mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        init_failed(errno == EINVAL ? "neither / nor /proc is a mount point: mount" : "mount");
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        init_failed("mount of /proc");
    }
}

// In boardsim: hands the stop signals to the init, stops with the program and waits for the
// run's end.
int follow_init(pid_t pid) {
    struct sigaction sa = {};
    sa.sa_handler = forward_to_init;
    sigemptyset(&sa.sa_mask);
    const sigset_t stops = stop_set();
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&stops, sig) == 1) {
            sigaction(sig, &sa, nullptr);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    init_pid = pid;
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);

    int ended_by = 0;
    int watch = -1;
    std::string failure;
    int fd = -1;
    for (int b = read_message(to_boardsim, &fd); b >= 0; b = read_message(to_boardsim, &fd)) {
        if (b == watch_message && fd >= 0) {
            watch = fd;
        } else if (fd >= 0) {
            close(fd);
        }
        if (b == stopped_message) {
            give_terminal(chosen_tty, getpgrp());
            raise(SIGTSTP);
            write_bytes(to_init, &continue_message, 1);
        } else if (b == signal_message) {
            ended_by = read_byte(to_boardsim);
        } else if (b == failed_message) {
            for (int c = read_byte(to_boardsim); c >= 0; c = read_byte(to_boardsim)) {
                failure += static_cast<char>(c);
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    init_pid = 0;
    take_terminal_back(chosen_tty);
    if (watch >= 0) {
        close_watch(watch);
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "boardsim: cannot give the run a /proc of its own (%s)\n",
                     failure.c_str());
        return exit_setup;
    }
    if (ended_by > 0) {
        std::signal(ended_by, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        raise(ended_by);
        return 128 + ended_by;
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "boardsim: the run's init was ended by signal %d\n", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace

std::optional<int> run_in_namespace() {
    chosen_tty = foreground_terminal();
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    // A socket from the init, which can carry a descriptor (the watch, below).
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up) != 0 ||
        pipe2(down, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "boardsim: pipe: %s\n", std::strerror(errno));
        return exit_setup;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // A stop signal before either side has its handler waits for it.
    const sigset_t stops = stop_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    // As fork, with the child alone in the new namespaces (boardsim's own later children, a
    // sanitizer's helper at exit, stay in its own), and a mount namespace for its /proc.
    bool own_mounts = true;
    auto pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr,
                                          nullptr, nullptr, nullptr));
    const char *call = "clone";
    // qemu-user takes no namespace flags in a clone: the namespace for boardsim's children,
    // then a fork, whose child makes its mount namespace itself.
    if (pid < 0 && errno == EINVAL) {
        call = "unshare";
        own_mounts = false;
        pid = unshare(CLONE_NEWPID) == 0 ? fork() : -1;
    }
    if (pid < 0) {
        const int failed = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        for (const int fd : {up[0], up[1], down[0], down[1]}) {
            close(fd);
        }
        std::fprintf(stderr,
                     "boardsim: the run gets no PID namespace of its own (%s: %s): if "
                     "boardsim is killed, the processes of its run go on\n",
                     call, std::strerror(failed));
        return std::nullopt;
    }
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        to_boardsim = up[1];
        to_init = down[0];
        become_init(own_mounts);
        set_signals();
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return std::nullopt;
    }
    close(up[1]);
    close(down[0]);
    to_boardsim = up[0];
    to_init = down[1];
    return follow_init(pid);
}

bool in_run_namespace() {
    return inside;
}

int run_terminal() {
    return inside ? chosen_tty : foreground_terminal();
}

// SIGTTOU held off, as a background group may ask.
void give_terminal(int tty, pid_t group) {
    if (tty < 0) {
        return;
    }
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetpgrp(tty, group);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void take_terminal_back(int tty) {
    // The init sees no group of boardsim's: boardsim takes it back once the init has gone.
    if (!inside) {
        give_terminal(tty, getpgrp());
    }
}

void stop_with_program(int tty, pid_t group) {
    if (inside) {
        write_bytes(to_boardsim, &stopped_message, 1);
        read_byte(to_init);
    } else {
        give_terminal(tty, getpgrp());
        raise(SIGTSTP);
    }
    give_terminal(tty, group);
    kill(-group, SIGCONT);
}

void let_go_of_watch(int watch) {
    if (inside) {
        // The init's last process goes with the namespace, which would hold boardsim until the
        // kernel has freed the watch: boardsim lets go of it, outside the namespace.
        const char message = watch_message;
        send_with_descriptor(to_boardsim, &message, 1, watch);
        ::close(watch); // not its last close: boardsim holds it now
        return;
    }
    close_watch(watch);
}

void end_run_by_signal(int sig) {
    const char message[2] = {signal_message, static_cast<char>(sig)};
    write_bytes(to_boardsim, message, sizeof message);
    _exit(128 + sig);
}

} // namespace boardsim
