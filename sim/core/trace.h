// The trace: one JSON object per line for every device operation, wait and model event, each
// with the virtual time in nanoseconds at which it happened.
#pragma once

#include "scenario.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace boardsim {

class Trace {
  public:
    Trace() = default;
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();

    // Starts writing to path; without a path the trace is off and record() costs nothing.
    void open(const std::string &path);
    bool on() const { return file_ != nullptr; }
    void record(uint64_t time_ns, json event);
    void flush();

  private:
    FILE *file_ = nullptr;
};

std::string hex_bytes(const uint8_t *bytes, size_t n);
std::string hex32(uint32_t value);

} // namespace boardsim
