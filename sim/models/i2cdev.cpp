// The i2c-dev character device: I2C_SLAVE picks the address; one write() is one I2C write
// transaction, one read() one read transaction, to the slave at that address.
//
// Scenario ("i2c" section; its "board" is the firmware board's, i2c_answer_rules.h):
//   "present": true | false       whether the device file is there (default true)
//   "path": "/dev/i2c-N"          the device file (default /dev/i2c-1)
//   "address": a                  where the firmware board answers, 0 to 0x7F (default 0x50)
//   "bus_hz": hz                  the bus clock (default 100000)
//   "call_us": us                 the kernel's cost of one read, write or ioctl (default 50)
//   "held_by_other_run": true     another run holds the lock on the device (default false)
#include "i2cdev.h"

#include "models.h"

#include <cerrno>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace boardsim {

namespace {

constexpr uint64_t ns_per_s = 1000000000;
// A byte on the bus is 8 data bits and the acknowledge bit; each transaction adds the address byte.
constexpr uint64_t bits_per_byte = 9;
constexpr unsigned long max_address = 0x7F;
constexpr size_t max_transaction = 8192; // as the kernel's i2c-dev limit
constexpr uint64_t no_wire = UINT64_MAX;

class I2cDev : public Device {
  public:
    explicit I2cDev(Board &board) : board_(board) {}

    const char *kind() const override { return "i2c"; }
    bool is_transfer(unsigned long) const override { return false; }

    long ioctl(unsigned long request, void *arg, int &err) override {
        board_.kernel_call(ModelSet::of(board_).i2cdev().call_ns);
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            const auto address = reinterpret_cast<unsigned long>(arg);
            if (board_.trace().on()) {
                TraceLine l = board_.trace_line();
                l.number("addr", address).literal("ev", "i2c_slave");
                board_.record(l);
            }
            if (address > max_address) {
                err = EINVAL;
                return -1;
            }
            address_ = static_cast<uint32_t>(address);
            selected_ = true;
            return 0;
        }
        board_.rule("i2c-dev", "ioctl request " + hex32(static_cast<uint32_t>(request)) +
                                   " is not one this device model knows");
        err = ENOTTY;
        return -1;
    }

    ssize_t write(const void *buf, size_t n, int &err) override {
        board_.kernel_call(ModelSet::of(board_).i2cdev().call_ns);
        const auto *data = static_cast<const uint8_t *>(buf);
        I2cSlave *slave = transaction(n, err);
        const bool taken = slave != nullptr && slave->write(data, n);
        if (slave != nullptr && !taken) {
            err = EREMOTEIO;
        }
        // Without a trace no record is built: the fuzzers run many transfers a second.
        const bool wire = on_the_wire() && board_.wire_op();
        if (board_.trace().on() || wire) {
            TraceLine l = board_.trace_line();
            l.number("addr", address_).hex("data", data, n);
            if (!taken) {
                l.text("errno", errno_name(err));
            }
            l.literal("ev", "i2c_write");
            if (on_the_wire()) {
                l.number("hz", ModelSet::of(board_).i2cdev().bus_hz);
            }
            l.number("len", n).signed_number("result", taken ? static_cast<int64_t>(n) : -1);
            if (on_the_wire()) {
                l.number("start_ns", wire_start_ns_);
            }
            board_.record(l, wire);
        }
        return taken ? static_cast<ssize_t>(n) : -1;
    }

    ssize_t read(void *buf, size_t n, int &err) override {
        board_.kernel_call(ModelSet::of(board_).i2cdev().call_ns);
        auto *data = static_cast<uint8_t *>(buf);
        I2cSlave *slave = transaction(n, err);
        const ssize_t got = slave != nullptr ? slave->read(data, n) : -1;
        if (slave != nullptr && got < 0) {
            err = EREMOTEIO;
        }
        const bool wire = on_the_wire() && board_.wire_op();
        if (board_.trace().on() || wire) {
            TraceLine l = board_.trace_line();
            l.number("addr", address_);
            if (got >= 0) {
                l.hex("data", data, static_cast<size_t>(got));
            } else {
                l.text("errno", errno_name(err));
            }
            l.literal("ev", "i2c_read");
            if (on_the_wire()) {
                l.number("hz", ModelSet::of(board_).i2cdev().bus_hz);
            }
            l.number("len", n).signed_number("result", got);
            if (on_the_wire()) {
                l.number("start_ns", wire_start_ns_);
            }
            board_.record(l, wire);
        }
        return got;
    }

  private:
    // The bus clock and where the transaction started on the wire (neither when it never got
    // there): the wire view is built from these.
    bool on_the_wire() const { return wire_start_ns_ != no_wire; }

    // Puts one transaction of n bytes on the bus; nullptr with err set when nothing answers.
    I2cSlave *transaction(size_t n, int &err) {
        // As in the kernel, a descriptor without an address talks to address 0: the general
        // call, which every device on the bus takes.
        if (address_ == 0) {
            board_.rule("i2c-dev", selected_ ? "transfer to the general-call address 0"
                                             : "transfer before any I2C_SLAVE: it goes to the "
                                               "general-call address 0");
        }
        wire_start_ns_ = no_wire;
        if (n == 0 || n > max_transaction) {
            err = EINVAL;
            return nullptr;
        }
        wire_start_ns_ = board_.now_ns();
        const uint64_t hz = ModelSet::of(board_).i2cdev().bus_hz;
        I2cSlave *slave = ModelSet::of(board_).i2c_slave(address_);
        if (slave == nullptr) {
            // Nobody acknowledged the address byte: the adapter ends the transaction with a
            // stop right after it, and no data byte goes on the bus.
            board_.wire(bits_per_byte * ns_per_s / hz);
            err = ENXIO;
            return nullptr;
        }
        // A slave that refuses a write does so at its last byte (the board takes or refuses a
        // frame whole): the whole transaction is on the bus either way.
        board_.wire((n + 1) * bits_per_byte * ns_per_s / hz);
        return slave;
    }

    Board &board_;
    uint32_t address_ = 0;
    bool selected_ = false;
    uint64_t wire_start_ns_ = no_wire;
};

} // namespace

I2cDevSettings read_i2cdev_settings(const Section &s) {
    s.allow_only({"present", "path", "address", "bus_hz", "call_us", "board", "held_by_other_run"});
    I2cDevSettings settings;
    settings.present = s.get_bool("present", settings.present);
    settings.path = read_device_path(s, "i2c", default_i2c_path);
    settings.held_by_other_run = s.get_bool("held_by_other_run", false);
    settings.address =
        static_cast<uint32_t>(s.get_uint("address", settings.address, 0, max_address));
    settings.bus_hz = static_cast<uint32_t>(s.get_uint("bus_hz", settings.bus_hz, 1, UINT32_MAX));
    settings.call_ns = s.get_us_as_ns("call_us", settings.call_ns);
    return settings;
}

std::unique_ptr<Device> make_i2cdev(Board &board) {
    return std::make_unique<I2cDev>(board);
}

} // namespace boardsim
