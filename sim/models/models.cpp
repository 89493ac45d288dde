/*
 * Keeps the settings read from the scenario and the models built from them, and picks the SPI or
 * the I2C side for each question about a device. load() fills both and has to run before reset(),
 * open() or the lookups give the scenario's values. Opened devices hold no models of their own:
 * they come back here through ModelSet::of().
 */
#include "sim/models/models.h"

#include "sim/models/flash.h"
#include "sim/models/fpga.h"
#include "sim/models/i2c_board.h"
#include "sim/models/uart.h"

#include <cstring>

namespace boardsim {

namespace {

// Callers take any kind other than "spi" as I2C.
bool is_spi(const char *kind) {
    return std::strcmp(kind, "spi") == 0;
}

} // namespace

std::vector<std::string> ModelSet::sections() const {
    return {"spidev", "fpga", "uart", "flash", "i2c"};
}

// In the order of sections(), so that a refusal names the first bad key.
void ModelSet::load(Board &board, const Section &top) {
    board_ = &board;
    spidev_ = read_spidev_settings(top.child_or_empty("spidev"));
    fpga_ = read_fpga_settings(top.child_or_empty("fpga"));
    for (unsigned n = 0; n < fpga_targets; ++n) {
        targets_[n].present = fpga_.present[n];
    }
    add_uart_blocks(board, targets_[0], top.child_or_empty("uart"));
    add_flash_controllers(board, targets_, top.child_or_empty("flash"));
    const Section i2c = top.child_or_empty("i2c");
    i2cdev_ = read_i2cdev_settings(i2c);
    i2c_board_ = make_i2c_board(board, i2c.child_or_empty("board"));
}

void ModelSet::reset(Board &board) {
    // The mode, word size and speed live in the board's state, so they outlast each open device;
    // only here does the scenario's mode come back.
    board.state().spidev = initial_spidev_state(spidev_);
    for (FpgaTarget &t : targets_) {
        for (auto &block : t.blocks) {
            block->reset();
        }
    }
    if (i2c_board_) {
        i2c_board_->reset();
    }
}

bool ModelSet::present(const char *kind, const std::string &path) const {
    return is_spi(kind) ? spidev_.present && path == spidev_.path
                        : i2cdev_.present && path == i2cdev_.path;
}

std::string ModelSet::path(const char *kind) const {
    if (is_spi(kind)) {
        return spidev_.present ? spidev_.path : "";
    }
    return i2cdev_.present ? i2cdev_.path : "";
}

bool ModelSet::held_by_other_run(const char *kind) const {
    return is_spi(kind) ? spidev_.held_by_other_run : i2cdev_.held_by_other_run;
}

// Only SPI needs first, to restore the default speed; an I2C descriptor starts with fresh state at
// each open.
std::unique_ptr<Device> ModelSet::open(Board &board, const char *kind, bool first) {
    return is_spi(kind) ? make_spidev(board, first) : make_i2cdev(board);
}

void ModelSet::report(json &r) const {
    // Empty objects keep both keys in the report when no block fills them.
    r["uart"] = json::object();
    r["flash"] = json::object();
    for (const FpgaTarget &t : targets_) {
        for (const auto &block : t.blocks) {
            BlockReport part = block->report();
            r[part.section][part.key] = std::move(part.value);
        }
    }
    r["i2c"] = i2c_board_ ? i2c_board_->report() : json::object();
    // Null until load(), and then "fpga" is left out.
    if (board_ != nullptr) {
        r["fpga"] = fpga_report(*board_, fpga_);
    }
}

// Null means nobody acknowledges: the transfer fails with ENXIO after the address byte alone, 9
// bits or 90 us at 100000 Hz.
I2cSlave *ModelSet::i2c_slave(uint32_t address) {
    return address == i2cdev_.address ? i2c_board_.get() : nullptr;
}

std::unique_ptr<Models> make_models() {
    return std::make_unique<ModelSet>();
}

} // namespace boardsim
