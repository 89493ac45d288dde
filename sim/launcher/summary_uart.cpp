/*
 * Prints what each UART of the report received, and holds the helpers that the flash and I2C
 * summaries share: looking up programs and their input files, reading the start of a file, and
 * escaping text. None of them keeps state; each works from its arguments alone. The report is
 * const, so indexing it cannot add a missing key: "programs", and the fields read from each entry,
 * have to be there already.
 */
#include "sim/launcher/summary.h"

#include <cstdio>

namespace boardsim {

bool on_board(const nlohmann::json &report, const std::string &name) {
    for (const nlohmann::json &p : report["programs"]) {
        if (p["name"] == name) {
            return true;
        }
    }
    return false;
}

std::string input_of(const nlohmann::json &report, const nlohmann::json &index) {
    // A null or other non-number index becomes -1 and ends as "", like one past the last program.
    const int i = index.is_number() ? index.get<int>() : -1;
    if (i < 0 || static_cast<size_t>(i) >= report["programs"].size()) {
        return "";
    }
    return report["programs"][static_cast<size_t>(i)]["input"].get<std::string>();
}

bool read_prefix(const std::string &path, uint64_t n, std::string &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    char buf[65536];
    while (out.size() < n) {
        // The last piece is cut to what is left, so out never exceeds n: for 100000 bytes, 65536
        // are asked for and then 34464.
        const uint64_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const size_t got = std::fread(buf, 1, static_cast<size_t>(want), f);
        if (got == 0) {
            break;
        }
        out.append(buf, got);
    }
    std::fclose(f);
    return true;
}

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative; as unsigned it passes the 0x7F
        // test and prints as \xe9.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void print_uart_summary(const nlohmann::json &report) {
    if (!report.contains("uart")) {
        return;
    }
    bool any = false;
    for (const auto &item : report["uart"].items()) {
        // One UART with a status read or some text is enough to have all of them printed below,
        // the silent ones included.
        any = any || item.value()["status_reads"].get<uint64_t>() > 0 ||
              !item.value()["text"].get<std::string>().empty();
    }
    if (!any && !on_board(report, "bridgeid")) {
        return;
    }
    for (const auto &item : report["uart"].items()) {
        const std::string text = item.value()["text"].get<std::string>();
        const uint64_t characters = item.value()["characters"].get<uint64_t>();
        const uint64_t reads = item.value()["status_reads"].get<uint64_t>();
        const uint64_t full = item.value()["full_reads"].get<uint64_t>();
        if (text.empty()) {
            std::printf("UART %s: received nothing (%llu status reads)\n", item.key().c_str(),
                        static_cast<unsigned long long>(reads));
        } else {
            // The dots mean that the report counts more characters than its text holds. The
            // comparison uses the raw text, as escaping makes it longer.
            std::printf("UART %s: received %llu characters \"%s%s\" (%llu status reads, %llu "
                        "showed the transmitter full)\n",
                        item.key().c_str(), static_cast<unsigned long long>(characters),
                        escaped(text).c_str(), characters > text.size() ? "..." : "",
                        static_cast<unsigned long long>(reads),
                        static_cast<unsigned long long>(full));
        }
    }
}

} // namespace boardsim
