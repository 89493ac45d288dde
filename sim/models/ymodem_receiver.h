// The i2c board's YMODEM receiver: the stage the transfer is at, which frame a write is and
// whether it passes the checks (SOH, block number, complement, CRC-16/XMODEM, the order of the
// frames), and the image of the blocks the sender took as acknowledged. What it knows lives in
// the board's shared state, so that it outlives a killed program.
#pragma once

#include "sim/core/board.h"
#include "sim/models/ymodem.h"

#include <memory>
#include <string>

namespace boardsim {

enum class Stage : uint8_t {
    start,
    handshake,
    header,
    data,
    eot1,
    eot2,
    end,
    complete,
    cancelled,
    failed,
    aborted
};

const char *stage_name(Stage s);
bool ended(Stage s);

// One frame as the receiver took it.
struct Frame {
    Kind kind = Kind::unexpected;
    uint64_t block = 0;   // the data block expected at this stage, from 1; 0 outside data
    uint64_t attempt = 0; // the transmission of this frame, from 1
    std::string problem;  // what it has wrong, or ""
};

class YmodemReceiver {
  public:
    YmodemReceiver(Board &board, I2cBoardState &s);

    Stage stage() const { return static_cast<Stage>(s_.stage); }
    // Traces each change.
    void set_stage(Stage s);

    // The classify step: what kind of frame a write at the current stage is, which transmission
    // of it, and what it has wrong. Notes what the frame carries: name and size from block 0,
    // the data of a block as it came, the EOT frames and the end block seen.
    Frame classify(const uint8_t *data, size_t n);

    // The sender took the pending data block as acknowledged: keeps its data, expects the next.
    void accept_block();

    // Its part of the board's reset, once the state is cleared: block 1 comes next, no image.
    void reset();
    // Its part of the report: what it received and where it stopped.
    json report() const;

  private:
    static std::string block_problem(const uint8_t *data, size_t n);
    std::string read_header(const uint8_t *data);

    Board &board_;
    I2cBoardState &s_;
    std::unique_ptr<ImageStore> image_;
};

} // namespace boardsim
