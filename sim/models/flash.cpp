// The flash controller of each present target: the flash control register, the packet ready
// register and the packet window of 64 word registers, and the flash image that the packets
// build from the start address on.
//
//   local FPGA: control 0x04000110, ready 0x04000018, window (0x28000 + k) << 2, k = 0..63
//   card:       control 0x04000110, ready 0x04000108, window (0x4018000 + k) << 2
//
// Control register: a write with bit 31 set starts the erase at the address in the other bits;
// a write of 0 ends the update. It reads 0 until the erase is done, then 0x40000000 (the
// erase-done bit) until the update ends, and 0 after. The ready register reads 1 when the next
// packet may be written, otherwise the busy value (0). Writing word 63 of the window takes the
// packet into the image and makes the controller busy again.
//
// Timing follows the virtual clock: the erase is done once erase_seconds have passed on it since
// the start write (the waits and the time on the wire both count), so erase_seconds = k is first
// seen by the read after the k-th one-second wait.
//
// Scenario ("flash" section; every key of a target may also stand at the top as the default of
// all targets):
//   "targets": {"<n>": {...}}       n = 0 for the local FPGA, 1..7 for a card (must be plugged in)
//   "erase_seconds": 3 | "never"    how long the erase takes (default 3)
//   "ready_after_polls": 0 | n | "never"
//                                   busy reads of the ready register before each packet
//                                   (default 0: ready at once)
//   "ready_stuck_from_packet": k    from packet k (counted from 1) on, the target stays busy
//   "busy_value": v                 what the ready register reads while busy (default 0)
//   "keep_image": true | false      false: keep only the size and hash of the image, so that a
//                                   large run measures the program's memory, not the model's
//
// Report, under "flash" keyed by target: started, start (address), erased, bytes (taken into
// the window), packets, ended (0 written after the start), image_size and image_fnv1a64 of the
// image, program (the index of the program that started the update), accesses, and image_file
// where the board keeps the image's bytes in a file of its run. The model writes no file of its
// own: the launcher copies that one beside its report as "<report>.flash<n>.bin".
#include "sim/models/flash.h"

#include "sim/core/fnv.h"
#include "sim/core/time_units.h"

#include <array>
#include <bit>
#include <cstdio>

namespace boardsim {

namespace {

constexpr uint32_t flash_control_reg = 0x04000110;
constexpr uint32_t ready_reg_fpga = 0x04000018;
constexpr uint32_t ready_reg_card = 0x04000108;
constexpr uint32_t window_fpga = 0x28000 << 2;
constexpr uint32_t window_card = 0x4018000U << 2;
constexpr uint32_t start_bit = 0x80000000;
constexpr uint32_t erase_done_bit = 0x40000000;
constexpr uint32_t ready = 1;
constexpr unsigned bytes_per_word = 4;
constexpr uint64_t all_words = ~0ULL;

struct Settings {
    uint64_t erase_seconds = 3;
    uint64_t ready_after_polls = 0;
    uint64_t ready_stuck_from_packet = never;
    uint32_t busy_value = 0;
    bool keep_image = true;
};

void read_settings(const Section &s, Settings &out) {
    // The erase time is kept in nanoseconds on the virtual clock.
    out.erase_seconds =
        s.get_count_or_never("erase_seconds", out.erase_seconds, 0, UINT64_MAX / ns_per_s);
    out.ready_after_polls = s.get_count_or_never("ready_after_polls", out.ready_after_polls);
    out.ready_stuck_from_packet =
        s.get_count_or_never("ready_stuck_from_packet", out.ready_stuck_from_packet, 1);
    const uint64_t busy = s.get_uint("busy_value", out.busy_value, 0, UINT32_MAX);
    if (busy == ready) {
        s.fail("busy_value", "must be a 32-bit value other than 1");
    }
    out.busy_value = static_cast<uint32_t>(busy);
    out.keep_image = s.get_bool("keep_image", out.keep_image);
}

class FlashController : public RegisterBlock {
  public:
    FlashController(Board &board, unsigned n, const Settings &settings)
        : board_(board), n_(n), settings_(settings), s_(board.state().flash[n]),
          ready_reg_(n == 0 ? ready_reg_fpga : ready_reg_card),
          window_(n == 0 ? window_fpga : window_card),
          image_(board.image_store("flash" + std::to_string(n))) {}

    bool claims(uint32_t address) const override {
        return address == flash_control_reg || address == ready_reg_ || window_word(address) >= 0;
    }

    std::optional<uint32_t> read(uint32_t address) override {
        ++s_.accesses;
        if (address == flash_control_reg) {
            return control();
        }
        if (address == ready_reg_) {
            return ready_read();
        }
        board_.rule("flash", where() + "read of packet window register " + hex32(address) +
                                 ", which is write-only");
        return 0;
    }

    void write(uint32_t address, uint32_t value) override {
        ++s_.accesses;
        if (address == flash_control_reg) {
            control_write(value);
        } else if (address == ready_reg_) {
            board_.rule("flash", where() + "write of " + hex32(value) +
                                     " to the packet ready register, which is read-only");
        } else {
            window_write(static_cast<unsigned>(window_word(address)), value);
        }
    }

    void reset() override {
        s_ = {};
        s_.program = -1;
        s_.image_hash = fnv1a64_empty;
        image_->clear();
    }

    // The image's bytes are in image_file when the board keeps them in a file; the host copies
    // them where the report goes.
    BlockReport report() const override {
        json r = {
            {"started", stage() != State::idle},
            {"start", hex32(s_.start)},
            {"erased", s_.erased != 0},
            {"bytes", s_.bytes},
            {"packets", s_.packets},
            {"window_bytes", static_cast<unsigned>(std::popcount(s_.written)) * bytes_per_word},
            {"ended", s_.ended != 0},
            {"image_size", s_.image_size},
            {"image_fnv1a64", fnv1a64_text(s_.image_hash)},
            {"program", s_.program},
            {"accesses", s_.accesses}};
        if (stage() != State::idle && settings_.keep_image && !image_->path().empty()) {
            r["image_file"] = image_->path();
        }
        return {"flash", std::to_string(n_), std::move(r)};
    }

  private:
    enum class State : uint8_t { idle, erasing, programming, ended };

    State stage() const { return static_cast<State>(s_.stage); }
    void set_stage(State st) { s_.stage = static_cast<uint8_t>(st); }

    std::string where() const {
        return n_ == 0 ? "local FPGA: " : "card " + std::to_string(n_) + ": ";
    }

    int window_word(uint32_t address) const {
        if (address < window_ || address >= window_ + packet_words * bytes_per_word ||
            address % bytes_per_word != 0) {
            return -1;
        }
        return static_cast<int>((address - window_) / bytes_per_word);
    }

    uint32_t control() {
        if (stage() == State::erasing && settings_.erase_seconds != never &&
            board_.now_ns() - s_.start_ns >= settings_.erase_seconds * ns_per_s) {
            set_stage(State::programming);
            s_.erased = 1;
            if (board_.trace().on()) {
                TraceLine l = board_.trace_line();
                l.literal("ev", "flash_erased").number("target", n_);
                board_.record(l);
            }
        }
        return stage() == State::programming ? erase_done_bit : 0;
    }

    uint32_t ready_read() {
        if (stage() != State::programming) {
            return settings_.busy_value;
        }
        if (s_.packet_ready != 0) {
            return ready;
        }
        const bool stuck = settings_.ready_stuck_from_packet != never &&
                           s_.packets + 1 >= settings_.ready_stuck_from_packet;
        if (stuck || settings_.ready_after_polls == never ||
            s_.busy_reads < settings_.ready_after_polls) {
            ++s_.busy_reads;
            return settings_.busy_value;
        }
        s_.packet_ready = 1;
        return ready;
    }

    void control_write(uint32_t value) {
        if ((value & start_bit) != 0) {
            if (stage() == State::erasing || stage() == State::programming) {
                board_.rule("flash", where() + "start write while an update is under way");
            }
            set_stage(State::erasing);
            s_.start = value & ~start_bit;
            s_.start_ns = board_.now_ns();
            s_.program = board_.program();
            s_.erased = 0;
            s_.ended = 0;
            image_->clear();
            s_.image_size = 0;
            s_.image_hash = fnv1a64_empty;
            s_.bytes = 0;
            s_.packets = 0;
            new_packet();
            if (board_.trace().on()) {
                TraceLine l = board_.trace_line();
                l.literal("ev", "flash_start").hex32("start", s_.start).number("target", n_);
                board_.record(l);
            }
            return;
        }
        if (value != 0) {
            board_.rule("flash", where() + "control write of " + hex32(value) +
                                     ", which is neither a start nor 0");
            return;
        }
        if (stage() != State::programming) {
            board_.rule("flash", where() + "update ended with 0 " +
                                     (stage() == State::erasing ? "before the erase was done"
                                                                : "while no update was under way"));
        } else if (s_.written != 0) {
            board_.rule("flash", where() + "update ended in the middle of packet " +
                                     std::to_string(s_.packets + 1));
        }
        if (stage() == State::idle) {
            return; // nothing was started, so nothing ends
        }
        s_.ended = 1;
        set_stage(State::ended);
        if (board_.trace().on()) {
            TraceLine l = board_.trace_line();
            l.literal("ev", "flash_end").number("packets", s_.packets).number("target", n_);
            board_.record(l);
        }
    }

    void window_write(unsigned k, uint32_t value) {
        // Named only in a rule: a run that breaks none builds no text per write.
        const auto packet = [&] { return "packet " + std::to_string(s_.packets + 1); };
        if (stage() != State::programming) {
            board_.rule("flash", where() + packet() + " written to the window " +
                                     (stage() == State::erasing ? "before the erase was done"
                                                                : "while no update is under way") +
                                     ": it is lost");
            return;
        }
        if (k == 0 && s_.written == 0) {
            board_.trace().window_opened();
        }
        if (s_.packet_ready == 0 && s_.early_noted == 0) {
            s_.early_noted = 1;
            board_.rule("flash", where() + packet() +
                                     " written to the window before the ready register read 1");
        }
        if (k >= packet_words) {
            return; // claims() lets no other address through
        }
        const uint64_t bit = 1ULL << k;
        if ((s_.written & bit) != 0) {
            board_.rule("flash", where() + "word " + std::to_string(k) + " of " + packet() +
                                     " written twice");
        }
        s_.written |= bit;
        s_.words[k] = value;
        s_.bytes += bytes_per_word;
        if (k + 1 < packet_words) {
            return;
        }
        if (s_.written != all_words) {
            board_.rule("flash", where() + packet() + " taken with words missing");
        } else if (board_.trace().on()) {
            trace_packet();
        }
        take_packet();
        ++s_.packets;
        new_packet();
    }

    // The record that stands for the window's writes in a trace at the packets level.
    void trace_packet() {
        std::array<uint8_t, packet_words *bytes_per_word> bytes = {};
        for (unsigned i = 0; i < packet_words; ++i) {
            for (unsigned b = 0; b < bytes_per_word; ++b) {
                bytes[i * bytes_per_word + b] =
                    static_cast<uint8_t>(s_.words[i] >> (8 * (bytes_per_word - 1 - b)));
            }
        }
        board_.trace().window_taken(n_, s_.packets + 1, window_,
                                    window_ + (packet_words - 1) * bytes_per_word, bytes.data());
    }

    void new_packet() {
        for (uint32_t &w : s_.words) {
            w = 0;
        }
        s_.written = 0;
        s_.packet_ready = 0;
        s_.early_noted = 0;
        s_.busy_reads = 0;
    }

    void take_packet() {
        std::array<uint8_t, packet_words * bytes_per_word> bytes;
        size_t at = 0;
        for (uint32_t word : s_.words) {
            for (unsigned shift = 32; shift > 0; shift -= 8) {
                const auto b = static_cast<uint8_t>(word >> (shift - 8));
                s_.image_hash = fnv1a64_add(s_.image_hash, b);
                bytes[at++] = b;
            }
        }
        if (settings_.keep_image) {
            image_->write_at(s_.image_size, bytes.data(), bytes.size());
        }
        s_.image_size += bytes.size();
    }

    Board &board_;
    unsigned n_;
    Settings settings_;
    FlashState &s_;
    uint32_t ready_reg_;
    uint32_t window_;
    std::unique_ptr<ImageStore> image_;
};

} // namespace

FlashTiming read_flash_timing(const Section &flash, unsigned target) {
    Settings settings;
    read_settings(flash, settings);
    const Section targets = flash.child_or_empty("targets");
    const std::string key = std::to_string(target);
    if (targets.has(key.c_str())) {
        read_settings(targets.child(key.c_str()), settings);
    }
    return {settings.erase_seconds, settings.ready_after_polls, settings.ready_stuck_from_packet};
}

void add_flash_controllers(Board &board, FpgaTarget (&fpga)[fpga_targets], const Section &flash) {
    flash.allow_only({"targets", "erase_seconds", "ready_after_polls", "ready_stuck_from_packet",
                      "busy_value", "keep_image"});
    Settings defaults;
    read_settings(flash, defaults);
    Settings per_target[fpga_targets];
    for (Settings &s : per_target) {
        s = defaults;
    }
    const Section targets = flash.child_or_empty("targets");
    for (const auto &item : targets.value().items()) {
        const std::string &key = item.key();
        unsigned n = fpga_targets;
        if (key.size() == 1 && key[0] >= '0' && key[0] < '0' + static_cast<int>(fpga_targets)) {
            n = static_cast<unsigned>(key[0] - '0');
        }
        if (n == fpga_targets) {
            targets.fail(key, "targets are \"0\" (the local FPGA) and \"1\" to \"7\" (cards)");
        }
        if (!fpga[n].present) {
            targets.fail(key, "card " + key + " is not plugged in (see fpga.cards)");
        }
        const Section s = targets.child(key.c_str());
        s.allow_only({"erase_seconds", "ready_after_polls", "ready_stuck_from_packet", "busy_value",
                      "keep_image"});
        read_settings(s, per_target[n]);
    }
    for (unsigned n = 0; n < fpga_targets; ++n) {
        if (fpga[n].present) {
            fpga[n].blocks.push_back(std::make_unique<FlashController>(board, n, per_target[n]));
        }
    }
}

} // namespace boardsim
