// flashload's main.cpp as a translation unit of a fuzzer. Of what it keeps between calls, the
// file buffer serves one stream at a time, and the stream of the call before is closed by the
// next (inprocess.h). The register bus keeps the last reply, which a failed transfer would
// return again; a failed transfer ends the run, so nothing of the call before is ever read.
#include "tools_inprocess.h"

#define main flashload_main
#include "../../flashload/main.cpp"
#undef main
