/*
 * Works out from the bytes the master holds whether the sender will go on, repeat a frame or give
 * up, and moves the receiver's stage to match. For one frame the order is frame_sent, judge, then
 * confirm: judge may leave awaiting_confirm set, confirm settles it, and the next frame_sent drops
 * it. The counters live in the shared board state, and begin_item clears them at the first attempt
 * of each frame.
 */
#include "sim/models/ymodem_sender_rules.h"

namespace boardsim {

namespace {

constexpr uint64_t max_failed_attempts = 9;

} // namespace

SenderRules::SenderRules(I2cBoardState &s, YmodemReceiver &receiver) : s_(s), receiver_(receiver) {}

bool SenderRules::is_abort(const uint8_t *data, size_t n) {
    return n == 2 && data[0] == can && data[1] == can;
}

void SenderRules::frame_sent(Kind kind, uint64_t attempt) {
    s_.awaiting_confirm = 0;
    if (kind == Kind::unexpected) {
        return;
    }
    if (attempt == 1) {
        begin_item();
    }
    // The sender clears its answer byte before each answer read of these frames.
    if (kind == Kind::data || kind == Kind::eot1 || kind == Kind::eot2) {
        s_.master[0] = 0;
    }
}

// The sender's failure count restarts with each new frame.
void SenderRules::begin_item() {
    s_.errors = 0;
    s_.unconfirmed = 0;
}

void SenderRules::failed_attempt() {
    ++s_.errors;
    // Compared after the increment: the ninth failure still lets the sender repeat, the tenth ends
    // the transfer.
    if (s_.errors > max_failed_attempts) {
        set_stage(Stage::failed);
    }
}

void SenderRules::judge(bool answered) {
    const auto kind = static_cast<Kind>(s_.pending_kind);
    if (kind == Kind::unexpected) {
        return;
    }
    if (kind == Kind::end) {
        return; // ended as the end block came (end_received)
    }
    // After a failed read master[0] is no answer to this frame, so it is not looked at.
    if (!answered) {
        failed_attempt();
        return;
    }
    const uint8_t b = s_.master[0];
    switch (kind) {
    case Kind::header:
        if (b == ack) {
            s_.next_block = 1;
            // An empty file has no data blocks, so its first EOT frame follows block 0 directly.
            set_stage(s_.blocks_expected > 0 ? Stage::data : Stage::eot1);
        } else if (b == can && s_.master[1] == can) {
            set_stage(Stage::cancelled);
        } else {
            failed_attempt();
        }
        return;
    case Kind::data:
        if (b == ack) {
            receiver_.accept_block();
        } else if (b == can) {
            s_.awaiting_confirm = 1;
        } else {
            failed_attempt();
        }
        return;
    case Kind::eot1:
    case Kind::eot2: {
        // The first EOT frame passes on NAK and the second on ACK; an ACK to the first is a failed
        // attempt.
        const uint8_t pass = kind == Kind::eot1 ? nak : ack;
        if (b == pass) {
            set_stage(kind == Kind::eot1 ? Stage::eot2 : Stage::end);
        } else if (b == can) {
            s_.awaiting_confirm = 1;
        } else {
            failed_attempt();
        }
        return;
    }
    default:
        return;
    }
}

void SenderRules::end_received(bool cancels) {
    set_stage(cancels ? Stage::cancelled : Stage::complete);
}

void SenderRules::confirm(bool answered) {
    if (s_.awaiting_confirm != 0 && answered && s_.master[0] == can) {
        set_stage(Stage::cancelled);
    } else if (s_.awaiting_confirm != 0 && ++s_.unconfirmed > max_failed_attempts) {
        failed_attempt();
    }
    // Cleared whatever the outcome, so one CAN answer gets one confirming read.
    s_.awaiting_confirm = 0;
}

} // namespace boardsim
