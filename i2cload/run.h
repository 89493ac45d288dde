// i2cload as one call: the whole run over its command line, with its status as the result.
#pragma once

namespace boardtools {

int i2cload_run(int argc, char **argv);

} // namespace boardtools
