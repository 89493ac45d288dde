// Where the configuration data of a bitstream file begins.
//
// A bitstream file is a header followed by the configuration data, which runs to the end of the
// file. Two layouts are told apart by the first bytes:
//
//   fields:     00 09 0F F0 0F F0 0F F0 0F F0 00 00 01 (the preamble), then fields of
//               | key 'a'..'d' | length 15..8 | 7..0 | text ... | (design, part, date, time),
//               then | 'e' | length 31..24 | 23..16 | 15..8 | 7..0 | and the data at once.
//   first 0xFF: any other file; the header holds no 0xFF byte and the data begins with the
//               first 0xFF byte of the file.
//
// The fields are walked rather than scanned because a byte of the 'e' length may be 0xFF, and
// the first-0xFF rule would then start the data inside the length.
//
// A file that starts with the magic number of a compressed file, an archive or a program is
// neither: its first 0xFF byte would start "data" that the FPGA cannot take. So are data that
// start with such a magic number (a header in front of a gzip file), and data without the sync
// word AA 99 55 66 in their first 64 KiB: the FPGA finds no configuration in them (a firmware
// image given by mistake). The last one alone may be overridden (flashload --force), for data
// whose sync word comes late.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace boardtools {

constexpr unsigned bitstream_preamble_len = 13;
extern const uint8_t bitstream_preamble[bitstream_preamble_len];
constexpr uint8_t data_start_byte = 0xFF;

enum bitstream_check : int {
    layout_found,      // the data starts at data_start
    no_ff_byte,        // no 0xFF byte in the file (fields layout: in its data)
    fields_past_end,   // the field at bad_offset runs past the end of the file
    unknown_field_key, // bad_key at bad_offset is no field key
    data_truncated,    // fewer bytes after the 'e' length than it declares
    file_read_failed,  // a read or seek of the file failed (errno set)
    packed_file,       // the file starts with the magic number of packed_kind
    start_past_size,   // the data start at or past the file's size (it changed, or lies)
    packed_data,       // the data start with the magic number of packed_kind
    no_sync_word,      // no sync word in the first sync_search_len bytes of the data
    file_short,        // a read ended at delivered, short of the promised bytes from short_from
};

constexpr uint8_t sync_word[] = {0xAA, 0x99, 0x55, 0x66};
constexpr size_t sync_search_len = size_t{64} * 1024;

// The text fields 'a' to 'd' of the fields layout: the design name, the part, the date and the
// time the bitstream was made.
constexpr unsigned bitstream_text_fields = 4;

struct bitstream_layout {
    bool fields;              // the file begins with the preamble
    long data_start;          // offset of the first data byte
    long file_size;           // fields layout; and the size after the header read, as below
    long data_len;            // layout_found, no_sync_word: file_size less data_start
    uint32_t declared_length; // fields layout: the 'e' length
    long bad_offset;          // fields_past_end, unknown_field_key: where the field starts
    uint8_t bad_key;          // unknown_field_key
    const char *packed_kind;  // packed_file: what the file is ("a gzip file", "an ELF program")
    // file_short: whether the header's read ended early, or else the data's from short_from;
    // where it ended (the header's: the offset; the data's: the bytes it got), and the bytes that
    // the file's size promised it.
    bool header_short;
    long short_from;
    long delivered;
    long promised;
    // Fields layout: where the text of field 'a' + i starts and its length, for the fields the
    // walk passed; 0 at an offset for a field not (yet) seen.
    long text_at[bitstream_text_fields];
    uint16_t text_len[bitstream_text_fields];
};

// What a file that starts with these n bytes is, when its magic number says it is no bitstream
// ("a gzip file", "an xz file", "a bzip2 file", "a zstd file", "a zip archive", "an ELF
// program"); nullptr otherwise.
const char *packed_file_kind(const uint8_t *start, size_t n);

// Reads the file from its start and finds where its data begins, then checks the data's start
// and their first sync_search_len bytes, in this order: start_past_size (the size is that of the
// open descriptor once the header has been read: a file that grew while its header was read
// cannot make the data longer than the file), file_short, packed_data, no_sync_word. A read that
// ends before the size measured for it (the header's, or the data's first sync_search_len bytes)
// is file_short, whatever the bytes it got would have given. The file position is left anywhere;
// remove_header() positions it again.
bitstream_check find_bitstream_layout(FILE *file, bitstream_layout *layout);

// Why a file is refused, for any check but layout_found and file_read_failed: the words after
// "Refused FILE: " ("it holds no 0xFF byte, so no configuration data"), into text (n bytes).
void bitstream_refusal(char *text, size_t n, bitstream_check check, const bitstream_layout &layout);

// Why data of data_len bytes are refused from start (bitstream_fits false), or from any start
// when any_start: the words after "Refused FILE: " ("its 300 data bytes from 0x7fffff00, in 2
// packets of 256 bytes, run past the flash's last address 0x7fffffff"), into text (n bytes).
void bitstream_fit_refusal(char *text, size_t n, uint64_t data_len, uint64_t start, bool any_start);

// Skips the header of a file whose layout was found and reads the first data byte into *first,
// leaving the file at the second. First-0xFF layout: reads from the file's start one byte at a
// time until a 0xFF byte; fields layout: seeks to the data start. false when the file ends or a
// read fails before a data byte (the file changed since its layout was found).
bool remove_header(FILE *file, const bitstream_layout *layout, uint8_t *first);

} // namespace boardtools
