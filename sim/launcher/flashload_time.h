// The board time of a run of flashload without faults, worked out from the file's data length
// and the scenario's costs, message by message as flashload sends them and the models charge
// them, without running it (boardsim --inspect).
#pragma once

#include "sim/core/scenario.h"
#include "sim/core/state.h"

#include <cstdint>
#include <string>

namespace boardsim {

struct FlashloadTime {
    bool finishes = false;
    std::string why; // when it does not: what stops the run
    ClockState clock = {};
};

// flashload --batch batch TARGET 0 FILE with data_len bytes of configuration data, on the board
// of the scenario (its faults and input faults left out).
FlashloadTime flashload_time(const json &scenario, const std::string &file, unsigned target,
                             uint64_t data_len, unsigned batch);

} // namespace boardsim
