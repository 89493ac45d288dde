#include "sim/launcher/flashload_time.h"

#include "bitstream/bitstream.h"
#include "bitstream/packets.h"
#include "sim/core/board.h"
#include "sim/core/time_units.h"
#include "sim/models/flash.h"
#include "sim/models/spidev.h"

#include <algorithm>

using boardtools::bitstream_fit_refusal;
using boardtools::bitstream_fits;
using boardtools::bitstream_packets;

namespace boardsim {

namespace {

// What flashload does, as its source has it.
constexpr uint32_t spi_hz = 10000000;
constexpr uint64_t frame_len = 10; // every register access is one window of 10 bytes
constexpr uint64_t read_request_len = 5;
constexpr uint64_t max_erase_waits = 40;
constexpr uint64_t ready_polls_per_clock_read = 256;
constexpr uint64_t ready_timeout_ns = 5000000000;
constexpr uint64_t bits_per_byte = 8;

uint64_t round_up(uint64_t n, uint64_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

class Clock {
  public:
    explicit Clock(const SpidevSettings &spidev) : spidev_(spidev) {}

    uint64_t now() const { return c_.wait_ns + c_.wire_ns + c_.cs_change_ns + c_.call_ns; }
    void call() {
        c_.call_ns += spidev_.call_ns;
        ++c_.calls;
    }
    // A message of windows register windows, each frame_len bytes: the time at which the FPGA
    // sees it (after the call, before the wire) is given to at_model.
    template <typename AtModel> void message(uint64_t windows, AtModel &&at_model) {
        call();
        at_model(now());
        c_.wire_ns += windows * frame_len * bits_per_byte * ns_per_s / spi_hz;
        c_.cs_change_ns += (windows - 1) * spidev_.cs_change_ns;
        c_.cs_changes += windows - 1;
    }
    void message(uint64_t windows) {
        message(windows, [](uint64_t) {});
    }
    void sleep_s(uint64_t s) {
        c_.wait_ns += s * ns_per_s;
        ++c_.waits;
    }
    const ClockState &state() const { return c_; }
    // Adds times times what the clock took since then.
    void repeat_since(const ClockState &then, uint64_t times) {
        const auto add = [&](uint64_t &now, uint64_t before) { now += (now - before) * times; };
        add(c_.wait_ns, then.wait_ns);
        add(c_.wire_ns, then.wire_ns);
        add(c_.cs_change_ns, then.cs_change_ns);
        add(c_.call_ns, then.call_ns);
        add(c_.waits, then.waits);
        add(c_.cs_changes, then.cs_changes);
        add(c_.calls, then.calls);
    }

  private:
    const SpidevSettings &spidev_;
    ClockState c_ = {};
};

FlashloadTime stops(const std::string &why) {
    FlashloadTime t;
    t.why = why;
    return t;
}

} // namespace

FlashloadTime flashload_time(const json &scenario, const std::string &file, unsigned target,
                             uint64_t data_len, unsigned batch) {
    const Section top(scenario, file, "");
    const SpidevSettings spidev = read_spidev_settings(top.child_or_empty("spidev"));
    const FlashTiming flash = read_flash_timing(top.child_or_empty("flash"), target);
    if (!spidev.present || spidev.path != default_spi_path) {
        return stops("the board has no " + std::string(default_spi_path));
    }
    if (spidev.held_by_other_run) {
        return stops("another run holds " + std::string(default_spi_path));
    }
    const uint64_t packets = bitstream_packets(data_len);
    if (!bitstream_fits(data_len, 0)) {
        char why[256];
        bitstream_fit_refusal(why, sizeof why, data_len, 0, true);
        return stops(std::string("flashload refuses it: ") + why);
    }
    const uint64_t share = round_up(frame_len, spidev.alignment);
    if (share > spidev.bufsiz || round_up(read_request_len, spidev.alignment) > spidev.bufsiz) {
        return stops("spidev's bufsiz of " + std::to_string(spidev.bufsiz) +
                     " bytes takes no register access");
    }

    Clock clock(spidev);
    clock.call(); // the bus speed
    // The erase: done at the first read of the control register once erase_seconds have passed
    // on the clock since the start write reached the FPGA.
    uint64_t start_ns = 0;
    bool erased = false;
    const auto control_read = [&] {
        clock.message(1, [&](uint64_t at) {
            erased = erased || (flash.erase_seconds != never &&
                                at - start_ns >= flash.erase_seconds * ns_per_s);
        });
        return erased;
    };
    clock.message(1, [&](uint64_t at) { start_ns = at; });
    control_read(); // is the target there
    control_read(); // the erase flag, printed
    uint64_t waits = 0;
    for (;;) {
        if (control_read() || waits == max_erase_waits) {
            break;
        }
        control_read();
        ++waits;
        clock.sleep_s(1);
    }
    control_read();
    if (waits == max_erase_waits) {
        return stops("the erase does not end within its " + std::to_string(max_erase_waits) +
                     " waits");
    }

    if (flash.ready_after_polls == never) {
        return stops("the target is never ready for a packet");
    }
    if (flash.ready_stuck_from_packet != never && flash.ready_stuck_from_packet <= packets) {
        return stops("the target stays busy from packet " +
                     std::to_string(flash.ready_stuck_from_packet));
    }
    // flashload reads its clock every 256 busy polls and gives up 5 s after the first reading.
    const uint64_t poll_ns = spidev.call_ns + frame_len * bits_per_byte * ns_per_s / spi_hz;
    const uint64_t clock_reads = flash.ready_after_polls / ready_polls_per_clock_read;
    if (clock_reads >= 2 &&
        (clock_reads - 1) * ready_polls_per_clock_read * poll_ns >= ready_timeout_ns) {
        return stops("the target is not ready within 5 s for each packet");
    }
    // Every packet costs the same once the first has settled the batch: the second is worked out
    // and the rest are as many again.
    ClockState before_second = {};
    for (uint64_t k = 1; k <= std::min<uint64_t>(packets, 2); ++k) {
        before_second = clock.state();
        for (uint64_t poll = 0; poll <= flash.ready_after_polls; ++poll) {
            clock.message(1);
        }
        if (batch <= 1) {
            for (uint64_t w = 0; w < packet_words; ++w) {
                clock.message(1);
            }
            continue;
        }
        for (uint64_t w = 0; w < packet_words;) {
            uint64_t n = std::min<uint64_t>(batch, packet_words - w);
            // A message that spidev refuses costs its call; flashload halves the batch for good.
            while (n * share > spidev.bufsiz && batch > 1) {
                clock.call();
                batch /= 2;
                n = std::min<uint64_t>(batch, packet_words - w);
            }
            clock.message(n);
            w += n;
        }
    }
    if (packets > 2) {
        clock.repeat_since(before_second, packets - 2);
    }
    clock.message(1); // the 0 that ends the update

    FlashloadTime t;
    t.finishes = true;
    t.clock = clock.state();
    return t;
}

} // namespace boardsim
