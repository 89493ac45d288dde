// The flash of each target that saw an update: where it started, what it received, whether it
// was ended, and, for the target that flashload addressed, whether the flash holds the file's
// data from its data start, padded with zeros to the packets that carry it.
#include "bitstream.h"
#include "summary.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace boardsim {

namespace {

constexpr size_t packet_len = 256;
constexpr uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr uint64_t fnv_prime = 0x100000001b3ULL;

std::string target_name(const std::string &n) {
    return n == "0" ? "local FPGA" : "card " + n;
}

// flashload's three arguments are the last three words: its options come before them.
constexpr size_t flashload_args = 3;

const std::string &flashload_arg(const RunInfo &run, size_t n) {
    return run.argv[run.argv.size() - flashload_args + n];
}

// The target that flashload's first argument names, or -1.
int addressed_target(const RunInfo &run) {
    if (run.program != "flashload" || run.argv.size() <= flashload_args) {
        return -1;
    }
    const std::string &a = flashload_arg(run, 0);
    if (a.size() == 1 && a[0] >= '0' && a[0] <= '7') {
        return a[0] - '0';
    }
    if (a.size() == 3 && a[0] == '0' && a[1] == 'x' && a[2] >= '0' && a[2] <= '7') {
        return a[2] - '0';
    }
    return -1;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fnv1a64(const std::string &bytes) {
    uint64_t h = fnv_offset;
    for (const char c : bytes) {
        h = (h ^ static_cast<uint8_t>(c)) * fnv_prime;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// What the flash should hold for this file: its data, then zeros up to the packet after the
// last whole one. Empty with a reason when the file gives no data.
std::string expected_image(const std::string &path, std::string &how, std::string &why_not) {
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        why_not = "cannot open " + path + ": " + std::strerror(errno);
        return "";
    }
    bitstream_layout layout = {};
    const bitstream_check check = find_bitstream_layout(file, &layout);
    std::fclose(file);
    if (check != layout_found) {
        why_not = path + " has no data start the program accepts";
        return "";
    }
    const std::string bytes = read_all(path);
    std::string data = bytes.substr(static_cast<size_t>(layout.data_start));
    how = layout.fields ? "after its 'e' length at offset " + std::to_string(layout.data_start)
                        : "from its first 0xFF byte at offset " + std::to_string(layout.data_start);
    how += ", " + std::to_string(data.size()) + " bytes";
    data.resize((data.size() / packet_len + 1) * packet_len, '\0');
    return data;
}

void compare(const nlohmann::json &t, const std::string &path) {
    std::string how;
    std::string why_not;
    const std::string expected = expected_image(path, how, why_not);
    if (expected.empty()) {
        std::printf("  data: not compared: %s\n", why_not.c_str());
        return;
    }
    const auto size = t["image_size"].get<size_t>();
    const std::string packets = std::to_string(expected.size() / packet_len) + " packets";
    bool equal = false;
    std::string detail;
    if (t.contains("image_file")) {
        const std::string image = read_all(t["image_file"].get<std::string>());
        equal = image == expected;
        if (!equal) {
            size_t at = 0;
            while (at < image.size() && at < expected.size() && image[at] == expected[at]) {
                ++at;
            }
            detail = " (first difference at image byte " + std::to_string(at) + ")";
        }
    } else {
        equal = size == expected.size() && t["image_fnv1a64"] == fnv1a64(expected);
    }
    if (size == 0) {
        std::printf("  data: none received (%s %s would fill %s)\n", path.c_str(), how.c_str(),
                    packets.c_str());
    } else if (equal) {
        std::printf("  data: equals %s %s, padded with zeros to %s\n", path.c_str(), how.c_str(),
                    packets.c_str());
    } else {
        std::printf("  data: DIFFERS from %s %s, padded with zeros to %s: %zu bytes received, "
                    "%zu expected%s\n",
                    path.c_str(), how.c_str(), packets.c_str(), size, expected.size(),
                    detail.c_str());
    }
}

} // namespace

void print_flash_summary(const nlohmann::json &report, const RunInfo &run) {
    if (!report.contains("flash")) {
        return;
    }
    const int addressed = addressed_target(run);
    bool any = false;
    for (const auto &item : report["flash"].items()) {
        const nlohmann::json &t = item.value();
        const bool mine = std::to_string(addressed) == item.key();
        if (!t["started"].get<bool>() && t["bytes"].get<uint64_t>() == 0 && !mine) {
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
        if (mine) {
            compare(t, flashload_arg(run, 2));
        }
    }
    if (addressed >= 0 && !report["flash"].contains(std::to_string(addressed))) {
        std::printf("Flash of %s: not on the board (reads all ones)\n",
                    target_name(std::to_string(addressed)).c_str());
    } else if (!any && run.program == "flashload") {
        std::printf("Flash: no target received an update\n");
    }
}

} // namespace boardsim
