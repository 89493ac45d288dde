// The trace: one JSON object per line for every device operation, wait and model event, each
// with the virtual time in nanoseconds at which it happened. Lines collect in the run's trace
// buffer (shared with the launcher) and go to the file when it fills and at the end, so that
// the processes of one run write one trace in order and a program's death loses no line.
#pragma once

#include "scenario.h"
#include "state.h"

#include <cstdint>
#include <memory>
#include <string>

namespace boardsim {

// full: every record as it comes. packets: the same, except that the writes of one flash packet
// window (and the SPI messages that carried them), once the window is complete, become one
// "packet" record with the packet's bytes.
enum class TraceLevel { full, packets };

class Trace {
  public:
    Trace() = default;
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();

    // Starts writing to path through the buffer; without a path the trace is off and record()
    // costs nothing. A null buffer: this process's own, and the file is started anew. "-" is
    // standard output and "/dev/fd/N" a descriptor the process inherited, each through a
    // descriptor of the trace's own: a program that closes or redirects its standard output
    // does not take the trace with it.
    void open(const std::string &path, TraceState *buffer, TraceLevel level = TraceLevel::full);
    bool on() const { return fd_ >= 0; }
    // The errno of the first write to the file that failed in any process of the run, or 0.
    int write_error() const { return buffer_ != nullptr ? buffer_->write_error : 0; }
    // Each record carries "n", the number of the device operation it belongs to.
    void record(uint64_t time_ns, json event);
    // Ends the current operation and writes what the buffer holds to the file.
    void flush();
    // Ends the current operation and lets go of a window held open, leaving the lines in the
    // buffer for whoever writes next: a process of the run that leaves the board.
    void settle();

    // The flash model's packet window: its first word is written in the current operation, and
    // its last word (packet: the packet's number; bytes: its packet_words * 4 bytes). The
    // records since window_opened() are replaced by one packet record only if they are the
    // window's writes and their messages, all of them, nothing else.
    void window_opened();
    void window_taken(unsigned target, uint64_t packet, uint32_t window_first, uint32_t window_last,
                      const uint8_t *bytes);

  private:
    void put(const char *bytes, size_t n);
    void write_file(const char *bytes, size_t n);
    void write_out(size_t n);
    void make_room(size_t n);
    void end_operation();
    void finish_compaction();

    int fd_ = -1;
    bool seekable_ = false;
    TraceLevel level_ = TraceLevel::full;
    TraceState *buffer_ = nullptr;
    std::unique_ptr<TraceState> own_;
};

std::string hex_bytes(const uint8_t *bytes, size_t n);
std::string hex32(uint32_t value);

} // namespace boardsim
