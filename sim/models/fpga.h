// The FPGA behind spidev (fpga.cpp): its targets, the register blocks inside them, and one
// chip-select window as the FPGA sees it.
#pragma once

#include "sim/core/board.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

// A register block's part of the report: the board puts value at report[section][key].
struct BlockReport {
    std::string section; // "uart", "flash"
    std::string key;     // the block's name within it: the UART's base, the flash's target
    json value;
};

// A 32-bit register block inside the FPGA or a card.
class RegisterBlock {
  public:
    virtual ~RegisterBlock() = default;
    virtual bool claims(uint32_t address) const = 0;
    // nullopt: the block leaves this read unacknowledged.
    virtual std::optional<uint32_t> read(uint32_t address) = 0;
    virtual void write(uint32_t address, uint32_t value) = 0;
    // Puts the block's part of the state as it is before any program ran.
    virtual void reset() = 0;
    // What the block holds, as the report shows it; reading it changes nothing.
    virtual BlockReport report() const = 0;
};

struct FpgaTarget {
    bool present = false;
    std::vector<std::unique_ptr<RegisterBlock>> blocks;
};

// Which targets the FPGA reaches ("fpga" section): the local FPGA always, and the cards plugged
// in, 1 to 4 unless the scenario says otherwise; and the SPI settings its bus interface takes.
struct FpgaSettings {
    bool present[fpga_targets] = {true, true, true, true, true, false, false, false};
    // The fastest SPI clock at which the FPGA takes a frame: by default the faster of the tools'
    // own clocks (bridgeid's 20 MHz).
    uint32_t max_clock_hz = 20000000;
    // Bit m: SPI mode m. Modes 0 and 3 sample on the same edge, the rising one.
    uint8_t spi_modes = 1u << 0 | 1u << 3;
    uint8_t spi_bits_per_word = 8;
    bool spi_lsb_first = false;
};
FpgaSettings read_fpga_settings(const Section &s);

// The device's settings a chip-select window goes out with: spidev's mode bits and word size.
struct SpiFrameSettings {
    uint32_t mode = 0;
    uint8_t bits_per_word = 8;
};

// One chip-select window on the SPI bus as the FPGA sees it: tx in, rx out, n bytes each, sent at
// hz (the fastest clock of its transfers) with those settings. A window faster than the FPGA
// takes, or with settings it does not take, is no frame to it.
void fpga_window(Board &board, const uint8_t *tx, uint8_t *rx, size_t n, uint32_t hz,
                 const SpiFrameSettings &sent = {});

// The FPGA's part of the report: its clock limit and the clocks it was sent frames at.
json fpga_report(const Board &board, const FpgaSettings &settings);

} // namespace boardsim
