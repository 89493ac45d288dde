// The host's own SPI and I2C device nodes. A program that bypasses the preload library (a static
// program started by a script, a child started with env -i) would open them for real; boardsim
// covers them for the run so that the simulator is never the way a real board gets driven.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

// Every file at /dev/spidev* and /dev/i2c-*.
std::vector<std::string> host_device_nodes();

// The run's own /dev, made in the folder dev (a folder of the run) before the program starts:
// places for null, zero, full, random, urandom, tty, ptmx and pts, the fd and std links, shm
// with the run folder in it, and an empty file at each usual name of an SPI or I2C device
// (spidevB.C for B and C up to 3, i2c-N up to 15). The simulator's library never opens those
// files, so an open of one is a program that the library is not in. False, with the reason,
// when the folder cannot be made.
bool make_private_dev(const std::string &dev, const std::string &run_folder, std::string &why);

// In the program's process, before it starts: a private mount namespace (a user namespace too
// when not root) in which dev, with the host's own nodes bound into its places, is /dev. No
// host SPI or I2C node is there, and none can appear. In a chroot, whose "/" is no mount point,
// the /dev it was given must be one. False, with the reason, where it cannot be made; nothing
// is then changed.
bool enter_private_dev(const std::string &dev, const std::string &run_folder, std::string &why);

// Where the run had no /dev of its own: each regular file at /dev/spidev* or /dev/i2c-* that is
// not among before (host_device_nodes() before the run) was made by a program of the run, and is
// removed. Their names in /dev.
std::vector<std::string> remove_files_made_in_host_dev(const std::vector<std::string> &before);

// A watch on the device files of dev; -1 when none can be set.
int watch_device_files(const std::string &dev);
// The device files of dev that a process opened since the watch was set, by name.
std::vector<std::string> device_files_opened(int watch);
// Closes the watch. The last close of a watch waits for the kernel's grace period before its
// marks are freed (5 to 25 ms on a busy machine, several times boardsim's own time for a short
// run), so a process of its own holds the last copy and closes it, then ends by itself; boardsim
// goes on at once, and that process, in a session of its own, keeps none of its other
// descriptors open.
void close_watch(int watch);

} // namespace boardsim
