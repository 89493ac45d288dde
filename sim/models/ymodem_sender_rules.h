// The i2c board's mirror of the sender's rules: to know which frame comes next, the board takes
// each answer as the sender will. An answer is judged by the first byte the master holds after
// the read (a failed read leaves the master's buffer as it was; the sender clears that byte
// before each answer read of a data block or an EOT frame, not before a confirming read), a CAN
// needs a CAN on a second read to cancel (CAN CAN in one two-byte read for block 0), the tenth
// and every later CAN at one frame that the second read does not confirm is a failed attempt,
// and ten failed attempts at one frame end the transfer.
#pragma once

#include "sim/models/ymodem_receiver.h"

namespace boardsim {

class SenderRules {
  public:
    SenderRules(I2cBoardState &s, YmodemReceiver &receiver);

    // The sender's abort: two CAN bytes in one write.
    static bool is_abort(const uint8_t *data, size_t n);

    // A frame was sent: no CAN waits for its confirmation any more, and a frame sent for the
    // first time starts a new item.
    void frame_sent(Kind kind, uint64_t attempt);
    // Judges the answer to the pending frame as the sender will; answered: the read delivered.
    void judge(bool answered);
    // The end block was received: the transfer is over for the board from here, whether or
    // not the sender's read of the answer succeeds (the sender ends after that read either
    // way). cancels: the board answers it with CAN.
    void end_received(bool cancels);
    // The second read after a frame: a CAN the master now holds confirms a CAN answer.
    void confirm(bool answered);

  private:
    void begin_item();
    void failed_attempt();
    void set_stage(Stage s) { receiver_.set_stage(s); }

    I2cBoardState &s_;
    YmodemReceiver &receiver_;
};

} // namespace boardsim
