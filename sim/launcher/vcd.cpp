// The wires, drawn from the trace on the virtual clock (1 ns steps):
//
//   SPI, mode 0, most significant bit first: CS low for each chip-select window; each bit sets
//   MOSI and MISO, SCLK rises half a bit later and falls at the bit's end; CS goes high after
//   the last bit. The windows of one message share out the time the message took beyond its
//   bits (the chip-select changes).
//   I2C: a start (SDA falls while SCL is high) half a bit before the transaction's first bit,
//   the address with R/W and each byte as 8 bits and the acknowledge bit (SDA changes a quarter
//   bit into SCL low, SCL is high for the second half), then a stop. The master acknowledges
//   every byte it reads but the last; a transaction that nothing answered is its address and
//   NAK; one the board refused ends with a NAK on its last byte.
//
// Only when two operations follow with no time between them on the virtual clock is the later
// one drawn later, by the bit time that the bus needs to show them apart.
#include "sim/launcher/vcd.h"

#include "sim/core/board.h"
#include "sim/core/time_units.h"
#include "sim/models/spidev.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace boardsim {

namespace {

constexpr unsigned bits_per_byte = 8;

enum Signal : unsigned { sclk, mosi, miso, cs, scl, sda, signal_count };
constexpr const char *signal_names[signal_count] = {"spi_sclk", "spi_mosi", "spi_miso",
                                                    "spi_cs",   "i2c_scl",  "i2c_sda"};
constexpr char signal_ids[signal_count] = {'!', '"', '#', '$', '%', '&'};
constexpr int idle_level[signal_count] = {0, 0, 0, 1, 1, 1};

unsigned nibble(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    throw std::runtime_error("the wire record holds a byte that is not hexadecimal");
}

// The bytes of a record's hex text, into out (kept from one operation to the next).
void bytes_of(const json &hex, std::vector<uint8_t> &out) {
    out.clear();
    if (!hex.is_string()) {
        return;
    }
    const std::string &text = hex.get_ref<const std::string &>();
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
}

// x rounded to the nearest whole number, halves away from zero, as llround rounds it, for the
// times drawn (never negative, far below 2^52, where x - its whole part is exact).
uint64_t rounded(double x) {
    const auto whole = static_cast<uint64_t>(x);
    return x - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// The file, written through a buffer of its own: a long run's drawing is millions of short
// lines, each number put in place without stdio's formatting.
class Output {
  public:
    explicit Output(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "w")) {
        if (file_ == nullptr) {
            throw std::runtime_error("cannot write " + path_);
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() {
        if (file_ != nullptr) {
            (void)std::fclose(file_);
        }
    }

    Output &operator<<(const std::string &text) { return append(text.data(), text.size()); }
    Output &operator<<(const char *text) { return append(text, std::strlen(text)); }
    Output &operator<<(char c) {
        buffer_[used_++] = c;
        return spill();
    }
    Output &operator<<(uint64_t v) {
        used_ = static_cast<size_t>(
            std::to_chars(buffer_ + used_, buffer_ + sizeof buffer_, v).ptr - buffer_);
        return spill();
    }
    Output &operator<<(int v) { return *this << static_cast<char>('0' + v); } // a level: 0, 1

    // Everything written out and the file closed; throws when any of it failed.
    void close() {
        write_out();
        const int failed = std::fclose(file_);
        file_ = nullptr;
        if (!ok_ || failed != 0) {
            throw std::runtime_error("cannot write " + path_);
        }
    }

  private:
    static constexpr size_t buffer_bytes = size_t{1} << 16;
    // Room past buffer_bytes for a number or a character, which go in without a check.
    static constexpr size_t piece_room = 32;

    Output &append(const char *text, size_t n) {
        if (used_ + n > sizeof buffer_) {
            write_out();
        }
        if (n > sizeof buffer_) {
            write(text, n);
            return *this;
        }
        std::memcpy(buffer_ + used_, text, n);
        used_ += n;
        return spill();
    }
    Output &spill() {
        if (used_ >= buffer_bytes) {
            write_out();
        }
        return *this;
    }
    void write(const char *text, size_t n) {
        if (n != 0 && std::fwrite(text, 1, n, file_) != n) {
            ok_ = false;
        }
    }
    void write_out() {
        write(buffer_, used_);
        used_ = 0;
    }

    std::string path_;
    FILE *file_;
    char buffer_[buffer_bytes + piece_room];
    size_t used_ = 0;
    bool ok_ = true;
};

// Value changes in time order; a change to the level a signal has is not written.
class Writer {
  public:
    // Times are given in ns and written in steps of step_ns.
    Writer(Output &out, uint64_t step_ns) : out_(out), step_ns_(static_cast<double>(step_ns)) {
        for (unsigned s = 0; s < signal_count; ++s) {
            level_[s] = idle_level[s];
        }
    }

    void set(double t, Signal s, int value) {
        const uint64_t at = rounded(t / step_ns_);
        if (level_[s] == value) {
            return;
        }
        if (at > now_) {
            now_ = at;
            out_ << '#' << now_ << '\n';
        }
        out_ << value << signal_ids[s] << '\n';
        level_[s] = value;
    }

    uint64_t now() const { return now_; }

  private:
    Output &out_;
    double step_ns_;
    int level_[signal_count] = {};
    uint64_t now_ = 0; // the header's #0 stamps the first changes
};

// An SPI message as the wire has it: each transfer at its own speed_hz (else the message's)
// with its delay_usecs after it; a transfer with cs_change ends a window, the last transfer ends
// the last. The windows of one message share out the time the message took beyond its bits.
struct SpiPart {
    size_t end;   // the bytes of the message to the end of this transfer
    double bit;   // its bit time
    double delay; // after it, chip select still active
    bool closes;  // the window ends here
};

struct SpiLayout {
    std::vector<SpiPart> parts;
    uint64_t windows = 0;
    double gap = 0; // between two windows
};

void lay_out(const json &e, double message_bit, SpiLayout &l) {
    const json &transfers = e["transfers"];
    l.parts.clear();
    l.windows = 0;
    size_t at = 0;
    double busy_ns = 0;
    for (size_t i = 0; i < transfers.size(); ++i) {
        const json &x = transfers[i];
        const size_t len = x["len"].get<size_t>();
        // The controller clamps a transfer's own speed as it does the device's.
        const unsigned hz = std::min(x.value("speed_hz", 0u), spi_controller_max_hz);
        const double bit =
            hz != 0 ? TimeUnits<double>::ns_per_s / static_cast<double>(hz) : message_bit;
        const double delay = x.value("delay_usecs", 0.0) * 1000.0;
        at += len;
        const bool closes = i + 1 == transfers.size() || x.value("cs_change", 0) != 0;
        l.parts.push_back({at, bit, delay, closes});
        l.windows += closes ? 1 : 0;
        busy_ns += static_cast<double>(len * bits_per_byte) * bit + delay;
    }
    const double span = e["t_ns"].get<double>() - e["start_ns"].get<double>();
    l.gap =
        l.windows > 1 && span > busy_ns ? (span - busy_ns) / static_cast<double>(l.windows - 1) : 0;
}

double message_bit_ns(const json &e) {
    return TimeUnits<double>::ns_per_s / e["hz"].get<double>();
}

// Where on the clock the first windows of a message end (chip select high again).
uint64_t windows_end_ns(const json &e, uint64_t windows) {
    SpiLayout l;
    lay_out(e, message_bit_ns(e), l);
    double t = e["start_ns"].get<double>();
    size_t from = 0;
    uint64_t closed = 0;
    for (const SpiPart &p : l.parts) {
        t += static_cast<double>((p.end - from) * bits_per_byte) * p.bit + p.delay;
        from = p.end;
        if (p.closes && ++closed == windows) {
            break;
        }
        t += p.closes ? l.gap : 0;
    }
    return rounded(t);
}

// A bus operation's frames: an SPI message's windows, an I2C transaction.
uint64_t frames_of(const json &e) {
    if (e["ev"] != "spi") {
        return 1;
    }
    uint64_t windows = 0;
    const json &transfers = e["transfers"];
    for (size_t i = 0; i < transfers.size(); ++i) {
        windows += i + 1 == transfers.size() || transfers[i].value("cs_change", 0) != 0 ? 1U : 0U;
    }
    return windows;
}

class Drawing {
  public:
    explicit Drawing(Writer &w) : w_(w) {}

    // The message's first windows (all of them but where the file is cut).
    void spi(const json &e, uint64_t windows) {
        const double message_bit = bit_of(message_bit_ns(e));
        bytes_of(e["out"], out_);
        bytes_of(e["in"], in_);
        lay_out(e, message_bit, layout_);
        for (const SpiPart &p : layout_.parts) {
            bit_of(p.bit);
        }
        double t = e["start_ns"].get<double>();
        size_t from = 0;
        bool open = false;
        uint64_t closed = 0;
        for (const SpiPart &p : layout_.parts) {
            if (!open) {
                t = free_from(t, spi_free_, p.bit);
                w_.set(t, cs, 0);
                open = true;
            }
            for (size_t b = from; b < p.end; ++b) {
                for (unsigned k = 0; k < bits_per_byte; ++k) {
                    const unsigned shift = bits_per_byte - 1 - k;
                    w_.set(t, mosi, b < out_.size() ? (out_[b] >> shift) & 1 : 0);
                    w_.set(t, miso, b < in_.size() ? (in_[b] >> shift) & 1 : 0);
                    w_.set(t + p.bit / 2, sclk, 1);
                    t += p.bit;
                    w_.set(t, sclk, 0);
                }
            }
            t += p.delay;
            from = p.end;
            if (p.closes) {
                w_.set(t, cs, 1);
                spi_free_ = t + p.bit;
                t += layout_.gap;
                open = false;
                if (++closed == windows) {
                    break;
                }
            }
        }
    }

    void i2c(const json &e, bool read) {
        const double bit = bit_of(message_bit_ns(e));
        const long result = e["result"].get<long>();
        const uint8_t address =
            static_cast<uint8_t>(e["addr"].get<unsigned>() << 1 | (read ? 1 : 0));
        double t = free_from(e["start_ns"].get<double>() - bit / 2, i2c_free_, bit);
        // Start.
        w_.set(t, sda, 0);
        t += bit / 2;
        w_.set(t, scl, 0);
        const bool answered = result > 0 || (!read && e.value("errno", "") == "EREMOTEIO");
        t = byte(t, bit, address, !answered);
        if (answered) {
            bytes_of(e["data"], out_);
            for (size_t i = 0; i < out_.size(); ++i) {
                const bool last = i + 1 == out_.size();
                // A read's last byte is NAKed by the master; a refused write's by the board.
                t = byte(t, bit, out_[i], last && (read || result < 0));
            }
        }
        // Stop.
        w_.set(t + bit / 4, sda, 0);
        w_.set(t + bit / 2, scl, 1);
        w_.set(t + bit, sda, 1);
        i2c_free_ = t + 2 * bit;
    }

    // Idle time after the last change: a few bits of the slowest bus drawn.
    uint64_t idle_tail_ns() const { return rounded(idle_bits * slowest_bit_); }

  private:
    static constexpr double idle_bits = 16;

    // The later of a time and the moment a bus is free again; never before a bit of idle wire
    // at the start, so that a viewer sees the first edge.
    static double free_from(double t, double free, double bit) {
        const double earliest = free > bit ? free : bit;
        return t > earliest ? t : earliest;
    }

    double bit_of(double bit) {
        slowest_bit_ = bit > slowest_bit_ ? bit : slowest_bit_;
        return bit;
    }

    // Eight bits and the acknowledge bit, from SCL low at t; the time after it.
    double byte(double t, double bit, uint8_t value, bool nak) {
        for (unsigned k = 0; k <= bits_per_byte; ++k) {
            const int level =
                k < bits_per_byte ? (value >> (bits_per_byte - 1 - k)) & 1 : (nak ? 1 : 0);
            w_.set(t + bit / 4, sda, level);
            w_.set(t + bit / 2, scl, 1);
            t += bit;
            w_.set(t, scl, 0);
        }
        return t;
    }

    Writer &w_;
    // Kept from one operation to the next: a long run draws millions of them.
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    SpiLayout layout_;
    double spi_free_ = 0;
    double i2c_free_ = 0;
    double slowest_bit_ = 0;
};

// The shortest interval drawn for one operation: half an SPI bit, a quarter of an I2C bit.
double shortest_interval(const json &e) {
    double hz = e["hz"].get<double>();
    if (e["ev"] == "spi") {
        for (const json &x : e["transfers"]) {
            // a transfer of its own speed, as the controller clamps it
            hz = std::max(hz, std::min(x.value("speed_hz", 0.0), double{spi_controller_max_hz}));
        }
    }
    const double bit = TimeUnits<double>::ns_per_s / hz;
    return e["ev"] == "spi" ? bit / 2 : bit / 4;
}

// The coarsest time step (1, 10, 100 or 1000 ns) that still gives the shortest interval drawn
// a few steps: a decoder that samples every step of the span (sigrok-cli does) reads a slow bus
// in a fraction of the samples.
uint64_t time_step_ns(double shortest) {
    constexpr double steps_per_interval = 5;
    uint64_t step = 1;
    while (step < 1000 && static_cast<double>(step * 10) * steps_per_interval <= shortest) {
        step *= 10;
    }
    return step;
}

bool on_the_wire(const json &e) {
    const std::string ev = e.value("ev", "");
    if (ev != "spi" && ev != "i2c_write" && ev != "i2c_read") {
        return false;
    }
    if (!e.contains("start_ns") || !e.contains("hz")) {
        return false; // refused before it reached the bus
    }
    return ev != "spi" || e.value("result", -1L) > 0;
}

// Calls take(e, frames) for each operation of the wire record that holds one of its first
// limit frames, with how many of its frames are among them.
template <typename Take> void each_operation(const std::string &path, uint64_t limit, Take &&take) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the wire record " + path);
    }
    uint64_t seen = 0;
    for (std::string line; seen < limit && std::getline(in, line);) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !on_the_wire(e)) {
            continue;
        }
        const uint64_t frames = std::min(frames_of(e), limit - seen);
        seen += frames;
        take(e, frames);
    }
}

} // namespace

VcdResult write_vcd(const std::string &wires_path, const std::string &vcd_path, uint64_t limit,
                    const WireTotals &run, const std::string &command) {
    VcdResult r;
    double shortest = 1e12;
    uint64_t cut_ns = 0;
    each_operation(wires_path, limit, [&](const json &e, uint64_t frames) {
        ++r.operations;
        r.frames += frames;
        shortest = std::min(shortest, shortest_interval(e));
        cut_ns = frames < frames_of(e) ? windows_end_ns(e, frames) : e["t_ns"].get<uint64_t>();
    });
    r.total = std::max(run.frames, r.frames);

    Output out(vcd_path);
    out << "$comment\n  boardsim: " << command << "\n";
    if (r.cut()) {
        out << "  CUT: the first " << r.frames << " of " << r.total << " frames (--vcd-limit), in "
            << r.operations << " of " << std::max(run.operations, r.operations)
            << " bus operations; the file ends at " << cut_ns << " ns, the run went on to "
            << run.end_ns << " ns\n";
    }
    const uint64_t step_ns = time_step_ns(shortest);
    out << "$end\n$timescale " << step_ns << " ns $end\n$scope module board $end\n";
    for (unsigned s = 0; s < signal_count; ++s) {
        out << "$var wire 1 " << signal_ids[s] << ' ' << signal_names[s] << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (unsigned s = 0; s < signal_count; ++s) {
        out << idle_level[s] << signal_ids[s] << '\n';
    }
    out << "$end\n";

    Writer w(out, step_ns);
    Drawing d(w);
    each_operation(wires_path, r.frames, [&](const json &e, uint64_t frames) {
        const std::string &ev = e["ev"].get_ref<const std::string &>();
        if (ev == "spi") {
            d.spi(e, frames);
        } else {
            d.i2c(e, ev == "i2c_read");
        }
    });
    // The end of the run, or of the cut, with idle wires after the last change, which a decoder
    // needs to see the last frame end.
    const uint64_t idle_end = w.now() * step_ns + d.idle_tail_ns();
    out << '#' << (r.cut() || run.end_ns < idle_end ? idle_end : run.end_ns) / step_ns << '\n';
    out.close();
    return r;
}

} // namespace boardsim
