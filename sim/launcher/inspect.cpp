/*
 * Opens a file, has its layout found by the shared bitstream code, and prints to standard output
 * what flashload would make of it, ending in a verdict that is also the return value. The checks
 * go from coarse to fine: the open, the layout, the data and its packets, the sync word, the fit
 * in the flash, then the modelled time. A refusal ends the report at the first point where nothing
 * more can be said. One open file serves all the steps, and each reading helper seeks first, so
 * none depends on where the last one stopped.
 */
#include "sim/launcher/inspect.h"

#include "bitstream/bitstream.h"
#include "bitstream/packets.h"
#include "common/input_file.h"
#include "sim/core/scenario.h"
#include "sim/core/time_units.h"
#include "sim/launcher/flashload_time.h"
#include "sim/launcher/summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using boardtools::bitstream_check;
using boardtools::bitstream_fit_refusal;
using boardtools::bitstream_fits;
using boardtools::bitstream_last_start;
using boardtools::bitstream_layout;
using boardtools::bitstream_packet_len;
using boardtools::bitstream_packets;
using boardtools::bitstream_text_fields;
using boardtools::data_truncated;
using boardtools::file_read_failed;
using boardtools::input_file_size;
using boardtools::input_open;
using boardtools::layout_found;
using boardtools::no_sync_word;
using boardtools::open_input_file;
using boardtools::packed_data;
using boardtools::packed_file;

namespace boardsim {

namespace {

// Raw bytes in file order. Its length also sets how much find_sync carries from one chunk to the
// next.
const std::string sync_word("\xAA\x99\x55\x66", 4);
// In the order of the layout's text_at and text_len: index i is the field lettered 'a' + i, so a
// name moved here would be printed beside the wrong letter.
constexpr const char *field_names[bitstream_text_fields] = {"design", "part", "date", "time"};

constexpr size_t scan_chunk = size_t{64} * 1024;

struct FileCloser {
    void operator()(FILE *f) const { (void)std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// len bytes from offset at, or fewer where the file ends.
std::string read_at(FILE *file, long at, size_t len) {
    // Made at full length for fread to fill, then cut to the count it returns, so a short read
    // leaves no zero bytes at the end. A failed seek gives an empty string, as reading at the end
    // of the file does.
    std::string bytes(len, '\0');
    if (std::fseek(file, at, SEEK_SET) != 0) {
        return "";
    }
    bytes.resize(std::fread(bytes.data(), 1, len, file));
    return bytes;
}

// Where the sync word first starts at or after offset start, in chunks, so that a large file is
// read only up to it; npos when it is not there.
size_t find_sync(FILE *file, long start) {
    if (std::fseek(file, start, SEEK_SET) != 0) {
        return std::string::npos;
    }
    std::vector<char> chunk(scan_chunk);
    std::string window; // the end of the chunk before, for a word across two chunks
    // The file offset of window[0], kept in step with each erase below so that a match in the
    // window converts to a place in the file.
    size_t window_at = static_cast<size_t>(start);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        if (got == 0) {
            return std::string::npos;
        }
        window.append(chunk.data(), got);
        const size_t at = window.find(sync_word);
        if (at != std::string::npos) {
            return window_at + at;
        }
        // Three bytes are kept, one less than the word, so a word already searched for cannot be
        // found again but a split one can. With start 0 and the word at 65534, the first chunk
        // holds two of its bytes; window_at becomes 65533, and the next search finds the word at
        // 1, giving 65534. The min covers a window shorter than three bytes.
        const size_t keep = std::min(window.size(), sync_word.size() - 1);
        window_at += window.size() - keep;
        window.erase(0, window.size() - keep);
    }
}

// Why flashload refuses the file, in the words of its check.
std::string refusal(bitstream_check check, const bitstream_layout &layout) {
    if (check == file_read_failed) {
        return std::string("it cannot be read: ") + std::strerror(errno);
    }
    char why[256];
    bitstream_refusal(why, sizeof why, check, layout);
    return why;
}

void print_fields(FILE *file, const bitstream_layout &layout) {
    std::printf("layout: header fields (the 13-byte preamble, then fields 'a' to 'e')\n");
    for (unsigned i = 0; i < bitstream_text_fields; ++i) {
        // Offset 0 lies in the preamble, so it can only mean that the field has no text to show;
        // the layout starts zeroed in inspect.
        if (layout.text_at[i] == 0) {
            continue;
        }
        std::string text = read_at(file, layout.text_at[i], layout.text_len[i]);
        if (!text.empty() && text.back() == '\0') {
            text.pop_back(); // the fields carry C strings
        }
        std::printf("  %-6s ('%c'): %s\n", field_names[i], 'a' + i, text.c_str());
    }
}

// Microsecond resolution: 1500000 ns gives "0.001500 s". Even the largest uint64_t, about
// 18446744073.7 s, takes 20 characters and fits the buffer.
std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s",
                  static_cast<double>(ns) / TimeUnits<double>::ns_per_s);
    return text;
}

// The time of flashload 0 0 FILE at each batch size, in the words of the run's summary.
void print_time(const std::string &scenario, uint64_t data_len) {
    // An empty object stands for a scenario that changes nothing, so the default board is timed.
    const nlohmann::json board =
        scenario.empty() ? nlohmann::json::object() : read_scenario_file(scenario);
    for (const unsigned batch : {1U, 32U}) {
        const FlashloadTime t = flashload_time(
            board, scenario.empty() ? "(default board)" : scenario, 0, data_len, batch);
        // Ends the loop too: when batch 1 does not finish, batch 32 is not tried. The verdict in
        // inspect does not depend on this.
        if (!t.finishes) {
            std::printf("modelled time: none, flashload would not finish on this board: %s\n",
                        t.why.c_str());
            return;
        }
        // The total printed is the sum of the four parts listed after it.
        const ClockState &c = t.clock;
        std::printf("modelled time of flashload --batch %u 0 0 FILE without faults: %s (waits %s "
                    "in %llu calls, on the wire %s, chip-select changes %s in %llu, kernel calls "
                    "%s in %llu)\n",
                    batch, seconds(c.wait_ns + c.wire_ns + c.cs_change_ns + c.call_ns).c_str(),
                    seconds(c.wait_ns).c_str(), static_cast<unsigned long long>(c.waits),
                    seconds(c.wire_ns).c_str(), seconds(c.cs_change_ns).c_str(),
                    static_cast<unsigned long long>(c.cs_changes), seconds(c.call_ns).c_str(),
                    static_cast<unsigned long long>(c.calls));
    }
}

} // namespace

int inspect(const std::string &path, const std::string &scenario) {
    // As flashload opens it: without waiting, and only a regular file.
    FILE *opened = nullptr;
    unsigned mode = 0;
    const input_open result = open_input_file(path.c_str(), &opened, &mode);
    if (result == input_open::failed) {
        std::printf("%s: cannot be opened: %s\nflashload would refuse it\n", path.c_str(),
                    std::strerror(errno));
        return 1;
    }
    if (result == input_open::not_regular) {
        std::printf("%s: flashload would refuse it: it is %s, not a regular file\n", path.c_str(),
                    file_kind(mode));
        return 1;
    }
    // Owns the stream from here, so each return below closes it; opened stays usable as a plain
    // pointer to the same stream.
    File file(opened);
    bitstream_layout layout = {};
    const bitstream_check check = find_bitstream_layout(file.get(), &layout);
    // The layout's own size is used only for the two results that go on to the data. For the
    // others the stream is asked, and a negative answer counts as 0; that size is only printed,
    // never used in a subtraction.
    const size_t size = check == layout_found || check == no_sync_word
                            ? static_cast<size_t>(layout.file_size)
                            : static_cast<size_t>(std::max<int64_t>(input_file_size(opened), 0));
    std::printf("%s: %zu bytes\n", path.c_str(), size);

    // Packed results are tested before the header fields, so a packed file gets the warning alone
    // even if layout.fields is set.
    if (check == packed_file) {
        std::printf("warning: it is %s, not a bitstream\n", layout.packed_kind);
    } else if (check == packed_data) {
        std::printf("warning: its data are %s, not a bitstream\n", layout.packed_kind);
    } else if (layout.fields) {
        print_fields(file.get(), layout);
        if (check == layout_found || check == no_sync_word || check == data_truncated) {
            std::printf("  data length ('e'): %lu bytes\n",
                        static_cast<unsigned long>(layout.declared_length));
        }
    } else if (check == layout_found || check == no_sync_word) {
        std::printf("layout: raw, the data starts at the first 0xFF byte\n");
    } else {
        std::printf("layout: raw (no preamble)\n");
    }
    // A missing sync word is not refused yet: --force can override it, so the data, packets and
    // fit are reported first.
    if (check != layout_found && check != no_sync_word) {
        std::printf("flashload would refuse it: %s\n", refusal(check, layout).c_str());
        return 1;
    }

    // The data runs to the end of the file, whatever length the header declares. With data_start
    // 100, a declared length of 990 and a file of 1100 bytes, data_len is 1000 and 10 bytes are
    // reported as extra.
    const auto start = static_cast<size_t>(layout.data_start);
    const size_t data_len = size - start;
    std::printf("data: from offset %zu, %zu bytes", start, data_len);
    if (layout.fields && data_len != layout.declared_length) {
        std::printf(" (%zu after the declared length, sent too)",
                    data_len - layout.declared_length);
    }
    std::printf("\npackets: %zu of %zu bytes, the last one padded with zeros\n",
                static_cast<size_t>(bitstream_packets(data_len)),
                static_cast<size_t>(bitstream_packet_len));
    std::fflush(stdout); // the layout before the search through the data
    // Searching from data_start keeps a match in the header from counting. The result is a file
    // offset, hence the subtraction: data from 100 and the word at 148 print 48. Only this line of
    // the report uses it; the verdict rests on check.
    const size_t sync = find_sync(file.get(), layout.data_start);
    if (sync != std::string::npos) {
        std::printf("sync word AA 99 55 66: at data offset %zu\n", sync - start);
    } else {
        std::printf("sync word AA 99 55 66: not in the data (an FPGA would not configure from "
                    "it)\n");
    }
    // flashload's own decision: the start address given is judged as flashload judges it, and a
    // file that fits from none is refused whatever the address.
    const bool fits = bitstream_fits(data_len, 0);
    char why_not[256] = "";
    if (fits) {
        std::printf("start address: at most 0x%llx, for its packets to end within the flash\n",
                    static_cast<unsigned long long>(bitstream_last_start(data_len)));
    } else {
        bitstream_fit_refusal(why_not, sizeof why_not, data_len, 0, true);
    }
    // Returns 1 even where --force would take the file, as the verdict is for flashload without
    // options. The size limit is not lifted by --force, so why_not is given as a second reason.
    if (check == no_sync_word) {
        std::printf("flashload would refuse it: %s\n", refusal(check, layout).c_str());
        if (fits) {
            std::printf("flashload --force would take it\n");
        } else {
            std::printf("flashload --force would refuse it too: %s\n", why_not);
        }
        return 1;
    }
    if (!fits) {
        std::printf("flashload would refuse it: %s\n", why_not);
        return 1;
    }
    // Reached only by a file that flashload takes, so no time is modelled for a refused one.
    print_time(scenario, data_len);
    std::printf("flashload would take it\n");
    return 0;
}

} // namespace boardsim
