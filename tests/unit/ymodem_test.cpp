// The YMODEM block builders, the CRC-16 and the decimal formatter, byte for byte.
#include "ymodem/frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using boardtools::block_buffer_len;
using boardtools::block_data_len;
using boardtools::crc16_append;
using boardtools::crc_index;
using boardtools::data_index;
using boardtools::decimal_digits_len;
using boardtools::frame_index;
using boardtools::uint_to_decimal;
using boardtools::ymodem_data_block;
using boardtools::ymodem_header_block;

namespace {

using Buffer = std::array<uint8_t, block_buffer_len>;

// Checks the YMODEM block builders, the CRC and the decimal formatter on plain buffers. A block
// buffer has a spare byte at index 0, three header bytes, 128 data bytes from index 4 and two CRC
// bytes at 132 and 133. The builders write header and data only; crc16_append has to run after
// them, over the finished data, and stores its result directly behind the bytes it covers. Most
// buffers start out full of this marker, so a write outside a function's own range shows as a
// changed byte.
constexpr uint8_t untouched = 0xA5;

Buffer filled(uint8_t b) {
    Buffer buf;
    buf.fill(b);
    return buf;
}

std::vector<uint8_t> data_bytes(const Buffer &b) {
    return {b.begin() + data_index, b.begin() + data_index + block_data_len};
}

TEST(Crc16Append, KnownValuesStoredHighByteFirst) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint16_t crc;
    };
    // 0x31C3 is the published check value of CRC-16/XMODEM. The zero bytes giving 0x0000 show that
    // the CRC starts from 0; a start of 0xFFFF would not.
    const Case cases[] = {
        {"check value over \"123456789\"", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x31C3},
        {"128 zero bytes", std::vector<uint8_t>(128, 0), 0x0000},
        {"\"A\"", {'A'}, 0x58E5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> run = c.bytes;
        // Two places for the CRC, which the caller has to provide, and a third that must stay as
        // it is.
        run.push_back(untouched);
        run.push_back(untouched);
        run.push_back(untouched);
        EXPECT_EQ(crc16_append(run.data(), static_cast<uint32_t>(c.bytes.size())), 0);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), run.begin()));
        // High byte first: 0x31, then 0xC3 for the check value.
        EXPECT_EQ(run[c.bytes.size()], c.crc >> 8);
        EXPECT_EQ(run[c.bytes.size() + 1], c.crc & 0xFF);
        EXPECT_EQ(run[c.bytes.size() + 2], untouched);
    }
}

TEST(UintToDecimal, DigitsWithoutLeadingZerosAndNoTerminator) {
    struct Case {
        uint32_t value;
        const char *text;
    };
    // Zero must still give one digit, and 4294967295 is the longest 32-bit value with ten.
    const Case cases[] = {{0, "0"},
                          {7, "7"},
                          {10, "10"},
                          {1024, "1024"},
                          {58368, "58368"},
                          {1000000000, "1000000000"},
                          {4294967295, "4294967295"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char text[decimal_digits_len + 2] = {};
        // The marker stands directly behind the digit field and catches a terminator or digit
        // written past it.
        text[decimal_digits_len] = static_cast<char>(untouched);
        uint_to_decimal(text, c.value);
        const size_t n = std::strlen(c.text);
        // Read with an explicit length, as the formatter promises no terminator.
        EXPECT_EQ(std::string(text, n), c.text);
        for (size_t i = n; i < decimal_digits_len; ++i) {
            // The field was zeroed beforehand, so anything else here is a stray digit: 1024 may
            // fill only bytes 0 to 3.
            EXPECT_EQ(text[i], 0) << "byte " << i << " after the digits";
        }
        EXPECT_EQ(text[decimal_digits_len], static_cast<char>(untouched));
    }
}

// Block 0 as the data bytes are laid out: name, 0x00, size digits, zeros.
std::vector<uint8_t> header_data(const std::string &name, const std::string &digits) {
    std::vector<uint8_t> d(name.begin(), name.end());
    d.push_back(0);
    d.insert(d.end(), digits.begin(), digits.end());
    // Pads with zeros but would also cut a longer text; the longest case needs 64 + 1 + 10 = 75 of
    // the 128 bytes.
    d.resize(block_data_len, 0);
    return d;
}

TEST(YmodemHeaderBlock, NameZeroSizeDigitsZeros) {
    const std::string name64(64, 'n');
    std::string name100;
    for (int i = 0; i < 100; ++i) {
        // Changing letters show where the name was cut: the 64th is 'l', as 63 % 26 is 11.
        name100.push_back(static_cast<char>('a' + i % 26));
    }
    struct Case {
        const char *what;
        std::string name;
        uint32_t size;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"board name, size 1024", "Corvanta", 1024, header_data("Corvanta", "1024")},
        {"size 0", "Corvanta", 0, header_data("Corvanta", "0")},
        {"largest image", "Corvanta", 58368, header_data("Corvanta", "58368")},
        {"64-character name", name64, 128, header_data(name64, "128")},
        {"longer name is cut to 64", name100, 256, header_data(name100.substr(0, 64), "256")},
        {"largest size value", name64, 4294967295, header_data(name64, "4294967295")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buffer b = filled(untouched);
        ymodem_header_block(b.data(), c.name.c_str(), c.size);
        EXPECT_EQ(b[0], untouched) << "index 0 is never written";
        EXPECT_EQ(b[1], 0x01);
        EXPECT_EQ(b[2], 0x00);
        // The complement of block number 0.
        EXPECT_EQ(b[3], 0xFF);
        EXPECT_EQ(data_bytes(b), c.data);
        EXPECT_EQ(b[132], untouched) << "the CRC is not the builder's";
        EXPECT_EQ(b[133], untouched);
    }
}

TEST(YmodemHeaderBlock, WholeFrameForA1000ByteImage) {
    Buffer b = {};
    ymodem_header_block(b.data(), "Corvanta", 1024);
    crc16_append(b.data() + data_index, block_data_len);
    std::vector<uint8_t> frame = {0x01, 0x00, 0xFF};
    const std::vector<uint8_t> data = header_data("Corvanta", "1024");
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(0xDB); // CRC-16/XMODEM of those 128 bytes, computed apart
    frame.push_back(0x8D);
    // Compared from frame_index on, since the spare byte in front is not part of the frame.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + frame_index, b.end()), frame);
    // The name takes 8 bytes, its zero 1 and the digits 4, together 13, which leaves 128 - 13 =
    // 115 zeros up to the CRC.
    EXPECT_EQ(std::count(b.begin() + data_index + 13, b.begin() + crc_index, 0), 115);
}

const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 1000; ++i) {
        // The pattern repeats after 256 bytes, so a block taken 128 bytes off differs throughout:
        // byte 0 is 3, byte 128 is 131.
        bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    return bytes;
}();

TEST(YmodemDataBlock, BlocksTakeTheImageInOrderAndPadTheLast) {
    for (uint8_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE("block " + std::to_string(n));
        Buffer b = filled(untouched);
        // Block 0 is the header, so the image starts with block 1.
        const size_t from = (n - 1) * block_data_len;
        const auto count =
            static_cast<unsigned>(std::min<size_t>(block_data_len, image.size() - from));
        ymodem_data_block(b.data(), n, image.data() + from, count);
        EXPECT_EQ(b[0], untouched);
        EXPECT_EQ(b[1], 0x01);
        EXPECT_EQ(b[2], n);
        EXPECT_EQ(b[3], 255 - n);
        std::vector<uint8_t> expected(image.begin() + static_cast<long>(from),
                                      image.begin() + static_cast<long>(from + count));
        // The builder must fill the last 24 bytes of block 8 with zeros, or the marker would
        // remain and enter the CRC.
        expected.resize(block_data_len, 0);
        EXPECT_EQ(data_bytes(b), expected);
        EXPECT_EQ(b[132], untouched);
    }
}

TEST(YmodemDataBlock, LastBlockOfA1000ByteImage) {
    Buffer b = filled(untouched);
    // The same block as the last one in the loop, with its numbers written out, so it does not
    // depend on the loop's arithmetic.
    ymodem_data_block(b.data(), 8, image.data() + 896, 104);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 0x08);
    EXPECT_EQ(b[3], 0xF7);
    std::vector<uint8_t> expected(image.begin() + 896, image.end());
    expected.resize(128, 0);
    EXPECT_EQ(data_bytes(b), expected);
}

TEST(YmodemDataBlock, WithoutDataTheBlockIsZeros) {
    Buffer b = filled(untouched);
    // With a count of 0 nothing of the image may appear, although the pointer is valid. In YMODEM
    // a block 0 of zeros ends the batch.
    ymodem_data_block(b.data(), 0, image.data(), 0);
    EXPECT_EQ(data_bytes(b), std::vector<uint8_t>(block_data_len, 0));
    crc16_append(b.data() + data_index, block_data_len);
    // The CRC of zeros is zero, so the marker must have been overwritten here.
    EXPECT_EQ(b[132], 0x00);
    EXPECT_EQ(b[133], 0x00);
}

TEST(YmodemDataBlock, ComplementOfNumbersZeroAndTop) {
    // Number and complement add up to 0xFF, also at both ends of the byte's range.
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 0xFF}, {255, 0x00}, {0x5A, 0xA5}};
    for (const auto &[number, complement] : cases) {
        SCOPED_TRACE(number);
        Buffer b = {};
        ymodem_data_block(b.data(), number, image.data(), block_data_len);
        EXPECT_EQ(b[2], number);
        EXPECT_EQ(b[3], complement);
    }
}

} // namespace
