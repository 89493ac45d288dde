#include "ymodem/sender.h"

#include "common/input_file.h"
#include "common/plural.h"
#include "common/stop_signal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace boardtools {

namespace {

// YMODEM control bytes (SOH is with the block layout).
constexpr uint8_t eot = 0x04;
constexpr uint8_t ack = 0x06;
constexpr uint8_t nak = 0x15;
constexpr uint8_t can = 0x18;

constexpr uint32_t max_failed_attempts = 9; // the 10th failed attempt ends a phase
constexpr uint16_t report_every_blocks = 30;
constexpr uint32_t block_size_mask = block_data_len - 1;

constexpr useconds_t header_answer_wait_us = 500000;
constexpr useconds_t answer_wait_us = 10000;
constexpr useconds_t data_cancel_confirm_wait_us = 2000;
constexpr useconds_t first_eot_cancel_confirm_wait_us = 10000;

constexpr size_t answer_len = 1;
constexpr size_t second_eot_answer_len = 2;

constexpr uint8_t abort_sequence[] = {can, can};

// A write that moves fewer bytes than the frame did not deliver it.
bool send_bytes(const i2c_bus &bus, const uint8_t *bytes, size_t n) {
    return bus.write(bytes, n) == static_cast<ssize_t>(n);
}

// Only a read that delivers nothing is no answer.
// Kept: a failed read (-1) counts as answered and leaves ackbuffer as it was; the frames clear
// its first byte before each answer read, so that only the CAN confirmation finds an earlier byte.
bool read_answer(ymodem_sender &s, size_t n) {
    return s.bus.read(s.ackbuffer, n) != 0;
}

// Which frame an attempt is at: the block index, and whether its answers are printed.
struct frame_label {
    uint16_t index;
    bool reported;
};

// What differs between block 0, a data block and the two EOT frames. The print functions may
// be null: the phase prints nothing there.
struct frame_phase {
    const char *send_line; // before every attempt
    void (*print_answer)(frame_label at, uint8_t answer);
    void (*print_passed)(frame_label at);
    const char *other_answer_line; // an answer that neither passes nor cancels
    const char *no_answer_line;
    void (*print_given_up)(frame_label at);
    uint8_t passes;
    size_t answer_len;
    useconds_t answer_wait_us;
    bool cancel_in_answer; // CAN CAN in the one answer; otherwise a second read confirms a CAN
    useconds_t cancel_confirm_wait_us; // 0: the confirming read follows at once
    bool clears_answer;                // ackbuffer's first byte is cleared before each answer read
    bool at_end;                       // after the data blocks
};

void print_header_answer(frame_label, uint8_t answer) {
    printf("first packet read back: %d\n", answer);
}
// Kept: the two given-up lines of block 0 and a data block end without a line break, so that
// the fail type's line follows on the same line.
void print_header_given_up(frame_label) {
    printf("first packet read back error time overrange!!");
}
void print_block_answer(frame_label at, uint8_t answer) {
    if (at.reported) {
        printf("%d index packet read back: %d\n", at.index, answer);
    }
}
void print_block_passed(frame_label at) {
    if (at.reported) {
        printf("%d index packet send OK!\n", at.index);
    }
}
void print_block_given_up(frame_label at) {
    printf(" NO.%d packet read back error time overrange!!", at.index);
}
void print_first_eot_answer(frame_label, uint8_t answer) {
    printf(" end read back first data: %d\n", answer);
}
void print_first_eot_given_up(frame_label) {
    puts("End Flag Send First Error!!!");
}
void print_second_eot_answer(frame_label, uint8_t answer) {
    printf(" end read back second data: %d\n", answer);
}
void print_second_eot_given_up(frame_label) {
    puts("End Flag Send Second Error!!!");
}

// ackbuffer is not cleared for block 0: it holds 0 from program start, and an earlier attempt's
// answer left there never passes (it would have passed that attempt).
constexpr frame_phase header_phase = {
    .send_line = nullptr,
    .print_answer = print_header_answer,
    .print_passed = nullptr,
    .other_answer_line = "first packet read back data!",
    .no_answer_line = "first packet read back error!",
    .print_given_up = print_header_given_up,
    .passes = ack,
    .answer_len = header_answer_len,
    .answer_wait_us = header_answer_wait_us,
    .cancel_in_answer = true,
    .cancel_confirm_wait_us = 0,
    .clears_answer = false,
    .at_end = false,
};
constexpr frame_phase data_phase = {
    .send_line = nullptr,
    .print_answer = print_block_answer,
    .print_passed = print_block_passed,
    .other_answer_line = nullptr,
    .no_answer_line = nullptr,
    .print_given_up = print_block_given_up,
    .passes = ack,
    .answer_len = answer_len,
    .answer_wait_us = answer_wait_us,
    .cancel_in_answer = false,
    .cancel_confirm_wait_us = data_cancel_confirm_wait_us,
    .clears_answer = true,
    .at_end = false,
};
// A receiver answers the first EOT with NAK and the second with ACK.
// Kept: an ACK to the first EOT is a failed attempt; only NAK passes it.
constexpr frame_phase first_eot_phase = {
    .send_line = "End Flag Send First!!",
    .print_answer = print_first_eot_answer,
    .print_passed = nullptr,
    .other_answer_line = nullptr,
    .no_answer_line = nullptr,
    .print_given_up = print_first_eot_given_up,
    .passes = nak,
    .answer_len = answer_len,
    .answer_wait_us = answer_wait_us,
    .cancel_in_answer = false,
    .cancel_confirm_wait_us = first_eot_cancel_confirm_wait_us,
    .clears_answer = true,
    .at_end = true,
};
constexpr frame_phase second_eot_phase = {
    .send_line = "End Flag Send Second!!",
    .print_answer = print_second_eot_answer,
    .print_passed = nullptr,
    .other_answer_line = nullptr,
    .no_answer_line = nullptr,
    .print_given_up = print_second_eot_given_up,
    .passes = ack,
    .answer_len = second_eot_answer_len,
    .answer_wait_us = answer_wait_us,
    .cancel_in_answer = false,
    .cancel_confirm_wait_us = 0,
    .clears_answer = true,
    .at_end = true,
};

void print_line(const char *line) {
    if (line != nullptr) {
        puts(line);
    }
}

// The board confirms a CAN with a second CAN; anything else and the frame goes again. A CAN
// that is not confirmed is no failed attempt, so that one stray byte costs nothing; but a board
// that keeps sending lone CANs must not hold the transfer for ever: from the tenth in one phase
// on, each counts as a failed attempt.
bool cancel_confirmed(ymodem_sender &s, const frame_phase &phase, uint32_t &unconfirmed,
                      uint32_t &errors) {
    if (phase.cancel_confirm_wait_us != 0) {
        usleep(phase.cancel_confirm_wait_us);
    }
    // Kept: no clear before this read, so a failed one finds the CAN and cancels (it fails safe).
    if (read_answer(s, answer_len) && s.ackbuffer[0] == can) {
        return true;
    }
    if (++unconfirmed > max_failed_attempts) {
        ++errors;
    }
    return false;
}

// Sends one frame until the board takes it, cancels, or ten attempts have failed. A frame whose
// write fails is an attempt with no answer: its answer is not read, since the board answers
// only frames it received, and firmware that leaves its last answer in place would pass it.
uint8_t send_frame(ymodem_sender &s, const frame_phase &phase, const uint8_t *frame, size_t n,
                   frame_label at) {
    uint32_t errors = 0;
    uint32_t unconfirmed = 0; // CANs not confirmed at this frame
    uint8_t *const ackbuffer = s.ackbuffer;
    for (;;) {
        s.stop_if_asked(phase.at_end ? at_transfer_end : at.index);
        print_line(phase.send_line);
        const bool written = send_bytes(s.bus, frame, n);
        usleep(phase.answer_wait_us);
        // A failed read must not find an earlier attempt's byte (a confirming read's ACK, say)
        // and pass a frame whose answer was never read.
        if (phase.clears_answer) {
            ackbuffer[0] = 0;
        }
        if (!written || !read_answer(s, phase.answer_len)) {
            print_line(phase.no_answer_line);
            ++errors;
        } else {
            phase.print_answer(at, ackbuffer[0]);
            if (ackbuffer[0] == phase.passes) {
                if (phase.print_passed != nullptr) {
                    phase.print_passed(at);
                }
                return transfer_complete;
            }
            if (ackbuffer[0] == can && phase.cancel_in_answer && ackbuffer[1] == can) {
                return cancelled_by_board;
            }
            if (ackbuffer[0] == can && !phase.cancel_in_answer) {
                if (cancel_confirmed(s, phase, unconfirmed, errors)) {
                    return cancelled_by_board;
                }
            } else {
                print_line(phase.other_answer_line);
                ++errors;
            }
        }
        if (errors > max_failed_attempts) {
            phase.print_given_up(at);
            return too_many_failures;
        }
    }
}

uint8_t send_block(ymodem_sender &s, const frame_phase &phase, uint8_t *block, frame_label at) {
    crc16_append(block + data_index, block_data_len);
    return send_frame(s, phase, block + frame_index, frame_len, at);
}

// The data of block `index` from the image, as it was measured: a read that ends early or fails,
// or an image that goes on past its measured end, is said and ends the transfer, since the board
// would take whatever was sent as the image.
bool read_block_data(const ymodem_image &image, uint16_t index, uint8_t *data, unsigned *length) {
    const uint32_t sent = (index - 1U) * block_data_len;
    const uint32_t left = image.size - sent;
    const unsigned want = left < block_data_len ? left : block_data_len;
    const size_t got = fread(data, 1, want, image.file);
    bool changed = got < want;
    if (!changed && sent + want == image.size) {
        changed = input_goes_on(image.file);
    }
    if (ferror(image.file) != 0) {
        printf("Reading %s failed after %u of %u %s were sent: %s\n", image.path, sent, image.size,
               plural(image.size, "byte", "bytes"), strerror(errno));
        return false;
    }
    if (changed) {
        printf("%s changed while it was sent: %u of %u %s were sent\n", image.path, sent,
               image.size, plural(image.size, "byte", "bytes"));
        return false;
    }
    *length = want;
    return true;
}

} // namespace

void ymodem_sender::stop_if_asked(int32_t at) {
    const int signal = stop_signal();
    if (signal == 0) {
        return;
    }
    if (at != before_start_sequence) {
        // Sent once: the run stops here whether or not it arrived. The result is held in a
        // variable, since a fortified build refuses to drop write's result by a cast.
        const bool sent = send_bytes(bus, abort_sequence, sizeof abort_sequence);
        static_cast<void>(sent);
    }
    const char *name = stop_signal_name(signal);
    if (at == before_start_sequence) {
        printf("Stopped by %s: nothing was sent to the board\n", name);
    } else if (at == during_handshake) {
        printf("Stopped by %s during the handshake: the board holds no complete image\n", name);
    } else if (at == at_transfer_end) {
        printf("Stopped by %s at the end of the transfer: the board holds no complete image\n",
               name);
    } else {
        printf("Stopped by %s at block %d of %d: the board holds no complete image\n", name, at,
               packetnumber);
    }
    end_by_signal(signal);
}

uint8_t ymodem_sender::ymodem_send(const char *name, const ymodem_image &image) {
    uint8_t block[block_buffer_len];
    memset(block, 0, sizeof block);
    ackbuffer[0] = 0;
    ackbuffer[1] = 0;

    // Kept: these two lines end without a line break; block 0's first answer line follows them.
    printf("updatesize = %d", static_cast<int32_t>(image.size));
    packetnumber = static_cast<uint16_t>(image.size / block_data_len +
                                         ((image.size & block_size_mask) != 0 ? 1 : 0));
    const uint32_t announced_size = packetnumber * block_data_len;
    printf("packet number: %d", packetnumber);
    // Kept: block 0 announces the size rounded up to whole blocks, not the image's own size.
    ymodem_header_block(block, name, announced_size);
    uint8_t result = send_block(*this, header_phase, block, frame_label{0, true});

    // Block numbers on the wire are the low 8 bits of the index and wrap after 255.
    for (uint16_t index = 1; result == transfer_complete && index <= packetnumber; ++index) {
        const bool reported = index % report_every_blocks == 0 || index == packetnumber;
        if (reported) {
            printf("result = %d; index = %d  packetnumber = %d\n", result, index, packetnumber);
        }
        uint8_t data[block_data_len];
        unsigned length = 0;
        if (!read_block_data(image, index, data, &length)) {
            return transfer_failed;
        }
        ymodem_data_block(block, static_cast<uint8_t>(index), data, length);
        result = send_block(*this, data_phase, block, frame_label{index, reported});
    }
    if (result != transfer_complete) {
        return result;
    }

    sendbuffer[0] = eot;
    result =
        send_frame(*this, first_eot_phase, sendbuffer, frame_len, frame_label{packetnumber, true});
    if (result != transfer_complete) {
        return result;
    }
    result =
        send_frame(*this, second_eot_phase, sendbuffer, frame_len, frame_label{packetnumber, true});
    if (result != transfer_complete) {
        return result;
    }

    // End block: an empty block 0 closes the batch.
    // Kept: sent once; only a CAN answer counts, any other answer or none is success. A write
    // that fails leaves the board without the end of the transfer.
    static const uint8_t no_data[block_data_len] = {};
    ymodem_data_block(block, header_block_number, no_data, block_data_len);
    crc16_append(block + data_index, block_data_len);
    stop_if_asked(at_transfer_end);
    puts("End Packet Send !!!");
    if (!send_bytes(bus, block + frame_index, frame_len)) {
        return transfer_failed;
    }
    usleep(answer_wait_us);
    if (read_answer(*this, answer_len) && ackbuffer[0] == can) {
        return cancelled_by_board;
    }
    return transfer_complete;
}

} // namespace boardtools
