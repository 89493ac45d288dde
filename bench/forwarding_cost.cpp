// What it would cost to keep the board in the launcher and forward every device operation to it
// over a socket: the round trip of one small request and its answer between two processes,
// against the same operation done in place on memory shared between them. A flashload packet is
// 65 operations (a ready read and 64 word writes).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int round_trips = 200000;
constexpr int ops_per_packet = 65;
constexpr size_t request_len = 16; // a register address and value, the operation and its result

double socket_round_trip_us() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        std::perror("socketpair");
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        uint8_t request[request_len];
        while (read(fds[1], request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
            request[0] ^= 1;
            if (write(fds[1], request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
                break;
            }
        }
        _exit(0);
    }
    close(fds[1]);
    uint8_t request[request_len] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < round_trips; ++i) {
        std::memcpy(request, &i, sizeof i);
        if (write(fds[0], request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
            read(fds[0], request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
            std::perror("round trip");
            return -1;
        }
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return s / round_trips * 1e6;
}

double shared_update_us() {
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        return -1;
    }
    auto *words = static_cast<volatile uint64_t *>(p);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < round_trips; ++i) {
        words[i % 64] = words[64] + static_cast<uint64_t>(i);
        words[64] = words[64] + 1;
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    munmap(p, 4096);
    return s / round_trips * 1e6;
}

} // namespace

int main() {
    const double socket_us = socket_round_trip_us();
    const double shared_us = shared_update_us();
    std::printf("one device operation, %d of them:\n", round_trips);
    std::printf("  forwarded over a socket:   %8.3f us (%.1f us per flashload packet)\n", socket_us,
                socket_us * ops_per_packet);
    std::printf("  in place, shared memory:   %8.3f us (%.3f us per flashload packet)\n", shared_us,
                shared_us * ops_per_packet);
    return socket_us < 0 || shared_us < 0 ? 1 : 0;
}
