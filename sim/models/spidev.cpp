// The spidev character device: speed, mode and word size, SPI_IOC_MESSAGE(n) with every
// descriptor field checked and spidev's own limit on a message's size, and read() and write() as
// one half-duplex transfer each. The transfers of one message form one chip-select window,
// handed to the FPGA as a whole, unless a transfer sets cs_change: then the window ends after
// it, and the SPI core's chip-select change wait follows.
//
// As spidev, it keeps the mode, the word size and the bit order on the SPI device, not on the
// descriptor: they hold across closes, descriptors and the processes of the run. The speed is
// the device's too, kept as written (above the controller's 50 MHz as well: only a transfer is
// held to that, and charged and traced at it), and back at the device's own maximum once the
// device's last open has gone; the tools set no mode, so an earlier program's applies to them.
//
// It answers as Linux's spidev does over a plain SoC controller, the one the boardbridge kernel
// module declares (sim/kernel): SPI modes 0 to 3 and an active-high chip select, 8-bit words
// only, at most 50 MHz. A mode, word size or LSB-first request the controller lacks is refused with
// EINVAL; a request that points at memory the program does not own gets EFAULT, and a bad rx buffer
// gets it after the message went out, as in the kernel. A transfer's own speed_hz and delay_usecs
// are charged as spidev honours them, though setting them is a rule broken. A transfer moves at
// the speed asked for, the device's or its own, clamped to the controller's fastest clock.
//
// Scenario ("spidev" section):
//   "present": true | false       whether the device file is there (default true)
//   "path": "/dev/spidevB.C"      the device file (default /dev/spidev1.0)
//   "default_speed_hz": hz        the device's own maximum speed, spi->max_speed_hz: the speed
//                                 when the run starts and after the device's last close
//                                 (default 1000000)
//   "mode": bits                  the device's mode when the run starts, as an earlier program
//                                 left it: SPI_MODE_0 to SPI_MODE_3, plus SPI_CS_HIGH (default 0)
//   "call_us": us                 the kernel's cost of one ioctl (default 50)
//   "cs_change_us": us            the wait of a chip-select change inside a message (default 10)
//   "bufsiz": bytes               spidev's buffer per side of one message, up to 1048576
//                                 (default 4096)
//   "alignment": bytes            each transfer's share of bufsiz is rounded up to this power of
//                                 two (default 128)
//   "held_by_other_run": true     another run holds the lock on the device (default false)
#include "sim/models/spidev.h"

#include "sim/core/time_units.h"
#include "sim/models/fpga.h"
#include "sim/models/models.h"
#include "sim/models/user_memory.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <linux/spi/spidev.h>
#include <vector>

namespace boardsim {

namespace {

constexpr unsigned bits_per_byte = 8;
constexpr uint64_t max_bufsiz = 1048576;
// Transfers without buffers take none of bufsiz; the model holds their zeros up to this.
constexpr uint64_t max_unbuffered = uint64_t{64} << 20;
constexpr uint64_t max_message = 0x7fffffff; // spidev returns the length as an int
// The most transfers one SPI_IOC_MESSAGE can carry: its size field is 14 bits.
constexpr unsigned max_transfers = ((1U << _IOC_SIZEBITS) - 1) / sizeof(spi_ioc_transfer);

// What spidev lets a program set (its SPI_MODE_MASK), and what the controller takes of it.
constexpr uint32_t user_modes = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_3WIRE |
                                SPI_LOOP | SPI_NO_CS | SPI_READY | SPI_TX_DUAL | SPI_TX_QUAD |
                                SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL |
                                SPI_RX_CPHA_FLIP;
constexpr uint32_t controller_modes = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH;
constexpr uint32_t wide_modes =
    SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;
constexpr uint8_t controller_word_bits = 8;
constexpr uint8_t default_word_bits = 8;
// A transfer's tx_nbits and rx_nbits, as the SPI core numbers them.
constexpr uint8_t single_line = 1;
constexpr uint8_t dual_lines = 2;
constexpr uint8_t quad_lines = 4;

// The SPI core's check of a device's settings against the controller. Dual, quad and octal
// lines the controller lacks are dropped, as the core does with a warning; any other mode bit
// it lacks refuses the settings.
bool controller_takes(uint32_t mode, uint8_t bits) {
    const auto count = [](uint32_t v) { return std::popcount(v); };
    const bool bad_lines = count(mode & (SPI_TX_DUAL | SPI_TX_QUAD)) > 1 ||
                           count(mode & (SPI_RX_DUAL | SPI_RX_QUAD)) > 1 ||
                           ((mode & SPI_3WIRE) != 0 && (mode & wide_modes) != 0);
    const uint32_t bad =
        mode & ~(controller_modes | static_cast<uint32_t>(SPI_CS_WORD) | wide_modes);
    return !bad_lines && bad == 0 && (bits == 0 || bits == controller_word_bits);
}

uint64_t round_up(uint64_t n, uint64_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

class Spidev : public Device {
  public:
    // A message moves at most bufsiz bytes out and bufsiz bytes in; one buffer of each size
    // holds every message, so that long runs allocate nothing per message.
    // As spidev's release does at the last close, the device's first open since finds the
    // speed back at the device's own maximum.
    Spidev(Board &board, bool first)
        : board_(board), settings_(ModelSet::of(board).spidev()), device_(board.state().spidev),
          tx_(2 * size_t{settings_.bufsiz}), rx_(2 * size_t{settings_.bufsiz}) {
        if (first) {
            device_.speed_hz = settings_.default_speed_hz;
        }
    }

    const char *kind() const override { return "spi"; }

    bool is_transfer(unsigned long request) const override { return message_count(request) > 0; }

    long ioctl(unsigned long request, void *arg, int &err) override {
        board_.kernel_call(settings_.call_ns);
        if (_IOC_TYPE(request) != SPI_IOC_MAGIC) {
            return unknown(request, err);
        }
        switch (request) {
        case SPI_IOC_RD_MODE:
            return put(arg, static_cast<uint8_t>(device_.mode & user_modes), err);
        case SPI_IOC_RD_MODE32:
            return put(arg, device_.mode & user_modes, err);
        case SPI_IOC_RD_LSB_FIRST:
            return put(arg, static_cast<uint8_t>((device_.mode & SPI_LSB_FIRST) != 0 ? 1 : 0), err);
        case SPI_IOC_RD_BITS_PER_WORD:
            return put(arg, device_.bits_per_word, err);
        case SPI_IOC_RD_MAX_SPEED_HZ:
            return put(arg, device_.speed_hz, err);
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_MODE32: {
            uint32_t mode = 0;
            if (request == SPI_IOC_WR_MODE) {
                uint8_t narrow = 0;
                if (!get(arg, narrow, err)) {
                    return -1;
                }
                mode = narrow;
            } else if (!get(arg, mode, err)) {
                return -1;
            }
            board_.event({{"ev", "spi_mode"}, {"mode", mode}});
            if ((mode & ~user_modes) != 0) {
                err = EINVAL;
                return -1;
            }
            return setup(mode, device_.bits_per_word, err);
        }
        case SPI_IOC_WR_LSB_FIRST: {
            uint8_t lsb = 0;
            if (!get(arg, lsb, err)) {
                return -1;
            }
            board_.event({{"ev", "spi_lsb_first"}, {"lsb_first", lsb}});
            constexpr auto lsb_first = static_cast<uint32_t>(SPI_LSB_FIRST);
            const uint32_t mode = lsb != 0 ? device_.mode | lsb_first : device_.mode & ~lsb_first;
            return setup(mode, device_.bits_per_word, err);
        }
        case SPI_IOC_WR_BITS_PER_WORD: {
            uint8_t bits = 0;
            if (!get(arg, bits, err)) {
                return -1;
            }
            board_.event({{"ev", "spi_bits_per_word"}, {"bits", bits}});
            return setup(device_.mode, bits, err);
        }
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            uint32_t hz = 0;
            if (!get(arg, hz, err)) {
                return -1;
            }
            if (board_.trace().on()) {
                TraceLine l = board_.trace_line();
                l.literal("ev", "spi_speed").number("hz", hz);
                board_.record(l);
            }
            if (hz == 0) {
                err = EINVAL;
                return -1;
            }
            // Kept as written, above the controller's maximum too: only a transfer is held to it.
            device_.speed_hz = hz;
            return 0;
        }
        default:
            break;
        }
        if (_IOC_NR(request) != 0 || _IOC_DIR(request) != _IOC_WRITE) {
            return unknown(request, err);
        }
        const unsigned size = _IOC_SIZE(request);
        if (size % sizeof(spi_ioc_transfer) != 0) {
            board_.rule("spidev", "SPI_IOC_MESSAGE of " + std::to_string(size) +
                                      " bytes is no whole number of transfers");
            err = EINVAL;
            return -1;
        }
        const unsigned count = size / static_cast<unsigned>(sizeof(spi_ioc_transfer));
        if (count == 0) {
            return 0; // spidev does nothing, successfully
        }
        if (!copy_from_program(transfers_, arg, size)) {
            err = EFAULT;
            return -1;
        }
        return message(request, transfers_, count, err);
    }

    // One transfer that shifts the bytes out and drops what comes in.
    ssize_t write(const void *buf, size_t n, int &err) override {
        board_.kernel_call(settings_.call_ns);
        board_.rule("spidev", "write() on spidev: register traffic goes through SPI_IOC_MESSAGE");
        if (n > settings_.bufsiz) {
            err = EMSGSIZE;
            return -1;
        }
        if (!copy_from_program(tx_.data(), buf, n)) {
            err = EFAULT;
            return -1;
        }
        half_duplex(n);
        return static_cast<ssize_t>(n);
    }

    // One transfer that shifts zeros out and keeps what comes in.
    ssize_t read(void *buf, size_t n, int &err) override {
        board_.kernel_call(settings_.call_ns);
        board_.rule("spidev", "read() on spidev: register traffic goes through SPI_IOC_MESSAGE");
        if (n > settings_.bufsiz) {
            err = EMSGSIZE;
            return -1;
        }
        std::memset(tx_.data(), 0, n);
        half_duplex(n);
        if (!copy_to_program(buf, rx_.data(), n)) {
            err = EFAULT;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }

  private:
    long unknown(unsigned long request, int &err) {
        board_.rule("spidev", "ioctl request " + hex32(static_cast<uint32_t>(request)) +
                                  " is not one spidev knows");
        err = ENOTTY;
        return -1;
    }

    template <typename T> bool get(const void *arg, T &value, int &err) {
        if (!copy_from_program(&value, arg, sizeof value)) {
            err = EFAULT;
            return false;
        }
        return true;
    }

    template <typename T> long put(void *arg, T value, int &err) {
        if (!copy_to_program(arg, &value, sizeof value)) {
            err = EFAULT;
            return -1;
        }
        return 0;
    }

    // The settings take effect only when the controller takes them.
    long setup(uint32_t mode, uint8_t bits, int &err) {
        if (!controller_takes(mode, bits)) {
            err = EINVAL;
            return -1;
        }
        device_.mode = mode & ~wide_modes;
        device_.bits_per_word = bits == 0 ? default_word_bits : bits;
        return 0;
    }

    // The clock a transfer gets for the speed asked for: the SPI core clamps it to the
    // controller's. A speed of 0 never reaches here (spidev refuses it); 1 Hz keeps sums defined.
    static uint32_t clock_for(uint32_t asked_hz) {
        return std::clamp<uint32_t>(asked_hz, 1, spi_controller_max_hz);
    }

    // read() and write(): one transfer of n bytes from tx_ into rx_, the chip select held for it.
    void half_duplex(size_t n) {
        const uint64_t start_ns = board_.now_ns();
        const uint32_t hz = wire_hz();
        std::memset(rx_.data(), 0, n);
        fpga_window(board_, tx_.data(), rx_.data(), n, hz, frame_settings());
        board_.wire(n * bits_per_byte * ns_per_s / hz);
        if (board_.trace().on()) {
            board_.event({{"ev", "spi"},
                          {"hz", hz},
                          {"start_ns", start_ns},
                          {"transfers", json::array({{{"len", n}}})},
                          {"out", hex_bytes(tx_.data(), n)},
                          {"in", hex_bytes(rx_.data(), n)},
                          {"result", n}});
        }
    }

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
        if (t.cs_change != 0 && i + 1 == count) {
            board_.rule("spidev", "cs_change on the last transfer (" + std::to_string(i) +
                                      ") leaves chip select active after the message");
        }
        // Nearly every transfer sets none of the others (a batch of windows sets cs_change on
        // each): that costs one test per transfer.
        if ((t.speed_hz | t.delay_usecs | t.bits_per_word | t.tx_nbits | t.rx_nbits |
             t.word_delay_usecs | t.pad) != 0) {
            set_fields(t, i);
        }
    }

    [[gnu::cold, gnu::noinline]] void set_fields(const spi_ioc_transfer &t, unsigned i) {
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
    // share rounded up to the allocation alignment, transfer by transfer: the first transfer
    // whose share does not fit (EMSGSIZE) or whose tx buffer cannot be read (EFAULT) refuses
    // the message, and nothing moves. Transfers without buffers take none of bufsiz.
    bool take_in(const spi_ioc_transfer *t, unsigned count, std::string &why, int &err) {
        uint64_t tx = 0;
        uint64_t rx = 0;
        unsigned too_big = count; // the first transfer whose share does not fit
        for (unsigned i = 0; i < count && too_big == count; ++i) {
            const uint64_t share = round_up(t[i].len, settings_.alignment);
            rx += t[i].rx_buf != 0 ? share : 0;
            tx += t[i].tx_buf != 0 ? share : 0;
            if (rx > settings_.bufsiz || tx > settings_.bufsiz) {
                too_big = i;
                why = "transfer " + std::to_string(i) + " brings it to " + std::to_string(tx) +
                      " bytes out and " + std::to_string(rx) + " in, bufsiz is " +
                      std::to_string(settings_.bufsiz);
            }
        }
        // The tx buffers before that one, in one copy; only when it fails, one by one to find
        // the first bad one.
        pieces(t, too_big, true);
        if (!copy_from_program(ours_.data(), program_.data(), ours_.size())) {
            size_t at = 0;
            for (unsigned i = 0; i < too_big; ++i) {
                if (t[i].tx_buf != 0 &&
                    !copy_from_program(tx_.data() + at, reinterpret_cast<const void *>(t[i].tx_buf),
                                       t[i].len)) {
                    why =
                        "the tx buffer of transfer " + std::to_string(i) + " is not the program's";
                    err = EFAULT;
                    return false;
                }
                at += t[i].len;
            }
        }
        if (too_big < count) {
            err = EMSGSIZE;
            return false;
        }
        return true;
    }

    // The SPI core's check of each transfer against the device and the controller, once spidev
    // has taken the message in: a word size the controller lacks, or more lines than the
    // device's mode has, refuses it (EINVAL). The controller's words are single bytes, so every
    // length is a whole number of them, and the device's are the controller's: only transfers
    // from the first with a format of its own need the check.
    bool validate(const spi_ioc_transfer *t, unsigned from, unsigned count, std::string &why,
                  int &err) const {
        for (unsigned i = from; i < count; ++i) {
            const unsigned bits =
                t[i].bits_per_word != 0 ? t[i].bits_per_word : device_.bits_per_word;
            if (bits != controller_word_bits) {
                why = "transfer " + std::to_string(i) + " has " + std::to_string(bits) +
                      "-bit words, which the controller does not take";
            } else if (((t[i].tx_buf != 0 &&
                         !lines_allowed(t[i].tx_nbits, SPI_TX_DUAL, SPI_TX_QUAD)) ||
                        (t[i].rx_buf != 0 &&
                         !lines_allowed(t[i].rx_nbits, SPI_RX_DUAL, SPI_RX_QUAD)))) {
                why = "transfer " + std::to_string(i) +
                      " asks for more lines than the device's mode has";
            } else {
                continue;
            }
            err = EINVAL;
            return false;
        }
        return true;
    }

    // A side's line count: 0 and 1 are single, 2 needs the mode's dual or quad, 4 its quad.
    bool lines_allowed(uint8_t nbits, uint32_t dual, uint32_t quad) const {
        switch (nbits) {
        case 0:
        case single_line:
            return true;
        case dual_lines:
            return (device_.mode & (dual | quad)) != 0;
        case quad_lines:
            return (device_.mode & quad) != 0;
        default:
            return false;
        }
    }

    // The pieces of the first count transfers' tx (or rx) buffers, each beside its place in
    // tx_ (or rx_), for one copy of them all.
    void pieces(const spi_ioc_transfer *t, unsigned count, bool tx) {
        ours_.clear();
        program_.clear();
        size_t at = 0;
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t address = tx ? t[i].tx_buf : t[i].rx_buf;
            if (address != 0 && t[i].len != 0) {
                ours_.push_back({(tx ? tx_.data() : rx_.data()) + at, t[i].len});
                program_.push_back({reinterpret_cast<void *>(address), t[i].len});
            }
            at += t[i].len;
        }
    }

    // The message's record, as the trace writes it: refused when err_name is given, failed
    // after it went out when late_err is.
    SpiRecord trace_record(unsigned long request, const spi_ioc_transfer *t, unsigned count,
                           uint64_t start_ns, size_t total, const char *err_name,
                           std::string_view why, const char *late_err = nullptr) const {
        return {board_.state().clock.ops,
                board_.now_ns(),
                start_ns,
                static_cast<uint32_t>(request),
                wire_hz(),
                t,
                count,
                tx_.data(),
                rx_.data(),
                total,
                err_name,
                why,
                late_err};
    }

    long refuse(unsigned long request, const spi_ioc_transfer *t, unsigned count, uint64_t start_ns,
                const std::string &why, int err) {
        if (board_.trace().on()) {
            board_.trace().record(
                trace_record(request, t, count, start_ns, 0, errno_name(err), why));
        }
        return -1;
    }

    long message(unsigned long request, spi_ioc_transfer *t, unsigned count, int &err) {
        // Where the message starts on the wire and at what clock: the wire view is built from
        // these. Without a trace no record is built: long runs spend their time in the models.
        const uint64_t start_ns = board_.now_ns();
        uint64_t total = 0;
        unsigned own_format = count; // the first transfer with a word size or lines of its own
        for (unsigned i = 0; i < count; ++i) {
            check_fields(t[i], i, count);
            total += t[i].len;
            if ((t[i].bits_per_word | t[i].tx_nbits | t[i].rx_nbits) != 0 && own_format == count) {
                own_format = i;
            }
            // As the SPI core does: the trace and the clock show the speed the transfer had.
            if (t[i].speed_hz > spi_controller_max_hz) {
                t[i].speed_hz = spi_controller_max_hz;
            }
        }
        if (total > max_message) {
            err = EMSGSIZE;
            return refuse(request, t, count, start_ns, "longer than an int", err);
        }
        // Only transfers with neither buffer can make a message longer than both sides.
        if (total > max_unbuffered) {
            board_.rule("spidev", "message of " + std::to_string(total) +
                                      " bytes on the wire, more than this model holds");
            err = EMSGSIZE;
            return refuse(request, t, count, start_ns, "longer than this model holds", err);
        }
        if (total > tx_.size()) {
            tx_.resize(total);
            rx_.resize(total);
        }
        std::memset(tx_.data(), 0, total); // zeros where a transfer has no tx_buf
        std::memset(rx_.data(), 0, total);
        std::string why;
        if (!take_in(t, count, why, err) || !validate(t, own_format, count, why, err)) {
            return refuse(request, t, count, start_ns, why, err);
        }
        move_windows(t, count);
        // As spidev: the message went out; a bad rx buffer fails the call after it.
        size_t at = 0;
        bool delivered = true;
        for (unsigned i = 0; i < count && delivered; ++i) {
            if (t[i].rx_buf != 0) {
                delivered = copy_to_program(reinterpret_cast<void *>(t[i].rx_buf), rx_.data() + at,
                                            t[i].len);
            }
            at += t[i].len;
        }
        const bool wire = total > 0 && board_.wire_op(windows(t, count));
        if (board_.trace().on() || wire) {
            const SpiRecord r = trace_record(request, t, count, start_ns, total, nullptr, {},
                                             delivered ? nullptr : errno_name(EFAULT));
            board_.trace().record(r);
            if (wire) {
                board_.wires().record(r);
            }
        }
        if (!delivered) {
            err = EFAULT;
            return -1;
        }
        return static_cast<long>(total);
    }

    // The chip-select windows of a message: a transfer with cs_change ends one, and the last
    // transfer ends the last.
    static uint64_t windows(const spi_ioc_transfer *t, unsigned count) {
        uint64_t n = 1;
        for (unsigned i = 0; i + 1 < count; ++i) {
            n += t[i].cs_change != 0 ? 1 : 0;
        }
        return n;
    }

    // Hands each chip-select window to the FPGA in order, with its time on the wire, and the
    // chip-select change after every transfer that asks for one but the last. As spidev does,
    // a transfer moves at its own speed_hz when it gives one (else at the device's speed), at
    // most at the controller's clock, and its delay_usecs holds the bus after it, chip select
    // still active: both are on the wire.
    void move_windows(const spi_ioc_transfer *t, unsigned count) {
        const uint32_t device_hz = wire_hz();
        const SpiFrameSettings sent = frame_settings();
        size_t start = 0;
        size_t end = 0;
        // The wire time is charged from the bytes so far at one speed, so that a message at
        // one speed rounds once; a change of speed closes that stretch.
        uint64_t wire_at = 0;       // the message's wire time to the end of this transfer
        uint64_t wire_charged = 0;  // what of it is charged: to the end of the last window
        uint64_t stretch_start = 0; // the bytes before the current speed's stretch
        uint64_t stretch_ns = 0;    // the wire time before it
        uint32_t stretch_hz = 0;
        // A byte's time at that speed when it is a whole number of ns (10 MHz: 800 ns), which
        // gives the same sums as the division without one per transfer; else 0.
        uint64_t stretch_byte_ns = 0;
        uint32_t window_hz = 0; // the fastest clock of the window's transfers
        for (unsigned i = 0; i < count; ++i) {
            const uint32_t hz = t[i].speed_hz != 0 ? clock_for(t[i].speed_hz) : device_hz;
            if (hz != stretch_hz) {
                stretch_start = end;
                stretch_ns = wire_at;
                stretch_hz = hz;
                constexpr uint64_t byte_bits_ns = bits_per_byte * ns_per_s;
                stretch_byte_ns = byte_bits_ns % hz == 0 ? byte_bits_ns / hz : 0;
            }
            window_hz = std::max(window_hz, hz);
            end += t[i].len;
            const uint64_t stretch_bytes = end - stretch_start;
            wire_at =
                stretch_ns + (stretch_byte_ns != 0 ? stretch_bytes * stretch_byte_ns
                                                   : stretch_bytes * bits_per_byte * ns_per_s / hz);
            if (t[i].delay_usecs != 0) {
                const uint64_t delay_ns = uint64_t{t[i].delay_usecs} * 1000;
                wire_at += delay_ns;
                stretch_ns += delay_ns;
            }
            const bool last = i + 1 == count;
            if (!last && t[i].cs_change == 0) {
                continue;
            }
            fpga_window(board_, tx_.data() + start, rx_.data() + start, end - start, window_hz,
                        sent);
            window_hz = 0;
            board_.wire(wire_at - wire_charged);
            wire_charged = wire_at;
            if (!last) {
                board_.cs_change(settings_.cs_change_ns);
            }
            start = end;
        }
    }

    // The speed a transfer without its own goes at: the device's, held to the controller's
    // maximum as the SPI core holds every transfer.
    uint32_t wire_hz() const { return clock_for(device_.speed_hz); }

    SpiFrameSettings frame_settings() const { return {device_.mode, device_.bits_per_word}; }

    Board &board_;
    const SpidevSettings &settings_;
    SpidevState &device_;
    spi_ioc_transfer transfers_[max_transfers] = {}; // the message being run
    std::vector<uint8_t> tx_;
    std::vector<uint8_t> rx_;
    std::vector<iovec> ours_; // the pieces of one copy to or from the program
    std::vector<iovec> program_;
};

} // namespace

SpidevSettings read_spidev_settings(const Section &s) {
    s.allow_only({"present", "path", "default_speed_hz", "mode", "call_us", "cs_change_us",
                  "bufsiz", "alignment", "held_by_other_run"});
    SpidevSettings settings;
    settings.path = read_device_path(s, "spi", default_spi_path);
    settings.present = s.get_bool("present", settings.present);
    settings.default_speed_hz = static_cast<uint32_t>(
        s.get_uint("default_speed_hz", settings.default_speed_hz, 1, UINT32_MAX));
    settings.mode = static_cast<uint32_t>(s.get_uint("mode", settings.mode, 0, controller_modes));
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

std::unique_ptr<Device> make_spidev(Board &board, bool first) {
    return std::make_unique<Spidev>(board, first);
}

SpidevState initial_spidev_state(const SpidevSettings &settings) {
    SpidevState s{};
    s.mode = settings.mode;
    s.bits_per_word = default_word_bits;
    s.speed_hz = settings.default_speed_hz;
    return s;
}

} // namespace boardsim
