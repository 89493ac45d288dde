/*
 * Translates between device paths and device numbers, and builds the stat result for a device
 * path. device_node_stat gets its number from device_number, while node_kind and node_path go back
 * from a number. Files are looked at through the two raw system calls at the end.
 */
#include "sim/core/device_node.h"

#include "sim/core/board.h"
#include "sim/core/fnv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace boardsim {

namespace {

// The page size that a devtmpfs node gives as its block size.
constexpr blksize_t node_block_size = 4096;

} // namespace

dev_t device_number(const char *path) {
    const char *kind = device_kind(path);
    if (kind == nullptr) {
        return 0;
    }
    if (std::strcmp(kind, "spi") == 0) {
        return makedev(spidev_major, 0);
    }
    // The digits after the last dash are the minor: /dev/i2c-10 gives 89:10.
    const char *dash = std::strrchr(path, '-');
    return makedev(i2c_dev_major, static_cast<unsigned>(std::strtoul(dash + 1, nullptr, 10)));
}

void device_node_stat(const char *path, struct stat &st) {
    struct stat file = {};
    const bool there = system_stat(AT_FDCWD, path, file, 0) == 0;
    st = {};
    if (there) {
        st = file;
    } else {
        // No file at the path (a run without its own /dev): a node of /dev's file system.
        struct stat dev = {};
        if (system_stat(AT_FDCWD, "/dev", dev, 0) == 0) {
            st.st_dev = dev.st_dev;
            st.st_atim = dev.st_atim;
            st.st_mtim = dev.st_mtim;
            st.st_ctim = dev.st_ctim;
        }
        // Hashing the path gives the same inode number for it in every process, with nothing
        // stored.
        uint64_t hash = fnv1a64_empty;
        for (const char *c = path; *c != '\0'; ++c) {
            hash = fnv1a64_add(hash, static_cast<uint8_t>(*c));
        }
        st.st_ino = static_cast<ino_t>(hash);
        st.st_uid = geteuid();
        st.st_gid = getegid();
        st.st_mode = S_IRUSR | S_IWUSR;
    }
    // The mask drops the file's type but keeps its permission bits: a regular file's 0100644
    // becomes 020644.
    st.st_mode = S_IFCHR | (st.st_mode & 07777);
    st.st_nlink = 1;
    st.st_rdev = device_number(path);
    st.st_size = 0;
    st.st_blocks = 0;
    st.st_blksize = node_block_size;
}

const char *node_kind(dev_t rdev) {
    if (major(rdev) == spidev_major) {
        return "spi";
    }
    return major(rdev) == i2c_dev_major ? "i2c" : nullptr;
}

// Any major but spidev's is treated as i2c-dev's, so the number must have passed node_kind first.
std::string node_path(dev_t rdev, const std::string &board_spi_path, int &err) {
    if (major(rdev) == spidev_major) {
        if (minor(rdev) == 0 && !board_spi_path.empty()) {
            return board_spi_path;
        }
        err = ENXIO;
        return "";
    }
    return "/dev/i2c-" + std::to_string(minor(rdev));
}

int system_stat(int dirfd, const char *path, struct stat &st, int flags) {
    return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, &st, flags));
}

int system_fstat(int fd, struct stat &st) {
    // With AT_EMPTY_PATH the empty path means fd itself.
    return static_cast<int>(syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH));
}

} // namespace boardsim
