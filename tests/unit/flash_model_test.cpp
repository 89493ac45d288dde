// The simulated flash controller, driven window by window: the states its control register
// shows, the ready register, the image, and the rules a program can break.
#include "sim/core/board.h"
#include "sim/core/time_units.h"
#include "sim/models/fpga.h"
#include "sim/models/models.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using boardsim::Board;
using boardsim::json;
using boardsim::ns_per_s;

// Writing here starts an update (top bit set, start address below it) or ends it (0). Reading
// gives 0x40000000 once the erase is done and 0 before the start, during the erase and after the
// end.
constexpr uint32_t control = 0x04000110;
constexpr uint32_t ready_card = 0x04000108;
// The ready register of target 0. On a card this address is no register, which one of the rule
// cases uses.
constexpr uint32_t ready_fpga = 0x04000018;
// The shift turns a word address into a byte address, 0x10060000; successive words of a packet are
// 4 apart from there.
constexpr uint32_t window_card = 0x4018000U << 2;

// Plays the program's side: each register access is one ten-byte window sent to the board, and the
// outcome is read back from the board's report. Call load first, since there is no board until
// then.
class FlashModel : public testing::Test {
  public:
    // Each call replaces the board, so broken rules and flash state never carry over from an
    // earlier scenario. The name "test.json" is what refusal messages begin with.
    void load(const json &scenario) {
        board_ = std::make_unique<Board>(boardsim::make_models());
        board_->load(scenario, "test.json");
    }

    // The window is the target's bit, the address, the target's bit again and the value, high
    // bytes first: write(1, control, 0x80400000) sends 02 04 00 01 10 02 80 40 00 00.
    void write(unsigned target, uint32_t address, uint32_t value) {
        uint8_t tx[10] = {static_cast<uint8_t>(1U << target)};
        put(tx + 1, address);
        tx[5] = tx[0];
        put(tx + 6, value);
        uint8_t rx[10] = {};
        boardsim::fpga_window(*board_, tx, rx, sizeof tx, 10000000);
    }

    // The first byte is the target's bit with 0xA0 added, A2 for target 1. The answer comes in the
    // last four bytes, after the address and one more byte. The casts come before the shifts
    // because a byte promoted to int could overflow when shifted by 24.
    uint32_t read(unsigned target, uint32_t address) {
        uint8_t tx[10] = {static_cast<uint8_t>((1U << target) | 0xA0)};
        put(tx + 1, address);
        uint8_t rx[10] = {};
        boardsim::fpga_window(*board_, tx, rx, sizeof tx, 10000000);
        return static_cast<uint32_t>(rx[6]) << 24 | static_cast<uint32_t>(rx[7]) << 16 |
               static_cast<uint32_t>(rx[8]) << 8 | rx[9];
    }

    // A whole packet is 64 words, 256 bytes, and each packet starts again at the window's first
    // address. Fewer words leave the packet unfinished.
    void packet(unsigned target, uint32_t first_word, unsigned words = 64) {
        for (uint32_t k = 0; k < words; ++k) {
            write(target, window_card + 4 * k, first_word + k);
        }
    }

    std::vector<std::string> rules() const {
        std::vector<std::string> out;
        // Kept in a local so that the list the loop walks stays alive until it ends.
        const json report = board_->report();
        for (const json &r : report["rules"]) {
            out.push_back(r["what"].get<std::string>());
        }
        return out;
    }

    // The report keys targets by their number as text, so target 1 is "1".
    json flash(unsigned target) const { return board_->report()["flash"][std::to_string(target)]; }

  protected:
    std::unique_ptr<Board> board_;

  private:
    static void put(uint8_t *b, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
    }
};

// The start value carries the flash address 0x400000 under the top bit. With a two-second erase,
// the register must still read 0 after one second and show the end of the erase after the second.
TEST_F(FlashModel, ControlRegisterShowsTheErase) {
    load({{"flash", {{"targets", {{"1", {{"erase_seconds", 2}}}}}}}});
    EXPECT_EQ(read(1, control), 0u) << "before the start";
    write(1, control, 0x80400000);
    EXPECT_EQ(read(1, control), 0u);
    board_->wait(ns_per_s, "sleep");
    EXPECT_EQ(read(1, control), 0u);
    board_->wait(ns_per_s, "sleep");
    EXPECT_EQ(read(1, control), 0x40000000u);
    write(1, control, 0);
    EXPECT_EQ(read(1, control), 0u) << "after the end";
    EXPECT_EQ(flash(1)["start"], "0x400000");
    EXPECT_TRUE(flash(1)["ended"].get<bool>());
    EXPECT_TRUE(rules().empty());
}

TEST_F(FlashModel, ReadyRegisterAndImage) {
    // Two polls read the busy value 7 and the third reads 1. The count starts again for each
    // packet, which is why the loop runs twice.
    load({{"flash", {{"erase_seconds", 0}, {"ready_after_polls", 2}, {"busy_value", 7}}}});
    write(2, control, 0x80000000);
    ASSERT_EQ(read(2, control), 0x40000000u);
    for (uint32_t p = 0; p < 2; ++p) {
        EXPECT_EQ(read(2, ready_card), 7u);
        EXPECT_EQ(read(2, ready_card), 7u);
        EXPECT_EQ(read(2, ready_card), 1u);
        EXPECT_EQ(read(2, ready_card), 1u) << "stays ready until the packet is written";
        packet(2, 0x01020304 + p);
    }
    write(2, control, 0);
    const json f = flash(2);
    EXPECT_EQ(f["packets"], 2);
    // Two packets of 64 words of 4 bytes.
    EXPECT_EQ(f["bytes"], 512);
    EXPECT_EQ(f["image_size"], 512);
    EXPECT_TRUE(rules().empty()) << testing::PrintToString(rules());
}

// Each case breaks one rule on card 1 or 3 after card 1's update has started and its erase is
// done. The whole list is compared, so a single entry must come out even when all 64 words of a
// packet are written too early.
TEST_F(FlashModel, RulesAProgramCanBreak) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas capture nothing and get the fixture as their
        // argument.
        void (*run)(FlashModel &);
        std::string rule;
    };
    const Case cases[] = {
        {"window before ready", [](FlashModel &m) { m.packet(1, 0); },
         "card 1: packet 1 written to the window before the ready register read 1"},
        {"window while erasing",
         [](FlashModel &m) {
             m.write(3, control, 0x80000000);
             m.write(3, window_card, 5);
         },
         "card 3: packet 1 written to the window before the erase was done: it is lost"},
        {"end in the middle of a packet",
         [](FlashModel &m) {
             m.read(1, ready_card);
             m.packet(1, 0, 10);
             m.write(1, control, 0);
         },
         "card 1: update ended in the middle of packet 1"},
        {"word written twice",
         [](FlashModel &m) {
             m.read(1, ready_card);
             m.write(1, window_card, 1);
             m.write(1, window_card, 2);
         },
         "card 1: word 0 of packet 1 written twice"},
        {"the local FPGA's ready register on a card", [](FlashModel &m) { m.read(1, ready_fpga); },
         "read of 0x4000018 on target 1, which is no register"},
        {"a start while an update is under way",
         [](FlashModel &m) { m.write(1, control, 0x80000000); },
         "card 1: start write while an update is under way"},
        {"neither start nor end", [](FlashModel &m) { m.write(1, control, 0x400000); },
         "card 1: control write of 0x400000, which is neither a start nor 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Erases end at once except on card 3, whose five seconds make its window write fall into
        // the erase.
        load({{"flash", {{"erase_seconds", 0}, {"targets", {{"3", {{"erase_seconds", 5}}}}}}}});
        write(1, control, 0x80000000);
        ASSERT_EQ(read(1, control), 0x40000000u);
        c.run(*this);
        EXPECT_EQ(rules(), std::vector<std::string>{c.rule});
    }
}

// The messages are compared whole, with the path of the offending key. 18446744073 is the most
// whole seconds whose nanoseconds fit in 64 bits. A busy value of 1 is refused because it would
// read as ready, and packets are counted from 1, so none is packet 0.
TEST_F(FlashModel, ScenarioRefusals) {
    struct Case {
        json flash;
        std::string message;
    };
    const Case cases[] = {
        {{{"targets", {{"5", json::object()}}}},
         "test.json: flash.targets.5: card 5 is not plugged in (see fpga.cards)"},
        {{{"targets", {{"8", json::object()}}}},
         "test.json: flash.targets.8: targets are \"0\" (the local FPGA) and \"1\" to \"7\" "
         "(cards)"},
        {{{"targets", {{"1", {{"erase", 3}}}}}},
         "test.json: flash.targets.1.erase: unknown key (the keys here are erase_seconds, "
         "ready_after_polls, ready_stuck_from_packet, busy_value, keep_image)"},
        {{{"erase_seconds", "soon"}},
         "test.json: flash.erase_seconds: must be a whole number from 0 to 18446744073 (decimal, "
         "or hexadecimal as \"0x...\"), or \"never\""},
        {{{"busy_value", 1}}, "test.json: flash.busy_value: must be a 32-bit value other than 1"},
        {{{"ready_stuck_from_packet", 0}},
         "test.json: flash.ready_stuck_from_packet: must be a whole number, 1 or more, or "
         "\"never\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A board of its own for each case, so that nothing from a refused load reaches the next.
        Board b(boardsim::make_models());
        try {
            b.load(json{{"flash", c.flash}}, "test.json");
            // Reached only if load did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const boardsim::ScenarioError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
