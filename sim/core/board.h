// The simulated board: virtual time, the trace, injected faults and the device models behind
// the two device files. Its state is plain data (state.h): shared by the processes of one run
// when a launcher made it, or the board's own when it lives in one process.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/image.h"
#include "sim/core/scenario.h"
#include "sim/core/schedule.h"
#include "sim/core/state.h"
#include "sim/core/trace.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace boardsim {

class Board;

// What a path names: "spi" for any /dev/spidevB.C, "i2c" for any /dev/i2c-N, nullptr for
// anything else. Every such path is simulated, whether or not the board has that device, so that
// no program under the simulator ever reaches a device of the host.
const char *device_kind(const char *path);

// The device files the board has unless its scenario names others: the tools' defaults.
inline constexpr const char *default_spi_path = "/dev/spidev1.0";
inline constexpr const char *default_i2c_path = "/dev/i2c-1";

// A simulated character device behind one descriptor.
class Device {
  public:
    virtual ~Device() = default;
    virtual const char *kind() const = 0; // "spi" or "i2c", as faults and the trace name it
    // Each returns what the system call returns; errno is set through the out-parameter.
    virtual long ioctl(unsigned long request, void *arg, int &err) = 0;
    virtual ssize_t read(void *buf, size_t n, int &err) = 0;
    virtual ssize_t write(const void *buf, size_t n, int &err) = 0;
    // Whether an ioctl request is a data transfer (faults can aim at transfers only).
    virtual bool is_transfer(unsigned long request) const = 0;
};

struct Fault {
    std::string device; // "spi", "i2c" or "any"
    std::string op;     // "open", "ioctl", "transfer", "read", "write", "flock" or "any"
    uint64_t nth = 1;   // the first matching operation that fails, counted from 1
    uint64_t count = 1; // how many matching operations fail from there; never: all the rest
    long result = -1;
    int err = 0;
    bool reaches_device = false; // the operation runs; only its result is replaced
    int signal = 0;              // not a failure: this signal arrives during the operation
};

// What the scenario does to the program's input file (the first file it opens for reading with
// fopen): offsets count from the start of the file; never: no such fault.
struct InputFaults {
    uint64_t read_fails_at = never; // a read that reaches this byte fails (ferror, with err)
    int err = 0;
    uint64_t shrinks_at = never; // the file ends here once a read reaches it
    uint64_t grows_by = 0;       // bytes that appear behind the end once a read reaches it
    uint8_t grows_with = 0x5a;   // the value of each of those bytes
    // Bytes that the file's size, as fstat and a seek from its end give it, counts beyond those
    // its reads deliver.
    uint64_t size_larger_by = 0;
    // A path the program looks at (stat, or an open for reading) that becomes a FIFO right
    // after that first look; "": none.
    std::string becomes_fifo;
    bool any() const { return read_fails_at != never || shrinks_at != never || grows_by != 0; }
};
// The "input" section; and that of a scenario file ("": the default board), read on its own for
// a program that is not yet on the board.
InputFaults read_input_faults(const Section &s);
InputFaults read_input_faults(const std::string &file);

// A device file's path from a scenario section's "path" key, refused unless it names a device
// of that kind ("spi" or "i2c"); fallback when the key is not there.
std::string read_device_path(const Section &s, const char *kind, const char *fallback);

// The board's device models as the core knows them: one interface, which the models library
// implements (models.h: make_models). The core keeps the clock, the trace, the faults, the
// rules and the shared state; the models read their own scenario sections and give their own
// devices and report.
class Models {
  public:
    virtual ~Models() = default;
    // The scenario sections the models read, in the order they read them.
    virtual std::vector<std::string> sections() const = 0;
    // Reads those sections of the scenario (refusing what is wrong with ScenarioError).
    virtual void load(Board &board, const Section &top) = 0;
    // Puts every model in its state before any program ran.
    virtual void reset(Board &board) = 0;
    // Whether the board has the device file path of that kind ("spi" or "i2c").
    virtual bool present(const char *kind, const std::string &path) const = 0;
    // The device file of that kind that the board has, or "" when it has none.
    virtual std::string path(const char *kind) const = 0;
    // Whether another run holds the lock on the device of that kind.
    virtual bool held_by_other_run(const char *kind) const = 0;
    // A device of that kind, opened on the board; first: no other open of it lives, so that
    // this is its first open since its last close.
    virtual std::unique_ptr<Device> open(Board &board, const char *kind, bool first) = 0;
    // Adds the models' parts to the board's report; reading them changes nothing.
    virtual void report(json &r) const = 0;
};

class Board {
  public:
    // A board of its own, in this process's memory; load() puts it in its first state.
    explicit Board(std::unique_ptr<Models> models);
    // A board in a run's shared state; images go to files in images_dir. The launcher calls
    // reset() once after load(); every process of the run then finds the board as it was left.
    Board(std::unique_ptr<Models> models, BoardState &shared, std::string images_dir);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;
    // The folder of the run's board (images_dir), or "" for a board of its own.
    const std::string &folder() const { return images_dir_; }

    // Builds the board from a scenario; an empty file name gives the healthy default board.
    void load(const std::string &file);
    void load(const json &scenario, const std::string &file);
    void reset();
    void open_trace(const std::string &path, TraceState *buffer,
                    TraceLevel level = TraceLevel::full) {
        trace_.open(path, buffer, level);
    }

    // The wire record (--vcd): the bus operations on the wire that hold the first wire_limit
    // frames, as full trace lines, in a file of their own.
    void open_wires(const std::string &path, TraceState *buffer) {
        wires_.open(path, buffer, TraceLevel::full);
    }
    Trace &wires() { return wires_; }
    // Counts a bus operation of that many frames that reached the wire; whether it goes to the
    // wire record: whole, when its first frame is within the limit.
    bool wire_op(uint64_t frames) {
        const bool recorded = wires_.on() && state_.wire_frames < state_.wire_limit;
        ++state_.wire_ops;
        state_.wire_frames += frames;
        return recorded;
    }

    BoardState &state() { return state_; }
    const BoardState &state() const { return state_; }
    // Where a model keeps the bytes it received ("flash1", "i2c").
    std::unique_ptr<ImageStore> image_store(const std::string &name) const;

    // Time: the programs' waits, the bytes on the wire, the chip-select changes inside
    // messages, the kernel's own cost per call and the programs' clock reads, each counted on
    // its own (clock.h).
    // On a run's schedule (schedule.h) the time is the calling thread's position, which its
    // costs move on.
    uint64_t now_ns() const { return schedule::now(state_.clock); }
    // A board wait: 0 once it ended, EINTR when a handled signal ended it first.
    int wait(uint64_t ns, const char *call);
    void wire(uint64_t ns) {
        state_.clock.wire_ns += ns;
        schedule::advance(ns);
    }
    void cs_change(uint64_t ns) {
        state_.clock.cs_change_ns += ns;
        ++state_.clock.cs_changes;
        schedule::advance(ns);
    }
    void kernel_call(uint64_t ns) {
        state_.clock.call_ns += ns;
        ++state_.clock.calls;
        schedule::advance(ns);
    }

    Trace &trace() { return trace_; }
    // A trace line of the current operation, at the current time; record() ends and writes it.
    // Only while the trace is on: a run without one builds no line.
    TraceLine trace_line() { return trace_.line(state_.clock.ops, now_ns()); }
    // wire: the line also goes to the wire record.
    void record(TraceLine &line, bool wire = false) {
        const uint64_t t = now_ns();
        const std::string_view text = line.end();
        trace_.record(text, state_.clock.ops, t, t);
        if (wire) {
            wires_.record(text, state_.clock.ops, t, t);
        }
    }
    // The few lines of a process's life (open, close, exit, ...), given as JSON.
    void event(json e) {
        if (trace_.on()) {
            e["n"] = state_.clock.ops;
            trace_.record(now_ns(), std::move(e));
        }
    }
    // A rule of the bus or a device that the program broke.
    void rule(const std::string &model, const std::string &what);

    // The program now on the board (an index into the state's programs), or -1.
    int program() const { return program_; }
    void set_program(int index) { program_ = index; }

    // Device files. open_device gives nullptr with err set when the device is not there; for a
    // device that is, take_descriptor gives the program's descriptor for it (-1 with errno set
    // when there is none), which the trace records. first: no other open of the device lives.
    std::unique_ptr<Device> open_device(const char *path, int flags, int &err,
                                        const std::function<int()> &take_descriptor, int &fd,
                                        bool first);

    // The next operation number, and whether a fault takes this operation over.
    uint64_t next_op() { return ++state_.clock.ops; }
    // With reaches_device, the operation still runs and only its result is replaced.
    bool fault(const char *device, const char *op, bool transfer, long &result, int &err,
               bool *reaches_device = nullptr);
    // The signal a fault delivers during the operation just counted, once; 0 for none.
    int take_signal() {
        const int s = state_.pending_signal;
        state_.pending_signal = 0;
        return s;
    }
    // Whether another run holds the lock on the device ("spi" or "i2c").
    bool held_by_other_run(const char *device) const;

    // What the scenario does to the program's input file.
    const InputFaults &input_faults() const { return input_faults_; }

    // The device models of this board.
    Models &models() { return *models_; }

    // What the board holds, each model's part from its report(). The host writes any side file
    // (the flash images, from the image_file each names) where its own report goes.
    json report() const;

  private:
    void load_faults(const json &list, const Section &top);

    std::unique_ptr<Models> models_;
    std::unique_ptr<BoardState> own_;
    BoardState &state_;
    std::string images_dir_;
    Trace trace_;
    Trace wires_;
    int program_ = -1;
    std::vector<Fault> faults_;
    InputFaults input_faults_;
    std::string description_;
};

} // namespace boardsim
