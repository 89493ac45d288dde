// The host's own SPI and I2C device nodes. A program that bypasses the preload library (a static
// program started by a script, a child started with env -i) would open them for real; boardsim
// covers them for the run so that the simulator is never the way a real board gets driven.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

// Every file at /dev/spidev* and /dev/i2c-*.
std::vector<std::string> host_device_nodes();

// In the program's process, before it starts: a private mount namespace (a user namespace too
// when not root) in which /dev/null covers each node. False, with the reason, where the host
// does not allow it.
bool hide_host_devices(const std::vector<std::string> &nodes, std::string &why);

} // namespace boardsim
