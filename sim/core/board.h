// The simulated board: virtual time, the trace, injected faults and the device models behind
// the two device files. Its state is plain data (state.h): shared by the processes of one run
// when a launcher made it, or the board's own when it lives in one process.
#pragma once

#include "image.h"
#include "scenario.h"
#include "state.h"
#include "trace.h"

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

// A register block's part of the report: the board puts value at report[section][key].
struct BlockReport {
    std::string section; // "uart", "flash"
    std::string key;     // the block's name within it: the UART's base, the flash's target
    json value;
};

// A 32-bit register block inside the FPGA or a card.
class RegisterBlock {
  public:
    virtual ~RegisterBlock() = default;
    virtual bool claims(uint32_t address) const = 0;
    // nullopt: the block leaves this read unacknowledged.
    virtual std::optional<uint32_t> read(uint32_t address) = 0;
    virtual void write(uint32_t address, uint32_t value) = 0;
    // Puts the block's part of the state as it is before any program ran.
    virtual void reset() = 0;
    // What the block holds, as the report shows it; reading it changes nothing.
    virtual BlockReport report() const = 0;
};

// A device on the simulated I2C bus.
class I2cSlave {
  public:
    virtual ~I2cSlave() = default;
    // One write transaction; false when the slave does not acknowledge it.
    virtual bool write(const uint8_t *data, size_t n) = 0;
    // One read transaction: the byte count, 0 for nothing delivered, or -1 with data untouched.
    virtual ssize_t read(uint8_t *data, size_t n) = 0;
    virtual void reset() = 0;
    // What the slave holds, as the report's "i2c" object; reading it changes nothing.
    virtual json report() const = 0;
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
    // A path the program looks at (stat, or an open for reading) that becomes a FIFO right
    // after that first look; "": none.
    std::string becomes_fifo;
    bool any() const { return read_fails_at != never || shrinks_at != never || grows_by != 0; }
};
// The "input" section; and that of a scenario file ("": the default board), read on its own for
// a program that is not yet on the board.
InputFaults read_input_faults(const Section &s);
InputFaults read_input_faults(const std::string &file);

struct FpgaTarget {
    bool present = false;
    std::vector<std::unique_ptr<RegisterBlock>> blocks;
};

// A device file's path from a scenario section's "path" key, refused unless it names a device
// of that kind ("spi" or "i2c"); fallback when the key is not there.
std::string read_device_path(const Section &s, const char *kind, const char *fallback);

// Each model reads its own section of the scenario (the keys are listed at the top of its file);
// the board reads the rest: the description, the faults and the input file's faults.

// The spidev device and what its kernel driver costs and allows ("spidev" section, spidev.cpp).
struct SpidevSettings {
    bool present = true;
    std::string path = default_spi_path;
    bool held_by_other_run = false;
    uint32_t default_speed_hz = 1000000;
    uint64_t call_ns = 50000;      // one ioctl: entry, copies, the controller driver, completion
    uint64_t cs_change_ns = 10000; // the SPI core's wait when cs_change gives no delay of its own
    uint32_t bufsiz = 4096;        // the spidev module parameter: bytes per side of one message
    uint32_t alignment = 128;      // each transfer's share of bufsiz is rounded up to this
};
SpidevSettings read_spidev_settings(const Section &s);

// Which targets the FPGA reaches ("fpga" section, fpga.cpp): the local FPGA always, and the
// cards plugged in, 1 to 4 unless the scenario says otherwise.
struct FpgaSettings {
    bool present[fpga_targets] = {true, true, true, true, true, false, false, false};
};
FpgaSettings read_fpga_settings(const Section &s);

// The i2c-dev device and the bus behind it ("i2c" section, i2cdev.cpp; its "board" is the
// firmware board's).
struct I2cDevSettings {
    bool present = true;
    std::string path = default_i2c_path;
    bool held_by_other_run = false;
    uint32_t address = 0x50;  // where the firmware board answers
    uint32_t bus_hz = 100000; // the bus clock
    uint64_t call_ns = 50000; // one read, write or ioctl through the kernel
    // A read returns only what the slave delivered (0 for nothing), as no Linux i2c-dev does:
    // for rehearsing a program's handling of short reads. Otherwise the rest reads 0xFF.
    bool short_reads = false;
};
I2cDevSettings read_i2cdev_settings(const Section &s);

class Board {
  public:
    // A board of its own, in this process's memory; load() puts it in its first state.
    Board();
    // A board in a run's shared state; images go to files in images_dir. The launcher calls
    // reset() once after load(); every process of the run then finds the board as it was left.
    Board(BoardState &shared, std::string images_dir);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Builds the board from a scenario; an empty file name gives the healthy default board.
    void load(const std::string &file);
    void load(const json &scenario, const std::string &file);
    void reset();
    void open_trace(const std::string &path, TraceState *buffer,
                    TraceLevel level = TraceLevel::full) {
        trace_.open(path, buffer, level);
    }

    BoardState &state() { return state_; }
    const BoardState &state() const { return state_; }
    // Where a model keeps the bytes it received ("flash1", "i2c").
    std::unique_ptr<ImageStore> image_store(const std::string &name) const;

    // Time: the program's waits, the bytes on the wire, the chip-select changes inside
    // messages and the kernel's own cost per call, each counted on its own.
    uint64_t now_ns() const {
        return state_.clock.wait_ns + state_.clock.wire_ns + state_.clock.cs_change_ns +
               state_.clock.call_ns;
    }
    void wait(uint64_t ns, const char *call);
    void wire(uint64_t ns) { state_.clock.wire_ns += ns; }
    void cs_change(uint64_t ns) {
        state_.clock.cs_change_ns += ns;
        ++state_.clock.cs_changes;
    }
    void kernel_call(uint64_t ns) {
        state_.clock.call_ns += ns;
        ++state_.clock.calls;
    }

    Trace &trace() { return trace_; }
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
    // when there is none), which the trace records.
    std::unique_ptr<Device> open_device(const char *path, int flags, int &err,
                                        const std::function<int()> &take_descriptor, int &fd);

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

    // The FPGA behind spidev: targets and their register blocks.
    FpgaTarget &target(unsigned n) { return targets_[n]; }
    const SpidevSettings &spidev() const { return spidev_; }

    // The I2C bus behind i2c-dev.
    I2cSlave *i2c_slave(uint32_t address);
    const I2cDevSettings &i2cdev() const { return i2cdev_; }

    // What the board holds, each model's part from its report(). The host writes any side file
    // (the flash images, from the image_file each names) where its own report goes.
    json report() const;

  private:
    void load_faults(const json &list, const Section &top);

    std::unique_ptr<BoardState> own_;
    BoardState &state_;
    std::string images_dir_;
    Trace trace_;
    int program_ = -1;
    std::vector<Fault> faults_;
    InputFaults input_faults_;
    std::string description_;

    SpidevSettings spidev_;
    FpgaTarget targets_[fpga_targets];

    I2cDevSettings i2cdev_;
    std::unique_ptr<I2cSlave> i2c_board_;
};

// Device models, each in its own file.
std::unique_ptr<Device> make_spidev(Board &board);
// One chip-select window on the SPI bus as the FPGA sees it: tx in, rx out, n bytes each.
void fpga_window(Board &board, const uint8_t *tx, uint8_t *rx, size_t n);
std::unique_ptr<Device> make_i2cdev(Board &board);
// The two UART blocks of the local FPGA ("uart" section).
void add_uart_blocks(Board &board, const Section &uart);
// The flash controller of every present target ("flash" section).
void add_flash_controllers(Board &board, const Section &flash);
// The board that takes firmware over I2C ("i2c.board" section).
std::unique_ptr<I2cSlave> make_i2c_board(Board &board, const Section &settings);
} // namespace boardsim
