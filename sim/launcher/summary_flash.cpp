// The flash of each target that saw an update: where it started, what it received, whether it
// was ended, and whether the flash holds the data of the file that the program which started the
// update read, from its data start, padded with zeros to the packets that carry it.
#include "bitstream.h"
#include "fnv.h"
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace boardsim {

namespace {

std::string target_name(const std::string &n) {
    return n == "0" ? "local FPGA" : "card " + n;
}

std::string fnv1a64(const std::string &bytes) {
    uint64_t h = fnv1a64_empty;
    for (const char c : bytes) {
        h = fnv1a64_add(h, static_cast<uint8_t>(c));
    }
    return fnv1a64_text(h);
}

// What the flash should hold for a file: its data, then zeros up to the packet after the last
// whole one. Only the part that the board's image is compared with is read: a device such as
// /dev/urandom never ends, and a regular file's length comes from the file system.
struct Expected {
    std::string prefix;        // the first bytes of what the flash should hold
    uint64_t length = 0;       // all of it, when known
    bool length_known = false; // false: the file gives more data than the board received
    std::string how;           // where the data starts, and how long it is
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
    std::string bytes;
    read_prefix(path, start + received + 1, bytes);
    std::string data = bytes.size() > start ? bytes.substr(static_cast<size_t>(start)) : "";
    uint64_t data_len = data.size();
    if (regular) {
        const auto file_len = static_cast<uint64_t>(st.st_size);
        data_len = file_len > start ? file_len - start : 0;
    }
    e.length_known = regular || data.size() <= received;
    e.how = layout.fields
                ? "after its 'e' length at offset " + std::to_string(layout.data_start)
                : "from its first 0xFF byte at offset " + std::to_string(layout.data_start);
    if (!e.length_known) {
        e.how += ", more than the " + std::to_string(received) + " bytes received";
        e.prefix = data.substr(0, static_cast<size_t>(received));
        return true;
    }
    e.how += ", " + std::to_string(data_len) + " bytes";
    e.length = bitstream_packets(data_len) * bitstream_packet_len;
    data.resize(static_cast<size_t>(std::min(received, e.length)), '\0');
    e.prefix = data;
    return true;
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
    bool equal = false;
    std::string detail;
    if (t.contains("image_file")) {
        std::string image;
        read_prefix(t["image_file"].get<std::string>(), size, image);
        equal = whole && image == expected.prefix;
        if (!equal) {
            size_t at = 0;
            while (at < image.size() && at < expected.prefix.size() &&
                   image[at] == expected.prefix[at]) {
                ++at;
            }
            detail = " (first difference at image byte " + std::to_string(at) + ")";
        }
    } else {
        equal = whole && t["image_fnv1a64"] == fnv1a64(expected.prefix);
    }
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
