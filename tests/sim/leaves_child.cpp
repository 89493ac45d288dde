// A program that ends while a process it started still runs: it forks a child, waits until the
// child is ready, prints "left pid N", and exits 0. The child then waits for signals:
//   leaves_child plain     the child keeps the default actions (a stop signal ends it)
//   leaves_child stubborn  the child ignores SIGTERM (only SIGKILL ends it)
//   leaves_child tells     the child prints "left process got SIGNAME" for SIGINT, SIGTERM and
//                          SIGQUIT, then exits 0
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

void tell(int sig) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "left process got SIG%s\n", sigabbrev_np(sig));
    if (n > 0) {
        (void)!write(STDOUT_FILENO, line, static_cast<size_t>(n));
    }
    _exit(0);
}

} // namespace

int main(int argc, char *argv[]) {
    const char *mode = argc > 1 ? argv[1] : "plain";
    int ready[2];
    if (pipe(ready) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        if (std::strcmp(mode, "stubborn") == 0) {
            std::signal(SIGTERM, SIG_IGN);
        } else if (std::strcmp(mode, "tells") == 0) {
            for (const int sig : {SIGINT, SIGTERM, SIGQUIT}) {
                std::signal(sig, tell);
            }
        }
        close(ready[0]);
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        return 1;
    }
    std::printf("left pid %d\n", static_cast<int>(child));
    return 0;
}
