// The i2c-dev character device: I2C_SLAVE picks the address; one write() is one I2C write
// transaction, one read() one read transaction, to the slave at that address, each cut to 8192
// bytes as i2c-dev cuts them; I2C_RDWR sends up to 42 messages in one transfer; I2C_SMBUS runs
// one SMBus transaction as the I2C messages the kernel's emulation makes of it (smbus.h), which
// the board on the bus takes as it takes any message. The address, the 10-bit flag and PEC are
// the descriptor's own, as i2c-dev keeps them per open. It answers as
// Linux's i2c-dev does over a plain adapter, the one the boardbridge kernel module declares
// (sim/kernel): plain I2C with SMBus emulated on it (I2C_FUNCS), no 10-bit devices on the bus;
// an address that nobody acknowledges gives ENXIO. A read always returns the bytes asked for:
// those the slave does not drive read 0xFF, the bus's idle level. A buffer the program does not
// own gives EFAULT.
//
// Scenario ("i2c" section; its "board" is the firmware board's, i2c_answer_rules.h):
//   "present": true | false       whether the device file is there (default true)
//   "path": "/dev/i2c-N"          the device file (default /dev/i2c-1)
//   "address": a                  where the firmware board answers, 0 to 0x7F (default 0x50)
//   "bus_hz": hz                  the bus clock (default 100000)
//   "call_us": us                 the kernel's cost of one read, write or ioctl (default 50)
//   "held_by_other_run": true     another run holds the lock on the device (default false)
//   "short_reads": true           a read returns only the bytes the slave delivered, 0 when it
//                                 delivered none, which no Linux i2c-dev does (default false)
#include "sim/models/i2cdev.h"

#include "sim/core/time_units.h"
#include "sim/models/models.h"
#include "sim/models/smbus.h"
#include "sim/models/user_memory.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <vector>

namespace boardsim {

namespace {

// A byte on the bus is 8 data bits and the acknowledge bit; each transaction adds the address byte.
constexpr uint64_t bits_per_byte = 9;
constexpr unsigned long max_address = 0x7F;
constexpr unsigned long max_ten_bit_address = 0x3FF;
constexpr size_t max_transaction = 8192; // i2c-dev's limit of one read, write or message
constexpr uint8_t idle_bus = 0xFF;       // what the master reads where no slave drives the bus
constexpr unsigned long functions = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

class I2cDev : public Device {
  public:
    explicit I2cDev(Board &board) : board_(board) {}

    const char *kind() const override { return "i2c"; }
    bool is_transfer(unsigned long) const override { return false; }

    long ioctl(unsigned long request, void *arg, int &err) override {
        board_.kernel_call(ModelSet::of(board_).i2cdev().call_ns);
        const auto value = reinterpret_cast<unsigned long>(arg);
        switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            if (board_.trace().on()) {
                TraceLine l = board_.trace_line();
                l.number("addr", value).literal("ev", "i2c_slave");
                board_.record(l);
            }
            if (value > max_ten_bit_address || (!ten_bit_ && value > max_address)) {
                err = EINVAL;
                return -1;
            }
            address_ = static_cast<uint32_t>(value);
            selected_ = true;
            return 0;
        case I2C_TENBIT:
            ten_bit_ = value != 0;
            return 0;
        case I2C_PEC:
            pec_ = value != 0;
            return 0;
        case I2C_FUNCS:
            if (!copy_to_program(arg, &functions, sizeof functions)) {
                err = EFAULT;
                return -1;
            }
            return 0;
        case I2C_RETRIES:
            return value > INT_MAX ? (err = EINVAL, -1) : 0;
        case I2C_TIMEOUT:
            return value > INT_MAX / 10 ? (err = EINVAL, -1) : 0;
        case I2C_RDWR:
            return rdwr(arg, err);
        case I2C_SMBUS:
            return smbus(arg, err);
        default:
            board_.rule("i2c-dev", "ioctl request " + hex32(static_cast<uint32_t>(request)) +
                                       " is not one this device model knows");
            err = ENOTTY;
            return -1;
        }
    }

    ssize_t write(const void *buf, size_t n, int &err) override {
        board_.kernel_call(ModelSet::of(board_).i2cdev().call_ns);
        n = std::min(n, max_transaction);
        std::vector<uint8_t> data(n);
        if (!copy_from_program(data.data(), buf, n)) {
            err = EFAULT;
            return -1;
        }
        if (!message(false, address_, data.data(), n, err)) {
            return -1;
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t read(void *buf, size_t n, int &err) override {
        board_.kernel_call(ModelSet::of(board_).i2cdev().call_ns);
        n = std::min(n, max_transaction);
        std::vector<uint8_t> data(n);
        if (!message(true, address_, data.data(), n, err)) {
            return -1;
        }
        if (ModelSet::of(board_).i2cdev().short_reads) {
            n = delivered_;
        }
        if (!copy_to_program(buf, data.data(), n)) {
            err = EFAULT;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }

  private:
    // I2C_RDWR as i2c-dev runs it: every message and its buffer checked and copied in first,
    // then one transfer that stops at the first message nobody takes, then the read messages'
    // bytes copied out. The result is the number of messages.
    long rdwr(void *arg, int &err) {
        i2c_rdwr_ioctl_data request{};
        if (!copy_from_program(&request, arg, sizeof request)) {
            err = EFAULT;
            return -1;
        }
        if (request.msgs == nullptr || request.nmsgs == 0 ||
            request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
            err = EINVAL;
            return -1;
        }
        std::vector<i2c_msg> msgs(request.nmsgs);
        if (!copy_from_program(msgs.data(), request.msgs, msgs.size() * sizeof(i2c_msg))) {
            err = EFAULT;
            return -1;
        }
        std::vector<std::vector<uint8_t>> data(msgs.size());
        for (size_t i = 0; i < msgs.size(); ++i) {
            if (msgs[i].len > max_transaction) {
                err = EINVAL;
                return -1;
            }
            data[i].resize(msgs[i].len);
            if (!copy_from_program(data[i].data(), msgs[i].buf, msgs[i].len)) {
                err = EFAULT;
                return -1;
            }
            // A length the device sends: i2c-dev's own check, before any adapter sees it. The
            // buffer must hold the most an SMBus block has beyond the bytes its first one names,
            // at least the length byte.
            if ((msgs[i].flags & I2C_M_RECV_LEN) != 0) {
                if ((msgs[i].flags & I2C_M_RD) == 0 || msgs[i].len < 1 || data[i][0] < 1 ||
                    msgs[i].len < data[i][0] + I2C_SMBUS_BLOCK_MAX) {
                    err = EINVAL;
                    return -1;
                }
                msgs[i].len = data[i][0];
            }
        }
        // The plain adapter refuses a message whose length the device would send: nothing
        // goes out.
        for (const i2c_msg &m : msgs) {
            if ((m.flags & I2C_M_RECV_LEN) != 0) {
                err = EOPNOTSUPP;
                return -1;
            }
        }
        for (size_t i = 0; i < msgs.size(); ++i) {
            const bool read = (msgs[i].flags & I2C_M_RD) != 0;
            if (!message(read, msgs[i].addr, data[i].data(), msgs[i].len, err,
                         (msgs[i].flags & I2C_M_TEN) != 0)) {
                return -1;
            }
        }
        for (size_t i = 0; i < msgs.size(); ++i) {
            if ((msgs[i].flags & I2C_M_RD) != 0 &&
                !copy_to_program(msgs[i].buf, data[i].data(), msgs[i].len)) {
                err = EFAULT;
                return -1;
            }
        }
        return static_cast<long>(msgs.size());
    }

    // I2C_SMBUS as i2c-dev checks it and the SMBus core emulates it: the transaction's I2C
    // messages, one transfer to the descriptor's address, then the data they gave back.
    long smbus(void *arg, int &err) {
        i2c_smbus_ioctl_data request{};
        if (!copy_from_program(&request, arg, sizeof request)) {
            err = EFAULT;
            return -1;
        }
        uint32_t size = request.size;
        const uint8_t read_write = request.read_write;
        if (!smbus_known_size(size) ||
            (read_write != I2C_SMBUS_READ && read_write != I2C_SMBUS_WRITE)) {
            err = EINVAL;
            return -1;
        }
        // Quick transactions and a byte sent have no data: the command byte is the byte.
        const bool has_data =
            size != I2C_SMBUS_QUICK && !(size == I2C_SMBUS_BYTE && read_write == I2C_SMBUS_WRITE);
        i2c_smbus_data data{};
        size_t data_size = 0;
        if (has_data) {
            if (request.data == nullptr) {
                err = EINVAL;
                return -1;
            }
            data_size = size == I2C_SMBUS_BYTE_DATA || size == I2C_SMBUS_BYTE ? sizeof data.byte
                        : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL
                            ? sizeof data.word
                            : sizeof data.block;
            const bool sends = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                               size == I2C_SMBUS_I2C_BLOCK_DATA || read_write == I2C_SMBUS_WRITE;
            if (sends && !copy_from_program(&data, request.data, data_size)) {
                err = EFAULT;
                return -1;
            }
            if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
                size = I2C_SMBUS_I2C_BLOCK_DATA; // the old number of the same transaction
                if (read_write == I2C_SMBUS_READ) {
                    data.block[0] = I2C_SMBUS_BLOCK_MAX;
                }
            }
            const bool block_given =
                size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                (size == I2C_SMBUS_BLOCK_DATA && read_write == I2C_SMBUS_WRITE);
            if (block_given && (data.block[0] == 0 || data.block[0] > I2C_SMBUS_BLOCK_MAX)) {
                err = EINVAL;
                return -1;
            }
        }
        SmbusTransfer t;
        const auto address = static_cast<uint16_t>(address_);
        err = smbus_messages(t, address, read_write, request.command, size, data, pec_);
        if (err != 0) {
            return -1;
        }
        for (unsigned i = 0; i < t.count; ++i) {
            if (!message(t.msg[i].read, address_, t.msg[i].buf, t.msg[i].len, err)) {
                return -1;
            }
        }
        err = smbus_result(t, address, data);
        if (err != 0) {
            return -1;
        }
        const bool gives = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                           read_write == I2C_SMBUS_READ;
        if (has_data && gives && !copy_to_program(request.data, &data, data_size)) {
            err = EFAULT;
            return -1;
        }
        return 0;
    }

    // One message on the bus: the address, then n bytes to or from the slave there. False with
    // err set when nobody acknowledges the address (ENXIO) or the slave refuses (EREMOTEIO).
    bool message(bool read, uint32_t address, uint8_t *data, size_t n, int &err) {
        return message(read, address, data, n, err, ten_bit_);
    }

    bool message(bool read, uint32_t address, uint8_t *data, size_t n, int &err, bool ten_bit) {
        // As in the kernel, a descriptor without an address talks to address 0: the general
        // call, which every device on the bus takes.
        if (address == 0 && !ten_bit) {
            board_.rule("i2c-dev", selected_ ? "transfer to the general-call address 0"
                                             : "transfer before any I2C_SLAVE: it goes to the "
                                               "general-call address 0");
        }
        const uint64_t start_ns = board_.now_ns();
        const uint64_t hz = ModelSet::of(board_).i2cdev().bus_hz;
        // The bus has no device with a 10-bit address.
        I2cSlave *slave = ten_bit ? nullptr : ModelSet::of(board_).i2c_slave(address);
        bool taken = slave != nullptr;
        if (slave == nullptr) {
            // Nobody acknowledged the address byte: the adapter ends the transaction with a
            // stop right after it, and no data byte goes on the bus.
            board_.wire(bits_per_byte * ns_per_s / hz);
        } else {
            // A slave that refuses a write does so at its last byte (the board takes or refuses
            // a frame whole): the whole transaction is on the bus either way.
            board_.wire((n + 1) * bits_per_byte * ns_per_s / hz);
        }
        if (slave == nullptr) {
            err = ENXIO; // address byte not acknowledged
        } else if (read) {
            const ssize_t got = slave->read(data, n);
            if (got < 0) {
                err = EREMOTEIO;
                taken = false;
            } else {
                delivered_ = static_cast<size_t>(got);
                if (delivered_ < n) {
                    std::memset(data + delivered_, idle_bus, n - delivered_);
                }
            }
        } else if (!slave->write(data, n)) {
            err = EREMOTEIO;
            taken = false;
        }
        // Without a trace or a wire record no line is built: the fuzzers run many transfers a
        // second.
        const bool wire = board_.wire_op(1);
        if (board_.trace().on() || wire) {
            const I2cDevSettings &settings = ModelSet::of(board_).i2cdev();
            const size_t shown = read && settings.short_reads ? delivered_ : n;
            TraceLine l = board_.trace_line();
            l.number("addr", address);
            if (taken) {
                l.hex("data", data, shown);
            } else {
                if (!read) {
                    l.hex("data", data, n);
                }
                l.text("errno", errno_name(err));
            }
            if (read) {
                l.literal("ev", "i2c_read");
            } else {
                l.literal("ev", "i2c_write");
            }
            l.number("hz", settings.bus_hz);
            l.number("len", n).signed_number("result", taken ? static_cast<int64_t>(shown) : -1);
            l.number("start_ns", start_ns);
            board_.record(l, wire);
        }
        return taken;
    }

    Board &board_;
    uint32_t address_ = 0;
    bool selected_ = false;
    bool ten_bit_ = false;
    bool pec_ = false;     // SMBus transactions carry a packet error code
    size_t delivered_ = 0; // bytes the slave drove in the last read
};

} // namespace

I2cDevSettings read_i2cdev_settings(const Section &s) {
    s.allow_only({"present", "path", "address", "bus_hz", "call_us", "board", "held_by_other_run",
                  "short_reads"});
    I2cDevSettings settings;
    settings.present = s.get_bool("present", settings.present);
    settings.path = read_device_path(s, "i2c", default_i2c_path);
    settings.held_by_other_run = s.get_bool("held_by_other_run", false);
    settings.address =
        static_cast<uint32_t>(s.get_uint("address", settings.address, 0, max_address));
    settings.bus_hz = static_cast<uint32_t>(s.get_uint("bus_hz", settings.bus_hz, 1, UINT32_MAX));
    settings.call_ns = s.get_us_as_ns("call_us", settings.call_ns);
    settings.short_reads = s.get_bool("short_reads", settings.short_reads);
    return settings;
}

std::unique_ptr<Device> make_i2cdev(Board &board) {
    return std::make_unique<I2cDev>(board);
}

} // namespace boardsim
