// The input file of a loader (the bitstream, the firmware image): a regular file, opened and
// checked so that nothing can block the open or be swapped in between a look and the open.
//   - The open never waits: O_NONBLOCK, so a FIFO without a writer opens at once (and is then
//     refused), O_NOCTTY, so a terminal never becomes the controlling one.
//   - A path that names no regular file is refused unopened; but what decides is the open
//     descriptor (fstat): a path looked at first can name another file by the time it is opened.
//   - Only a regular file is read: a device streams for ever (/dev/zero, /dev/urandom), a
//     directory reads as nothing, a FIFO blocks its reads.
// Each loader says the refusals in its own lines.
#pragma once

#include <cstdint>
#include <cstdio>

namespace boardtools {

enum class input_open {
    opened,      // *stream is the file, read from its start, O_NONBLOCK cleared
    failed,      // the open or the look at the descriptor failed (errno set)
    not_regular, // the path names no regular file; nothing was opened
};

// *mode, when given, gets the file's type and mode bits (st_mode) whenever the descriptor was
// looked at.
input_open open_input_file(const char *path, FILE **stream, unsigned *mode = nullptr);

// The size of the open file as the system has it now (fstat), or -1 with errno set.
int64_t input_file_size(FILE *stream);

// Whether another byte follows where the stream is: a file that goes on past its measured end
// has changed since it was measured.
bool input_goes_on(FILE *stream);

} // namespace boardtools
