// Every device model of the board, together: the one implementation of the core's Models
// interface (board.h), and the way the models reach each other (spidev to the FPGA, i2c-dev to
// the board on its bus).
#pragma once

#include "sim/core/board.h"
#include "sim/models/fpga.h"
#include "sim/models/i2cdev.h"
#include "sim/models/spidev.h"

#include <memory>
#include <string>
#include <vector>

namespace boardsim {

class ModelSet final : public Models {
  public:
    // The models of a board made with make_models().
    static ModelSet &of(Board &board) { return static_cast<ModelSet &>(board.models()); }

    std::vector<std::string> sections() const override;
    void load(Board &board, const Section &top) override;
    void reset(Board &board) override;
    bool present(const char *kind, const std::string &path) const override;
    std::string path(const char *kind) const override;
    bool held_by_other_run(const char *kind) const override;
    std::unique_ptr<Device> open(Board &board, const char *kind, bool first) override;
    void report(json &r) const override;

    // The FPGA behind spidev: targets and their register blocks.
    FpgaTarget &target(unsigned n) { return targets_[n]; }
    const FpgaSettings &fpga() const { return fpga_; }
    const SpidevSettings &spidev() const { return spidev_; }

    // The I2C bus behind i2c-dev.
    I2cSlave *i2c_slave(uint32_t address);
    const I2cDevSettings &i2cdev() const { return i2cdev_; }

  private:
    const Board *board_ = nullptr; // the board loaded, whose state the report reads
    SpidevSettings spidev_;
    FpgaSettings fpga_;
    FpgaTarget targets_[fpga_targets];
    I2cDevSettings i2cdev_;
    std::unique_ptr<I2cSlave> i2c_board_;
};

// The models for a new board: Board board(make_models()).
std::unique_ptr<Models> make_models();

} // namespace boardsim
