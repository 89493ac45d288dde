// The trace: one JSON object per line for every device operation, wait and model event, each
// with the virtual time in nanoseconds at which it happened.
#pragma once

#include "scenario.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

    // Starts writing to path ("-": standard output); without a path the trace is off and
    // record() costs nothing.
    void open(const std::string &path, TraceLevel level = TraceLevel::full);
    bool on() const { return file_ != nullptr; }
    // Each record carries "n", the number of the device operation it belongs to.
    void record(uint64_t time_ns, json event);
    void flush();

    // The flash model's packet window: its first word is written in the current operation, and
    // its last word; packet is the record that stands for the window's records (target, window,
    // bytes). The records since window_opened() are replaced only if they are the window's
    // writes and their messages, all of them, nothing else.
    void window_opened();
    void window_taken(json packet, uint32_t window_first, uint32_t window_last, unsigned target);

  private:
    void write(const json &event);
    void end_operation();
    void release();

    FILE *file_ = nullptr;
    TraceLevel level_ = TraceLevel::full;
    // packets: the records of the current operation, those held since a window opened, and the
    // record waiting to replace them once the current operation is complete.
    uint64_t op_ = 0;
    std::vector<json> current_;
    std::vector<json> held_;
    bool holding_ = false;
    struct Taken {
        json packet;
        uint32_t first;
        uint32_t last;
        unsigned target;
    };
    std::optional<Taken> taken_;
};

std::string hex_bytes(const uint8_t *bytes, size_t n);
std::string hex32(uint32_t value);

} // namespace boardsim
