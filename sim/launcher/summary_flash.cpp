#include "summary.h"

namespace boardsim {

void print_flash_summary(const nlohmann::json &, const RunInfo &) {}

} // namespace boardsim
