// The two UART blocks of the local FPGA (0x50000 and 0x60000): receive data, transmit data,
// status (bit 0 receive data waiting, bit 3 transmitter full) and a fourth register.
//
// Scenario, per block ("uart": {"0x50000": {...}}):
//   "busy":  {"<char index>": reads}  status reads that show the transmitter full before the
//            character with that index (0 is the first) is taken
//   "busy_from": index                from that character on the transmitter stays full
//   "unacknowledged": [k, ...] | "all" status reads (counted from 1) that go unacknowledged
//
// Report, under "uart" keyed by block: text (the first characters written, as many as the
// board's state keeps), characters (all of them), status_reads and full_reads.
#include "sim/models/uart.h"

#include <algorithm>
#include <map>
#include <set>

namespace boardsim {

namespace {

constexpr uint32_t tx_offset = 0x4;
constexpr uint32_t status_offset = 0x8;
constexpr uint32_t block_span = 0x10;
constexpr uint32_t transmitter_full = 1U << 3;
constexpr uint32_t char_mask = 0xFF;

constexpr uint32_t uart_bases[] = {0x50000, 0x60000};

class Uart : public RegisterBlock {
  public:
    Uart(Board &board, uint32_t base, UartState &state) : board_(board), base_(base), s_(state) {}

    void configure(const Section &s) {
        s.allow_only({"busy", "busy_from", "unacknowledged"});
        if (s.has("busy")) {
            const Section busy = s.child("busy");
            for (const auto &item : busy.value().items()) {
                const uint64_t index = parse_number(json(item.key()), busy, item.key());
                busy_before_[index] = parse_number(item.value(), busy, item.key());
            }
        }
        busy_from_ = s.get_count_or_never("busy_from", never);
        if (s.has("unacknowledged")) {
            const json &u = s.value().at("unacknowledged");
            if (u.is_string() && u.get<std::string>() == "all") {
                unacknowledged_all_ = true;
            } else if (u.is_array()) {
                for (const json &k : u) {
                    unacknowledged_.insert(parse_number(k, s, "unacknowledged", 1));
                }
            } else {
                s.fail("unacknowledged", "must be a list of status read numbers or \"all\"");
            }
        }
    }

    bool claims(uint32_t address) const override {
        return address >= base_ && address < base_ + block_span && address % 4 == 0;
    }

    std::optional<uint32_t> read(uint32_t address) override {
        const uint32_t offset = address - base_;
        if (offset != status_offset) {
            return 0; // nothing received; the transmit and fourth registers read as 0
        }
        ++s_.status_reads;
        if (unacknowledged_all_ || unacknowledged_.count(s_.status_reads) != 0) {
            return std::nullopt;
        }
        s_.full = take_full_read() ? 1 : 0;
        if (s_.full != 0) {
            ++s_.full_reads;
        }
        return s_.full != 0 ? transmitter_full : 0;
    }

    void write(uint32_t address, uint32_t value) override {
        const uint32_t offset = address - base_;
        if (offset != tx_offset) {
            board_.rule("uart",
                        "write to " + hex32(address) + ", which is not the transmit register");
            return;
        }
        if (stuck()) {
            board_.rule("uart", "character written to " + hex32(address) +
                                    " while the transmitter is full: it is lost");
            return;
        }
        if (s_.full != 0) {
            board_.rule("uart", "character written to " + hex32(address) +
                                    " after the status register showed the transmitter full");
        }
        if (value > char_mask) {
            board_.rule("uart", "transmit value " + hex32(value) + " has bits above the character");
        }
        if (s_.text_len < uart_text_bytes) {
            s_.text[s_.text_len] = static_cast<char>(value & char_mask);
        }
        ++s_.text_len;
        s_.busy_used = 0;
        if (board_.trace().on()) {
            TraceLine l = board_.trace_line();
            l.hex32("base", base_).number("char", value & char_mask).literal("ev", "uart_tx");
            board_.record(l);
        }
    }

    void reset() override { s_ = {}; }

    // text holds the first uart_text_bytes characters; characters counts them all.
    BlockReport report() const override {
        const auto kept = static_cast<size_t>(std::min<uint64_t>(s_.text_len, uart_text_bytes));
        return {"uart", hex32(base_),
                json{{"text", std::string(s_.text, kept)},
                     {"characters", s_.text_len},
                     {"status_reads", s_.status_reads},
                     {"full_reads", s_.full_reads}}};
    }

  private:
    bool stuck() const { return busy_from_ != never && s_.text_len >= busy_from_; }

    // Whether this status read shows the transmitter full; the scripted busy reads before the
    // next character are used up one read at a time.
    bool take_full_read() {
        if (stuck()) {
            return true;
        }
        auto it = busy_before_.find(s_.text_len);
        if (it == busy_before_.end() || s_.busy_used >= it->second) {
            return false;
        }
        ++s_.busy_used;
        return true;
    }

    Board &board_;
    uint32_t base_;
    UartState &s_;
    std::map<uint64_t, uint64_t> busy_before_;
    uint64_t busy_from_ = never;
    std::set<uint64_t> unacknowledged_;
    bool unacknowledged_all_ = false;
};

} // namespace

void add_uart_blocks(Board &board, FpgaTarget &local, const Section &uart) {
    for (const auto &item : uart.value().items()) {
        bool known = false;
        for (uint32_t base : uart_bases) {
            known = known || item.key() == hex32(base);
        }
        if (!known) {
            uart.fail(item.key(), "unknown UART block (there are \"0x50000\" and \"0x60000\")");
        }
    }
    for (unsigned i = 0; i < uart_blocks; ++i) {
        const uint32_t base = uart_bases[i];
        auto block = std::make_unique<Uart>(board, base, board.state().uart[i]);
        block->configure(uart.child_or_empty(hex32(base).c_str()));
        local.blocks.push_back(std::move(block));
    }
}

} // namespace boardsim
