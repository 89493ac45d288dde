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

class Trace {
  public:
    Trace() = default;
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();

    // Starts writing to path through the buffer; without a path the trace is off and record()
    // costs nothing. A null buffer: this process's own, and the file is started anew.
    void open(const std::string &path, TraceState *buffer);
    bool on() const { return fd_ >= 0; }
    void record(uint64_t time_ns, json event);
    // Writes what the buffer holds to the file.
    void flush();

  private:
    void put(const char *bytes, size_t n);

    int fd_ = -1;
    bool seekable_ = false;
    TraceState *buffer_ = nullptr;
    std::unique_ptr<TraceState> own_;
};

std::string hex_bytes(const uint8_t *bytes, size_t n);
std::string hex32(uint32_t value);

} // namespace boardsim
