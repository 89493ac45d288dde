// The spidev character device: speed, and SPI_IOC_MESSAGE(n) with every descriptor field checked
// and spidev's own limit on a message's size. The transfers of one message form one chip-select
// window, handed to the FPGA as a whole, unless a transfer sets cs_change: then the window ends
// after it, and the SPI core's chip-select change wait follows. A transfer's own speed_hz and
// delay_usecs are charged as spidev honours them, though setting them is a rule broken.
//
// Scenario ("spidev" section):
//   "present": true | false       whether the device file is there (default true)
//   "path": "/dev/spidevB.C"      the device file (default /dev/spidev1.0)
//   "default_speed_hz": hz        the speed before any SPI_IOC_WR_MAX_SPEED_HZ (default 1000000)
//   "call_us": us                 the kernel's cost of one ioctl (default 50)
//   "cs_change_us": us            the wait of a chip-select change inside a message (default 10)
//   "bufsiz": bytes               spidev's buffer per side of one message, up to 1048576
//                                 (default 4096)
//   "alignment": bytes            each transfer's share of bufsiz is rounded up to this power of
//                                 two (default 128)
//   "held_by_other_run": true     another run holds the lock on the device (default false)
#include "spidev.h"

#include "fpga.h"
#include "models.h"

#include <cerrno>
#include <cstring>
#include <linux/spi/spidev.h>
#include <vector>

namespace boardsim {

namespace {

constexpr uint64_t ns_per_s = 1000000000;
constexpr unsigned bits_per_byte = 8;
constexpr uint64_t max_bufsiz = 1048576;

uint64_t round_up(uint64_t n, uint64_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

class Spidev : public Device {
  public:
    // A message moves at most bufsiz bytes out and bufsiz bytes in; one buffer of each size
    // holds every message, so that long runs allocate nothing per message.
    explicit Spidev(Board &board)
        : board_(board), settings_(ModelSet::of(board).spidev()),
          speed_hz_(settings_.default_speed_hz), tx_(2 * size_t{settings_.bufsiz}),
          rx_(2 * size_t{settings_.bufsiz}) {}

    const char *kind() const override { return "spi"; }

    bool is_transfer(unsigned long request) const override { return message_count(request) > 0; }

    long ioctl(unsigned long request, void *arg, int &err) override {
        board_.kernel_call(settings_.call_ns);
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            uint32_t hz = 0;
            std::memcpy(&hz, arg, sizeof hz);
            if (board_.trace().on()) {
                TraceLine l = board_.trace_line();
                l.literal("ev", "spi_speed").number("hz", hz);
                board_.record(l);
            }
            if (hz == 0) {
                err = EINVAL;
                return -1;
            }
            speed_hz_ = hz;
            return 0;
        }
        if (request == SPI_IOC_RD_MAX_SPEED_HZ) {
            std::memcpy(arg, &speed_hz_, sizeof speed_hz_);
            return 0;
        }
        const unsigned count = message_count(request);
        if (count == 0) {
            board_.rule("spidev", "ioctl request " + hex32(static_cast<uint32_t>(request)) +
                                      " is not one spidev knows");
            err = ENOTTY;
            return -1;
        }
        return message(request, static_cast<const spi_ioc_transfer *>(arg), count, err);
    }

    ssize_t read(void *, size_t, int &err) override {
        board_.kernel_call(settings_.call_ns);
        board_.rule("spidev", "read() on spidev: register traffic goes through SPI_IOC_MESSAGE");
        err = EINVAL;
        return -1;
    }

    ssize_t write(const void *, size_t, int &err) override {
        board_.kernel_call(settings_.call_ns);
        board_.rule("spidev", "write() on spidev: register traffic goes through SPI_IOC_MESSAGE");
        err = EINVAL;
        return -1;
    }

  private:
    static unsigned message_count(unsigned long request) {
        if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 ||
            _IOC_DIR(request) != _IOC_WRITE) {
            return 0;
        }
        const unsigned size = _IOC_SIZE(request);
        if (size == 0 || size % sizeof(spi_ioc_transfer) != 0) {
            return 0;
        }
        return size / static_cast<unsigned>(sizeof(spi_ioc_transfer));
    }

    // The fields set that spidev would honour but the tools never ask for are rules broken;
    // the trace shows each (spi_line).
    void check_fields(const spi_ioc_transfer &t, unsigned i, unsigned count) {
        if (t.cs_change != 0) {
            if (i + 1 == count) {
                board_.rule("spidev", "cs_change on the last transfer (" + std::to_string(i) +
                                          ") leaves chip select active after the message");
            }
        }
        struct Field {
            const char *name;
            unsigned value;
        };
        const Field fields[] = {
            {"speed_hz", t.speed_hz},
            {"delay_usecs", t.delay_usecs},
            {"bits_per_word", t.bits_per_word},
            {"tx_nbits", t.tx_nbits},
            {"rx_nbits", t.rx_nbits},
            {"word_delay_usecs", t.word_delay_usecs},
            {"pad", t.pad},
        };
        for (const Field &f : fields) {
            if (f.value != 0) {
                board_.rule("spidev", "transfer " + std::to_string(i) + " sets " + f.name + " to " +
                                          std::to_string(f.value) + " instead of 0");
            }
        }
    }

    // spidev copies each side of a message into its buffer of bufsiz bytes, every transfer's
    // share rounded up to the allocation alignment; a message that does not fit is refused
    // before anything moves.
    bool fits(const spi_ioc_transfer *t, unsigned count, std::string &why) const {
        uint64_t tx = 0;
        uint64_t rx = 0;
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t share = round_up(t[i].len, settings_.alignment);
            tx += t[i].tx_buf != 0 ? share : 0;
            rx += t[i].rx_buf != 0 ? share : 0;
        }
        if (tx > settings_.bufsiz || rx > settings_.bufsiz) {
            why = "needs " + std::to_string(tx) + " bytes out and " + std::to_string(rx) +
                  " in, bufsiz is " + std::to_string(settings_.bufsiz);
            return false;
        }
        return true;
    }

    // The message's record, as the trace writes it: refused when why is given.
    SpiRecord trace_record(unsigned long request, const spi_ioc_transfer *t, unsigned count,
                           uint64_t start_ns, size_t total, const char *err_name,
                           std::string_view why) const {
        return {board_.state().clock.ops,
                board_.now_ns(),
                start_ns,
                static_cast<uint32_t>(request),
                speed_hz_,
                t,
                count,
                tx_.data(),
                rx_.data(),
                total,
                err_name,
                why};
    }

    long refuse(unsigned long request, const spi_ioc_transfer *t, unsigned count, uint64_t start_ns,
                const std::string &why, int &err) {
        err = EMSGSIZE;
        if (board_.trace().on()) {
            board_.trace().record(
                trace_record(request, t, count, start_ns, 0, errno_name(err), why));
        }
        return -1;
    }

    long message(unsigned long request, const spi_ioc_transfer *t, unsigned count, int &err) {
        // Where the message starts on the wire and at what clock: the wire view is built from
        // these. Without a trace no record is built: long runs spend their time in the models.
        const uint64_t start_ns = board_.now_ns();
        size_t total = 0;
        for (unsigned i = 0; i < count; ++i) {
            check_fields(t[i], i, count);
            total += t[i].len;
        }
        std::string why;
        if (!fits(t, count, why)) {
            return refuse(request, t, count, start_ns, why, err);
        }
        // Only transfers with neither buffer can make a message longer than both sides.
        if (total > tx_.size()) {
            board_.rule("spidev", "message of " + std::to_string(total) +
                                      " bytes on the wire, more than this model holds");
            return refuse(request, t, count, start_ns, "longer than this model holds", err);
        }
        std::memset(tx_.data(), 0, total); // zeros where a transfer has no tx_buf
        std::memset(rx_.data(), 0, total);
        size_t at = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (t[i].tx_buf != 0) {
                std::memcpy(tx_.data() + at, reinterpret_cast<const void *>(t[i].tx_buf), t[i].len);
            }
            at += t[i].len;
        }
        move_windows(t, count);
        at = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (t[i].rx_buf != 0) {
                std::memcpy(reinterpret_cast<void *>(t[i].rx_buf), rx_.data() + at, t[i].len);
            }
            at += t[i].len;
        }
        const bool wire = total > 0 && board_.wire_op();
        if (board_.trace().on() || wire) {
            const SpiRecord r = trace_record(request, t, count, start_ns, total, nullptr, {});
            board_.trace().record(r);
            if (wire) {
                board_.wires().record(r);
            }
        }
        return static_cast<long>(total);
    }

    // Hands each chip-select window to the FPGA in order, with its time on the wire, and the
    // chip-select change after every transfer that asks for one but the last. As spidev does,
    // a transfer moves at its own speed_hz when it gives one (else at the device's speed), and
    // its delay_usecs holds the bus after it, chip select still active: both are on the wire.
    void move_windows(const spi_ioc_transfer *t, unsigned count) {
        size_t start = 0;
        size_t end = 0;
        // The wire time is charged from the bytes so far at one speed, so that a message at
        // one speed rounds once; a change of speed closes that stretch.
        uint64_t wire_at = 0;       // the message's wire time to the end of this transfer
        uint64_t wire_charged = 0;  // what of it is charged: to the end of the last window
        uint64_t stretch_start = 0; // the bytes before the current speed's stretch
        uint64_t stretch_ns = 0;    // the wire time before it
        uint32_t stretch_hz = 0;
        for (unsigned i = 0; i < count; ++i) {
            const uint32_t hz = t[i].speed_hz != 0 ? t[i].speed_hz : speed_hz_;
            if (hz != stretch_hz) {
                stretch_start = end;
                stretch_ns = wire_at;
                stretch_hz = hz;
            }
            end += t[i].len;
            wire_at = stretch_ns + (end - stretch_start) * bits_per_byte * ns_per_s / hz;
            if (t[i].delay_usecs != 0) {
                const uint64_t delay_ns = uint64_t{t[i].delay_usecs} * 1000;
                wire_at += delay_ns;
                stretch_ns += delay_ns;
            }
            const bool last = i + 1 == count;
            if (!last && t[i].cs_change == 0) {
                continue;
            }
            fpga_window(board_, tx_.data() + start, rx_.data() + start, end - start);
            board_.wire(wire_at - wire_charged);
            wire_charged = wire_at;
            if (!last) {
                board_.cs_change(settings_.cs_change_ns);
            }
            start = end;
        }
    }

    Board &board_;
    const SpidevSettings &settings_;
    uint32_t speed_hz_;
    std::vector<uint8_t> tx_;
    std::vector<uint8_t> rx_;
};

} // namespace

SpidevSettings read_spidev_settings(const Section &s) {
    s.allow_only({"present", "path", "default_speed_hz", "call_us", "cs_change_us", "bufsiz",
                  "alignment", "held_by_other_run"});
    SpidevSettings settings;
    settings.path = read_device_path(s, "spi", default_spi_path);
    settings.present = s.get_bool("present", settings.present);
    settings.default_speed_hz = static_cast<uint32_t>(
        s.get_uint("default_speed_hz", settings.default_speed_hz, 1, UINT32_MAX));
    settings.call_ns = s.get_us_as_ns("call_us", settings.call_ns);
    settings.cs_change_ns = s.get_us_as_ns("cs_change_us", settings.cs_change_ns);
    settings.bufsiz = static_cast<uint32_t>(s.get_uint("bufsiz", settings.bufsiz, 1, max_bufsiz));
    const uint64_t alignment = s.get_uint("alignment", settings.alignment);
    if (alignment == 0 || alignment > max_bufsiz || (alignment & (alignment - 1)) != 0) {
        s.fail("alignment", "must be a power of two from 1 to 1048576");
    }
    settings.alignment = static_cast<uint32_t>(alignment);
    settings.held_by_other_run = s.get_bool("held_by_other_run", false);
    return settings;
}

std::unique_ptr<Device> make_spidev(Board &board) {
    return std::make_unique<Spidev>(board);
}

} // namespace boardsim
