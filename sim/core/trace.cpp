#include "trace.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace boardsim {

Trace::~Trace() {
    flush();
}

void Trace::open(const std::string &path) {
    if (path.empty()) {
        return;
    }
    // "-" is standard output, through a descriptor of the trace's own: a program that closes or
    // redirects its standard output does not take the trace with it.
    if (path == "-") {
        const int fd = dup(STDOUT_FILENO);
        file_ = fd < 0 ? nullptr : fdopen(fd, "w");
    } else {
        file_ = std::fopen(path.c_str(), "w");
    }
    if (file_ == nullptr) {
        throw ScenarioError("cannot write the trace " + path + ": " + std::strerror(errno));
    }
}

void Trace::record(uint64_t time_ns, json event) {
    if (file_ == nullptr) {
        return;
    }
    event["t_ns"] = time_ns;
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
}

void Trace::flush() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

std::string hex_bytes(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

} // namespace boardsim
