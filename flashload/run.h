// flashload as one call: the whole run over its command line, with its status as the result.
#pragma once

namespace boardtools {

int flashload_run(int argc, char **argv);

} // namespace boardtools
