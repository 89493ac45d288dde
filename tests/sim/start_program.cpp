// Starts a command with system(), as a program may start a helper, and exits with its status.
//
//   start_program COMMAND
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fputs("usage: start_program COMMAND\n", stderr);
        return 2;
    }
    const int status = std::system(argv[1]);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
