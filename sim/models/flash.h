// The flash controller and packet windows of each target (flash.cpp).
#pragma once

#include "sim/models/fpga.h"

namespace boardsim {

// Puts a controller into every present target, as the "flash" section sets them.
void add_flash_controllers(Board &board, FpgaTarget (&fpga)[fpga_targets], const Section &flash);

// What a target's flash controller takes of the virtual clock ("flash" section): the erase
// time, and the busy reads of the ready register before each packet.
struct FlashTiming {
    uint64_t erase_seconds;           // never: the erase does not end
    uint64_t ready_after_polls;       // never: the target is never ready
    uint64_t ready_stuck_from_packet; // never: no packet sticks
};
FlashTiming read_flash_timing(const Section &flash, unsigned target);

} // namespace boardsim
