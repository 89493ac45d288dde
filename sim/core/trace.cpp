#include "trace.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace boardsim {

Trace::~Trace() {
    flush();
}

void Trace::open(const std::string &path, TraceLevel level) {
    if (path.empty()) {
        return;
    }
    level_ = level;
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
    if (level_ == TraceLevel::full) {
        write(event);
        return;
    }
    const uint64_t n = event.value("n", uint64_t{0});
    if (n != op_) {
        end_operation();
        op_ = n;
    }
    current_.push_back(std::move(event));
}

void Trace::write(const json &event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
}

void Trace::release() {
    for (const json &e : held_) {
        write(e);
    }
    held_.clear();
    holding_ = false;
}

namespace {

// Whether the held records are exactly the window's 64 writes and the messages that carried them.
bool only_window_writes(const std::vector<json> &records, uint32_t first, uint32_t last,
                        unsigned target) {
    constexpr size_t window_words = 64;
    size_t writes = 0;
    for (const json &e : records) {
        const std::string ev = e.value("ev", "");
        if (ev == "spi" && !e.contains("errno")) {
            continue;
        }
        if (ev != "reg_write" || e.value("target", 0U) != target) {
            return false;
        }
        const uint32_t address =
            static_cast<uint32_t>(std::stoul(e.value("addr", "0"), nullptr, 16));
        if (address < first || address > last) {
            return false;
        }
        ++writes;
    }
    return writes == window_words;
}

} // namespace

void Trace::end_operation() {
    if (taken_) {
        held_.insert(held_.end(), std::make_move_iterator(current_.begin()),
                     std::make_move_iterator(current_.end()));
        current_.clear();
        if (only_window_writes(held_, taken_->first, taken_->last, taken_->target)) {
            json &p = taken_->packet;
            p["n"] = held_.front().value("n", uint64_t{0});
            p["n_last"] = held_.back().value("n", uint64_t{0});
            p["start_ns"] =
                held_.front().value("start_ns", held_.front().value("t_ns", uint64_t{0}));
            p["t_ns"] = held_.back().value("t_ns", uint64_t{0});
            write(p);
            held_.clear();
            holding_ = false;
        } else {
            release();
        }
        taken_.reset();
        return;
    }
    if (holding_) {
        held_.insert(held_.end(), std::make_move_iterator(current_.begin()),
                     std::make_move_iterator(current_.end()));
    } else {
        for (const json &e : current_) {
            write(e);
        }
    }
    current_.clear();
}

void Trace::window_opened() {
    if (file_ == nullptr || level_ != TraceLevel::packets) {
        return;
    }
    if (taken_) {
        // The last packet ended in the operation that starts this one: neither stands alone.
        taken_.reset();
        release();
        return;
    }
    release();
    holding_ = true;
}

void Trace::window_taken(json packet, uint32_t window_first, uint32_t window_last,
                         unsigned target) {
    if (holding_) {
        taken_ = Taken{std::move(packet), window_first, window_last, target};
    }
}

void Trace::flush() {
    if (file_ == nullptr) {
        return;
    }
    end_operation();
    release();
    std::fflush(file_);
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
