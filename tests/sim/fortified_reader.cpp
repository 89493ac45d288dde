// Built with -O2 -D_FORTIFY_SOURCE=2, its fread into a buffer of known size goes to __fread_chk:
// reads FILE's first N bytes in one call and says what it got, whether the stream shows an error,
// and whether it shows the end.
#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fputs("usage: fortified_reader FILE N\n", stderr);
        return 2;
    }
    FILE *file = std::fopen(argv[1], "r");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    char buffer[256];
    const size_t want = std::strtoul(argv[2], nullptr, 10);
    const size_t got = std::fread(buffer, 1, want, file);
    std::printf("read %zu, error %d, end %d\n", got, std::ferror(file) != 0 ? 1 : 0,
                std::feof(file) != 0 ? 1 : 0);
    return 0;
}
