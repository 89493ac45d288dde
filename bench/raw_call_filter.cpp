// What the run's filter of raw device calls (sim/launcher/raw_calls.h) costs a program: system
// calls timed in a process without the filter and in one with it, boardsim's side served as in a
// run. Every call of every process of a run passes the filter: most leave it after four
// instructions (not an ioctl), an ioctl of another kind after ten; only an spidev or i2c-dev
// request that the library did not answer itself (a raw call, or one on a descriptor that is no
// device) goes to boardsim and back.
//   raw_call_filter_bench [calls]     (default 2000000; a tenth of them for the round trips)
#include "sim/launcher/raw_calls.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Costs {
    double getppid_ns;
    double ioctl_ns;  // FIONREAD on a pipe: an ioctl the filter lets go
    double spidev_ns; // an spidev request on a descriptor that is not open: to boardsim and back
};

template <typename Call> double ns_per_call(long calls, Call &&call) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        call();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(calls);
}

// The costs measured in a child process, with the filter or without; false when it failed.
bool measure(long calls, bool filtered, Costs &out) {
    int pipe_fds[2];
    int result[2];
    if (pipe(pipe_fds) != 0 || pipe(result) != 0) {
        std::perror("pipe");
        return false;
    }
    boardsim::RawCallWatch watch;
    const pid_t pid = fork();
    if (pid == 0) {
        if (filtered) {
            // The benchmark holds no CAP_SYS_ADMIN of a namespace, as the run's process does.
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            watch.install();
        }
        Costs c = {};
        c.getppid_ns = ns_per_call(calls, [] { syscall(SYS_getppid); });
        int ready = 0;
        c.ioctl_ns = ns_per_call(calls, [&] { ioctl(pipe_fds[0], FIONREAD, &ready); });
        uint8_t mode = 0;
        c.spidev_ns = ns_per_call(calls / 10, [&] { ioctl(999, SPI_IOC_RD_MODE, &mode); });
        const bool whole = write(result[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
        _exit(whole ? 0 : 1);
    }
    if (filtered) {
        watch.start("/nonexistent");
        if (!watch.unwatched().empty()) {
            std::fprintf(stderr, "no filter: %s\n", watch.unwatched().c_str());
        }
    }
    close(result[1]);
    const bool got = read(result[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    int status = 0;
    waitpid(pid, &status, 0);
    watch.stop();
    close(result[0]);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return got && status == 0;
}

} // namespace

int main(int argc, char **argv) {
    const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000000;
    Costs without = {};
    Costs with = {};
    if (calls <= 0 || !measure(calls, false, without) || !measure(calls, true, with)) {
        return 1;
    }
    std::printf("| call | without the filter | with it | difference |\n|---|---:|---:|---:|\n");
    const struct {
        const char *name;
        double Costs::*field;
    } rows[] = {{"getppid", &Costs::getppid_ns},
                {"ioctl FIONREAD on a pipe", &Costs::ioctl_ns},
                {"ioctl SPI_IOC_RD_MODE on a closed descriptor", &Costs::spidev_ns}};
    for (const auto &row : rows) {
        std::printf("| %s | %.0f ns | %.0f ns | %+.0f ns |\n", row.name, without.*row.field,
                    with.*row.field, with.*row.field - without.*row.field);
    }
    return 0;
}
