// The I2C messages of each SMBus transaction, as the kernel's emulation makes them, and what it
// makes of their answer: the bytes on the bus, with and without PEC.
#include "sim/models/smbus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using boardsim::SmbusTransfer;

// Drives the SMBus emulation from both ends without a device: smbus_messages turns a transaction
// into I2C messages in a SmbusTransfer, and smbus_result turns the bytes that came back into the
// caller's data. The tests compare the messages as short text, or fill in the read message by hand
// and check what lands in the data. Both calls need the same transfer object, since the second
// works on the messages the first set up. Address 0x50 travels as 0xa0 for a write and 0xa1 for a
// read, and these bytes enter the PEC.
constexpr uint16_t address = 0x50;

// "w 0a 0b" for a write of two bytes, "r 2" for a read of two.
std::vector<std::string> shape(const SmbusTransfer &t) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < t.count; ++i) {
        const boardsim::SmbusMessage &m = t.msg[i];
        // A read shows its length only, as its buffer holds no answer yet; a write of no bytes is
        // a bare "w".
        std::string s = m.read ? "r " + std::to_string(m.len) : "w";
        if (!m.read) {
            for (size_t k = 0; k < m.len; ++k) {
                // Exactly a space, two hex digits and the terminator.
                char b[4];
                std::snprintf(b, sizeof b, " %02x", m.buf[k]);
                s += b;
            }
        }
        out.push_back(s);
    }
    return out;
}

TEST(Smbus, PecIsTheSmbusCrc8) {
    const std::string check = "123456789";
    // 0xF4 is the published check value of CRC-8 with polynomial 0x07 and a start of 0, the first
    // argument here.
    EXPECT_EQ(boardsim::smbus_pec(0, reinterpret_cast<const uint8_t *>(check.data()), check.size()),
              0xF4);
}

TEST(Smbus, EachTransactionIsTheMessagesTheKernelMakes) {
    struct Case {
        const char *name;
        uint8_t read_write;
        uint32_t size;
        std::vector<uint8_t> block; // data.block; its first two bytes are also byte and word
        bool pec;
        std::vector<std::string> messages;
    };
    // The command is 0x10 in each row, so "send byte" puts the command itself on the bus as its
    // data. Two rows ask for PEC and still expect no extra byte: the quick read and the I2C block
    // write.
    const Case cases[] = {
        {"quick write", I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, {}, false, {"w"}},
        {"quick read", I2C_SMBUS_READ, I2C_SMBUS_QUICK, {}, true, {"r 0"}},
        {"send byte", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, {}, false, {"w 10"}},
        {"receive byte", I2C_SMBUS_READ, I2C_SMBUS_BYTE, {}, false, {"r 1"}},
        {"write byte", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, {0x33}, false, {"w 10 33"}},
        {"read byte", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, {}, false, {"w 10", "r 1"}},
        {"write word, low byte first",
         I2C_SMBUS_WRITE,
         I2C_SMBUS_WORD_DATA,
         {0x34, 0x12},
         false,
         {"w 10 34 12"}},
        {"read word", I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, {}, false, {"w 10", "r 2"}},
        {"process call",
         I2C_SMBUS_WRITE,
         I2C_SMBUS_PROC_CALL,
         {0x34, 0x12},
         false,
         {"w 10 34 12", "r 2"}},
        {"block write, its length first",
         I2C_SMBUS_WRITE,
         I2C_SMBUS_BLOCK_DATA,
         {2, 0xaa, 0xbb},
         false,
         {"w 10 02 aa bb"}},
        {"I2C block write, no length on the bus",
         I2C_SMBUS_WRITE,
         I2C_SMBUS_I2C_BLOCK_DATA,
         {2, 0xaa, 0xbb},
         true,
         {"w 10 aa bb"}},
        {"I2C block read", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, {3}, false, {"w 10", "r 3"}},
        // PEC over 0xa0 (the address, write), 0x10, 0x33.
        {"write byte with PEC", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, {0x33}, true, {"w 10 33 86"}},
        {"read word with PEC asks for one byte more",
         I2C_SMBUS_READ,
         I2C_SMBUS_WORD_DATA,
         {},
         true,
         {"w 10", "r 3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        i2c_smbus_data data{};
        // data is a union, so this sets byte and word as well; bytes 0x34, 0x12 are the word
        // 0x1234 on a little-endian host.
        std::copy(c.block.begin(), c.block.end(), data.block);
        SmbusTransfer t;
        ASSERT_EQ(boardsim::smbus_messages(t, address, c.read_write, 0x10, c.size, data, c.pec), 0);
        EXPECT_EQ(shape(t), c.messages);
    }
}

TEST(Smbus, AnAnswerBecomesTheTransactionsData) {
    struct Case {
        const char *name;
        uint32_t size;
        std::vector<uint8_t> block_asked; // data.block before
        std::vector<uint8_t> answer;      // the read message's bytes
        bool pec;
        int result;
        std::vector<uint8_t> block; // data.block after, as far as given
    };
    const uint8_t a1 = 0xa1; // the address byte of a read
    // The PEC of a read runs over both messages: the write address and command, then the read
    // address and the data bytes. Because it is computed with smbus_pec, the test pins which bytes
    // are covered; the CRC itself is pinned by the check value above.
    const uint8_t word_pec = [&] {
        const uint8_t bytes[] = {0xa0, 0x10, a1, 0x34, 0x12};
        return boardsim::smbus_pec(0, bytes, sizeof bytes);
    }();
    const Case cases[] = {
        {"read byte", I2C_SMBUS_BYTE_DATA, {}, {0x5a}, false, 0, {0x5a}},
        {"read word, low byte first",
         I2C_SMBUS_WORD_DATA,
         {},
         {0x34, 0x12},
         false,
         0,
         {0x34, 0x12}},
        {"read word, its PEC right",
         I2C_SMBUS_WORD_DATA,
         {},
         {0x34, 0x12, word_pec},
         true,
         0,
         {0x34, 0x12}},
        {"read word, its PEC wrong",
         I2C_SMBUS_WORD_DATA,
         {},
         {0x34, 0x12, 0x00},
         true,
         EBADMSG,
         {}},
        {"I2C block read keeps its length",
         I2C_SMBUS_I2C_BLOCK_DATA,
         {2},
         {0x11, 0x22},
         false,
         0,
         {2, 0x11, 0x22}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        i2c_smbus_data data{};
        // For the I2C block read this is input: a first byte of 2 makes the read message two bytes
        // long.
        std::copy(c.block_asked.begin(), c.block_asked.end(), data.block);
        SmbusTransfer t;
        ASSERT_EQ(boardsim::smbus_messages(t, address, I2C_SMBUS_READ, 0x10, c.size, data, c.pec),
                  0);
        // In these reads the first message writes the command, so the device's answer belongs in
        // the last one.
        boardsim::SmbusMessage &read = t.msg[t.count - 1];
        // The length already counts the PEC byte, so a word with PEC takes three. Stopping on a
        // mismatch also keeps the copy below within what the message asked for.
        ASSERT_EQ(read.len, c.answer.size());
        std::copy(c.answer.begin(), c.answer.end(), read.buf);
        EXPECT_EQ(boardsim::smbus_result(t, address, data), c.result);
        // Only the bytes a row gives are compared; with its empty block, the row with the wrong
        // PEC checks the result alone.
        EXPECT_EQ(std::vector<uint8_t>(data.block, data.block + c.block.size()), c.block);
    }
}

// The plain adapter refuses a message whose length the device sends, so the block read and
// the block process call never reach the bus; a block too long for the call is refused first.
TEST(Smbus, ABlockWhoseLengthTheDeviceSendsIsRefused) {
    const struct {
        uint8_t read_write;
        uint32_t size;
        uint8_t length;
        int result;
    } cases[] = {
        {I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, 0, EOPNOTSUPP},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, 1, EOPNOTSUPP},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, I2C_SMBUS_BLOCK_MAX + 1, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        i2c_smbus_data data{};
        data.block[0] = c.length;
        SmbusTransfer t;
        EXPECT_EQ(boardsim::smbus_messages(t, address, c.read_write, 0x10, c.size, data, false),
                  c.result);
    }
}

TEST(Smbus, ABlockLongerThanSmbusAllowsIsRefused) {
    for (const int size :
         {I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_BLOCK_PROC_CALL, I2C_SMBUS_I2C_BLOCK_DATA}) {
        SCOPED_TRACE(size);
        i2c_smbus_data data{};
        // I2C_SMBUS_BLOCK_MAX is 32, so 33 is the shortest length to be refused. The table of
        // messages accepts a block write and an I2C block write of length 2, so for those it is
        // the length that brings EINVAL here.
        data.block[0] = I2C_SMBUS_BLOCK_MAX + 1;
        SmbusTransfer t;
        EXPECT_EQ(boardsim::smbus_messages(t, address, I2C_SMBUS_WRITE, 0,
                                           static_cast<uint32_t>(size), data, false),
                  EINVAL);
    }
}

} // namespace
