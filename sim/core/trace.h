// The trace: one JSON object per line for every device operation, wait and model event, each
// with the virtual time in nanoseconds at which it happened. Lines collect in the run's trace
// buffer (shared with the launcher) and go to the file when it fills and at the end, so that
// the processes of one run write one trace in order and a program's death loses no line.
#pragma once

#include "sim/core/scenario.h"
#include "sim/core/state.h"
#include "sim/core/trace_lines.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace boardsim {

// full: every record as it comes. packets: the same, except that the writes of one flash packet
// window (and the SPI messages that carried them), once the window is complete, become one
// "packet" record with the packet's bytes.
enum class TraceLevel { full, packets };

class Trace {
  public:
    Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();

    // Starts writing to path through the buffer; without a path the trace is off and record()
    // costs nothing. A null buffer: this process's own, and the file is started anew. "-" is
    // standard output and "/dev/fd/N" a descriptor the process inherited, each through a
    // descriptor of the trace's own: a program that closes or redirects its standard output
    // does not take the trace with it.
    void open(const std::string &path, TraceState *buffer, TraceLevel level = TraceLevel::full);
    // Writes the run's lines into its shared buffer, and leaves the file to the launcher, which
    // serves the buffer (serve()): this process holds no descriptor of the trace, so that none
    // of the program's own reaches it or is taken by it.
    void relay(TraceState *buffer, TraceLevel level);
    // The launcher's side: writes out what the processes of the run ask for, until stop() is
    // called from another thread. The buffer is that of open().
    void serve();
    void stop();
    bool on() const { return on_; }
    // The errno of the first write to the file that failed in any process of the run, or 0.
    int write_error() const { return buffer_ != nullptr ? buffer_->write_error : 0; }
    // Each record carries "n", the number of the device operation it belongs to.
    void record(uint64_t time_ns, json event);
    // A line begun with line() and ended: one that no packet record stands for.
    // At the full level the line is written in place in the run's buffer.
    TraceLine line(uint64_t n, uint64_t t_ns);
    void record(std::string_view line, uint64_t n, uint64_t start_ns, uint64_t t_ns);
    // The two records that a packet record may stand for. At the packets level they are kept
    // as they came, not yet written as text, until it is known whether one packet record
    // replaces them.
    void record(const RegWriteRecord &r);
    void record(const SpiRecord &r);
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
    // What the packets level knows of a record.
    struct Kind {
        bool write;  // a register write, to target at address
        bool spi_ok; // an SPI message that moved
        uint32_t target;
        uint32_t address;
    };
    void take(uint64_t n, uint64_t start_ns, uint64_t t_ns, const Kind &kind);
    bool keep(const uint8_t *record, size_t n);
    void write_pending();
    void commit(std::string_view line);
    void put(const char *bytes, size_t n);
    struct Background;
    bool direct_on() const { return direct_fd_ >= 0 && !direct_refused_.load(); }
    void write_file(const char *bytes, size_t n, uint64_t at);
    void write_out(size_t n, bool whole = true);
    void moved_out(size_t n);
    void make_room(size_t n);
    void end_operation();
    void finish_compaction();
    bool hand_over(size_t n, bool whole, bool copied);
    bool wait_outgoing();

    int fd_ = -1;
    int direct_fd_ = -1; // the same file, written without the page cache where it can be
    std::atomic<bool> direct_refused_ = false;
    std::unique_ptr<Background> background_; // the launcher's writes of direct_fd_
    bool on_ = false;
    bool relay_ = false;
    bool seekable_ = false;
    TraceLevel level_ = TraceLevel::full;
    TraceState *buffer_ = nullptr;
    std::unique_ptr<TraceState> own_;
    std::string scratch_; // the line being written
    std::string held_;    // a kept record being written out
    std::string packet_;  // a packet record
};

} // namespace boardsim
