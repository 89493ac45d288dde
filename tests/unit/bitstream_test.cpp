// Where a bitstream file's data begins: the first-0xFF rule, the walk over the fields that
// follow the preamble, the refusals, and the header removal after the erase.
#include "bitstream/bitstream.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using boardtools::bitstream_check;
using boardtools::bitstream_layout;
using boardtools::data_truncated;
using boardtools::fields_past_end;
using boardtools::file_read_failed;
using boardtools::find_bitstream_layout;
using boardtools::layout_found;
using boardtools::no_ff_byte;
using boardtools::no_sync_word;
using boardtools::packed_data;
using boardtools::packed_file;
using boardtools::remove_header;
using boardtools::unknown_field_key;

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

using support::be;
using support::random_bytes;
using support::text_field;
// These are references, so no second copy of the shared strings is made. The preamble is 13 bytes
// long, which is where offsets such as 13 and 18 in the cases come from.
const std::string &preamble = support::bitstream_preamble;
// Eight bytes that hold both a 0xFF and the sync word: fields_header(8) + sync is a complete file,
// and fields_header(9) + sync is one byte short.
const std::string &sync = support::sync_words;
// The sync word alone, for raw data that must hold one.
const std::string sw("\xaa\x99\x55\x66", 4);

// Gives a temporary file with these bytes, which disappears when the pointer closes it. The rewind
// is needed because the write leaves the position at the end, and C streams require a
// repositioning between writing and reading. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
FilePtr file_of(const std::string &bytes) {
    FilePtr f(std::tmpfile(), &std::fclose);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
    std::rewind(f.get());
    return f;
}

// The preamble, the four text fields and the 'e' length.
std::string fields_header(uint32_t length) {
    // The FFFFFFFF in the first text is made of letters, not 0xFF bytes, so only the length or the
    // data can put a real 0xFF into these files.
    return preamble + text_field('a', "top;UserID=0XFFFFFFFF") + text_field('b', "7a35tcpg236") +
           text_field('c', "2024/01/31") + text_field('d', "12:00:00") + "e" + be(length, 4);
}
// Preamble, fields 'a' to 'd', then 'e' with its four length bytes: 80 in all. A text field takes
// a key byte, two length bytes and the text, so the 21 characters of 'a' make 24. Changing a text
// in fields_header means changing its term here.
const long fields_header_len = 13 + 24 + 14 + 13 + 11 + 5;

// One file and what the search must say about it.
struct Case {
    // Also becomes the end of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    std::string bytes;
    bitstream_check check;
    // Whether the file starts with the whole preamble and so is walked field by field. It is
    // checked for refusals too: an unknown key still expects true.
    bool fields;
    // Compared only for the results that come after a start was found; in the other cases the 0 is
    // a filler.
    long data_start;
};

// A failing case prints as its name, not as the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// The parameterised tests run under the suite name Files/FindLayout, so the plain TEST(FindLayout,
// ...) cases below form a suite of their own and do not use this class.
class FindLayout : public testing::TestWithParam<Case> {};

TEST_P(FindLayout, FindsTheDataStartOrRefuses) {
    const Case &c = GetParam();
    FilePtr f = file_of(c.bytes);
    bitstream_layout layout = {};
    ASSERT_EQ(find_bitstream_layout(f.get(), &layout), c.check);
    EXPECT_EQ(layout.fields, c.fields);
    // These four results all follow from a known start: the data are good, too short, without a
    // sync word, or themselves a packed file. The other refusals come without a start to compare.
    if (c.check == layout_found || c.check == data_truncated || c.check == no_sync_word ||
        c.check == packed_data) {
        EXPECT_EQ(layout.data_start, c.data_start);
    }
}

// Offsets can be counted from the bytes: "design=x;\n" is 10 long, so its 0xFF is at 10. With a
// length of 0x1ff the header's own last byte, at 79, is 0xFF, yet the data start at 80. For the 64
// KiB limit, 1 + 65531 + 4 is exactly 65536 bytes, and one more zero pushes the sync word's last
// byte outside. Literals are split after \xfd and \x7f because a hex escape would swallow a
// following 7 or E, and strings with a zero byte give their length.
INSTANTIATE_TEST_SUITE_P(
    Files, FindLayout,
    testing::Values(
        Case{"header_then_ff", "design=x;\n\xff\x01" + sw, layout_found, false, 10},
        Case{"starts_with_ff", "\xff" + sw, layout_found, false, 0},
        Case{"empty", "", no_ff_byte, false, 0},
        Case{"header_only", "design=x;part=y;\n", no_ff_byte, false, 0},
        // The preamble cut short: no fields, the first-0xFF rule holds.
        Case{"partial_preamble", preamble.substr(0, 12) + "\xff" + sw, layout_found, false, 12},
        Case{"preamble_with_other_last_byte", preamble.substr(0, 12) + "\x02\xff" + sw,
             layout_found, false, 13},
        Case{"fields", fields_header(8) + sync, layout_found, true, fields_header_len},
        // 0xFF bytes in the 'e' length (the first-0xFF rule would start inside it).
        Case{"ff_in_length", fields_header(0x1ff) + sync + std::string(0x1ff - 8, '\x11'),
             layout_found, true, fields_header_len},
        Case{"ff_ff_in_length", fields_header(0xff) + sync + std::string(0xff - 8, '\x22'),
             layout_found, true, fields_header_len},
        Case{"bytes_beyond_the_declared_data", fields_header(8) + sync + "tail", layout_found, true,
             fields_header_len},
        Case{"fields_in_another_order",
             preamble + text_field('c', "d") + text_field('a', "x") + "e" + be(8, 4) + sync,
             layout_found, true, 13 + 4 + 4 + 5},
        Case{"no_text_fields", preamble + "e" + be(8, 4) + sync, layout_found, true, 18},
        Case{"data_one_byte_short", fields_header(9) + sync, data_truncated, true,
             fields_header_len},
        Case{"data_missing", fields_header(8), data_truncated, true, fields_header_len},
        Case{"data_without_ff", fields_header(4) + "\x01\x02\x03\x04", no_ff_byte, true, 0},
        Case{"empty_data", fields_header(0), no_ff_byte, true, 0},
        Case{"text_past_end", preamble + "a" + be(10, 2) + "short", fields_past_end, true, 0},
        Case{"text_length_cut", preamble + "a" + std::string(1, '\0'), fields_past_end, true, 0},
        Case{"data_length_cut", preamble + "e" + std::string(2, '\0'), fields_past_end, true, 0},
        Case{"no_e_field", preamble + text_field('a', "x"), fields_past_end, true, 0},
        Case{"unknown_key", preamble + text_field('a', "x") + "f" + be(8, 4) + sync,
             unknown_field_key, true, 0},
        // Magic numbers of what is plainly no bitstream, each with a 0xFF byte after it.
        Case{"gzip", std::string("\x1f\x8b\x08\x00\xff", 5), packed_file, false, 0},
        Case{"xz",
             std::string("\xfd"
                         "7zXZ\x00\xff",
                         7),
             packed_file, false, 0},
        Case{"bzip2", "BZh9\xff", packed_file, false, 0},
        Case{"zstd", "\x28\xb5\x2f\xfd\xff", packed_file, false, 0},
        Case{"zip", "PK\x03\x04\xff", packed_file, false, 0},
        Case{"empty_zip", "PK\x05\x06\xff", packed_file, false, 0},
        Case{"elf",
             "\x7f"
             "ELF\x02\x01\xff",
             packed_file, false, 0},
        // Near misses are header text like any other.
        Case{"gzip_cut", "\x1f\xff" + sw, layout_found, false, 1},
        Case{"bz_without_digit", "BZh\xff" + sw, layout_found, false, 3},
        Case{"xz_without_zero",
             "\xfd"
             "7zXZ\x01\xff" +
                 sw,
             layout_found, false, 6},
        Case{"pk_other", "PK\x01\x02\xff" + sw, layout_found, false, 4},
        Case{"elf_lower",
             "\x7f"
             "elf\xff" +
                 sw,
             layout_found, false, 4},
        // The data: the sync word within their first 64 KiB, and no packed file at their start.
        Case{"no_sync_word", "hdr\xff" + random_bytes(5000, 3), no_sync_word, false, 3},
        Case{"sync_word_ends_at_64_kib", "\xff" + std::string(65531, '\0') + sw, layout_found,
             false, 0},
        Case{"sync_word_one_byte_later", "\xff" + std::string(65532, '\0') + sw, no_sync_word,
             false, 0},
        Case{"sync_word_cut", "hdr\xff\xaa\x99\x55", no_sync_word, false, 3},
        Case{"fields_then_gzip", fields_header(8) + std::string("\x1f\x8b\x08\x00\xff", 5) + sync,
             packed_data, true, fields_header_len},
        Case{"fields_then_elf",
             fields_header(8) +
                 "\x7f"
                 "ELF\xff" +
                 sync,
             packed_data, true, fields_header_len}),
    [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// Each file holds just the signature, so these are also the shortest forms that must be
// recognised: two bytes are enough for gzip, and bzip2 needs a digit after BZh.
TEST(FindLayout, NamesWhatAPackedFileIs) {
    const std::pair<std::string, const char *> cases[] = {
        {std::string("\x1f\x8b", 2), "a gzip file"},
        {std::string("\xfd"
                     "7zXZ\x00",
                     6),
         "an xz file"},
        {"BZh1", "a bzip2 file"},
        {"\x28\xb5\x2f\xfd", "a zstd file"},
        {"PK\x07\x08", "a zip archive"},
        {"\x7f"
         "ELF",
         "an ELF program"},
    };
    for (const auto &[bytes, kind] : cases) {
        SCOPED_TRACE(kind);
        // The 0xFF makes sure that the signature is what refuses the file: by the first-0xFF rule
        // alone, the gzip case would have data at offset 2.
        FilePtr f = file_of(bytes + "\xff");
        bitstream_layout layout = {};
        ASSERT_EQ(find_bitstream_layout(f.get(), &layout), packed_file);
        EXPECT_STREQ(layout.packed_kind, kind);
    }
}

// The offset reported is that of the field's key byte, not of the length or text that runs out.
// The preamble and a field 'a' with "xy" take 13 + 5 bytes, so the next key is expected at 18,
// even where the file ends there and has none.
TEST(FindLayout, SaysWhereAWalkFails) {
    struct Fail {
        std::string bytes;
        bitstream_check check;
        long offset;
        // The byte found in place of a key, for unknown_field_key only; 0 for a field past the
        // end.
        uint8_t key;
    };
    // The third case shows that after a whole preamble a 0xFF is read as a key and refused, not
    // taken as the start of the data.
    const Fail cases[] = {
        {preamble + text_field('a', "xy") + "a" + be(100, 2) + "z", fields_past_end, 18, 0},
        {preamble + text_field('a', "xy") + "z", unknown_field_key, 18, 'z'},
        {preamble + "\xff", unknown_field_key, 13, 0xff},
        {preamble + text_field('b', "xy"), fields_past_end, 18, 0},
    };
    for (const Fail &c : cases) {
        SCOPED_TRACE(c.offset);
        FilePtr f = file_of(c.bytes);
        // Starting from zeros, the expected key of 0 holds whether the walk clears bad_key or
        // leaves it alone.
        bitstream_layout layout = {};
        ASSERT_EQ(find_bitstream_layout(f.get(), &layout), c.check);
        EXPECT_EQ(layout.bad_offset, c.offset);
        EXPECT_EQ(layout.bad_key, c.key);
    }
}

// The file declares 1000 bytes and holds 8 + 991 = 999 after the header, so the numbers for a
// message can be had from the layout alone: the declared length, and the file size less the data
// start.
TEST(FindLayout, TruncatedFileGivesTheCounts) {
    FilePtr f = file_of(fields_header(1000) + sync + std::string(991, '\x33'));
    bitstream_layout layout = {};
    ASSERT_EQ(find_bitstream_layout(f.get(), &layout), data_truncated);
    EXPECT_EQ(layout.declared_length, 1000u);
    EXPECT_EQ(layout.file_size - layout.data_start, 999);
}

TEST(FindLayout, UnreadableFileIsAReadFailure) {
    // A directory opens for reading but every read fails.
    FILE *dir = std::fopen("/", "r");
    ASSERT_NE(dir, nullptr);
    bitstream_layout layout = {};
    // A failed read and the end of a file both come back from stdio as EOF, so this must not be
    // mistaken for no_ff_byte, a file that was read through without finding one.
    EXPECT_EQ(find_bitstream_layout(dir, &layout), file_read_failed);
    std::fclose(dir);
}

// The header removal after the erase, on the file that was checked or on one that has changed.
TEST(RemoveHeader, LeavesTheFileAtTheSecondDataByte) {
    // In the third file only 07 42 are declared data. The sync word and the 0xFF added below lie
    // past the declared two bytes, and the search must count them all the same.
    const std::vector<std::pair<std::string, uint8_t>> files = {
        {"hdr\xff\x42" + sw, 0xff},
        {"\xff\x42" + sw, 0xff},
        {fields_header(2) + "\x07\x42" + sw, 0x07}, // data need not begin with 0xFF...
    };
    for (const auto &[bytes, first_byte] : files) {
        SCOPED_TRACE(bytes.size());
        std::string file_bytes = bytes;
        if (first_byte != 0xff) {
            file_bytes += "\xff"; // ...but must hold one
        }
        FilePtr f = file_of(file_bytes);
        bitstream_layout layout = {};
        ASSERT_EQ(find_bitstream_layout(f.get(), &layout), layout_found);
        uint8_t first = 0;
        // There is no rewind between the two calls, so the removal has to work from wherever the
        // check left the file. It hands over the first data byte separately and leaves the stream
        // at the one after it, here 0x42.
        ASSERT_TRUE(remove_header(f.get(), &layout, &first));
        EXPECT_EQ(first, first_byte);
        EXPECT_EQ(std::getc(f.get()), 0x42);
    }
}

// The layout comes from a complete file and is then used on one cut exactly at the data start, 6
// bytes in the first case and 80 in the second. Seeking to the end of a file succeeds, so only the
// read of the first byte can show that the data are gone.
TEST(RemoveHeader, FileThatEndsBeforeItsDataIsAFailure) {
    const std::pair<std::string, std::string> cases[] = {
        {"header\xff" + sw, "header"},
        {fields_header(8) + sync, fields_header(8)},
    };
    for (const auto &[checked, changed] : cases) {
        SCOPED_TRACE(checked.size());
        FilePtr f = file_of(checked);
        bitstream_layout layout = {};
        ASSERT_EQ(find_bitstream_layout(f.get(), &layout), layout_found);
        FilePtr g = file_of(changed);
        // A marker that must survive: on failure the caller's byte is not written.
        uint8_t first = 0x5a;
        EXPECT_FALSE(remove_header(g.get(), &layout, &first));
        EXPECT_EQ(first, 0x5a);
    }
}

} // namespace
