// Linked statically, so that no preload library can enter it: boardsim must refuse to start it.
#include <cstdio>

int main() {
    std::puts("ran outside the simulation");
    return 0;
}
