// The flash controller of each target. Not modelled yet: targets take no flash registers.
#include "board.h"

namespace boardsim {

void add_flash_controllers(Board &, const Section *flash) {
    if (flash != nullptr) {
        flash->allow_only({});
    }
}

} // namespace boardsim
