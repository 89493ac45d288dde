// The flash controller and packet windows of each target (flash.cpp).
#pragma once

#include "fpga.h"

namespace boardsim {

// Puts a controller into every present target, as the "flash" section sets them.
void add_flash_controllers(Board &board, FpgaTarget (&fpga)[fpga_targets], const Section &flash);

} // namespace boardsim
