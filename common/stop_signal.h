// How the two loaders take signals. Stopping either of them at a random point leaves a target
// that holds no complete image, so:
//   SIGPIPE, SIGHUP  ignored: a console or a pipe that goes away is no reason to stop
//                    programming; output that cannot be written is dropped.
//   SIGINT, SIGTERM  a request to stop: the handler only notes it; the loader looks between its
//                    accesses, finishes the one in flight, says where it stopped, and then ends
//                    as the signal would have ended it.
// Until the loader's first device access, a stop ends the run at once, in the handler, with the
// line a stop between accesses prints there: a call that waits before anything was sent (an open,
// a lock) is restarted after the handler, and would otherwise keep the run, and the device's
// lock, for as long as it waits.
// bridgeid takes SIGINT and SIGTERM the same way (prepare_stop_signals), and leaves every other
// signal as it came.
// Standard output is line-buffered, so that a log holds every line printed before any end.
#pragma once

namespace boardtools {

// Sets the above up; a stop signal that the caller ignores (a background job) stays ignored. A
// process that exits after a stop was asked for ends by that signal.
void prepare_signals();
// The same for SIGINT and SIGTERM alone, for a tool whose other signals keep their default
// action.
void prepare_stop_signals();
// From now until stop_between_accesses(), a stop signal prints "Stopped by SIGxxx: " and
// `consequence` as one line and ends the process by the signal, in the handler itself.
void stop_at_once(const char *consequence);
// From now on a stop is only noted, for the loader to honour between its accesses; called just
// before the first device access.
void stop_between_accesses();
// The stop signal that arrived, or 0.
int stop_signal();
// "SIGINT" or "SIGTERM".
const char *stop_signal_name(int signal);
// Ends the process by the signal's default action.
[[noreturn]] void end_by_signal(int signal);

} // namespace boardtools
