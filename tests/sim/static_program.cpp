// Linked statically, so that no preload library can enter it: boardsim must refuse to start it,
// and where a script starts it, the files it prints (device nodes) must not be the host's.
#include <cstdio>

int main(int argc, char *argv[]) {
    std::puts("ran outside the simulation");
    for (int i = 1; i < argc; ++i) {
        FILE *f = std::fopen(argv[i], "r");
        if (f == nullptr) {
            std::printf("%s: cannot open\n", argv[i]);
            continue;
        }
        for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
            std::putchar(c);
        }
        std::fclose(f);
    }
    return 0;
}
