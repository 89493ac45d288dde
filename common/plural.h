// Counts in the tools' own lines agree in number: "1 packet", "2 packets", "0 bytes".
#pragma once

#include <cstdint>

namespace boardtools {

constexpr const char *plural(int64_t count, const char *one, const char *many) {
    return count == 1 ? one : many;
}

} // namespace boardtools
