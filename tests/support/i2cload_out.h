// What i2cload prints on a run, piece by piece, and the images and board scenarios the tests
// give it.
#pragma once

#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <cstdio>
#include <string>

namespace i2cload_out {

using e2e::json;

inline std::string text(const char *format, long a) {
    char t[160];
    std::snprintf(t, sizeof t, format, a);
    return t;
}

// --- What i2cload prints, piece by piece -------------------------------------------------

inline size_t blocks_of(size_t size) {
    return (size + 127) / 128;
}

inline std::string prologue(const std::string &path, size_t size, int readback = 'C') {
    return "file_name = " + path + "\n" + text("Update packet size : %ld\n", long(size)) +
           "update start!!!\n" + text("CRC16 ReadBack %ld\n", readback);
}

// The two lines without a line break that open the transfer.
inline std::string transfer_start(size_t size) {
    return text("updatesize = %ld", long(size)) + text("packet number: %ld", long(blocks_of(size)));
}

inline const std::string header_ok = "first packet read back: 6\n";

inline bool reported(size_t index, size_t n) {
    return index % 30 == 0 || index == n;
}

inline std::string report_line(size_t index, size_t n) {
    return "result = 0; index = " + std::to_string(index) +
           "  packetnumber = " + std::to_string(n) + "\n";
}

inline std::string block_answer(size_t index, int answer) {
    return std::to_string(index) + " index packet read back: " + std::to_string(answer) + "\n";
}

inline std::string block_ok(size_t index) {
    return block_answer(index, 6) + std::to_string(index) + " index packet send OK!\n";
}

inline std::string blocks_ok(size_t from, size_t to, size_t n) {
    std::string out;
    for (size_t i = from; i <= to; ++i) {
        if (reported(i, n)) {
            out += report_line(i, n) + block_ok(i);
        }
    }
    return out;
}

inline const std::string eot1_line = "End Flag Send First!!\n";
inline const std::string eot2_line = "End Flag Send Second!!\n";
inline std::string eot1_answer(int b) {
    return " end read back first data: " + std::to_string(b) + "\n";
}
inline std::string eot2_answer(int b) {
    return " end read back second data: " + std::to_string(b) + "\n";
}
inline const std::string eots_ok = eot1_line + eot1_answer(21) + eot2_line + eot2_answer(6);
inline const std::string end_block = "End Packet Send !!!\n";
inline const std::string result_ok = "update result ok!\n";
inline std::string result_fail(int type) {
    return "update result fail!Fail type " + std::to_string(type) + "\n";
}

inline std::string clean_transfer(size_t size) {
    const size_t n = blocks_of(size);
    return transfer_start(size) + header_ok + blocks_ok(1, n, n) + eots_ok + end_block + result_ok;
}

inline std::string clean_run(const std::string &path, size_t size) {
    return prologue(path, size) + clean_transfer(size);
}

// --- Images and board scenarios ------------------------------------------------------------

inline std::string image_bytes(size_t n) {
    return support::random_bytes(n, 1);
}

inline std::string image_file(size_t n) {
    return e2e::write_file("image" + std::to_string(n) + ".bin", image_bytes(n));
}

// The board's answers as the tool's tests give them: a read may deliver nothing ("none"), as
// the tool is written to handle, though Linux's i2c-dev never returns a short read.
inline json board_with(const json &board) {
    return {{"i2c", {{"board", board}, {"short_reads", true}}}};
}

inline json answers(const json &rules) {
    return board_with({{"answers", rules}});
}

// A 3-block image: blocks 1 and 2 print nothing, block 3 (the last) is a reported block.
inline constexpr size_t three_blocks = 300;

} // namespace i2cload_out
