/*
 * Carries SPI messages and I2C transfers onto the simulated board, moving its clock by the time
 * the bits take on the wire and recording trace events when the trace is on. An SPI message is
 * flattened into one outgoing and one incoming byte array, cut into chip-select windows for the
 * FPGA model, then scattered back to the callers' buffers. I2C messages run one by one against the
 * slave found at their address, and the first error ends the transfer.
 */
#include "sim/kernel/controller.h"

#include "sim/core/time_units.h"
#include "sim/models/fpga.h"
#include "sim/models/i2cdev.h"
#include "sim/models/models.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace boardsim {

namespace {

constexpr uint64_t spi_bits_per_byte = 8;
// A byte on the I2C bus is 8 data bits and the acknowledge bit; each message adds its address.
constexpr uint64_t i2c_bits_per_byte = 9;
// Longer messages can only be transfers without buffers; the board takes none so long.
constexpr size_t max_message = size_t{16} << 20;
// What a read gets from the bus where the device drives nothing: the pull-ups.
constexpr uint8_t idle_bus = 0xFF;

} // namespace

// Returns false with err set only for an oversized message, before the clock or the FPGA is
// touched; on success err is left as it was. A count of zero succeeds without opening a window.
bool spi_bus_message(Board &board, const SpiTransfer *t, size_t count, uint32_t mode, int &err) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += t[i].len;
    }
    // Besides bounding the two buffers, this keeps the 64-bit wire time product below from
    // overflowing.
    if (total > max_message) {
        board.rule("spi", "message of " + std::to_string(total) +
                              " bytes on the wire, more than the board takes");
        err = EMSGSIZE;
        return false;
    }
    // Zero-filled, so a transfer without tx sends zeros.
    std::vector<uint8_t> out(total, 0);
    std::vector<uint8_t> in(total, 0);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (t[i].tx != nullptr && t[i].len != 0) {
            std::memcpy(out.data() + at, t[i].tx, t[i].len);
        }
        at += t[i].len;
    }
    const bool tracing = board.trace().on();
    json e;
    if (tracing) {
        json transfers = json::array();
        for (size_t i = 0; i < count; ++i) {
            json r = {{"len", t[i].len}, {"tx", t[i].tx != nullptr}, {"rx", t[i].rx != nullptr}};
            if (t[i].cs_change) {
                r["cs_change"] = 1;
            }
            transfers.push_back(r);
        }
        // Built before the clock moves, so that start_ns is the message's start; the bytes read
        // are added at the end.
        e = {{"ev", "spi"},
             {"hz", count > 0 ? t[0].speed_hz : 0},
             {"start_ns", board.now_ns()},
             {"transfers", transfers},
             {"out", hex_bytes(out.data(), total)}};
    }
    size_t start = 0;
    size_t end = 0;
    uint32_t window_hz = 0; // the fastest clock of the window's transfers
    for (size_t i = 0; i < count; ++i) {
        end += t[i].len;
        const bool last = i + 1 == count;
        // A speed of 0 counts as 1 Hz, which keeps the division below defined. For example, 4
        // bytes at 1 MHz take 4 * 8 * 1000 = 32000 ns.
        const uint64_t hz = t[i].speed_hz != 0 ? t[i].speed_hz : 1;
        window_hz = std::max(window_hz, static_cast<uint32_t>(hz));
        board.wire(t[i].len * spi_bits_per_byte * ns_per_s / hz);
        // Chip select stays low across transfers until one asks for cs_change or the message ends.
        // Lengths 2, 3 and 4 with cs_change on the second give windows of bytes 0 to 4 and 5 to 8.
        if (!last && !t[i].cs_change) {
            continue;
        }
        // The word size passed is that of the window's last transfer.
        fpga_window(board, out.data() + start, in.data() + start, end - start, window_hz,
                    {mode, t[i].bits_per_word});
        window_hz = 0;
        if (!last) {
            board.cs_change(t[i].cs_change_delay_ns != 0
                                ? t[i].cs_change_delay_ns
                                : ModelSet::of(board).spidev().cs_change_ns);
        }
        start = end;
    }
    at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (t[i].rx != nullptr && t[i].len != 0) {
            std::memcpy(t[i].rx, in.data() + at, t[i].len);
        }
        at += t[i].len;
    }
    if (tracing) {
        e["in"] = hex_bytes(in.data(), total);
        e["result"] = total;
        board.event(e);
    }
    return true;
}

int i2c_bus_transfer(Board &board, I2cMessage *m, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        I2cMessage &msg = m[i];
        json e;
        if (board.trace().on()) {
            e = {{"ev", msg.read ? "i2c_read" : "i2c_write"},
                 {"addr", msg.addr},
                 {"len", msg.len},
                 {"start_ns", board.now_ns()},
                 {"hz", ModelSet::of(board).i2cdev().bus_hz}};
        }
        // The address byte is the + 1: a 1-byte message at 100 kHz takes 2 * 9 * 10000 = 180000
        // ns. The time passes before the slave is looked up, so an unanswered address costs as
        // much.
        board.wire((msg.len + 1) * i2c_bits_per_byte * ns_per_s /
                   ModelSet::of(board).i2cdev().bus_hz);
        I2cSlave *slave = msg.ten_bit ? nullptr : ModelSet::of(board).i2c_slave(msg.addr);
        int err = 0;
        if (slave == nullptr) {
            err = ENXIO;
        } else if (msg.read) {
            const ssize_t got = slave->read(msg.buf, msg.len);
            if (got < 0) {
                err = EREMOTEIO;
            } else if (static_cast<size_t>(got) < msg.len) {
                // A short read still succeeds at full length, its tail reading as 0xFF.
                std::memset(msg.buf + got, idle_bus, msg.len - static_cast<size_t>(got));
            }
        } else if (!slave->write(msg.buf, msg.len)) {
            err = EREMOTEIO;
        }
        if (board.trace().on()) {
            if (err != 0) {
                e["result"] = -1;
                e["errno"] = errno_name(err);
            } else {
                e["data"] = hex_bytes(msg.buf, msg.len);
                e["result"] = msg.len;
            }
            board.event(e);
        }
        // Messages already done keep their effect; the caller learns the error but not how many
        // went through.
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

} // namespace boardsim
