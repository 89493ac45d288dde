// The board that takes firmware over I2C. Not modelled yet: nothing answers on the bus.
#include "board.h"

namespace boardsim {

std::unique_ptr<I2cSlave> make_i2c_board(Board &, const Section *settings) {
    if (settings != nullptr) {
        settings->allow_only({});
    }
    return nullptr;
}

} // namespace boardsim
