// The board that takes firmware over I2C (i2c_board.cpp).
#pragma once

#include "sim/models/i2cdev.h"

namespace boardsim {

// The board as the "i2c.board" section sets it.
std::unique_ptr<I2cSlave> make_i2c_board(Board &board, const Section &settings);

} // namespace boardsim
