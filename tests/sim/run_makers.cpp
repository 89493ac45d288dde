// Makes threads and processes the ways the C library does while the run goes on, for the order
// of board time: each new one acts on the board while its maker runs on.
//   run_makers spawn N TOOL ARGS...  posix_spawns TOOL with ARGS (a path), then reads the clock
//                                    N times, then waits for TOOL; exits with its status
//   run_makers system N COMMAND      the same with system(COMMAND)
//   run_makers threads T N           starts T threads one after the other, reading the clock N
//                                    times after each start; thread k sends N SPI messages of
//                                    one UART character ('a' + k), each after a 10 us sleep;
//                                    "done" once all are joined
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr size_t frame_len = 10;

void read_clock(long n) {
    timespec t = {};
    for (long i = 0; i < n; ++i) {
        clock_gettime(CLOCK_MONOTONIC, &t);
    }
}

int device = -1;
long per_thread = 0;

void *send(void *arg) {
    const auto c = static_cast<char>('a' + reinterpret_cast<intptr_t>(arg));
    uint8_t frame[frame_len] = {0x01, 0x00, 0x06, 0x00, 0x04,
                                0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(c)};
    spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(frame);
    t.len = frame_len;
    for (long i = 0; i < per_thread; ++i) {
        usleep(10);
        if (ioctl(device, SPI_IOC_MESSAGE(1), &t) < 0) {
            std::printf("ioctl %ld of %c: %s\n", i, c, std::strerror(errno));
            std::exit(1);
        }
    }
    return nullptr;
}

int threads(long count, long n) {
    device = open("/dev/spidev1.0", O_RDWR);
    if (device < 0) {
        std::printf("open: %s\n", std::strerror(errno));
        return 1;
    }
    per_thread = n;
    std::vector<pthread_t> made(static_cast<size_t>(count));
    for (long k = 0; k < count; ++k) {
        if (pthread_create(&made[static_cast<size_t>(k)], nullptr, send,
                           reinterpret_cast<void *>(static_cast<intptr_t>(k))) != 0) {
            std::printf("pthread_create failed\n");
            return 1;
        }
        read_clock(n);
    }
    for (pthread_t t : made) {
        pthread_join(t, nullptr);
    }
    std::printf("done\n");
    return 0;
}

int status_of(int st) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

int main(int argc, char *argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "spawn" && argc >= 4) {
        pid_t child = 0;
        const int r = posix_spawn(&child, argv[3], nullptr, nullptr, argv + 3, environ);
        if (r != 0) {
            std::printf("posix_spawn: %s\n", std::strerror(r));
            return 1;
        }
        read_clock(std::strtol(argv[2], nullptr, 10));
        int st = 0;
        waitpid(child, &st, 0);
        return status_of(st);
    }
    if (mode == "system" && argc == 4) {
        // The child's start is what is ordered; the maker reads the clock meanwhile from a
        // second thread, as system() itself waits.
        static long n = std::strtol(argv[2], nullptr, 10);
        pthread_t reader;
        pthread_create(
            &reader, nullptr,
            [](void *) -> void * {
                read_clock(n);
                return nullptr;
            },
            nullptr);
        const int st = system(argv[3]);
        pthread_join(reader, nullptr);
        return status_of(st);
    }
    if (mode == "threads" && argc == 4) {
        return threads(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10));
    }
    std::fprintf(stderr, "usage: run_makers spawn N TOOL ARGS... | system N COMMAND | "
                         "threads T N\n");
    return 2;
}
