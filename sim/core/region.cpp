/*
 * Makes or opens the file behind the shared board and maps it whole for reading and writing.
 * create_region sizes a new file and stamps its magic and size; attach_region takes a file only
 * when its length and both stamps agree. Both give their descriptor to map_file, which closes it
 * whether or not the mapping succeeds.
 */
#include "sim/core/region.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Allocates nothing unless it fails: a process may first map the board from inside its
// allocator (a sanitizer's reads the clock while it holds its own lock).
SharedRegion *map_file(int fd, const char *path, std::string &error) {
    void *p = mmap(nullptr, sizeof(SharedRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Kept before close, which may change errno. The mapping itself stays valid without the
    // descriptor.
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        error = std::string("cannot map ") + path + ": " + std::strerror(err);
        return nullptr;
    }
    return static_cast<SharedRegion *>(p);
}

} // namespace

SharedRegion *create_region(const std::string &path, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // A file grown this way reads as zeros, so only the two stamps below need writing.
    if (ftruncate(fd, static_cast<off_t>(sizeof(SharedRegion))) != 0) {
        error = "cannot size " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    SharedRegion *r = map_file(fd, path.c_str(), error);
    if (r != nullptr) {
        r->board.magic = state_magic;
        r->board.size = static_cast<uint32_t>(sizeof(SharedRegion));
    }
    return r;
}

SharedRegion *attach_region(const char *path, std::string &error) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open the board ") + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st = {};
    // The length is checked before mapping: touching a page past the end of a short file would
    // raise SIGBUS.
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(SharedRegion)) {
        error = std::string(path) +
                " is not a board of this library's layout (a launcher of another version?)";
        ::close(fd);
        return nullptr;
    }
    SharedRegion *r = map_file(fd, path, error);
    // Another layout can have the same length, so the stamps are compared too.
    if (r != nullptr && (r->board.magic != state_magic || r->board.size != sizeof(SharedRegion))) {
        error = std::string(path) +
                " is not a board of this library's layout (a launcher of another version?)";
        munmap(r, sizeof(SharedRegion));
        return nullptr;
    }
    return r;
}

} // namespace boardsim
