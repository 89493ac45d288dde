// The register operations against a recorded ioctl: this test program provides ioctl itself, so
// every descriptor the bus hands to the kernel is captured and the replies are scripted.
#include "bus/spi_bus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <linux/spi/spidev.h>
#include <vector>

using boardtools::build_write_frame;
using boardtools::get_be32;
using boardtools::max_batch;
using boardtools::register_write;
using boardtools::spi_bus;
using boardtools::write_frame_len;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the register operations of spi_bus down to the bytes, with the ioctl at the end of this
// program standing where the kernel would. A test scripts the replies, calls a bus operation and
// then inspects the recorded calls. A message of two transfers with a receive buffer is answered
// as a register read from replies; others get an entry of write_answers or their byte count. These
// lists are globals shared by the tests and ioctl, so the fixture empties them before each test.
struct Call {
    unsigned long request;
    std::vector<spi_ioc_transfer> transfers;
    Bytes tx; // what the host shifted out over the whole window (zeros where tx_buf is 0)
};

struct Reply {
    // The first byte is the acknowledge and the other four are the value, high byte first: 01 00
    // 00 00 08 is an acknowledged 8.
    Bytes bytes; // the five reply bytes
    // The call then returns -1 with EIO and leaves the receive buffer as it was, so bytes may stay
    // empty.
    bool fail = false;
};

std::vector<Call> calls;
// Each read message takes one from the front; once the queue is empty a read gets five zero bytes,
// which means no acknowledge.
std::deque<Reply> replies;
// What the kernel answers a message without a reply: the byte count unless scripted here.
struct Answer {
    // Returned as it stands, with err put into errno even when the result is not negative.
    int result;
    int err;
};
std::deque<Answer> write_answers;
// No device is opened for this number; ioctl only checks that the bus passes it along.
int bus_fd = 7;

Bytes bytes_of(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

class SpiBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        replies.clear();
        write_answers.clear();
        // The bus object is new for each test, as gtest builds a fresh fixture, so a slot_mask set
        // in one test does not reach the next. Loops inside a test have to clear calls themselves.
        bus_.spi_fd = bus_fd;
    }

    spi_bus bus_;
};

// In spidev, zero speed and word size mean the device's own settings. cs_change is a parameter
// because a batch sets it on each transfer but the last.
void expect_other_fields_zero(const spi_ioc_transfer &t, uint8_t cs_change = 0) {
    EXPECT_EQ(t.speed_hz, 0u);
    EXPECT_EQ(t.delay_usecs, 0u);
    EXPECT_EQ(t.bits_per_word, 0u);
    EXPECT_EQ(t.cs_change, cs_change);
    EXPECT_EQ(t.tx_nbits, 0u);
    EXPECT_EQ(t.rx_nbits, 0u);
    EXPECT_EQ(t.word_delay_usecs, 0u);
    EXPECT_EQ(t.pad, 0u);
}

void expect_write(const Call &c, const Bytes &frame) {
    // The request for one descriptor: 0x20 is its size of 32 bytes, 0x6B the letter 'k' of spidev,
    // and the last byte number 0.
    EXPECT_EQ(c.request, 0x40206B00u);
    // A failed ASSERT leaves only this helper, not the calling test; it guards the indexing below.
    ASSERT_EQ(c.transfers.size(), 1u);
    EXPECT_EQ(c.transfers[0].len, 10u);
    EXPECT_EQ(c.transfers[0].rx_buf, 0u);
    expect_other_fields_zero(c.transfers[0]);
    EXPECT_EQ(c.tx, frame);
}

void expect_read(const Call &c, const Bytes &request) {
    // Two descriptors, 64 bytes or 0x40. Request and reply must go in one message, so that the
    // device stays selected between them.
    EXPECT_EQ(c.request, 0x40406B00u);
    ASSERT_EQ(c.transfers.size(), 2u);
    EXPECT_EQ(c.transfers[0].len, 5u);
    EXPECT_EQ(c.transfers[0].rx_buf, 0u);
    EXPECT_NE(c.transfers[0].tx_buf, 0u);
    EXPECT_EQ(c.transfers[1].len, 5u);
    EXPECT_EQ(c.transfers[1].tx_buf, 0u);
    EXPECT_NE(c.transfers[1].rx_buf, 0u);
    expect_other_fields_zero(c.transfers[0]);
    expect_other_fields_zero(c.transfers[1]);
    // While the reply comes in there is no transmit buffer, which the recorder notes as zeros, so
    // the window is the five request bytes and five zeros.
    Bytes window = request;
    window.resize(10, 0);
    EXPECT_EQ(c.tx, window);
}

TEST_F(SpiBusTest, BridgeidWriteFrame) {
    EXPECT_EQ(bus_.fpga_reg_write(0x60004, 'M'), 10);
    ASSERT_EQ(calls.size(), 1u);
    expect_write(calls[0], bytes_of({0x01, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x4D}));
}

TEST_F(SpiBusTest, FlashloadWriteFrameRepeatsTheSelectByte) {
    EXPECT_EQ(bus_.dev_spi_write(0x02, 0x4000110, 0), 0);
    ASSERT_EQ(calls.size(), 1u);
    expect_write(calls[0], bytes_of({0x02, 0x04, 0x00, 0x01, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00}));
    // dev_spi_write itself gave 0; the byte count of the latest transfer is kept here.
    EXPECT_EQ(bus_.dev_spi_transfer_result(), 10);
}

TEST_F(SpiBusTest, AcknowledgedReadTakesOneWindow) {
    replies.push_back({bytes_of({0x01, 0x00, 0x00, 0x00, 0x08})});
    uint32_t value = 0;
    EXPECT_EQ(bus_.fpga_reg_read(0x60008, &value), 0);
    EXPECT_EQ(value, 8u);
    ASSERT_EQ(calls.size(), 1u);
    // 0xA1 is 0xA0 combined with select 0x01; the four address bytes follow.
    expect_read(calls[0], bytes_of({0xA1, 0x00, 0x06, 0x00, 0x08}));
}

TEST_F(SpiBusTest, UnacknowledgedReadRetriesOnceWith0xC0) {
    struct Case {
        const char *name;
        Reply second;
        int result;
        uint32_t value;
    };
    // The first two rows differ only in the acknowledge byte: 0x03 is accepted and 0x02 is not, so
    // bit 0 decides. When the read fails, the caller's variable must keep its 0xCAFE.
    const Case cases[] = {
        {"retry answered", {bytes_of({0x03, 0x12, 0x34, 0x56, 0x78})}, 0, 0x12345678},
        {"retry unanswered", {bytes_of({0x02, 0x12, 0x34, 0x56, 0x78})}, -1, 0xCAFE},
        {"retry transfer fails", {{}, true}, -1, 0xCAFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        replies = {{bytes_of({0x00, 0xFF, 0xFF, 0xFF, 0xFF})}, c.second};
        uint32_t value = 0xCAFE;
        EXPECT_EQ(bus_.fpga_reg_read(0x60008, &value), c.result);
        EXPECT_EQ(value, c.value);
        ASSERT_EQ(calls.size(), 2u);
        expect_read(calls[0], bytes_of({0xA1, 0x00, 0x06, 0x00, 0x08}));
        // The retry changes the first byte alone, with 0xC0 in place of 0xA0.
        expect_read(calls[1], bytes_of({0xC1, 0x00, 0x06, 0x00, 0x08}));
    }
}

TEST_F(SpiBusTest, FailedTransferCountsAsNoAcknowledge) {
    replies = {{{}, true}, {{}, true}};
    uint32_t value = 0xCAFE;
    EXPECT_EQ(bus_.fpga_reg_read(0x50008, &value), -1);
    EXPECT_EQ(value, 0xCAFEu);
    // An error from the first transfer does not end the read: the second attempt is still made.
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SpiBusTest, FlashloadReadIgnoresTheAcknowledgeByte) {
    replies = {{bytes_of({0x00, 0x40, 0x00, 0x00, 0x00})},
               {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}};
    EXPECT_EQ(bus_.dev_spi_read(0x02, 0x04000110), 0x40000000);
    // This -1 is the register's value, 0xFFFFFFFF as a signed int, and not an error. Two calls for
    // two reads show that there is no retry either.
    EXPECT_EQ(bus_.dev_spi_read(0x02, 0x04000110), -1);
    ASSERT_EQ(calls.size(), 2u);
    expect_read(calls[0], bytes_of({0xA2, 0x04, 0x00, 0x01, 0x10}));
}

TEST_F(SpiBusTest, FlashloadFailedReadGivesThePreviousReplyAndSaysSo) {
    replies = {{bytes_of({0x01, 0x00, 0x00, 0x00, 0x2A})}, {{}, true}};
    EXPECT_EQ(bus_.dev_spi_read(1, 0x04000018), 42);
    EXPECT_EQ(bus_.dev_spi_transfer_result(), 10);
    // The failed call stored no reply, so 42 is left from the read before. A caller can tell only
    // by asking for the transfer result before the next transfer.
    EXPECT_EQ(bus_.dev_spi_read(1, 0x04000018), 42);
    EXPECT_EQ(bus_.dev_spi_transfer_result(), -1);
}

TEST_F(SpiBusTest, SlotMaskFiltersTheSelectByte) {
    // Bits set in the mask are taken out of the select byte: 0x08 becomes 0, and 0x09 becomes
    // 0x01. With nothing left there is no transfer and the result is 0, so a 0 from
    // masked_spi_read does not prove that the value was written.
    bus_.slot_mask = 0x08;
    EXPECT_EQ(bus_.masked_spi_write(0x08, 0x60004, 1), 0) << "nothing left to address";
    EXPECT_TRUE(calls.empty());
    uint32_t value = 0xCAFE;
    EXPECT_EQ(bus_.masked_spi_read(0x08, 0x60008, &value), 0);
    EXPECT_EQ(value, 0xCAFEu);
    EXPECT_TRUE(calls.empty());

    EXPECT_EQ(bus_.masked_spi_write(0x09, 0x60004, 1), 10);
    EXPECT_EQ(bus_.masked_spi_write(0x01, 0x60004, 1), 10);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tx[0], 0x01);
    EXPECT_EQ(calls[1].tx[0], 0x01);
}

TEST_F(SpiBusTest, OnlyTheLowEightSelectBitsTravel) {
    bus_.dev_spi_write(0x102, 0x10, 0);
    bus_.masked_spi_write(0x301, 0x10, 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tx[0], 0x02);
    EXPECT_EQ(calls[0].tx[5], 0x02);
    EXPECT_EQ(calls[1].tx[0], 0x01);
}

TEST_F(SpiBusTest, FramesAreBigEndianWhateverTheHost) {
    uint8_t frame[10] = {};
    // The arguments after the buffer are select, address, byte 5 and value; byte 5 is given on its
    // own because fpga_reg_write sends 0 there and dev_spi_write the select byte.
    build_write_frame(frame, 1, 0x11223344, 0, 0xA1B2C3D4);
    EXPECT_EQ(Bytes(frame, frame + 10),
              bytes_of({0x01, 0x11, 0x22, 0x33, 0x44, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}));
    const uint8_t word[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(get_be32(word), 0x01020304u);
}

// Expected frames come from build_write_frame, so they rest on the literal bytes compared in the
// test before this one.
Bytes flashload_frame(uint8_t select, uint32_t address, uint32_t value) {
    Bytes f(10);
    build_write_frame(f.data(), select, address, select, value);
    return f;
}

TEST_F(SpiBusTest, BatchIsOneMessageOfSingleFrameWindows) {
    for (const unsigned count : {2u, 3u, 17u, 32u}) {
        SCOPED_TRACE(count);
        calls.clear();
        std::vector<register_write> writes;
        Bytes expected;
        for (unsigned i = 0; i < count; ++i) {
            writes.push_back({0x10060000 + 4 * i, 0xA0B0C000 + i});
            const Bytes f = flashload_frame(0x02, 0x10060000 + 4 * i, 0xA0B0C000 + i);
            expected.insert(expected.end(), f.begin(), f.end());
        }
        EXPECT_EQ(bus_.dev_spi_write_batch(0x102, writes.data(), count),
                  static_cast<int>(10 * count));
        ASSERT_EQ(calls.size(), 1u);
        const Call &c = calls[0];
        // The descriptors' size sits from bit 16 up: two of them give 64 << 16, hence 0x40406B00.
        EXPECT_EQ(c.request, 0x40006B00u | (32u * count) << 16);
        ASSERT_EQ(c.transfers.size(), count);
        for (unsigned i = 0; i < count; ++i) {
            EXPECT_EQ(c.transfers[i].len, 10u);
            EXPECT_EQ(c.transfers[i].rx_buf, 0u);
            // cs_change between transfers releases the select line, giving each frame a window of
            // its own. On the last transfer it would instead ask to keep the device selected after
            // the message.
            expect_other_fields_zero(c.transfers[i], i + 1 < count ? 1 : 0);
        }
        EXPECT_EQ(c.tx, expected) << "the frames dev_spi_write sends, in order";
    }
}

// A batch of one is the message of a single write, byte for byte.
TEST_F(SpiBusTest, BatchOfOneIsTheSingleWrite) {
    const register_write w = {0x4000110, 0x80400000};
    bus_.dev_spi_write_batch(0x02, &w, 1);
    bus_.dev_spi_write(0x02, 0x4000110, 0x80400000);
    ASSERT_EQ(calls.size(), 2u);
    expect_write(calls[0], flashload_frame(0x02, 0x4000110, 0x80400000));
    expect_write(calls[1], calls[0].tx);
}

TEST_F(SpiBusTest, BatchGivesTheKernelsAnswer) {
    const register_write writes[3] = {{0x10, 1}, {0x14, 2}, {0x18, 3}};
    struct Case {
        const char *name;
        Answer answer;
    };
    const Case cases[] = {
        {"refused as too large", {-1, EMSGSIZE}},
        {"failed", {-1, EIO}},
        {"short", {20, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_answers = {c.answer};
        errno = 0;
        EXPECT_EQ(bus_.dev_spi_write_batch(1, writes, 3), c.answer.result);
        // The short row, 20 of 30 bytes, is passed on as it is; errno has a meaning only after a
        // negative answer.
        if (c.answer.result < 0) {
            EXPECT_EQ(errno, c.answer.err);
        }
    }
}

TEST_F(SpiBusTest, BatchOutOfRangeCallsNothing) {
    // One element more than the limit, so the array still covers the larger count.
    const register_write writes[max_batch + 1] = {};
    for (const unsigned count : {0u, max_batch + 1}) {
        SCOPED_TRACE(count);
        errno = 0;
        EXPECT_EQ(bus_.dev_spi_write_batch(1, writes, count), -1);
        EXPECT_EQ(errno, EINVAL);
        uint8_t frames[(max_batch + 1) * write_frame_len] = {};
        EXPECT_EQ(bus_.spidev_write_frames(frames, count), -1);
    }
    EXPECT_TRUE(calls.empty());
}

} // namespace

// The kernel side of the test: records the message and answers from the script.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    auto *t = static_cast<spi_ioc_transfer *>(va_arg(ap, void *));
    va_end(ap);
    EXPECT_EQ(fd, bus_fd);
    // The number of descriptors is not passed; it follows from the size in the request, so
    // 0x40406B00 gives 64 / 32 = 2.
    const size_t n = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    Call c{request, std::vector<spi_ioc_transfer>(t, t + n), {}};
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        // The buffers are read during the call, as they need not outlive the operation under test.
        const auto *tx = reinterpret_cast<const uint8_t *>(t[i].tx_buf);
        for (uint32_t k = 0; k < t[i].len; ++k) {
            c.tx.push_back(tx != nullptr ? tx[k] : 0);
        }
        total += t[i].len;
    }
    // Recorded before the answer is chosen, so failed transfers are counted as well.
    calls.push_back(c);
    // A batch of two writes also has two descriptors; the receive buffer tells a read from it.
    if (n == 2 && t[1].rx_buf != 0) {
        Reply r = replies.empty() ? Reply{Bytes(5, 0)} : replies.front();
        if (!replies.empty()) {
            replies.pop_front();
        }
        if (r.fail) {
            errno = EIO;
            return -1;
        }
        // Copies five bytes whatever the vector holds, so a reply that does not fail must be
        // scripted with all five.
        std::memcpy(reinterpret_cast<void *>(t[1].rx_buf), r.bytes.data(), 5);
    } else if (!write_answers.empty()) {
        const Answer a = write_answers.front();
        write_answers.pop_front();
        errno = a.err;
        return a.result;
    }
    return static_cast<int>(total);
}
