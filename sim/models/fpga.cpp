// The FPGA as the SPI bus sees it: every chip-select window is one register access.
//
// Byte 0 names the target and the access: a single select bit (1 local FPGA, 1 << n card n) is a
// write; select | 0xA0 is a read and select | 0xC0 its retry. The read code shares bits with the
// select bits of cards 5 to 7, so the model decodes a read's target from the low five bits only:
// reads of cards 5 to 7 reach no target, and the bus floats high (all ones).
//
// A window sent with settings the FPGA's bus interface does not take (another SPI mode, an
// active-high chip select, another word size or bit order) is a broken rule, said once for
// each such settings, as one sent faster than it takes is: the FPGA samples the wrong edges or
// never sees itself selected, finds no frame in it, writes nothing, and a read's reply floats high
// (all ones).
//
// Scenario ("fpga" section):
//   "cards": [n, ...]   the cards plugged in, 1 to 7 (default [1, 2, 3, 4]); the local FPGA is
//                       always there. Accesses to a target that is not there are counted.
//   "max_clock_hz": hz  the fastest SPI clock at which it takes a frame (default 20000000, the
//                       faster of the tools' clocks). A window sent faster is a broken rule, and
//                       the FPGA finds no frame in it: nothing is written, and a read's reply
//                       floats high (all ones).
//   "spi_modes": [m, ...]      the SPI modes its bus interface takes, 0 to 3 (default [0, 3])
//   "spi_bits_per_word": b     the word size it takes, 1 to 32 (default 8)
//   "spi_lsb_first": false     the bit order it takes: true for LSB first (default false)
#include "sim/models/fpga.h"

#include "sim/models/models.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <linux/spi/spidev.h>

namespace boardsim {

namespace {

constexpr size_t window_bytes = 10;
constexpr uint8_t read_code = 0xA0;
constexpr uint8_t retry_code = 0xC0;
constexpr uint8_t read_select_bits = 0x1F;
constexpr uint8_t ack = 0x01;
constexpr size_t reply_at = 5;
constexpr uint8_t floating_bus = 0xFF;

uint32_t be32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

void put_be32(uint8_t *b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

bool is_read(uint8_t b) {
    return (b & read_code) == read_code || (b & retry_code) == retry_code;
}

RegisterBlock *find_block(FpgaTarget &t, uint32_t address) {
    for (auto &block : t.blocks) {
        if (block->claims(address)) {
            return block.get();
        }
    }
    return nullptr;
}

// The reg_read line: answer is "none", "absent" or "unacknowledged", or null with the value.
void trace_read(Board &board, const uint8_t *tx, uint32_t address, bool retry, int target,
                const char *answer, uint32_t value) {
    TraceLine l = board.trace_line();
    l.hex32("addr", address);
    if (answer != nullptr) {
        l.text("answer", answer);
    }
    l.literal("ev", "reg_read").boolean("retry", retry).number("select", tx[0]);
    if (target >= 0) {
        l.number("target", static_cast<unsigned>(target));
    }
    if (answer == nullptr) {
        l.hex32("value", value);
    }
    board.record(l);
}

// Whether a select byte names exactly one target: without a call of the compiler's library
// where the build's target has no population count.
bool one_bit(uint8_t select) {
    return select != 0 && (select & (select - 1)) == 0;
}

void read_access(Board &board, const uint8_t *tx, uint8_t *rx) {
    const uint8_t select = tx[0] & read_select_bits;
    const uint32_t address = be32(tx + 1);
    const bool retry = (tx[0] & 0xE0) == retry_code;
    const bool tracing = board.trace().on();
    for (size_t i = reply_at; i < window_bytes; ++i) {
        if (tx[i] != 0) {
            board.rule("fpga", "read of " + hex32(address) + " shifts out non-zero reply bytes");
            break;
        }
    }
    if (!one_bit(select)) {
        std::memset(rx + reply_at, floating_bus, window_bytes - reply_at);
        if (select != 0) {
            board.rule("fpga", "read select byte " + hex32(tx[0]) + " names several targets");
        }
        if (tracing) {
            trace_read(board, tx, address, retry, -1, "none", 0);
        }
        return;
    }
    const unsigned n = static_cast<unsigned>(std::countr_zero(select));
    FpgaTarget &target = ModelSet::of(board).target(n);
    if (!target.present) {
        ++board.state().absent_accesses[n];
        std::memset(rx + reply_at, floating_bus, window_bytes - reply_at);
        if (tracing) {
            trace_read(board, tx, address, retry, static_cast<int>(n), "absent", 0);
        }
        return;
    }
    RegisterBlock *block = find_block(target, address);
    std::optional<uint32_t> value = 0;
    if (block == nullptr) {
        board.rule("fpga", "read of " + hex32(address) + " on target " +
                               std::to_string(std::countr_zero(select)) + ", which is no register");
    } else {
        value = block->read(address);
    }
    if (!value) {
        if (tracing) {
            trace_read(board, tx, address, retry, static_cast<int>(n), "unacknowledged", 0);
        }
        return; // reply stays zero: acknowledge bit clear
    }
    rx[reply_at] = ack;
    put_be32(rx + reply_at + 1, *value);
    if (tracing) {
        trace_read(board, tx, address, retry, static_cast<int>(n), nullptr, *value);
    }
}

void write_access(Board &board, const uint8_t *tx) {
    const uint8_t select = tx[0];
    const uint32_t address = be32(tx + 1);
    const uint32_t value = be32(tx + 6);
    const bool one_target = one_bit(select);
    const unsigned n = one_target ? static_cast<unsigned>(std::countr_zero(select)) : 0;
    if (!one_target) {
        board.rule("fpga", "write select byte " + hex32(select) + " names " +
                               (select == 0 ? "no target" : "several targets"));
    }
    if (board.trace().on()) {
        board.trace().record(RegWriteRecord{board.state().clock.ops, board.now_ns(), address, value,
                                            select, tx[5], one_target, n});
    }
    if (!one_target) {
        return;
    }
    FpgaTarget &target = ModelSet::of(board).target(n);
    if (!target.present) {
        ++board.state().absent_accesses[n];
        return;
    }
    RegisterBlock *block = find_block(target, address);
    if (block == nullptr) {
        board.rule("fpga", "write of " + hex32(value) + " to " + hex32(address) + " on target " +
                               std::to_string(n) + ", which is no register");
        return;
    }
    block->write(address, value);
}

// Counts a window at hz: its clock's record, or nullptr past the table.
FpgaClockRecord *note_clock(Board &board, uint32_t hz) {
    BoardState &s = board.state();
    const uint32_t known = std::min<uint32_t>(s.fpga_clocks_seen, max_fpga_clocks);
    for (uint32_t i = 0; i < known; ++i) {
        if (s.fpga_clocks[i].hz == hz) {
            ++s.fpga_clocks[i].frames;
            return &s.fpga_clocks[i];
        }
    }
    ++s.fpga_clocks_seen;
    if (known == max_fpga_clocks) {
        ++s.fpga_other_clock_frames;
        return nullptr;
    }
    s.fpga_clocks[known] = {hz, 0, 1};
    return &s.fpga_clocks[known];
}

std::string modes_text(uint8_t modes) {
    std::vector<std::string> names;
    for (unsigned m = 0; m < 4; ++m) {
        if ((modes & (1u << m)) != 0) {
            names.push_back(std::to_string(m));
        }
    }
    std::string text = names.size() == 1 ? "mode " : "modes ";
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// Whether the FPGA's bus interface takes a window sent with these settings: every window asks.
bool takes_settings(const FpgaSettings &takes, const SpiFrameSettings &sent) {
    return (takes.spi_modes & (1u << (sent.mode & (SPI_CPOL | SPI_CPHA)))) != 0 &&
           (sent.mode & SPI_CS_HIGH) == 0 && sent.bits_per_word == takes.spi_bits_per_word &&
           ((sent.mode & SPI_LSB_FIRST) != 0) == takes.spi_lsb_first;
}

// Whether a window with these settings is the first the FPGA refuses for them: the rule is said
// once for each, as for each clock too fast (past the table's room, for every window).
bool first_told(Board &board, const SpiFrameSettings &sent) {
    const uint32_t key = (sent.mode & 0xffffffu) | uint32_t{sent.bits_per_word} << 24 | 1u << 31;
    for (uint32_t &told : board.state().fpga_settings_told) {
        if (told == key) {
            return false;
        }
        if (told == 0) {
            told = key;
            return true;
        }
    }
    return true;
}

// What the window's settings have that the FPGA does not take, as a rule's text.
std::string refused_settings(const FpgaSettings &takes, const SpiFrameSettings &sent) {
    const unsigned mode = sent.mode & (SPI_CPOL | SPI_CPHA);
    if ((takes.spi_modes & (1u << mode)) == 0) {
        return "chip-select windows in SPI mode " + std::to_string(mode) + ": the FPGA takes " +
               modes_text(takes.spi_modes) + " and finds no valid frame in them";
    }
    if ((sent.mode & SPI_CS_HIGH) != 0) {
        return "chip-select windows with an active-high chip select: the FPGA's is active low, "
               "and it finds no valid frame in them";
    }
    if (sent.bits_per_word != takes.spi_bits_per_word) {
        return "chip-select windows in " + std::to_string(sent.bits_per_word) +
               "-bit words: the FPGA takes " + std::to_string(takes.spi_bits_per_word) +
               "-bit words and finds no valid frame in them";
    }
    return takes.spi_lsb_first ? "chip-select windows sent MSB first: the FPGA takes LSB first "
                                 "and finds no valid frame in them"
                               : "chip-select windows sent LSB first: the FPGA takes MSB first "
                                 "and finds no valid frame in them";
}

// A window the FPGA finds no frame in, sent too fast or with settings it does not take: the rule,
// said once for each clock and each settings, and a read's reply floating high. Kept out of the
// way of the windows it takes.
[[gnu::cold, gnu::noinline]] void no_frame(Board &board, const uint8_t *tx, uint8_t *rx, size_t n,
                                           uint32_t hz, FpgaClockRecord *clock,
                                           const SpiFrameSettings &sent) {
    const FpgaSettings &takes = ModelSet::of(board).fpga();
    if (hz <= takes.max_clock_hz) {
        if (first_told(board, sent)) {
            board.rule("fpga", refused_settings(takes, sent));
        }
    } else if (clock == nullptr || clock->told == 0) {
        board.rule("fpga", "frames at " + std::to_string(hz) + " Hz, faster than the " +
                               std::to_string(takes.max_clock_hz) +
                               " Hz that the FPGA takes: it finds no valid frame in them");
        if (clock != nullptr) {
            clock->told = 1;
        }
    }
    if (n > reply_at && is_read(tx[0])) {
        std::memset(rx + reply_at, floating_bus, n - reply_at);
    }
}

} // namespace

json fpga_report(const Board &board, const FpgaSettings &settings) {
    const BoardState &s = board.state();
    json clocks = json::array();
    for (uint32_t i = 0; i < std::min<uint32_t>(s.fpga_clocks_seen, max_fpga_clocks); ++i) {
        clocks.push_back({{"hz", s.fpga_clocks[i].hz}, {"frames", s.fpga_clocks[i].frames}});
    }
    return {{"max_clock_hz", settings.max_clock_hz},
            {"clocks", clocks},
            {"clocks_seen", s.fpga_clocks_seen},
            {"other_clock_frames", s.fpga_other_clock_frames}};
}

FpgaSettings read_fpga_settings(const Section &s) {
    s.allow_only({"cards", "max_clock_hz", "spi_modes", "spi_bits_per_word", "spi_lsb_first"});
    FpgaSettings settings;
    settings.max_clock_hz =
        static_cast<uint32_t>(s.get_uint("max_clock_hz", settings.max_clock_hz, 1, UINT32_MAX));
    if (s.has("cards")) {
        const json &list = s.value().at("cards");
        if (!list.is_array()) {
            s.fail("cards", "must be a list of card numbers from 1 to 7");
        }
        for (unsigned n = 1; n < fpga_targets; ++n) {
            settings.present[n] = false;
        }
        for (const json &c : list) {
            settings.present[parse_number(c, s, "cards", 1, fpga_targets - 1)] = true;
        }
    }
    if (s.has("spi_modes")) {
        const json &list = s.value().at("spi_modes");
        if (!list.is_array() || list.empty()) {
            s.fail("spi_modes", "must be a list of SPI modes from 0 to 3");
        }
        settings.spi_modes = 0;
        for (const json &m : list) {
            settings.spi_modes |= static_cast<uint8_t>(1u << parse_number(m, s, "spi_modes", 0, 3));
        }
    }
    settings.spi_bits_per_word =
        static_cast<uint8_t>(s.get_uint("spi_bits_per_word", settings.spi_bits_per_word, 1, 32));
    settings.spi_lsb_first = s.get_bool("spi_lsb_first", settings.spi_lsb_first);
    return settings;
}

void fpga_window(Board &board, const uint8_t *tx, uint8_t *rx, size_t n, uint32_t hz,
                 const SpiFrameSettings &sent) {
    FpgaClockRecord *clock = note_clock(board, hz);
    const FpgaSettings &takes = ModelSet::of(board).fpga();
    if (hz > takes.max_clock_hz || !takes_settings(takes, sent)) {
        no_frame(board, tx, rx, n, hz, clock, sent);
        return;
    }
    if (n != window_bytes) {
        board.rule("fpga", "chip-select window of " + std::to_string(n) + " bytes instead of 10");
        return;
    }
    if (is_read(tx[0])) {
        read_access(board, tx, rx);
    } else {
        write_access(board, tx);
    }
}

} // namespace boardsim
