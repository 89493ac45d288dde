#include "bitstream/bitstream.h"

#include "bitstream/packets.h"
#include "common/plural.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sys/stat.h>

namespace boardtools {

const uint8_t bitstream_preamble[bitstream_preamble_len] = {
    0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};

namespace {

constexpr uint8_t first_text_key = 'a';
constexpr uint8_t last_text_key = 'd';
constexpr uint8_t data_key = 'e';
constexpr unsigned text_length_len = 2;
constexpr unsigned data_length_len = 4;
constexpr unsigned bits_per_byte = 8;

struct magic_number {
    const char *kind;
    uint8_t bytes[6];
    size_t len;
};

// bzip2 carries its block size as a digit after "BZh"; zip's local, empty and spanned archives
// each have their own signature.
constexpr magic_number magic_numbers[] = {
    {"a gzip file", {0x1F, 0x8B}, 2},
    {"an xz file", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},
    {"a zstd file", {0x28, 0xB5, 0x2F, 0xFD}, 4},
    {"a zip archive", {'P', 'K', 0x03, 0x04}, 4},
    {"a zip archive", {'P', 'K', 0x05, 0x06}, 4},
    {"a zip archive", {'P', 'K', 0x07, 0x08}, 4},
    {"an ELF program", {0x7F, 'E', 'L', 'F'}, 4},
};
constexpr const char *bzip2_kind = "a bzip2 file";
constexpr const char *short_cause =
    " (it shrank while it was read, or its file system reports more than it holds)";
constexpr uint8_t bzip2_magic[] = {'B', 'Z', 'h'};
constexpr size_t bzip2_magic_len = sizeof bzip2_magic + 1;

// Reads a big-endian number of n bytes. false at the end of the file or on a read error.
bool read_be(FILE *file, unsigned n, uint32_t *value) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const int c = std::getc(file);
        if (c == EOF) {
            return false;
        }
        v = v << bits_per_byte | static_cast<uint32_t>(c);
    }
    *value = v;
    return true;
}

// Reads on from the file position until a 0xFF byte: true with the file just past it.
bool skip_to_ff(FILE *file) {
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        if (c == data_start_byte) {
            return true;
        }
    }
    return false;
}

// A read of the header found the end of the file, or failed. An end before the size measured for
// the file is no end of its bytes: the file delivered less than it promised (it shrank, or its
// file system reports more than it holds), and what at_end would say of it is not known.
bitstream_check end_of_file(FILE *file, long size, bitstream_check at_end,
                            bitstream_layout *layout) {
    if (std::ferror(file) != 0) {
        return file_read_failed;
    }
    const long at = std::ftell(file);
    if (at < 0) {
        return file_read_failed;
    }
    if (at < size) {
        layout->header_short = true;
        layout->delivered = at;
        layout->promised = size;
        return file_short;
    }
    return at_end;
}

bitstream_check find_first_ff(FILE *file, bitstream_layout *layout) {
    struct stat status = {};
    if (fstat(fileno(file), &status) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        return file_read_failed;
    }
    if (!skip_to_ff(file)) {
        return end_of_file(file, static_cast<long>(status.st_size), no_ff_byte, layout);
    }
    layout->data_start = std::ftell(file) - 1;
    return layout->data_start < 0 ? file_read_failed : layout_found;
}

// Walks the fields that follow the preamble up to the data.
bitstream_check walk_fields(FILE *file, bitstream_layout *layout) {
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return file_read_failed;
    }
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, bitstream_preamble_len, SEEK_SET) != 0) {
        return file_read_failed;
    }
    layout->file_size = size;
    // Each field takes at least three bytes, so the walk ends within the file.
    for (long at = bitstream_preamble_len;;) {
        layout->bad_offset = at;
        const int key = std::getc(file);
        if (key == EOF) {
            return end_of_file(file, size, fields_past_end, layout);
        }
        const bool text = key >= first_text_key && key <= last_text_key;
        if (!text && key != data_key) {
            layout->bad_key = static_cast<uint8_t>(key);
            return unknown_field_key;
        }
        uint32_t length = 0;
        const unsigned length_len = text ? text_length_len : data_length_len;
        if (!read_be(file, length_len, &length)) {
            return end_of_file(file, size, fields_past_end, layout);
        }
        at += 1 + static_cast<long>(length_len);
        if (!text) {
            layout->data_start = at;
            layout->declared_length = length;
            if (size - at < static_cast<long>(length)) {
                return data_truncated;
            }
            return skip_to_ff(file) ? layout_found : end_of_file(file, size, no_ff_byte, layout);
        }
        if (size - at < static_cast<long>(length)) {
            return fields_past_end;
        }
        const auto field = static_cast<unsigned>(key - first_text_key);
        layout->text_at[field] = at;
        layout->text_len[field] = static_cast<uint16_t>(length);
        at += static_cast<long>(length);
        // Read, not skipped: a file that ends inside the text is found where it ended.
        for (uint32_t i = 0; i < length; ++i) {
            if (std::getc(file) == EOF) {
                return end_of_file(file, size, fields_past_end, layout);
            }
        }
    }
}

// The data once their start is known: the size of the open file now, a magic number at their
// start, and the sync word. The search reads no further than that size, so that bytes which
// appear behind it later are found where the data are sent, as a change of the file.
bitstream_check check_data(FILE *file, bitstream_layout *layout) {
    uint8_t scan[sync_search_len];
    struct stat status = {};
    if (fstat(fileno(file), &status) != 0) {
        return file_read_failed;
    }
    layout->file_size = static_cast<long>(status.st_size);
    if (layout->data_start >= layout->file_size) {
        return start_past_size;
    }
    layout->data_len = layout->file_size - layout->data_start;
    if (std::fseek(file, layout->data_start, SEEK_SET) != 0) {
        return file_read_failed;
    }
    // Kept: bounded on purpose, only the data's first sync_search_len bytes are read ahead of the
    // erase. Reading the whole file here would not stop it changing afterwards; the stream holds
    // every later byte to the size measured here and stops where the file differs from it.
    const size_t want = std::min(sizeof scan, static_cast<size_t>(layout->data_len));
    const size_t got = std::fread(scan, 1, want, file);
    if (got < want && std::ferror(file) != 0) {
        return file_read_failed;
    }
    if (got < want) {
        layout->short_from = layout->data_start;
        layout->delivered = static_cast<long>(got);
        layout->promised = static_cast<long>(want);
        return file_short;
    }
    layout->packed_kind = packed_file_kind(scan, got);
    if (layout->packed_kind != nullptr) {
        return packed_data;
    }
    const uint8_t *const begin = scan;
    const uint8_t *const end = scan + got;
    const bool synced = std::search(begin, end, std::begin(sync_word), std::end(sync_word)) != end;
    return synced ? layout_found : no_sync_word;
}

} // namespace

const char *packed_file_kind(const uint8_t *start, size_t n) {
    for (const magic_number &m : magic_numbers) {
        if (n >= m.len && std::memcmp(start, m.bytes, m.len) == 0) {
            return m.kind;
        }
    }
    if (n >= bzip2_magic_len && std::memcmp(start, bzip2_magic, sizeof bzip2_magic) == 0 &&
        start[sizeof bzip2_magic] >= '1' && start[sizeof bzip2_magic] <= '9') {
        return bzip2_kind;
    }
    return nullptr;
}

bitstream_check find_bitstream_layout(FILE *file, bitstream_layout *layout) {
    *layout = {};
    uint8_t start[bitstream_preamble_len];
    const size_t got = std::fread(start, 1, sizeof start, file);
    if (got < sizeof start && std::ferror(file) != 0) {
        return file_read_failed;
    }
    layout->packed_kind = packed_file_kind(start, got);
    if (layout->packed_kind != nullptr) {
        return packed_file;
    }
    layout->fields =
        got == sizeof start && std::memcmp(start, bitstream_preamble, sizeof start) == 0;
    const bitstream_check found =
        layout->fields ? walk_fields(file, layout) : find_first_ff(file, layout);
    return found == layout_found ? check_data(file, layout) : found;
}

void bitstream_refusal(char *text, size_t n, bitstream_check check,
                       const bitstream_layout &layout) {
    switch (check) {
    case layout_found:
    case file_read_failed:
        break;
    case no_ff_byte:
        (void)std::snprintf(text, n, "%s",
                            layout.fields ? "its configuration data holds no 0xFF byte"
                                          : "it holds no 0xFF byte, so no configuration data");
        return;
    case fields_past_end:
        (void)std::snprintf(text, n, "its header field at offset %ld runs past the end of the file",
                            layout.bad_offset);
        return;
    case unknown_field_key:
        (void)std::snprintf(text, n, "unknown header field key 0x%02x at offset %ld",
                            layout.bad_key, layout.bad_offset);
        return;
    case data_truncated:
        (void)std::snprintf(text, n,
                            "it holds %ld of the %lu configuration data %s that its header "
                            "declares (truncated?)",
                            layout.file_size - layout.data_start,
                            static_cast<unsigned long>(layout.declared_length),
                            plural(static_cast<int64_t>(layout.declared_length), "byte", "bytes"));
        return;
    case packed_file:
        (void)std::snprintf(text, n, "it is %s, not a bitstream", layout.packed_kind);
        return;
    case packed_data:
        (void)std::snprintf(text, n,
                            "its configuration data from offset %ld are %s, not a bitstream",
                            layout.data_start, layout.packed_kind);
        return;
    case start_past_size:
        (void)std::snprintf(text, n,
                            "its configuration data would start at offset %ld, at or past its size "
                            "of %ld %s (it changed while it was read)",
                            layout.data_start, layout.file_size,
                            plural(layout.file_size, "byte", "bytes"));
        return;
    case file_short:
        if (layout.header_short) {
            (void)std::snprintf(text, n, "it ended at offset %ld of the %ld %s its size promises%s",
                                layout.delivered, layout.promised,
                                plural(layout.promised, "byte", "bytes"), short_cause);
        } else {
            (void)std::snprintf(text, n,
                                "its configuration data from offset %ld delivered %ld of the %ld "
                                "%s its size promises%s",
                                layout.short_from, layout.delivered, layout.promised,
                                plural(layout.promised, "byte", "bytes"), short_cause);
        }
        return;
    case no_sync_word:
        (void)std::snprintf(
            text, n,
            "its configuration data hold no sync word AA 99 55 66 in their first %zu "
            "bytes, so no FPGA would configure from them (--force programs them "
            "anyway)",
            sync_search_len);
        return;
    }
    (void)std::snprintf(text, n, "%s", "");
}

void bitstream_fit_refusal(char *text, size_t n, uint64_t data_len, uint64_t start,
                           bool any_start) {
    const uint64_t packets = bitstream_packets(data_len);
    char from[32] = "";
    if (!any_start) {
        (void)std::snprintf(from, sizeof from, " from 0x%llx",
                            static_cast<unsigned long long>(start));
    }
    (void)std::snprintf(text, n,
                        "its %llu data %s%s, in %llu %s of %llu bytes, run past the flash's last "
                        "address 0x%llx%s",
                        static_cast<unsigned long long>(data_len),
                        plural(static_cast<int64_t>(data_len), "byte", "bytes"), from,
                        static_cast<unsigned long long>(packets),
                        plural(static_cast<int64_t>(packets), "packet", "packets"),
                        static_cast<unsigned long long>(bitstream_packet_len),
                        static_cast<unsigned long long>(flash_address_end - 1),
                        any_start ? " from any start address" : "");
}

bool remove_header(FILE *file, const bitstream_layout *layout, uint8_t *first) {
    if (!layout->fields) {
        if (std::fseek(file, 0, SEEK_SET) != 0 || !skip_to_ff(file)) {
            return false;
        }
        *first = data_start_byte;
        return true;
    }
    if (std::fseek(file, layout->data_start, SEEK_SET) != 0) {
        return false;
    }
    const int c = std::getc(file);
    if (c == EOF) {
        return false;
    }
    *first = static_cast<uint8_t>(c);
    return true;
}

} // namespace boardtools
