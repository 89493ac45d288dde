// For any bitstream file, the flash of the addressed target receives the configuration data at
// the start address, padded with zeros to whole 256-byte packets (the packet after the last
// whole one included), and no other target receives anything.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using e2e::json;
using e2e::Result;
using support::read_file;

constexpr size_t packet_len = 256;

const std::string &preamble = support::bitstream_preamble;
const std::string &sync = support::sync_words;

// One generated input: the bytes written to disk, the part of them expected in the flash, and a
// label for the failure trace.
struct Sample {
    std::string file;
    std::string data; // what the flash must hold, before the padding
    std::string kind;
};

// Every draw advances the one engine, so a seed gives the same sample only while the number and
// order of draws stay as they are.
class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Uniform from 0 to n - 1. n must be at least 1, since n - 1 wraps to the largest size_t for
    // 0.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string bytes(size_t n, bool with_ff) {
        std::string out(n, '\0');
        for (char &c : out) {
            // Without 0xFF the draw ends at 254, so no byte can be taken for the start of the
            // data.
            c = static_cast<char>(below(with_ff ? 256 : 255));
        }
        return out;
    }

    std::string text(size_t n) {
        std::string out(n, ' ');
        for (char &c : out) {
            // Printable ASCII, 0x20 to 0x7e, so the text fields bring in no 0xFF byte either.
            c = static_cast<char>(' ' + below(95));
        }
        return out;
    }

    // A header without a 0xFF byte, then data that begin with one and the sync word.
    Sample first_ff_file() {
        Sample s;
        s.data = "\xff\xaa\x99\x55\x66" + bytes(below(3000), true);
        // The header may be empty, and then the data begin at offset 0.
        s.file = bytes(below(300), false) + s.data;
        s.kind = "header of " + std::to_string(s.file.size() - s.data.size()) + " bytes";
        return s;
    }

    // The preamble, text fields, and the 'e' length; a byte of the length is 0xFF when asked.
    Sample fields_file(bool ff_in_length) {
        uint32_t declared = 0;
        if (ff_in_length) {
            const uint32_t forms[] = {0x000000ff, 0x000001ff, 0x000002ff, 0x00000aff,
                                      0x0000ff00, 0x0000ff37, 0x000003ff};
            declared = forms[below(std::size(forms))];
        } else {
            // Lengths run from 8, which leaves room for the sync words, to 4007. One such as 0x1ff
            // is drawn again because its low byte is 0xFF.
            do {
                declared = static_cast<uint32_t>(8 + below(4000));
            } while ((declared & 0xff) == 0xff || (declared >> 8 & 0xff) == 0xff);
        }
        Sample s;
        s.file = preamble;
        char key = 'a';
        for (int i = 0; i < 4; ++i, ++key) {
            const std::string t = text(below(40));
            s.file += std::string(1, key) + static_cast<char>(t.size() >> 8) +
                      static_cast<char>(t.size() & 0xff) + t;
        }
        s.file += "e";
        // Big-endian: 0x3ff goes out as 00 00 03 ff, so the file's first 0xFF byte lies before the
        // data.
        for (int shift = 24; shift >= 0; shift -= 8) {
            s.file.push_back(static_cast<char>(declared >> shift));
        }
        s.data = sync + bytes(declared - sync.size(), true);
        if (below(4) == 0) {
            s.data += bytes(1 + below(300), true); // bytes past the declared data go too
        }
        s.file += s.data;
        s.kind = std::string("fields, length ") + std::to_string(declared) +
                 (ff_in_length ? " (a 0xFF byte in it)" : "");
        return s;
    }

  private:
    std::mt19937 rng_;
};

TEST(FlashloadProperty, FlashHoldsTheDataPaddedToWholePackets) {
    constexpr int runs = 45;
    for (int i = 0; i < runs; ++i) {
        const auto seed = static_cast<uint32_t>(1000 + i);
        Generator g(seed);
        // The three kinds take turns, 15 runs each: plain header, 0xFF in the length, no 0xFF in
        // the length.
        Sample s = i % 3 == 0 ? g.first_ff_file() : g.fields_file(i % 3 == 1);
        const unsigned target = static_cast<unsigned>(g.below(5));
        // A multiple of 64 KiB up to 0x7ff0000, so the longest sample still ends far below the
        // last flash address, 0x7fffffff.
        const auto start = static_cast<uint32_t>(g.below(0x800) << 16);
        char start_text[16];
        // The same text serves as the argument and as the value expected in the report, so it must
        // keep the report's form.
        std::snprintf(start_text, sizeof start_text, "0x%x", start);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + s.kind + ", target " +
                     std::to_string(target) + ", start " + start_text);

        const std::string path = e2e::write_file("property.bit", s.file);
        const json scenario = {{"flash", {{"erase_seconds", g.below(3)}}}};
        const Result r = e2e::run("flashload", {std::to_string(target), start_text, path},
                                  {.scenario = scenario, .trace = false});
        ASSERT_EQ(r.status, 0) << r.out;
        std::string expected = s.data;
        // Data that fill their last packet get one more of zeros: 255 bytes become 256, but 256
        // become 512.
        expected.resize((s.data.size() / packet_len + 1) * packet_len, '\0');
        for (const auto &item : r.report["flash"].items()) {
            const json &f = item.value();
            if (item.key() != std::to_string(target)) {
                EXPECT_FALSE(f["started"].get<bool>()) << "target " << item.key();
                continue;
            }
            EXPECT_EQ(f["start"], start_text);
            EXPECT_TRUE(f["ended"].get<bool>());
            EXPECT_EQ(f["bytes"], expected.size());
            // Stops the test here when there is no image, as the next line reads this key from a
            // const object, which must hold it.
            ASSERT_TRUE(f.contains("image_file"));
            // Compared as a bool, since EXPECT_EQ would print both binary images on a mismatch.
            EXPECT_TRUE(read_file(f["image_file"].get<std::string>()) == expected)
                << "the image differs";
        }
        EXPECT_TRUE(r.report["rules"].empty()) << r.report["rules"].dump();
    }
}

} // namespace
