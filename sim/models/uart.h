// The two UART blocks of the local FPGA (uart.cpp).
#pragma once

#include "sim/models/fpga.h"

namespace boardsim {

// Puts the blocks into the local FPGA, as the "uart" section sets them.
void add_uart_blocks(Board &board, FpgaTarget &local, const Section &uart);

} // namespace boardsim
