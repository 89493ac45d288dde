// Reads clocks and waits as its arguments say, one line of output per step, so that tests can
// see what a program finds on the board's clock. The steps, in order:
//   open            opens the board's SPI device (the process is on the board from here)
//   realtime, monotonic, boottime, tai
//                   prints that clock's time in nanoseconds
//   cpu MS          burns MS milliseconds of CPU (by getrusage), then prints the CPU-time clocks
//                   and the monotonic time that passed meanwhile
//   poll MS         reads CLOCK_MONOTONIC until MS milliseconds later; prints how many reads
//   waits MS        a pure wait of MS milliseconds through each of select, pselect, poll,
//                   ppoll, epoll_wait, epoll_pwait and sigtimedwait; prints each one's result
//                   and the monotonic time it took
//   ready           a poll of one second on a pipe that holds a byte; prints its result and time
//   abstime MS      a clock_nanosleep with TIMER_ABSTIME MS milliseconds ahead on each clock the
//                   kernel sleeps on; prints its result and the time the same clock moved
//   timerfd MS      a timerfd of MS milliseconds, periodic, read, polled, selected, read
//                   without blocking, and one with TIMER_ABSTIME on CLOCK_REALTIME; prints what
//                   each call gave and the monotonic time it took
//   epoll-timerfd   says it adds a timerfd to an epoll instance, adds it; prints what epoll_ctl
//                   gave
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

uint64_t ns_of(const timespec &t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000 + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t now(clockid_t id) {
    timespec t = {};
    if (clock_gettime(id, &t) != 0) {
        std::printf("clock_gettime %d: %s\n", static_cast<int>(id), std::strerror(errno));
        std::exit(1);
    }
    return ns_of(t);
}

timespec span(uint64_t ns) {
    timespec t = {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

uint64_t cpu_used_ns() {
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval &t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
    };
    return (us(u.ru_utime) + us(u.ru_stime)) * 1000;
}

void burn(uint64_t ms) {
    const uint64_t start = now(CLOCK_MONOTONIC);
    volatile uint64_t sink = 0;
    while (cpu_used_ns() < ms * 1000000) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<uint64_t>(i);
        }
    }
    clockid_t process = 0;
    clockid_t thread = 0;
    clock_getcpuclockid(0, &process);
    pthread_getcpuclockid(pthread_self(), &thread);
    const uint64_t took = now(CLOCK_MONOTONIC) - start;
    std::printf("cpu process %llu thread %llu getcpuclockid %llu pthread %llu monotonic %llu\n",
                static_cast<unsigned long long>(now(CLOCK_PROCESS_CPUTIME_ID)),
                static_cast<unsigned long long>(now(CLOCK_THREAD_CPUTIME_ID)),
                static_cast<unsigned long long>(now(process)),
                static_cast<unsigned long long>(now(thread)),
                static_cast<unsigned long long>(took));
}

void timed(const char *what, uint64_t start, long result) {
    std::printf("%s %ld %llu\n", what, result,
                static_cast<unsigned long long>(now(CLOCK_MONOTONIC) - start));
}

void waits(uint64_t ms) {
    const timespec ts = span(ms * 1000000);
    uint64_t t = now(CLOCK_MONOTONIC);
    timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    timed("select", t, select(0, nullptr, nullptr, nullptr, &tv));
    t = now(CLOCK_MONOTONIC);
    timed("pselect", t, pselect(0, nullptr, nullptr, nullptr, &ts, nullptr));
    t = now(CLOCK_MONOTONIC);
    timed("poll", t, poll(nullptr, 0, static_cast<int>(ms)));
    pollfd none = {-1, POLLIN, 0};
    t = now(CLOCK_MONOTONIC);
    timed("ppoll", t, ppoll(&none, 1, &ts, nullptr));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    t = now(CLOCK_MONOTONIC);
    timed("epoll_wait", t, epoll_wait(ep, &ev, 1, static_cast<int>(ms)));
    t = now(CLOCK_MONOTONIC);
    timed("epoll_pwait", t, epoll_pwait(ep, &ev, 1, static_cast<int>(ms), nullptr));
    close(ep);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    t = now(CLOCK_MONOTONIC);
    const int got = sigtimedwait(&set, nullptr, &ts);
    timed(got < 0 && errno == EAGAIN ? "sigtimedwait(EAGAIN)" : "sigtimedwait", t, got);
}

void ready() {
    int p[2];
    if (pipe(p) != 0 || write(p[1], "x", 1) != 1) {
        std::printf("pipe: %s\n", std::strerror(errno));
        std::exit(1);
    }
    pollfd in = {p[0], POLLIN, 0};
    const uint64_t t = now(CLOCK_MONOTONIC);
    timed("ready", t, poll(&in, 1, 1000));
    close(p[0]);
    close(p[1]);
}

void abstime(uint64_t ms) {
    const struct {
        clockid_t id;
        const char *name;
    } clocks[] = {{CLOCK_MONOTONIC, "monotonic"},
                  {CLOCK_REALTIME, "realtime"},
                  {CLOCK_BOOTTIME, "boottime"},
                  {CLOCK_TAI, "tai"}};
    for (const auto &c : clocks) {
        const uint64_t start = now(c.id);
        const timespec at = span(start + ms * 1000000);
        const int rc = clock_nanosleep(c.id, TIMER_ABSTIME, &at, nullptr);
        std::printf("abstime %s %d %llu\n", c.name, rc,
                    static_cast<unsigned long long>(now(c.id) - start));
    }
}

uint64_t expirations(int fd) {
    uint64_t n = 0;
    if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
        std::printf("timerfd read: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return n;
}

void timer(uint64_t ms) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    const itimerspec every = {span(ms * 1000000), span(ms * 1000000)};
    timerfd_settime(fd, 0, &every, nullptr);
    uint64_t t = now(CLOCK_MONOTONIC);
    timed("read", t, static_cast<long>(expirations(fd)));
    itimerspec left = {};
    timerfd_gettime(fd, &left);
    std::printf("gettime %llu %llu\n", static_cast<unsigned long long>(ns_of(left.it_value)),
                static_cast<unsigned long long>(ns_of(left.it_interval)));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    uint64_t n = 0;
    const ssize_t got = read(fd, &n, sizeof n);
    std::printf("nonblocking %ld %s\n", static_cast<long>(got),
                got < 0 && errno == EAGAIN ? "EAGAIN" : "?");
    fcntl(fd, F_SETFL, 0);
    pollfd p = {fd, POLLIN, 0};
    t = now(CLOCK_MONOTONIC);
    timed("poll", t, poll(&p, 1, -1));
    std::printf("revents %d read %llu\n", p.revents,
                static_cast<unsigned long long>(expirations(fd)));
    t = now(CLOCK_MONOTONIC);
    timed("poll-timeout", t, poll(&p, 1, static_cast<int>(ms / 2)));
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(fd, &reads);
    timeval tv = {10, 0};
    t = now(CLOCK_MONOTONIC);
    timed("select", t, select(fd + 1, &reads, nullptr, nullptr, &tv));
    std::printf("set %d read %llu\n", FD_ISSET(fd, &reads) ? 1 : 0,
                static_cast<unsigned long long>(expirations(fd)));
    usleep(static_cast<useconds_t>(ms * 3500));
    t = now(CLOCK_MONOTONIC);
    timed("poll-at-once", t, poll(&p, 1, 0));
    std::printf("overrun read %llu\n", static_cast<unsigned long long>(expirations(fd)));
    close(fd);
    const int real = timerfd_create(CLOCK_REALTIME, 0);
    const itimerspec at = {{}, span(now(CLOCK_REALTIME) + ms * 1000000)};
    timerfd_settime(real, TFD_TIMER_ABSTIME, &at, nullptr);
    t = now(CLOCK_MONOTONIC);
    timed("abstime", t, static_cast<long>(expirations(real)));
    close(real);
}

} // namespace

int main(int argc, char *argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const uint64_t ms = i + 1 < argc ? std::strtoull(argv[i + 1], nullptr, 10) : 0;
        if (step == "open") {
            if (open("/dev/spidev1.0", O_RDWR) < 0) {
                std::printf("open: %s\n", std::strerror(errno));
                return 1;
            }
        } else if (step == "realtime" || step == "monotonic" || step == "boottime" ||
                   step == "tai") {
            const clockid_t id = step == "realtime"    ? CLOCK_REALTIME
                                 : step == "monotonic" ? CLOCK_MONOTONIC
                                 : step == "boottime"  ? CLOCK_BOOTTIME
                                                       : CLOCK_TAI;
            std::printf("%s %llu\n", step.c_str(), static_cast<unsigned long long>(now(id)));
        } else if (step == "cpu") {
            burn(ms);
            ++i;
        } else if (step == "poll") {
            const uint64_t until = now(CLOCK_MONOTONIC) + ms * 1000000;
            uint64_t reads = 0;
            for (; now(CLOCK_MONOTONIC) < until; ++reads) {
            }
            std::printf("reads %llu\n", static_cast<unsigned long long>(reads + 1));
            ++i;
        } else if (step == "waits") {
            waits(ms);
            ++i;
        } else if (step == "ready") {
            ready();
        } else if (step == "timerfd") {
            timer(ms);
            ++i;
        } else if (step == "epoll-timerfd") {
            std::printf("adding a timerfd to an epoll instance\n");
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            epoll_event ev = {};
            ev.events = EPOLLIN;
            std::printf("epoll_ctl %d\n", epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev));
        } else if (step == "abstime") {
            abstime(ms);
            ++i;
        } else {
            std::printf("unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
