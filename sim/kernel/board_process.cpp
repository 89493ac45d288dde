// The board behind the bridge module: reads each message that the module's SPI controller or
// I2C adapter got from the kernel, runs it on the board (the same core, models and scenarios as
// boardsim) and writes the answer back. On SIGTERM or SIGINT it writes what the board holds as
// JSON, the same report as boardsim's --report, and exits. --misbehave makes it a board process
// that fails the module in one way, so that the kernel check can show what the module does then.
//
// The board's clock follows the guest's: the program's waits never reach the board here, so
// before each message the board's clock is brought up to the time since start, and a flash erase
// ends after its seconds have passed in the guest.
#include "sim/core/board.h"
#include "sim/core/time_units.h"
#include "sim/kernel/controller.h"
#include "sim/kernel/module/bridge_abi.h"
#include "sim/models/models.h"

#include <linux/i2c.h>
#include <linux/userfaultfd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *usage_text =
    "usage: boardbridge-board [--scenario FILE] [--trace FILE] [--report FILE] [--ready FILE]\n"
    "                         [--device PATH] [--misbehave MODE]\n"
    "Answers the messages of the boardbridge kernel module with the simulated board until\n"
    "SIGTERM or SIGINT, then writes the board's report (standard output without --report).\n"
    "--ready FILE is created once the device is open and the board is loaded.\n"
    "--misbehave MODE, for checks of the module: stuck-read (the first read goes into memory\n"
    "that is paid in only after 6 s), no-answer, wrong-seq (each answer with the next sequence\n"
    "number), lying-length (each answer says a byte more than it carries), result=N (each\n"
    "answer's result is N, with no bytes).\n";

// How long the stuck-read board keeps its first read waiting: longer than the module's
// default timeout, so that a sender held by it would show.
constexpr auto stuck_read_hold = std::chrono::seconds(6);

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * boardsim::ns_per_s +
           static_cast<uint64_t>(ts.tv_nsec);
}

struct Options {
    std::string scenario;
    std::string trace;
    std::string report;
    std::string ready;
    std::string device = "/dev/boardbridge";
    std::string misbehave;
};

enum class Misbehave { none, stuck_read, no_answer, wrong_seq, lying_length, result };

struct Fault {
    Misbehave mode = Misbehave::none;
    int32_t result = 0;
};

bool parse_fault(const std::string &mode, Fault &f) {
    static const struct {
        const char *name;
        Misbehave mode;
    } modes[] = {{"", Misbehave::none},
                 {"stuck-read", Misbehave::stuck_read},
                 {"no-answer", Misbehave::no_answer},
                 {"wrong-seq", Misbehave::wrong_seq},
                 {"lying-length", Misbehave::lying_length}};
    for (const auto &m : modes) {
        if (mode == m.name) {
            f.mode = m.mode;
            return true;
        }
    }
    const std::string prefix = "result=";
    if (mode.compare(0, prefix.size(), prefix) != 0 || mode.size() == prefix.size()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(mode.c_str() + prefix.size(), &end, 10);
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) {
        return false;
    }
    f.mode = Misbehave::result;
    f.result = static_cast<int32_t>(n);
    return true;
}

bool parse(int argc, char *argv[], Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string *target = nullptr;
        if (a == "--scenario") {
            target = &o.scenario;
        } else if (a == "--trace") {
            target = &o.trace;
        } else if (a == "--report") {
            target = &o.report;
        } else if (a == "--ready") {
            target = &o.ready;
        } else if (a == "--device") {
            target = &o.device;
        } else if (a == "--misbehave") {
            target = &o.misbehave;
        }
        if (target == nullptr || i + 1 == argc || argv[i + 1][0] == '\0') {
            return false;
        }
        *target = argv[++i];
    }
    return true;
}

// The items that a request says it carries (count of them), copied out of its bytes.
template <typename Item> std::vector<Item> request_items(const uint8_t *items, uint32_t count) {
    std::vector<Item> item(count);
    if (!item.empty()) {
        std::memcpy(item.data(), items, item.size() * sizeof(Item));
    }
    return item;
}

// An SPI message's transfers as the bus takes them: each one's bytes out in the request's data
// (from data to data_end), its bytes in into rx. False when the data is shorter than the items
// say.
bool spi_transfers(const std::vector<bb_spi_item> &item, const uint8_t *data,
                   const uint8_t *data_end, std::vector<uint8_t> &rx,
                   std::vector<boardsim::SpiTransfer> &t) {
    size_t in = 0;
    for (const bb_spi_item &it : item) {
        in += it.has_rx != 0 ? it.len : 0;
    }
    rx.assign(in, 0);
    t.assign(item.size(), {});
    size_t at = 0;
    bool fits = true;
    for (size_t i = 0; i < item.size(); ++i) {
        t[i].len = item[i].len;
        t[i].speed_hz = item[i].speed_hz;
        t[i].cs_change = item[i].cs_change != 0;
        t[i].delay_ns = item[i].delay_ns;
        t[i].cs_change_delay_ns = item[i].cs_change_delay_ns;
        t[i].bits_per_word = item[i].bits_per_word;
        if (item[i].has_tx != 0) {
            fits = fits && static_cast<size_t>(data_end - data) >= item[i].len;
            t[i].tx = data;
            data += fits ? item[i].len : 0;
        }
        if (item[i].has_rx != 0) {
            t[i].rx = rx.data() + at;
            at += item[i].len;
        }
    }
    return fits;
}

// Runs an SPI message (its items from items, its data up to end) on the board: the result in
// head (the bytes moved, or the error), the bytes read after it in out.
void answer_spi(boardsim::Board &board, const bb_request &rq, const uint8_t *items,
                const uint8_t *end, bb_answer &head, std::vector<uint8_t> &out) {
    const std::vector<bb_spi_item> item = request_items<bb_spi_item>(items, rq.count);
    std::vector<uint8_t> rx;
    std::vector<boardsim::SpiTransfer> t;
    int err = 0;
    if (!spi_transfers(item, items + item.size() * sizeof(bb_spi_item), end, rx, t)) {
        head.result = -EPROTO;
    } else if (!boardsim::spi_bus_message(board, t.data(), t.size(), rq.mode, err)) {
        head.result = -err;
    } else {
        size_t moved = 0;
        for (const bb_spi_item &it : item) {
            moved += it.len;
        }
        head.result = static_cast<int32_t>(moved);
        head.bytes = static_cast<uint32_t>(rx.size());
        out.insert(out.end(), rx.begin(), rx.end());
    }
}

// Runs an I2C transfer (its messages from items, the bytes they write up to end) on the board:
// the result in head (the messages done, or the error), the bytes read after it in out. A
// request whose bytes are not the messages' writes keeps head's -EPROTO.
void answer_i2c(boardsim::Board &board, const bb_request &rq, const uint8_t *items,
                const uint8_t *end, bb_answer &head, std::vector<uint8_t> &out) {
    const std::vector<bb_i2c_item> item = request_items<bb_i2c_item>(items, rq.count);
    std::vector<uint8_t> bytes(items + item.size() * sizeof(bb_i2c_item), end);
    size_t out_bytes = 0;
    size_t in_bytes = 0;
    for (const bb_i2c_item &it : item) {
        ((it.flags & I2C_M_RD) != 0 ? in_bytes : out_bytes) += it.len;
    }
    if (out_bytes != bytes.size()) {
        return;
    }
    std::vector<uint8_t> rx(in_bytes);
    std::vector<boardsim::I2cMessage> m(item.size());
    size_t tx_at = 0;
    size_t rx_at = 0;
    for (size_t i = 0; i < item.size(); ++i) {
        m[i].addr = item[i].addr;
        m[i].read = (item[i].flags & I2C_M_RD) != 0;
        m[i].ten_bit = (item[i].flags & I2C_M_TEN) != 0;
        m[i].len = item[i].len;
        m[i].buf = m[i].read ? rx.data() + rx_at : bytes.data() + tx_at;
        (m[i].read ? rx_at : tx_at) += item[i].len;
    }
    const int err = boardsim::i2c_bus_transfer(board, m.data(), m.size());
    head.result = err != 0 ? -err : static_cast<int32_t>(m.size());
    if (err == 0) {
        head.bytes = static_cast<uint32_t>(rx.size());
        out.insert(out.end(), rx.begin(), rx.end());
    }
}

// Runs one request on the board; the answer to write back.
std::vector<uint8_t> answer(boardsim::Board &board, const uint8_t *req, size_t n) {
    bb_answer head{BB_ANSWER_MAGIC, 0, -EPROTO, 0};
    std::vector<uint8_t> out(sizeof head);
    bb_request rq{};
    if (n < sizeof rq) {
        std::memcpy(out.data(), &head, sizeof head);
        return out;
    }
    std::memcpy(&rq, req, sizeof rq);
    head.seq = rq.seq;
    board.next_op();
    const uint8_t *items = req + sizeof rq;
    if (rq.kind == BB_KIND_SPI && n >= sizeof rq + size_t{rq.count} * sizeof(bb_spi_item)) {
        answer_spi(board, rq, items, req + n, head, out);
    } else if (rq.kind == BB_KIND_I2C && n >= sizeof rq + size_t{rq.count} * sizeof(bb_i2c_item)) {
        answer_i2c(board, rq, items, req + n, head, out);
    }
    std::memcpy(out.data(), &head, sizeof head);
    return out;
}

// Changes an answer as the misbehaving board sends it; false: it sends none.
bool misbehave(const Fault &f, std::vector<uint8_t> &a) {
    bb_answer head{};
    std::memcpy(&head, a.data(), sizeof head);
    switch (f.mode) {
    case Misbehave::none:
    case Misbehave::stuck_read:
        return true;
    case Misbehave::no_answer:
        return false;
    case Misbehave::wrong_seq:
        ++head.seq;
        break;
    case Misbehave::lying_length:
        ++head.bytes;
        break;
    case Misbehave::result:
        head.result = f.result;
        head.bytes = 0;
        a.resize(sizeof head);
        break;
    }
    std::memcpy(a.data(), &head, sizeof head);
    return true;
}

// Reads one request into memory registered with a userfaultfd that nobody serves: the module's
// copy into it waits until the descriptor is closed, stuck_read_hold later.
ssize_t stuck_read(int fd, std::vector<uint8_t> &req) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t len = (req.size() + page - 1) / page * page;
    void *region = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        return -1;
    }
    const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    uffdio_api api{};
    api.api = UFFD_API;
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(region);
    reg.range.len = len;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0 || ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) {
        const int err = errno;
        if (uffd >= 0) {
            close(uffd);
        }
        munmap(region, len);
        errno = err;
        return -1;
    }
    std::thread payer([uffd] {
        std::this_thread::sleep_for(stuck_read_hold);
        close(uffd); // the faults are then served as plain anonymous memory
    });
    const ssize_t n = read(fd, region, req.size());
    const int err = errno;
    payer.join();
    if (n > 0) {
        std::memcpy(req.data(), region, static_cast<size_t>(n));
    }
    munmap(region, len);
    errno = err;
    return n;
}

bool write_text(const std::string &path, const std::string &text) {
    FILE *f = path.empty() ? stdout : std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::printf("boardbridge-board: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fputs(text.c_str(), f) >= 0 && std::fflush(f) == 0;
    if (f != stdout) {
        std::fclose(f);
    }
    return ok;
}

int run(int argc, char *argv[]) {
    Options o;
    Fault fault;
    if (!parse(argc, argv, o) || !parse_fault(o.misbehave, fault)) {
        std::fputs(usage_text, stdout);
        return 2;
    }
    boardsim::Board board(boardsim::make_models());
    board.load(o.scenario);
    board.reset();
    if (!o.trace.empty()) {
        board.open_trace(o.trace, nullptr);
    }
    const int fd = open(o.device.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::printf("boardbridge-board: cannot open %s: %s\n", o.device.c_str(),
                    std::strerror(errno));
        return 1;
    }
    // The stop signals are read from a descriptor beside the device's, never handled: a
    // handler that ran just as a stopped and continued read was restarted would leave the read
    // waiting for ever.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    const int stop_fd =
        sigprocmask(SIG_BLOCK, &stops, nullptr) == 0 ? signalfd(-1, &stops, SFD_CLOEXEC) : -1;
    if (stop_fd < 0) {
        std::printf("boardbridge-board: cannot take the stop signals: %s\n", std::strerror(errno));
        return 1;
    }
    if (!o.ready.empty() && !write_text(o.ready, "ready\n")) {
        return 1;
    }
    const uint64_t start = monotonic_ns();
    const size_t most = sizeof(bb_request) + BB_MAX_ITEMS * sizeof(bb_spi_item) + BB_MAX_DATA;
    std::vector<uint8_t> req(most);
    bool stuck = fault.mode == Misbehave::stuck_read;
    for (;;) {
        pollfd wait[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(wait, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::printf("boardbridge-board: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if ((wait[1].revents & POLLIN) != 0) {
            break;
        }
        const ssize_t n = stuck ? stuck_read(fd, req) : read(fd, req.data(), req.size());
        if (n < 0) {
            // EAGAIN: the message timed out before this read took it.
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            std::printf("boardbridge-board: read %s: %s\n", o.device.c_str(), std::strerror(errno));
            return 1;
        }
        stuck = false;
        const uint64_t guest_ns = monotonic_ns() - start;
        if (guest_ns > board.now_ns()) {
            board.wait(guest_ns - board.now_ns(), "guest");
        }
        std::vector<uint8_t> a = answer(board, req.data(), static_cast<size_t>(n));
        if (!misbehave(fault, a)) {
            continue;
        }
        // ESTALE: the module gave up on this message (or the answer's number is wrong); the
        // program has seen it fail.
        if (write(fd, a.data(), a.size()) < 0 && errno != ESTALE) {
            std::printf("boardbridge-board: write %s: %s\n", o.device.c_str(),
                        std::strerror(errno));
            return 1;
        }
    }
    board.trace().flush();
    close(fd);
    return write_text(o.report, board.report().dump(2) + "\n") ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::printf("boardbridge-board: %s\n", e.what());
    }
    return 1;
}
