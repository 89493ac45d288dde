// The board's device nodes as its kernel shows them: spidev's major 153 with the board's one
// spidev at minor 0, i2c-dev's major 89 with the adapter's number as the minor (i2c-1 is 89:1).
// The files at the device paths stay what they are (in a run's own /dev, empty files that reach
// nothing); only what a program is told of them is the node's.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace boardsim {

inline constexpr unsigned spidev_major = 153;
inline constexpr unsigned i2c_dev_major = 89;

// The number of the node at a device path (device_kind names it); 0 for any other path.
dev_t device_number(const char *path);

// What stat says of the board's node at a device path: the file there, where there is one,
// gives the owner, times and inode; the node is a character device of the board's number, no
// size, the file's permissions (0600 where there is no file).
void device_node_stat(const char *path, struct stat &st);

// The kind ("spi" or "i2c") of a character device number of spidev's or i2c-dev's major, or
// nullptr for any other number.
const char *node_kind(dev_t rdev);
// The device path that a node of those numbers is on the board, given the board's spidev path:
// "" when the board's kernel has no device at that number (then err is the kernel's errno for
// the open: ENXIO from spidev, ENODEV from i2c-dev).
std::string node_path(dev_t rdev, const std::string &board_spi_path, int &err);

// The system's own stat and fstat, whatever a library interposes on them.
int system_stat(int dirfd, const char *path, struct stat &st, int flags);
int system_fstat(int fd, struct stat &st);

} // namespace boardsim
