// The board behind the bridge module: reads each message that the module's SPI controller or
// I2C adapter got from the kernel, runs it on the board (the same core, models and scenarios as
// boardsim) and writes the answer back. On SIGTERM or SIGINT it writes what the board holds as
// JSON, the same report as boardsim's --report, and exits.
//
// The board's clock follows the guest's: the program's waits never reach the board here, so
// before each message the board's clock is brought up to the time since start, and a flash erase
// ends after its seconds have passed in the guest.
#include "board.h"
#include "bridge_abi.h"
#include "bus.h"
#include "models.h"

#include <linux/i2c.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *usage_text =
    "usage: boardbridge-board [--scenario FILE] [--trace FILE] [--report FILE] [--ready FILE]\n"
    "                         [--device PATH]\n"
    "Answers the messages of the boardbridge kernel module with the simulated board until\n"
    "SIGTERM or SIGINT, then writes the board's report (standard output without --report).\n"
    "--ready FILE is created once the device is open and the board is loaded.\n";

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Options {
    std::string scenario;
    std::string trace;
    std::string report;
    std::string ready;
    std::string device = "/dev/boardbridge";
};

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
        }
        if (target == nullptr || i + 1 == argc || argv[i + 1][0] == '\0') {
            return false;
        }
        *target = argv[++i];
    }
    return true;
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
        std::vector<bb_spi_item> item(rq.count);
        if (!item.empty()) {
            std::memcpy(item.data(), items, item.size() * sizeof(bb_spi_item));
        }
        const uint8_t *data = items + item.size() * sizeof(bb_spi_item);
        const uint8_t *data_end = req + n;
        size_t in = 0;
        for (const bb_spi_item &it : item) {
            in += it.has_rx != 0 ? it.len : 0;
        }
        std::vector<uint8_t> rx(in);
        std::vector<boardsim::SpiTransfer> t(item.size());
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
        int err = 0;
        if (!fits) {
            head.result = -EPROTO;
        } else if (!boardsim::spi_bus_message(board, t.data(), t.size(), rq.mode, err)) {
            head.result = -err;
        } else {
            head.result = 0;
            head.bytes = static_cast<uint32_t>(rx.size());
            out.insert(out.end(), rx.begin(), rx.end());
        }
    } else if (rq.kind == BB_KIND_I2C && n >= sizeof rq + size_t{rq.count} * sizeof(bb_i2c_item)) {
        std::vector<bb_i2c_item> item(rq.count);
        if (!item.empty()) {
            std::memcpy(item.data(), items, item.size() * sizeof(bb_i2c_item));
        }
        const uint8_t *data = items + item.size() * sizeof(bb_i2c_item);
        std::vector<uint8_t> bytes(data, req + n);
        size_t out_bytes = 0;
        size_t in_bytes = 0;
        for (const bb_i2c_item &it : item) {
            ((it.flags & I2C_M_RD) != 0 ? in_bytes : out_bytes) += it.len;
        }
        if (out_bytes == bytes.size()) {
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
            head.result = -err;
            if (err == 0) {
                head.bytes = static_cast<uint32_t>(rx.size());
                out.insert(out.end(), rx.begin(), rx.end());
            }
        }
    }
    std::memcpy(out.data(), &head, sizeof head);
    return out;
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
    if (!parse(argc, argv, o)) {
        std::fputs(usage_text, stdout);
        return 2;
    }
    boardsim::Board board(boardsim::make_models());
    board.load(o.scenario);
    board.reset();
    if (!o.trace.empty()) {
        board.open_trace(o.trace, nullptr);
    }
    const int fd = open(o.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("boardbridge-board: cannot open %s: %s\n", o.device.c_str(),
                    std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr); // no SA_RESTART: the read below ends with EINTR
    sigaction(SIGINT, &sa, nullptr);
    if (!o.ready.empty() && !write_text(o.ready, "ready\n")) {
        return 1;
    }
    const uint64_t start = monotonic_ns();
    const size_t most = sizeof(bb_request) + BB_MAX_ITEMS * sizeof(bb_spi_item) + BB_MAX_DATA;
    std::vector<uint8_t> req(most);
    while (stop_requested == 0) {
        const ssize_t n = read(fd, req.data(), req.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::printf("boardbridge-board: read %s: %s\n", o.device.c_str(), std::strerror(errno));
            return 1;
        }
        const uint64_t guest_ns = monotonic_ns() - start;
        if (guest_ns > board.now_ns()) {
            board.wait(guest_ns - board.now_ns(), "guest");
        }
        const std::vector<uint8_t> a = answer(board, req.data(), static_cast<size_t>(n));
        // ESTALE: the module gave up on this message; the program has seen it fail.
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
