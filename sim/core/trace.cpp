#include "sim/core/trace.h"

#include "sim/core/json_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/spi/spidev.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace boardsim {

namespace {

// The launcher and the processes of a run meet on words of the shared buffer (a file mapping:
// the futexes are not private). Errors are of no matter: every wait is in a loop that looks.
void futex_wait(uint32_t *word, uint32_t seen, const timespec *timeout) {
    syscall(SYS_futex, word, FUTEX_WAIT, seen, timeout, nullptr, 0);
}
void futex_wake(uint32_t *word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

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

// The trace file once more, for writes that bypass the page cache: a long trace's bytes are
// then not copied into it, and its pages are not taken and filled. -1 where the file system
// does not take such writes (the trace is then written through the page cache alone).
int open_direct(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int saved = errno;
    int direct = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
    if (direct >= 0 && direct <= STDERR_FILENO) {
        const int above = fcntl(direct, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(direct);
        direct = above;
    }
    errno = saved;
    return direct;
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

// A kept record in the trace's state: its size and type, then its fields (fixed-width, so that
// a launcher of another machine reads what the library wrote).
enum : uint8_t { kept_reg_write = 1, kept_spi = 2 };
struct KeptHeader {
    uint32_t size;
    uint8_t type;
    uint8_t pad[3];
};
struct KeptSpi {
    uint64_t n;
    uint64_t t_ns;
    uint64_t start_ns;
    uint32_t request;
    uint32_t hz;
    uint32_t count;
    uint32_t total;
};
// Room kept free behind the buffer's lines for a line written in place.
constexpr size_t line_room = size_t{64} * 1024;
// A message kept unwritten is at most this large; a longer one is written at once.
constexpr size_t kept_spi_max_transfers = 64;
constexpr size_t kept_spi_max_bytes = 1024;

bool one_window(const TraceSpan &s, const TraceState &b) {
    return s.other == 0 && s.writes == packet_words && s.target == b.taken_target &&
           s.min_addr >= b.taken_first && s.max_addr <= b.taken_last;
}

} // namespace

// The launcher's writes past the page cache wait for the disk: they are made from the buffer's
// outgoing copy in a thread of their own, one at a time, so that the run goes on meanwhile.
// Whoever makes room copies the blocks there, from the lines it has just written.
struct Trace::Background {
    explicit Background(Trace &t) : trace(t) {
        thread = std::thread([this] { run(); });
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    // Writes what is still waiting first.
    ~Background() {
        {
            const std::lock_guard<std::mutex> l(m);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        changed.wait(l, [this] { return len == 0; });
    }
    // The outgoing copy's first n bytes, at offset at of the file.
    void write(size_t n, uint64_t at) {
        wait();
        __atomic_store_n(&trace.buffer_->outgoing_busy, 1, __ATOMIC_SEQ_CST);
        {
            const std::lock_guard<std::mutex> l(m);
            len = n;
            offset = at;
        }
        changed.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            changed.wait(l, [this] { return len != 0 || stopping; });
            if (len == 0) {
                return;
            }
            l.unlock();
            trace.write_file(trace.buffer_->outgoing, len, offset);
            l.lock();
            len = 0;
            __atomic_store_n(&trace.buffer_->outgoing_busy, 0, __ATOMIC_SEQ_CST);
            futex_wake(&trace.buffer_->outgoing_busy);
            changed.notify_all();
        }
    }

    Trace &trace;
    std::mutex m;
    std::condition_variable changed;
    size_t len = 0; // the bytes of the outgoing copy still to be written, at offset
    uint64_t offset = 0;
    bool stopping = false;
    std::thread thread;
};

Trace::Trace() = default;

Trace::~Trace() {
    try {
        flush();
    } catch (const std::exception &) {
        // Out of memory for the last packet record: the lines already written stay.
    }
    background_.reset();
    if (buffer_ != nullptr && !relay_) {
        __atomic_store_n(&buffer_->copies, 0, __ATOMIC_SEQ_CST);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (direct_fd_ >= 0) {
        ::close(direct_fd_);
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
        if (seekable_) {
            direct_fd_ = open_direct(fd_);
        }
    }
    if (fd_ < 0) {
        throw ScenarioError("cannot write the trace " + path + ": " + std::strerror(errno));
    }
    if (buffer == nullptr) {
        own_ = std::make_unique<TraceState>();
        buffer = own_.get();
    }
    buffer_ = buffer;
    on_ = true;
    // Whoever opens the run's buffer is the one that writes it (serve()), from now on: a process
    // of the run that asks before the writer's thread runs waits for it.
    __atomic_store_n(&buffer_->writer_pid, static_cast<int32_t>(getpid()), __ATOMIC_SEQ_CST);
    finish_compaction();
}

void Trace::relay(TraceState *buffer, TraceLevel level) {
    level_ = level;
    buffer_ = buffer;
    relay_ = true;
    on_ = true;
    finish_compaction();
}

void Trace::serve() {
    TraceState &b = *buffer_;
    if (direct_on() && background_ == nullptr) {
        try {
            background_ = std::make_unique<Background>(*this);
            __atomic_store_n(&b.outgoing_busy, 0, __ATOMIC_SEQ_CST);
            __atomic_store_n(&b.copies, 1, __ATOMIC_SEQ_CST);
        } catch (const std::exception &) {
            // No thread for it: the writes are made here, and the run waits for each.
        }
    }
    for (;;) {
        const uint32_t bell = __atomic_load_n(&b.bell, __ATOMIC_SEQ_CST);
        const uint32_t asked = __atomic_load_n(&b.asked, __ATOMIC_SEQ_CST);
        if (asked != __atomic_load_n(&b.answered, __ATOMIC_SEQ_CST)) {
            // Done whole even when the process that asked has died meanwhile: its lines are
            // written once, and what follows them moved down as it expected.
            const auto n = static_cast<size_t>(std::min<uint64_t>(b.asked_len, b.fill));
            if (b.asked_copied != 0 && background_ != nullptr) {
                // The blocks are in the outgoing copy already.
                background_->write(n, b.written);
                moved_out(n);
            } else {
                write_out(n, b.asked_whole != 0);
            }
            __atomic_store_n(&b.answered, asked, __ATOMIC_SEQ_CST);
            futex_wake(&b.answered);
            continue;
        }
        if (__atomic_load_n(&b.stopping, __ATOMIC_SEQ_CST) != 0) {
            break;
        }
        futex_wait(&b.bell, bell, nullptr);
    }
    __atomic_store_n(&b.copies, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&b.writer_pid, 0, __ATOMIC_SEQ_CST);
}

void Trace::stop() {
    TraceState &b = *buffer_;
    __atomic_store_n(&b.stopping, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&b.bell, 1, __ATOMIC_SEQ_CST);
    futex_wake(&b.bell);
}

// Asks the launcher to write the buffer's first n bytes and waits until it has; false when no
// launcher writes for the buffer any more (the run is over for this process anyway).
bool Trace::hand_over(size_t n, bool whole, bool copied) {
    TraceState &b = *buffer_;
    b.asked_len = n;
    b.asked_whole = whole ? 1 : 0;
    b.asked_copied = copied ? 1 : 0;
    const uint32_t ticket = __atomic_add_fetch(&b.asked, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&b.bell, 1, __ATOMIC_SEQ_CST);
    futex_wake(&b.bell);
    const timespec check = {0, 50L * 1000 * 1000};
    for (;;) {
        const uint32_t answered = __atomic_load_n(&b.answered, __ATOMIC_SEQ_CST);
        if (answered == ticket) {
            return true;
        }
        const pid_t writer = __atomic_load_n(&b.writer_pid, __ATOMIC_SEQ_CST);
        if (writer <= 0 || (kill(writer, 0) != 0 && errno == ESRCH)) {
            return false;
        }
        futex_wait(&b.answered, answered, &check);
    }
}

// Waits until the launcher's last write from the outgoing copy is done; false when no launcher
// writes for the buffer any more.
bool Trace::wait_outgoing() {
    TraceState &b = *buffer_;
    const timespec check = {0, 50L * 1000 * 1000};
    while (__atomic_load_n(&b.outgoing_busy, __ATOMIC_SEQ_CST) != 0) {
        const pid_t writer = __atomic_load_n(&b.writer_pid, __ATOMIC_SEQ_CST);
        if (writer <= 0 || (kill(writer, 0) != 0 && errno == ESRCH)) {
            return false;
        }
        futex_wait(&b.outgoing_busy, 1, &check);
    }
    return true;
}

void Trace::record(uint64_t time_ns, json event) {
    if (!on_) {
        return;
    }
    event["t_ns"] = time_ns;
    const uint64_t n = event.value("n", uint64_t{0});
    const std::string line = json_text(event) + "\n";
    record(line, n, time_ns, time_ns);
}

// The packets level's account of one record: it ends the operation before it, if any, and
// counts into the current one.
void Trace::take(uint64_t n, uint64_t start_ns, uint64_t t_ns, const Kind &kind) {
    TraceState &b = *buffer_;
    finish_compaction();
    if (n != b.op) {
        end_operation();
        b.op = n;
    }
    TraceSpan one = {};
    one.records = 1;
    one.first_n = one.last_n = n;
    one.last_ns = t_ns;
    one.first_ns = start_ns;
    if (kind.write) {
        one.writes = 1;
        one.target = kind.target;
        one.min_addr = one.max_addr = kind.address;
    } else if (!kind.spi_ok) {
        one.other = 1;
    }
    add(b.current, one);
}

TraceLine Trace::line(uint64_t n, uint64_t t_ns) {
    if (!on_ || level_ != TraceLevel::full) {
        return {scratch_, n, t_ns};
    }
    TraceState &b = *buffer_;
    if (b.fill + line_room > trace_buffer_bytes) {
        write_out(static_cast<size_t>(b.fill), false);
    }
    return {scratch_, b.buffer + b.fill, static_cast<size_t>(trace_buffer_bytes - b.fill), n, t_ns};
}

void Trace::record(std::string_view line, uint64_t n, uint64_t start_ns, uint64_t t_ns) {
    if (!on_) {
        return;
    }
    if (level_ == TraceLevel::packets) {
        take(n, start_ns, t_ns, Kind{});
        write_pending();
    }
    commit(line);
}

void Trace::commit(std::string_view text) {
    TraceState &b = *buffer_;
    if (text.data() == b.buffer + b.fill) {
        ordered();
        b.fill += text.size(); // written in place: the line counts only once it is whole
        return;
    }
    put(text.data(), text.size());
}

void Trace::record(const RegWriteRecord &r) {
    if (!on_) {
        return;
    }
    if (level_ == TraceLevel::packets) {
        take(r.n, r.t_ns, r.t_ns, Kind{true, false, r.has_target ? r.target : 0, r.address});
        uint8_t kept[sizeof(KeptHeader) + sizeof(RegWriteRecord)] = {};
        const KeptHeader h = {sizeof kept, kept_reg_write, {}};
        std::memcpy(kept, &h, sizeof h);
        std::memcpy(kept + sizeof h, &r, sizeof r);
        if (keep(kept, sizeof kept)) {
            return;
        }
    }
    TraceLine l = line(r.n, r.t_ns);
    commit(reg_write_line(l, r));
}

void Trace::record(const SpiRecord &r) {
    if (!on_) {
        return;
    }
    // Only a message that moved and succeeded can belong to a packet window.
    const bool moved = r.errno_text == nullptr && r.late_errno == nullptr;
    if (level_ == TraceLevel::packets) {
        take(r.n, r.start_ns, r.t_ns, Kind{false, moved, 0, 0});
        if (moved && r.count <= kept_spi_max_transfers && r.total <= kept_spi_max_bytes) {
            const size_t transfers = sizeof(spi_ioc_transfer) * r.count;
            const size_t size = sizeof(KeptHeader) + sizeof(KeptSpi) + transfers + 2 * r.total;
            uint8_t kept[sizeof(KeptHeader) + sizeof(KeptSpi) +
                         sizeof(spi_ioc_transfer) * kept_spi_max_transfers +
                         2 * kept_spi_max_bytes];
            const KeptHeader h = {static_cast<uint32_t>(size), kept_spi, {}};
            const KeptSpi k = {
                r.n, r.t_ns, r.start_ns, r.request, r.hz, r.count, static_cast<uint32_t>(r.total)};
            uint8_t *at = kept;
            std::memcpy(at, &h, sizeof h);
            at += sizeof h;
            std::memcpy(at, &k, sizeof k);
            at += sizeof k;
            std::memcpy(at, r.transfers, transfers);
            at += transfers;
            std::memcpy(at, r.out, r.total);
            std::memcpy(at + r.total, r.in, r.total);
            if (keep(kept, size)) {
                return;
            }
        } else {
            write_pending();
        }
    }
    TraceLine l = line(r.n, r.t_ns);
    commit(spi_line(l, r));
}

// Keeps a record unwritten behind the others kept; false when there is no room, and then the
// ones kept are written out and the caller writes this one.
bool Trace::keep(const uint8_t *record, size_t n) {
    TraceState &b = *buffer_;
    if (b.kept_len + n <= trace_kept_bytes) {
        std::memcpy(b.kept + b.kept_len, record, n);
        ordered();
        b.kept_len += n; // the record counts only once it is whole
        return true;
    }
    write_pending();
    return false;
}

// Writes the kept records out as lines, in order, behind the buffer's lines. kept_done counts
// those written, so that whoever finds this unfinished goes on from there (a death between a
// line and its count writes that one line twice, never loses it).
void Trace::write_pending() {
    TraceState &b = *buffer_;
    while (b.kept_done < b.kept_len) {
        KeptHeader h = {};
        std::memcpy(&h, b.kept + b.kept_done, sizeof h);
        if (h.size < sizeof h || b.kept_done + h.size > b.kept_len) {
            break; // not a record this library wrote
        }
        const uint8_t *at = b.kept + b.kept_done + sizeof h;
        std::string_view line;
        if (h.type == kept_reg_write && h.size == sizeof h + sizeof(RegWriteRecord)) {
            RegWriteRecord r = {};
            std::memcpy(&r, at, sizeof r);
            TraceLine l(held_, r.n, r.t_ns);
            line = reg_write_line(l, r);
        } else if (h.type == kept_spi && h.size >= sizeof h + sizeof(KeptSpi)) {
            KeptSpi k = {};
            std::memcpy(&k, at, sizeof k);
            at += sizeof k;
            spi_ioc_transfer transfers[kept_spi_max_transfers] = {};
            const size_t count = std::min<size_t>(k.count, kept_spi_max_transfers);
            const size_t total = std::min<size_t>(k.total, kept_spi_max_bytes);
            if (h.size != sizeof h + sizeof k + sizeof(spi_ioc_transfer) * count + 2 * total) {
                break;
            }
            std::memcpy(transfers, at, sizeof(spi_ioc_transfer) * count);
            at += sizeof(spi_ioc_transfer) * count;
            const SpiRecord r = {k.n,
                                 k.t_ns,
                                 k.start_ns,
                                 k.request,
                                 k.hz,
                                 transfers,
                                 static_cast<unsigned>(count),
                                 at,
                                 at + total,
                                 total,
                                 nullptr,
                                 {}};
            TraceLine l(held_, r.n, r.t_ns);
            line = spi_line(l, r);
        } else {
            break;
        }
        put(line.data(), line.size());
        ordered();
        b.kept_done += h.size;
    }
    ordered();
    b.kept_len = 0;
    ordered();
    b.kept_done = 0;
}

// Writes the first n bytes of the buffer to the file and keeps the rest. A regular file is
// written at the offset the buffer keeps, so that a flush cut short by a program's death is
// written again at the same place rather than twice. The first write that fails is kept in
// the buffer for the launcher to report, and nothing more is written: a trace with a gap would
// look whole. A reader of a pipe that went away does not end the program with SIGPIPE.
void Trace::write_file(const char *bytes, size_t n, uint64_t at) {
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
    // The whole blocks first, past the page cache, where the bytes and the offset are aligned.
    while (direct_on() && n - done >= trace_direct_align && (at + done) % trace_direct_align == 0 &&
           reinterpret_cast<uintptr_t>(bytes + done) % trace_direct_align == 0) {
        const size_t blocks = (n - done) / trace_direct_align * trace_direct_align;
        const ssize_t w = ::pwrite(direct_fd_, bytes + done, blocks, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            // Refused as a direct write (a file system that takes none, a device of larger
            // blocks): this and the rest through the page cache, where an error is told.
            direct_refused_ = true;
            break;
        }
        done += static_cast<size_t>(w);
    }
    while (done < n) {
        const ssize_t w = seekable_
                              ? ::pwrite(fd_, bytes + done, n - done, static_cast<off_t>(at + done))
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

// Writes the first n bytes of the buffer out, or, unless whole, only the whole blocks of them
// that go past the page cache (all n where none do): what is left of the n stays at the front,
// for the next write. Every write but the last of a run makes room this way.
void Trace::write_out(size_t n, bool whole) {
    TraceState &b = *buffer_;
    // Blocks that the launcher writes past the page cache, from the outgoing copy.
    const bool blocks = !whole && n >= trace_direct_align && b.written % trace_direct_align == 0;
    if (relay_ && n > 0 && b.write_error == 0) {
        const int saved = errno;
        bool copied = false;
        bool written = true;
        if (blocks && __atomic_load_n(&b.copies, __ATOMIC_SEQ_CST) != 0) {
            n -= n % trace_direct_align;
            written = wait_outgoing();
            if (written) {
                std::memcpy(b.outgoing, b.buffer, n);
                copied = true;
            }
        }
        written = written && hand_over(n, whole, copied);
        errno = saved;
        if (written) {
            return; // and moved down, by the launcher
        }
        b.write_error = EPIPE; // no one writes the file any more: the rest is dropped
    }
    if (blocks && direct_on()) {
        n -= n % trace_direct_align;
        if (background_ != nullptr) {
            background_->wait();
            std::memcpy(b.outgoing, b.buffer, n);
            background_->write(n, b.written);
        } else {
            write_file(b.buffer, n, b.written);
        }
    } else {
        if (background_ != nullptr) {
            background_->wait(); // the file's bytes in order, its errors told
        }
        write_file(b.buffer, n, b.written);
    }
    moved_out(n);
}

// The buffer's first n bytes are the file's: the rest moves down.
void Trace::moved_out(size_t n) {
    TraceState &b = *buffer_;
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
        write_out(static_cast<size_t>(b.fill), false);
        return;
    }
    write_out(static_cast<size_t>(b.holding != 0 ? b.hold_start : b.op_start), false);
    if (b.fill + n <= trace_buffer_bytes) {
        return;
    }
    b.holding = 0;
    b.taken = 0;
    b.current.other = 1; // part of this operation is in the file already
    write_out(static_cast<size_t>(b.fill), false);
}

void Trace::put(const char *bytes, size_t n) {
    TraceState &b = *buffer_;
    if (b.fill + n > trace_buffer_bytes) {
        make_room(n);
    }
    if (b.fill + n > trace_buffer_bytes) {
        // A line longer than the buffer, after all the others.
        write_out(static_cast<size_t>(b.fill));
        if (!relay_) {
            write_file(bytes, n, b.written);
            b.written += n;
            return;
        }
        // Through the buffer a part at a time: a death between parts leaves this line torn.
        while (n > trace_buffer_bytes) {
            std::memcpy(b.buffer, bytes, trace_buffer_bytes);
            ordered();
            b.fill = trace_buffer_bytes;
            write_out(trace_buffer_bytes);
            bytes += trace_buffer_bytes;
            n -= trace_buffer_bytes;
        }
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
    b.kept_len = 0; // the records kept unwritten were the window's too
    b.kept_done = 0;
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
            TraceLine p(packet_, b.held.first_n, b.held.last_ns);
            p.hex("bytes", b.taken_bytes, sizeof b.taken_bytes)
                .literal("ev", "packet")
                .number("n_last", b.held.last_n)
                .number("packet", b.taken_packet)
                .number("start_ns", b.held.first_ns)
                .number("target", b.taken_target)
                .hex32("window", b.taken_first);
            const std::string_view line = p.end();
            // The record goes behind the lines and behind the place it is moved to, where the
            // move cannot reach it.
            const auto from = [&] {
                return std::max<uint64_t>(b.fill, b.hold_start + line.size());
            };
            if (from() + line.size() > trace_buffer_bytes) {
                write_out(static_cast<size_t>(b.hold_start), false);
            }
            if (from() + line.size() <= trace_buffer_bytes) {
                std::memcpy(b.buffer + from(), line.data(), line.size());
                b.compact_from = from();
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
    if (b.holding == 0) {
        write_pending();
    }
    b.op_start = b.fill;
    b.current = {};
}

void Trace::window_opened() {
    if (!on_ || level_ != TraceLevel::packets) {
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
    if (!on_ || level_ != TraceLevel::packets || buffer_->holding == 0) {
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
    if (!on_) {
        return;
    }
    TraceState &b = *buffer_;
    finish_compaction();
    if (level_ == TraceLevel::packets) {
        end_operation();
        write_pending();
    }
    b.holding = 0;
    b.taken = 0;
    b.held = {};
    b.op_start = b.fill;
}

void Trace::flush() {
    if (!on_) {
        return;
    }
    settle();
    if (buffer_->fill > 0) {
        write_out(static_cast<size_t>(buffer_->fill));
    }
}

} // namespace boardsim
