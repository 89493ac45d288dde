#include "trace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

namespace {

// The buffer is read by whoever comes after a process that dies: each store that makes lines
// count comes after the lines themselves.
void ordered() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The descriptor number in "/dev/fd/N", or -1.
int inherited_fd(const std::string &path) {
    const std::string prefix = "/dev/fd/";
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) {
        return -1;
    }
    char *end = nullptr;
    const long n = std::strtol(path.c_str() + prefix.size(), &end, 10);
    return *end == '\0' && n >= 0 && n < 65536 ? static_cast<int>(n) : -1;
}

void add(TraceSpan &to, const TraceSpan &from) {
    if (from.records == 0) {
        return;
    }
    if (to.records == 0) {
        to = from;
        return;
    }
    if (to.writes > 0 && from.writes > 0 && to.target != from.target) {
        to.other = 1;
    }
    if (from.writes > 0) {
        to.min_addr = to.writes > 0 ? std::min(to.min_addr, from.min_addr) : from.min_addr;
        to.max_addr = to.writes > 0 ? std::max(to.max_addr, from.max_addr) : from.max_addr;
        to.target = to.writes > 0 ? to.target : from.target;
    }
    to.records += from.records;
    to.writes += from.writes;
    to.other |= from.other;
    to.last_n = from.last_n;
    to.last_ns = from.last_ns;
}

// One record into the span: a register write, an SPI message without an error, or other.
void count(TraceSpan &span, const json &e) {
    TraceSpan one = {};
    one.records = 1;
    one.first_n = one.last_n = e.value("n", uint64_t{0});
    one.last_ns = e.value("t_ns", uint64_t{0});
    one.first_ns = e.value("start_ns", one.last_ns);
    const auto ev = e.find("ev");
    const std::string kind = ev != e.end() && ev->is_string() ? ev->get<std::string>() : "";
    if (kind == "reg_write") {
        const auto addr = e.find("addr");
        one.writes = 1;
        one.target = e.value("target", 0U);
        if (addr != e.end() && addr->is_string()) {
            one.min_addr = one.max_addr =
                static_cast<uint32_t>(std::strtoul(addr->get<std::string>().c_str(), nullptr, 16));
        } else {
            one.other = 1;
        }
    } else if (kind != "spi" || e.contains("errno")) {
        one.other = 1;
    }
    add(span, one);
}

bool one_window(const TraceSpan &s, const TraceState &b) {
    return s.other == 0 && s.writes == packet_words && s.target == b.taken_target &&
           s.min_addr >= b.taken_first && s.max_addr <= b.taken_last;
}

} // namespace

Trace::~Trace() {
    try {
        flush();
    } catch (const std::exception &) {
        // Out of memory for the last packet record: the lines already written stay.
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Trace::open(const std::string &path, TraceState *buffer, TraceLevel level) {
    if (path.empty()) {
        return;
    }
    level_ = level;
    const int inherited = inherited_fd(path);
    if (path == "-" || inherited >= 0) {
        fd_ = fcntl(path == "-" ? STDOUT_FILENO : inherited, F_DUPFD_CLOEXEC, 3);
    } else {
        int flags = O_WRONLY | O_CLOEXEC;
        if (buffer == nullptr) {
            flags |= O_CREAT | O_TRUNC;
        }
        fd_ = ::open(path.c_str(), flags, 0644);
        // Never one of the program's standard descriptors, which it may have started without:
        // its console output would go into the trace, and its device get another number.
        if (fd_ >= 0 && fd_ <= STDERR_FILENO) {
            const int above = fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(fd_);
            fd_ = above;
        }
        struct stat st = {};
        seekable_ = fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (fd_ < 0) {
        throw ScenarioError("cannot write the trace " + path + ": " + std::strerror(errno));
    }
    if (buffer == nullptr) {
        own_ = std::make_unique<TraceState>();
        buffer = own_.get();
    }
    buffer_ = buffer;
    finish_compaction();
}

void Trace::record(uint64_t time_ns, json event) {
    if (fd_ < 0) {
        return;
    }
    event["t_ns"] = time_ns;
    TraceState &b = *buffer_;
    if (level_ == TraceLevel::packets) {
        finish_compaction();
        const uint64_t n = event.value("n", uint64_t{0});
        if (n != b.op) {
            end_operation();
            b.op = n;
        }
        count(b.current, event);
    }
    const std::string line = event.dump() + "\n";
    put(line.data(), line.size());
}

// Writes the first n bytes of the buffer to the file and keeps the rest. A regular file is
// written at the offset the buffer keeps, so that a flush cut short by a program's death is
// written again at the same place rather than twice. The first write that fails is kept in
// the buffer for the launcher to report, and nothing more is written: a trace with a gap would
// look whole. A reader of a pipe that went away does not end the program with SIGPIPE.
void Trace::write_file(const char *bytes, size_t n) {
    TraceState &b = *buffer_;
    if (b.write_error != 0 || n == 0) {
        return;
    }
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    const bool guard = !seekable_ && pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) == 0;
    sigset_t pending;
    const bool was_pending =
        guard && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    size_t done = 0;
    while (done < n) {
        const ssize_t w =
            seekable_ ? ::pwrite(fd_, bytes + done, n - done, static_cast<off_t>(b.written + done))
                      : ::write(fd_, bytes + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            b.write_error = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (guard) {
        // Takes back the SIGPIPE this write raised, not one that was pending already.
        if (b.write_error == EPIPE && !was_pending && sigpending(&pending) == 0 &&
            sigismember(&pending, SIGPIPE) == 1) {
            const timespec now = {};
            while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

void Trace::write_out(size_t n) {
    TraceState &b = *buffer_;
    write_file(b.buffer, n);
    const auto fill = static_cast<size_t>(b.fill);
    b.written += n;
    std::memmove(b.buffer, b.buffer + n, fill - n);
    ordered();
    b.fill = fill - n;
    b.op_start -= std::min<uint64_t>(b.op_start, n);
    b.hold_start -= std::min<uint64_t>(b.hold_start, n);
}

// Room for n more bytes: the lines that are settled go to the file. When the lines still
// waiting leave no room, they are settled as they are (the window they hold is not replaced).
void Trace::make_room(size_t n) {
    TraceState &b = *buffer_;
    if (level_ == TraceLevel::full) {
        write_out(static_cast<size_t>(b.fill));
        return;
    }
    write_out(static_cast<size_t>(b.holding != 0 ? b.hold_start : b.op_start));
    if (b.fill + n <= trace_buffer_bytes) {
        return;
    }
    b.holding = 0;
    b.taken = 0;
    b.current.other = 1; // part of this operation is in the file already
    write_out(static_cast<size_t>(b.fill));
}

void Trace::put(const char *bytes, size_t n) {
    TraceState &b = *buffer_;
    if (b.fill + n > trace_buffer_bytes) {
        make_room(n);
    }
    if (b.fill + n > trace_buffer_bytes) {
        write_file(bytes, n); // a line longer than the buffer, after all the others
        b.written += n;
        return;
    }
    std::memcpy(b.buffer + b.fill, bytes, n);
    ordered();
    b.fill += n; // the line counts only once it is whole
}

// A packet record moved over the lines it stands for: the move is done again by whoever finds
// it unfinished (the record was put behind the buffer's lines first, where the move cannot
// reach it).
void Trace::finish_compaction() {
    TraceState &b = *buffer_;
    if (b.compact_len == 0) {
        return;
    }
    std::memmove(b.buffer + b.hold_start, b.buffer + b.compact_from, b.compact_len);
    ordered();
    b.fill = b.hold_start + b.compact_len;
    ordered();
    b.compact_len = 0;
    b.holding = 0;
    b.taken = 0;
    b.op_start = b.fill;
    b.held = {};
    b.current = {};
}

void Trace::end_operation() {
    TraceState &b = *buffer_;
    if (b.taken != 0) {
        add(b.held, b.current);
        if (one_window(b.held, b)) {
            json p = {{"ev", "packet"},
                      {"target", b.taken_target},
                      {"packet", b.taken_packet},
                      {"window", hex32(b.taken_first)},
                      {"bytes", hex_bytes(b.taken_bytes, sizeof b.taken_bytes)},
                      {"n", b.held.first_n},
                      {"n_last", b.held.last_n},
                      {"start_ns", b.held.first_ns},
                      {"t_ns", b.held.last_ns}};
            const std::string line = p.dump() + "\n";
            if (b.fill + line.size() > trace_buffer_bytes) {
                write_out(static_cast<size_t>(b.hold_start)); // room behind the window's lines
            }
            if (b.fill + line.size() <= trace_buffer_bytes &&
                b.hold_start + line.size() <= b.fill) {
                std::memcpy(b.buffer + b.fill, line.data(), line.size());
                b.compact_from = b.fill;
                ordered();
                b.compact_len = line.size();
                finish_compaction();
                return;
            }
        }
        b.holding = 0;
        b.taken = 0;
    } else if (b.holding != 0) {
        add(b.held, b.current);
    }
    b.op_start = b.fill;
    b.current = {};
}

void Trace::window_opened() {
    if (fd_ < 0 || level_ != TraceLevel::packets) {
        return;
    }
    TraceState &b = *buffer_;
    if (b.taken != 0) {
        // The last packet ended in the operation that starts this one: neither stands alone.
        b.taken = 0;
        b.holding = 0;
        b.held = {};
        return;
    }
    b.holding = 1;
    b.hold_start = b.op_start;
    b.held = {};
}

void Trace::window_taken(unsigned target, uint64_t packet, uint32_t window_first,
                         uint32_t window_last, const uint8_t *bytes) {
    if (fd_ < 0 || level_ != TraceLevel::packets || buffer_->holding == 0) {
        return;
    }
    TraceState &b = *buffer_;
    b.taken_target = target;
    b.taken_packet = packet;
    b.taken_first = window_first;
    b.taken_last = window_last;
    std::memcpy(b.taken_bytes, bytes, sizeof b.taken_bytes);
    b.taken = 1;
}

void Trace::settle() {
    if (fd_ < 0) {
        return;
    }
    TraceState &b = *buffer_;
    finish_compaction();
    if (level_ == TraceLevel::packets) {
        end_operation();
    }
    b.holding = 0;
    b.taken = 0;
    b.held = {};
    b.op_start = b.fill;
}

void Trace::flush() {
    if (fd_ < 0) {
        return;
    }
    settle();
    if (buffer_->fill > 0) {
        write_out(static_cast<size_t>(buffer_->fill));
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
