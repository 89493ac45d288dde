#include "summary.h"

namespace boardsim {

void print_i2c_summary(const nlohmann::json &, const RunInfo &) {}

} // namespace boardsim
