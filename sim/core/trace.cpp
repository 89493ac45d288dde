#include "trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

Trace::~Trace() {
    flush();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Trace::open(const std::string &path, TraceState *buffer) {
    if (path.empty()) {
        return;
    }
    int flags = O_WRONLY | O_CLOEXEC;
    if (buffer == nullptr) {
        own_ = std::make_unique<TraceState>();
        buffer = own_.get();
        flags |= O_CREAT | O_TRUNC;
    }
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) {
        throw ScenarioError("cannot write the trace " + path + ": " + std::strerror(errno));
    }
    struct stat st = {};
    seekable_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buffer_ = buffer;
}

void Trace::record(uint64_t time_ns, json event) {
    if (fd_ < 0) {
        return;
    }
    event["t_ns"] = time_ns;
    const std::string line = event.dump() + "\n";
    put(line.data(), line.size());
}

void Trace::put(const char *bytes, size_t n) {
    if (buffer_->fill + n > trace_buffer_bytes) {
        flush();
    }
    if (n > trace_buffer_bytes) {
        (void)!::write(fd_, bytes, n);
        buffer_->written += n;
        return;
    }
    std::memcpy(buffer_->buffer + buffer_->fill, bytes, n);
    buffer_->fill += n; // the line counts only once it is whole
}

// A regular file is written at the offset the buffer keeps, so that a flush cut short by a
// program's death is written again at the same place rather than twice.
void Trace::flush() {
    if (fd_ < 0 || buffer_->fill == 0) {
        return;
    }
    size_t done = 0;
    const auto fill = static_cast<size_t>(buffer_->fill);
    while (done < fill) {
        const ssize_t n = seekable_ ? ::pwrite(fd_, buffer_->buffer + done, fill - done,
                                               static_cast<off_t>(buffer_->written + done))
                                    : ::write(fd_, buffer_->buffer + done, fill - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // a reader that went away: the rest of the trace is dropped
        }
        done += static_cast<size_t>(n);
    }
    buffer_->written += fill;
    buffer_->fill = 0;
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
