/*
 * Matches each frame written to the board against the YMODEM stage of the transfer, checks it, and
 * builds an image from the accepted data blocks. classify names the frame, counts the attempt and
 * parks a data block's bytes in the shared state, but leaves the stage alone. The stage moves once
 * the answer is judged, through set_stage or accept_block, and accept_block stores whatever the
 * latest classify of a data frame parked. report reads the counters that these steps leave behind.
 */
#include "sim/models/ymodem_receiver.h"

#include <algorithm>

namespace boardsim {

namespace {

constexpr size_t max_name_len = ymodem_name_bytes;

// Works bit by bit from the top, starting at 0 and with no final inversion: when the bit shifted
// out is 1, the polynomial 0x1021 is folded in. The casts drop what the shift moves past bit 15.
uint16_t crc16_xmodem(const uint8_t *bytes, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

} // namespace

const char *stage_name(Stage s) {
    static const char *const names[] = {"start",     "handshake", "header", "data",
                                        "eot1",      "eot2",      "end",    "complete",
                                        "cancelled", "failed",    "aborted"};
    // The enum's value is the index, so a stage added to Stage needs its name at the same place in
    // this table.
    return names[static_cast<int>(s)];
}

bool ended(Stage s) {
    return s == Stage::complete || s == Stage::cancelled || s == Stage::failed ||
           s == Stage::aborted;
}

YmodemReceiver::YmodemReceiver(Board &board, I2cBoardState &s)
    : board_(board), s_(s), image_(board.image_store("i2c")) {}

void YmodemReceiver::set_stage(Stage s) {
    // Setting the current stage again does nothing, so the trace holds real changes only.
    if (s != stage()) {
        s_.stage = static_cast<uint8_t>(s);
        if (board_.trace().on()) {
            TraceLine l = board_.trace_line();
            l.literal("ev", "i2c_board").text("stage", stage_name(s));
            board_.record(l);
        }
    }
}

// What a block frame has wrong, or "".
std::string YmodemReceiver::block_problem(const uint8_t *data, size_t n) {
    // The length comes first because the checks below read up to byte 132.
    if (n != frame_len) {
        return "frame of " + std::to_string(n) + " bytes, not " + std::to_string(frame_len);
    }
    if (data[0] != soh) {
        return "frame starts with " + hex32(data[0]) + ", not SOH";
    }
    // ~ works on an int, so the cast is needed to compare bytes: for block 1, ~1 is -2, and the
    // cast makes it 0xFE.
    if (data[2] != static_cast<uint8_t>(~data[1])) {
        return "block number " + std::to_string(data[1]) + " with complement " +
               std::to_string(data[2]);
    }
    // The CRC covers the 128 data bytes alone; the block number is guarded only by its complement.
    const uint16_t crc = crc16_xmodem(data + data_offset, data_len);
    const uint16_t sent = static_cast<uint16_t>(data[crc_offset] << 8 | data[crc_offset + 1]);
    if (crc != sent) {
        return "CRC " + hex32(sent) + ", the data give " + hex32(crc);
    }
    return "";
}

// Reads name and size from block 0; "" or what is wrong.
std::string YmodemReceiver::read_header(const uint8_t *data) {
    const uint8_t *d = data + data_offset;
    size_t at = 0;
    std::string name;
    while (at < data_len && d[at] != 0) {
        name.push_back(static_cast<char>(d[at]));
        ++at;
    }
    if (name.empty()) {
        return "block 0 names no file";
    }
    if (name.size() > max_name_len) {
        return "file name of " + std::to_string(name.size()) + " characters";
    }
    // Steps over the 0 that ends the name. If the name filled all the data, at is now past the
    // end, no digit is read and the size is reported missing.
    ++at;
    std::string digits;
    while (at < data_len && d[at] >= '0' && d[at] <= '9') {
        digits.push_back(static_cast<char>(d[at]));
        ++at;
    }
    // Ten digits at most keep std::stoull below from overflowing. The size must end in a 0 byte,
    // so a further field after a space is refused.
    if (digits.empty() || digits.size() > 10 || at >= data_len || d[at] != 0) {
        return "block 0 has no decimal size after the name";
    }
    for (; at < data_len; ++at) {
        if (d[at] != 0) {
            return "block 0 has a byte other than 0 after the size";
        }
    }
    // The state changes only after every check has passed, so a damaged block 0 leaves it as it
    // was.
    put_text(s_.name, name.c_str());
    s_.has_announced = 1;
    s_.announced_size = std::stoull(digits);
    // Rounds up to whole blocks: 300 bytes give (300 + 127) / 128 = 3, and 0 bytes give 0.
    s_.blocks_expected = (s_.announced_size + data_len - 1) / data_len;
    return "";
}

// kind and problem are separate answers: the first bytes decide the kind, so a damaged frame still
// counts as an attempt at its kind, while problem says what is wrong with it.
Frame YmodemReceiver::classify(const uint8_t *data, size_t n) {
    ++s_.frames;
    Kind kind = Kind::unexpected;
    uint64_t block = 0;
    std::string problem;
    const bool is_eot = n > 0 && data[0] == eot;
    const uint64_t next_block = s_.next_block;
    switch (stage()) {
    case Stage::header:
        if (n >= 2 && data[0] == soh && data[1] == 0) {
            kind = Kind::header;
            problem = block_problem(data, n);
            if (problem.empty()) {
                problem = read_header(data);
            }
        } else {
            problem = "expected block 0";
        }
        break;
    case Stage::data:
        block = next_block;
        // next_block does not wrap but the frame carries only its low byte: block 257 comes as
        // number 1. A repeat of the block before does not match and stays unexpected.
        if (n >= 2 && data[0] == soh && data[1] == static_cast<uint8_t>(next_block)) {
            kind = Kind::data;
            problem = block_problem(data, n);
        } else if (is_eot) {
            problem = "EOT frame before block " + std::to_string(next_block) + " of " +
                      std::to_string(s_.blocks_expected);
        } else {
            problem = "expected data block " + std::to_string(next_block) + " (number " +
                      std::to_string(next_block & 0xFF) + ")";
        }
        break;
    case Stage::eot1:
    case Stage::eot2:
        if (is_eot) {
            kind = stage() == Stage::eot1 ? Kind::eot1 : Kind::eot2;
            ++s_.eot_frames;
            // Only the first byte and the length of an EOT frame are checked, and one of the wrong
            // length has already been counted.
            if (n != frame_len) {
                problem = "EOT frame of " + std::to_string(n) + " bytes";
            }
        } else {
            problem = std::string("expected the ") + (stage() == Stage::eot1 ? "first" : "second") +
                      " EOT frame";
        }
        break;
    case Stage::end:
        if (n >= 2 && data[0] == soh && data[1] == 0) {
            kind = Kind::end;
            s_.end_block = 1;
            problem = block_problem(data, n);
            // Runs only if block_problem found nothing, which also means that the frame has its
            // full length.
            for (size_t i = data_offset; problem.empty() && i < data_offset + data_len; ++i) {
                if (data[i] != 0) {
                    problem = "end block with data";
                }
            }
        } else {
            problem = "expected the end block";
        }
        break;
    default:
        problem = std::string("frame after the transfer ended (") + stage_name(stage()) + ")";
        break;
    }

    // accept_block zeroes the count for data, so there it is the attempt at the current block;
    // data_repeats keeps the sum over all blocks.
    const uint64_t attempt = ++s_.attempts[static_cast<int>(kind)];
    if (kind == Kind::data && attempt > 1) {
        ++s_.data_repeats;
    }
    if (kind == Kind::data) {
        // Kept as it came, so that a damaged block shows in the image.
        const size_t from = std::min(n, data_offset);
        // A frame of 50 bytes gives 47 data bytes and zeros after them; one of 2 bytes gives none,
        // as from and to are then both 2.
        const size_t to = std::min(n, data_offset + data_len);
        std::fill(std::begin(s_.block_data), std::end(s_.block_data), 0);
        std::copy(data + from, data + to, s_.block_data);
    }
    return {kind, block, attempt, problem};
}

// Stores all 128 bytes, the padding of the last block included, so image_size stays a multiple of
// data_len.
void YmodemReceiver::accept_block() {
    image_->write_at(s_.image_size, s_.block_data, data_len);
    s_.image_size += data_len;
    ++s_.next_block;
    // The next block's first transmission must count as attempt 1, by which
    // SenderRules::frame_sent knows a new item.
    s_.attempts[static_cast<int>(Kind::data)] = 0;
    // Blocks count from 1: with 3 expected, accepting the third makes next_block 4 and ends the
    // data stage.
    if (s_.next_block > s_.blocks_expected) {
        set_stage(Stage::eot1);
    }
}

void YmodemReceiver::reset() {
    s_.next_block = 1;
    image_->clear();
}

json YmodemReceiver::report() const {
    json out;
    out["start_sequence"] = s_.start_sequence != 0;
    out["handshake_reads"] = s_.handshake_reads;
    out["frames"] = s_.frames;
    out["name"] = std::string(s_.name);
    out["announced_size"] = s_.has_announced != 0 ? json(s_.announced_size) : json(nullptr);
    out["blocks_expected"] = s_.blocks_expected;
    out["blocks_accepted"] = s_.image_size / data_len;
    uint64_t repeats = 0;
    json by_frame = json::object();
    for (const Kind k : {Kind::header, Kind::data, Kind::eot1, Kind::eot2, Kind::end}) {
        const uint64_t sent = s_.attempts[static_cast<int>(k)];
        // The data count is 0 again after each accepted block, so next_block above 1 also shows
        // that data was sent.
        const bool attempted = sent > 0 || (k == Kind::data && s_.next_block > 1);
        if (!attempted) {
            continue;
        }
        const uint64_t extra =
            k == Kind::data ? s_.data_repeats : sent - 1; // data: over all its blocks
        repeats += extra;
        by_frame[kind_name(k)] = extra;
    }
    out["repeats"] = repeats;
    out["unexpected_frames"] = s_.attempts[static_cast<int>(Kind::unexpected)];
    out["repeats_by_frame"] = by_frame;
    out["eot_frames"] = s_.eot_frames;
    out["end_block"] = s_.end_block != 0;
    out["stage"] = stage_name(stage());
    out["image_size"] = s_.image_size;
    const std::vector<uint8_t> image = image_->bytes(s_.image_size);
    out["image_hex"] = hex_bytes(image.data(), image.size());
    out["program"] = s_.program;
    return out;
}

} // namespace boardsim
