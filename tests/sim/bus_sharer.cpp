// Uses /dev/spidev1.0 as programs that share a device do: from two threads, from a forked child
// that outlives its parent, from two processes at once, with flock. Each mode prints what it saw.
//   bus_sharer threads N        two threads issue N ioctls in all, each an SPI message of one UART
//                               character (a from one, b from the other); "done"
//   bus_sharer serial N         one thread issues the N ioctls, all of a
//   bus_sharer leaves C N GO    forks; the parent prints "left pid P" and exits; the child waits
//                               until the file GO exists, then sends N messages of four UART
//                               characters C, one SPI message each, and exits
//   bus_sharer writes C N GO    creates GO, then sends N such messages of C
// The child and the writer take turns for their first message (GO.child after the child's,
// GO.writer after the writer's), so that however the two are scheduled each sends the rest
// while the other is on the bus.
//   bus_sharer meet MINE OTHER  opens the device ("MINE: opened" or why not), creates MINE and
//                               waits until OTHER exists, then closes it
//   bus_sharer flocks           two opens and a forked child: prints each flock's result
//   bus_sharer holds GO DONE    opens and locks the device (LOCK_EX | LOCK_NB), creates GO, waits
//                               until DONE exists, then exits
//   bus_sharer steps NAME STEP...  opens the device and takes the steps in turn: ex, sh, ex-nb,
//                               sh-nb, un (a flock; each prints "NAME STEP: RESULT at NS", NS
//                               the monotonic clock as the call returned), close, sleep:MS (on
//                               the clock), alarm:MS and alarm-restart:MS (SIGALRM in MS, its
//                               handler set without or with SA_RESTART), op:N (a flock of
//                               operation N, printing "NAME op:N: RESULT"); then it exits
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const device = "/dev/spidev1.0";
constexpr size_t frame_len = 10;
constexpr int chars_per_message = 4;
// Real seconds a mode waits for a file another process makes (the board's clock does not run
// while nothing happens on it).
constexpr long wait_polls = 20L * 1000 * 1000;

int open_device() {
    const int fd = open(device, O_RDWR);
    if (fd < 0) {
        std::printf("open %s: %s\n", device, std::strerror(errno));
        std::fflush(stdout);
        std::exit(1);
    }
    return fd;
}

bool wait_for(const char *file) {
    for (long i = 0; i < wait_polls; ++i) {
        if (access(file, F_OK) == 0) {
            return true;
        }
        sched_yield();
    }
    return false;
}

void make(const char *file) {
    const int fd = open(file, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

// One SPI message of four writes of c to the local FPGA's UART transmit register.
void send_messages(int fd, char c, long n) {
    uint8_t frames[chars_per_message][frame_len];
    spi_ioc_transfer t[chars_per_message] = {};
    for (int k = 0; k < chars_per_message; ++k) {
        const uint8_t frame[frame_len] = {0x01, 0x00, 0x06, 0x00, 0x04,
                                          0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(c)};
        std::memcpy(frames[k], frame, frame_len);
        t[k].tx_buf = reinterpret_cast<uintptr_t>(frames[k]);
        t[k].len = frame_len;
        t[k].cs_change = k + 1 < chars_per_message ? 1 : 0; // a chip-select window per frame
    }
    for (long i = 0; i < n; ++i) {
        if (ioctl(fd, SPI_IOC_MESSAGE(chars_per_message), t) < 0) {
            std::printf("message %ld of %c: %s\n", i, c, std::strerror(errno));
            std::exit(1);
        }
    }
}

void say_flock(const char *what, int fd, int operation) {
    const int r = flock(fd, operation);
    std::printf("%s: %s\n", what, r == 0 ? "0" : std::strerror(errno));
}

// n ioctls, each an SPI message of one write of c to the UART.
void ioctls(int fd, char c, long n) {
    uint8_t frame[frame_len] = {0x01, 0x00, 0x06, 0x00, 0x04,
                                0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(c)};
    spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(frame);
    t.len = frame_len;
    for (long i = 0; i < n; ++i) {
        if (ioctl(fd, SPI_IOC_MESSAGE(1), &t) < 0) {
            std::printf("ioctl %ld: %s\n", i, std::strerror(errno));
            std::exit(1);
        }
    }
}

void on_alarm(int) {}

int steps(const char *name, int argc, char **argv) {
    const int fd = open_device();
    const struct {
        const char *step;
        int operation;
    } locks[] = {{"ex", LOCK_EX},
                 {"sh", LOCK_SH},
                 {"ex-nb", LOCK_EX | LOCK_NB},
                 {"sh-nb", LOCK_SH | LOCK_NB},
                 {"un", LOCK_UN}};
    for (int i = 0; i < argc; ++i) {
        const std::string step = argv[i];
        const size_t colon = step.find(':');
        const long ms = colon == std::string::npos ? 0 : std::strtol(&step[colon + 1], nullptr, 10);
        const std::string what = step.substr(0, colon);
        bool known = false;
        for (const auto &l : locks) {
            if (what == l.step) {
                const int r = flock(fd, l.operation);
                const int err = errno;
                timespec now = {};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("%s %s: %s at %lld\n", name, l.step, r == 0 ? "0" : std::strerror(err),
                            static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stdout);
                known = true;
            }
        }
        if (what == "op") { // flock with the operation's number as it stands
            const int r = flock(fd, static_cast<int>(ms));
            std::printf("%s op:%ld: %s\n", name, ms, r == 0 ? "0" : std::strerror(errno));
            std::fflush(stdout);
        } else if (what == "close") {
            close(fd);
        } else if (what == "sleep") {
            const timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&pause, nullptr);
        } else if (what == "alarm" || what == "alarm-restart") {
            struct sigaction action = {};
            action.sa_handler = on_alarm;
            action.sa_flags = what == "alarm" ? 0 : SA_RESTART;
            sigaction(SIGALRM, &action, nullptr);
            itimerval timer = {};
            timer.it_value = {ms / 1000, (ms % 1000) * 1000L};
            setitimer(ITIMER_REAL, &timer, nullptr);
        } else if (!known) {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

int flocks() {
    const int a = open_device();
    const int b = open_device();
    say_flock("a LOCK_EX|LOCK_NB", a, LOCK_EX | LOCK_NB);
    say_flock("b LOCK_EX|LOCK_NB", b, LOCK_EX | LOCK_NB);
    say_flock("b LOCK_SH|LOCK_NB", b, LOCK_SH | LOCK_NB);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        say_flock("child a LOCK_EX|LOCK_NB", a, LOCK_EX | LOCK_NB);
        say_flock("child b LOCK_EX|LOCK_NB", b, LOCK_EX | LOCK_NB);
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    say_flock("b LOCK_EX", b, LOCK_EX);
    say_flock("a LOCK_UN", a, LOCK_UN);
    say_flock("b LOCK_EX|LOCK_NB", b, LOCK_EX | LOCK_NB);
    close(b);
    const int c = open_device();
    say_flock("c LOCK_EX|LOCK_NB after b closed", c, LOCK_EX | LOCK_NB);
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "threads" || mode == "serial") && argc == 3) {
        const long n = std::strtol(argv[2], nullptr, 10);
        const int fd = open_device();
        if (mode == "serial") {
            ioctls(fd, 'a', n);
        } else {
            std::thread other([&] { ioctls(fd, 'b', n / 2); });
            ioctls(fd, 'a', n - n / 2);
            other.join();
        }
        std::printf("done\n");
        return 0;
    }
    if ((mode == "leaves" || mode == "writes") && argc == 5) {
        const char c = argv[2][0];
        const long n = std::strtol(argv[3], nullptr, 10);
        const int fd = open_device();
        const std::string child_mark = std::string(argv[4]) + ".child";
        const std::string writer_mark = std::string(argv[4]) + ".writer";
        if (mode == "writes") {
            make(argv[4]);
            if (!wait_for(child_mark.c_str())) {
                return 2;
            }
            send_messages(fd, c, 1);
            make(writer_mark.c_str());
            send_messages(fd, c, n - 1);
            return 0;
        }
        const pid_t child = fork();
        if (child < 0) {
            return 1;
        }
        if (child == 0) {
            if (!wait_for(argv[4])) {
                _exit(2);
            }
            send_messages(fd, c, 1);
            make(child_mark.c_str());
            if (!wait_for(writer_mark.c_str())) {
                _exit(2);
            }
            send_messages(fd, c, n - 1);
            _exit(0);
        }
        std::printf("left pid %d\n", static_cast<int>(child));
        return 0;
    }
    if (mode == "meet" && argc == 4) {
        const int fd = open(device, O_RDWR);
        std::printf("%s: %s\n", argv[2], fd >= 0 ? "opened" : std::strerror(errno));
        std::fflush(stdout);
        make(argv[2]);
        const bool met = wait_for(argv[3]);
        if (fd >= 0) {
            close(fd);
        }
        return met ? 0 : 2;
    }
    if (mode == "flocks" && argc == 2) {
        return flocks();
    }
    if (mode == "steps" && argc >= 3) {
        return steps(argv[2], argc - 3, argv + 3);
    }
    if (mode == "holds" && argc == 4) {
        const int fd = open_device();
        say_flock("holds LOCK_EX|LOCK_NB", fd, LOCK_EX | LOCK_NB);
        std::fflush(stdout);
        make(argv[2]);
        return wait_for(argv[3]) ? 0 : 2;
    }
    std::fprintf(stderr, "usage: bus_sharer threads|serial N | leaves|writes C N GO | meet MINE "
                         "OTHER | flocks | holds GO DONE | steps NAME STEP...\n");
    return 2;
}
