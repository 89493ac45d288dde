// The flash of each target that saw an update: where it started, what it received, whether it
// was ended, and whether the flash holds the data of the file that the program which started the
// update read, from its data start, padded with zeros to the packets that carry it.
#include "bitstream/bitstream.h"
#include "sim/core/fnv.h"
#include "sim/launcher/summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

using boardtools::bitstream_check;
using boardtools::bitstream_layout;
using boardtools::bitstream_packet_len;
using boardtools::bitstream_packets;
using boardtools::layout_found;

namespace boardsim {

namespace {

std::string target_name(const std::string &n) {
    return n == "0" ? "local FPGA" : "card " + n;
}

// What the flash should hold for a file: its data, then zeros up to the packet after the last
// whole one. Only the part that the board's image is compared with is read, a piece at a time:
// a device such as /dev/urandom never ends, a regular file's length comes from the file system,
// and a bitstream may be larger than the memory boardsim should take for it.
struct Expected {
    uint64_t length = 0;       // all of it, when known
    bool length_known = false; // false: the file gives more data than the board received
    uint64_t compared = 0;     // its first bytes, those compared with the board's image
    std::string how;           // where the data starts, and how long it is
    // Where the data comes from: a regular file, read again from its data start; any other file
    // (a FIFO cannot be read twice) gave it once, as far as it is compared.
    FILE *file = nullptr;
    std::string held;

    Expected() = default;
    Expected(const Expected &) = delete;
    Expected &operator=(const Expected &) = delete;
    ~Expected() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }

    // The next n bytes of what is compared (n at most what is left of it).
    void next(char *out, size_t n, uint64_t at) {
        size_t got = 0;
        if (file != nullptr) {
            got = std::fread(out, 1, n, file);
        } else if (at < held.size()) {
            got = static_cast<size_t>(std::min<uint64_t>(n, held.size() - at));
            std::memcpy(out, held.data() + at, got);
        }
        std::memset(out + got, 0, n - got); // past the data's end
    }
};

bool expected_image(const std::string &path, uint64_t received, Expected &e, std::string &why_not) {
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        why_not = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bitstream_layout layout = {};
    const bitstream_check check = find_bitstream_layout(file, &layout);
    struct stat st = {};
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    std::fclose(file);
    if (check != layout_found) {
        why_not = path + " has no data start the program accepts";
        return false;
    }
    const auto start = static_cast<uint64_t>(layout.data_start);
    uint64_t data_len = 0;
    if (regular) {
        const auto file_len = static_cast<uint64_t>(st.st_size);
        data_len = file_len > start ? file_len - start : 0;
        e.file = std::fopen(path.c_str(), "rb");
        if (e.file != nullptr && fseeko(e.file, static_cast<off_t>(start), SEEK_SET) != 0) {
            std::fclose(e.file);
            e.file = nullptr; // read as no data, as a file that lost it would be
        }
    } else {
        read_prefix(path, start + received + 1, e.held);
        e.held.erase(0, static_cast<size_t>(std::min<uint64_t>(start, e.held.size())));
        data_len = e.held.size();
    }
    e.length_known = regular || data_len <= received;
    e.how = layout.fields
                ? "after its 'e' length at offset " + std::to_string(layout.data_start)
                : "from its first 0xFF byte at offset " + std::to_string(layout.data_start);
    if (!e.length_known) {
        e.how += ", more than the " + std::to_string(received) + " bytes received";
        e.compared = received;
        return true;
    }
    e.how += ", " + std::to_string(data_len) + " bytes";
    e.length = bitstream_packets(data_len) * bitstream_packet_len;
    e.compared = std::min(received, e.length);
    return true;
}

// The board's image beside what it should hold, a piece of each at a time: whether the two are
// the same bytes, and where they first differ (where the shorter ends, when one is the other's
// beginning). Without an image file the board kept only the image's hash, compared instead.
struct Comparison {
    bool same = false;
    uint64_t first_difference = 0;
};

Comparison compare_bytes(Expected &expected, const std::string *image_file, uint64_t size,
                         const std::string &image_hash) {
    constexpr size_t piece = 65536;
    std::vector<char> want(piece);
    std::vector<char> have(piece);
    // An image file that cannot be read is an empty image.
    FILE *image = image_file != nullptr ? std::fopen(image_file->c_str(), "rb") : nullptr;
    uint64_t hash = fnv1a64_empty;
    uint64_t image_len = 0; // of the image read so far, at most size
    bool image_ended = image == nullptr;
    Comparison c;
    bool found = false;
    for (uint64_t at = 0; at < expected.compared;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(piece, expected.compared - at));
        expected.next(want.data(), n, at);
        for (size_t i = 0; i < n; ++i) {
            hash = fnv1a64_add(hash, static_cast<uint8_t>(want[i]));
        }
        if (!image_ended) {
            const auto asked = static_cast<size_t>(std::min<uint64_t>(n, size - image_len));
            const size_t got = asked == 0 ? 0 : std::fread(have.data(), 1, asked, image);
            image_len += got;
            image_ended = got < n;
            for (size_t i = 0; i < got && !found; ++i) {
                if (have[i] != want[i]) {
                    c.first_difference = at + i;
                    found = true;
                }
            }
        }
        at += n;
    }
    if (image_file != nullptr) {
        // An image longer than what it is compared with differs where the other ends.
        if (!image_ended && image_len < size && std::fgetc(image) != EOF) {
            ++image_len;
        }
        if (image != nullptr) {
            std::fclose(image);
        }
        c.same = !found && image_len == expected.compared;
        if (!found) {
            c.first_difference = std::min(image_len, expected.compared);
        }
    } else {
        c.same = image_hash == fnv1a64_text(hash);
    }
    return c;
}

void compare(const nlohmann::json &t, const std::string &path) {
    const auto size = t["image_size"].get<uint64_t>();
    Expected expected;
    std::string why_not;
    if (!expected_image(path, size, expected, why_not)) {
        std::printf("  data: not compared: %s\n", why_not.c_str());
        return;
    }
    const std::string packets = std::to_string(expected.length / bitstream_packet_len) + " packets";
    const bool whole = expected.length_known && size == expected.length;
    const bool kept = t.contains("image_file");
    const std::string image_file = kept ? t["image_file"].get<std::string>() : "";
    const Comparison c = compare_bytes(expected, kept ? &image_file : nullptr, size,
                                       kept ? "" : t["image_fnv1a64"].get<std::string>());
    const bool equal = whole && c.same;
    const std::string detail = kept && !equal ? " (first difference at image byte " +
                                                    std::to_string(c.first_difference) + ")"
                                              : "";
    if (size == 0 && expected.length_known) {
        std::printf("  data: none received (%s %s would fill %s)\n", path.c_str(),
                    expected.how.c_str(), packets.c_str());
    } else if (equal) {
        std::printf("  data: equals %s %s, padded with zeros to %s\n", path.c_str(),
                    expected.how.c_str(), packets.c_str());
    } else if (!expected.length_known) {
        std::printf("  data: DIFFERS from %s %s%s\n", path.c_str(), expected.how.c_str(),
                    detail.c_str());
    } else {
        std::printf("  data: DIFFERS from %s %s, padded with zeros to %s: %llu bytes received, "
                    "%llu expected%s\n",
                    path.c_str(), expected.how.c_str(), packets.c_str(),
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(expected.length), detail.c_str());
    }
}

} // namespace

// Every target that a program addressed (the select byte on the wire) or that holds an update;
// each update is compared with the file that the program which started it read.
void print_flash_summary(const nlohmann::json &report) {
    if (!report.contains("flash")) {
        return;
    }
    bool any = false;
    for (const auto &item : report["flash"].items()) {
        const nlohmann::json &t = item.value();
        const bool addressed = t["accesses"].get<uint64_t>() > 0;
        if (!t["started"].get<bool>() && t["bytes"].get<uint64_t>() == 0 && !addressed) {
            continue;
        }
        any = true;
        if (!t["started"].get<bool>()) {
            std::printf("Flash of %s: no update was started\n", target_name(item.key()).c_str());
            continue;
        }
        std::printf("Flash of %s: start address %s, %llu bytes received in %llu packets, erase "
                    "%s, update ended with 0: %s\n",
                    target_name(item.key()).c_str(), t["start"].get<std::string>().c_str(),
                    static_cast<unsigned long long>(t["bytes"].get<uint64_t>()),
                    static_cast<unsigned long long>(t["packets"].get<uint64_t>()),
                    t["erased"].get<bool>() ? "done" : "not done",
                    t["ended"].get<bool>() ? "yes" : "no");
        // Words of a packet that never got its last word: counted above, never programmed.
        if (const auto held = t.value("window_bytes", uint64_t{0}); held != 0) {
            const uint64_t unfinished = t["packets"].get<uint64_t>() + 1;
            std::printf("  packet %llu: %llu of its %zu bytes reached the window and were not "
                        "programmed (the packet was never completed)\n",
                        static_cast<unsigned long long>(unfinished),
                        static_cast<unsigned long long>(held),
                        static_cast<size_t>(bitstream_packet_len));
        }
        const std::string input = input_of(report, t["program"]);
        if (!input.empty()) {
            compare(t, input);
        } else {
            std::printf("  data: not compared: the program that started the update opened no "
                        "file the simulator saw\n");
        }
    }
    for (const auto &item : report["absent_target_accesses"].items()) {
        any = true;
        std::printf("Flash of %s: not on the board (reads all ones)\n",
                    target_name(item.key()).c_str());
    }
    if (!any && on_board(report, "flashload")) {
        std::printf("Flash: no target received an update\n");
    }
}

} // namespace boardsim
