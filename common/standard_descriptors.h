// A tool started with standard input, output or error closed would hand that descriptor to the
// first file it opens: its device, whose bus would then carry the console text (or the console
// reads). Every tool calls this first, before it opens anything.
#pragma once

namespace boardtools {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed. false when one cannot be
// opened: the tool must then open nothing (it has nowhere to say so).
bool open_standard_descriptors();

// Standard output line by line, so that a log holds every line printed before any end, a
// signal's too.
void line_buffer_stdout();

} // namespace boardtools
