#include "summary.h"

#include <cstdio>

namespace boardsim {

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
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

void print_uart_summary(const nlohmann::json &report, const RunInfo &run) {
    if (!report.contains("uart")) {
        return;
    }
    bool any = false;
    for (const auto &item : report["uart"].items()) {
        any = any || item.value()["status_reads"].get<uint64_t>() > 0 ||
              !item.value()["text"].get<std::string>().empty();
    }
    if (!any && run.program != "bridgeid") {
        return;
    }
    for (const auto &item : report["uart"].items()) {
        const std::string text = item.value()["text"].get<std::string>();
        const uint64_t reads = item.value()["status_reads"].get<uint64_t>();
        const uint64_t full = item.value()["full_reads"].get<uint64_t>();
        if (text.empty()) {
            std::printf("UART %s: received nothing (%llu status reads)\n", item.key().c_str(),
                        static_cast<unsigned long long>(reads));
        } else {
            std::printf("UART %s: received %zu characters \"%s\" (%llu status reads, %llu showed "
                        "the transmitter full)\n",
                        item.key().c_str(), text.size(), escaped(text).c_str(),
                        static_cast<unsigned long long>(reads),
                        static_cast<unsigned long long>(full));
        }
    }
}

} // namespace boardsim
