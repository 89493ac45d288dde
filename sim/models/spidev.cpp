// The spidev character device: speed, and SPI_IOC_MESSAGE(n) with every descriptor field checked.
// The transfers of one message form one chip-select window, handed to the FPGA as a whole.
#include "board.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/spi/spidev.h>

namespace boardsim {

namespace {

constexpr uint64_t ns_per_s = 1000000000;
constexpr unsigned bits_per_byte = 8;
constexpr size_t max_message_bytes = 4096;

class Spidev : public Device {
  public:
    explicit Spidev(Board &board) : board_(board), speed_hz_(board.spi_default_speed_hz()) {}

    const char *kind() const override { return "spi"; }

    bool is_transfer(unsigned long request) const override { return message_count(request) > 0; }

    long ioctl(unsigned long request, void *arg, int &err) override {
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            uint32_t hz = 0;
            std::memcpy(&hz, arg, sizeof hz);
            board_.event({{"ev", "spi_speed"}, {"hz", hz}});
            if (hz == 0) {
                err = EINVAL;
                return -1;
            }
            speed_hz_ = hz;
            return 0;
        }
        if (request == SPI_IOC_RD_MAX_SPEED_HZ) {
            std::memcpy(arg, &speed_hz_, sizeof speed_hz_);
            return 0;
        }
        const unsigned count = message_count(request);
        if (count == 0) {
            board_.rule("spidev", "ioctl request " + hex32(static_cast<uint32_t>(request)) +
                                      " is not one spidev knows");
            err = ENOTTY;
            return -1;
        }
        return message(request, static_cast<const spi_ioc_transfer *>(arg), count, err);
    }

    ssize_t read(void *, size_t, int &err) override {
        board_.rule("spidev", "read() on spidev: register traffic goes through SPI_IOC_MESSAGE");
        err = EINVAL;
        return -1;
    }

    ssize_t write(const void *, size_t, int &err) override {
        board_.rule("spidev", "write() on spidev: register traffic goes through SPI_IOC_MESSAGE");
        err = EINVAL;
        return -1;
    }

  private:
    static unsigned message_count(unsigned long request) {
        if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 ||
            _IOC_DIR(request) != _IOC_WRITE) {
            return 0;
        }
        const unsigned size = _IOC_SIZE(request);
        if (size == 0 || size % sizeof(spi_ioc_transfer) != 0) {
            return 0;
        }
        return size / static_cast<unsigned>(sizeof(spi_ioc_transfer));
    }

    void check_fields(const spi_ioc_transfer &t, unsigned i, json &record) {
        struct Field {
            const char *name;
            unsigned value;
        };
        const Field fields[] = {
            {"speed_hz", t.speed_hz},
            {"delay_usecs", t.delay_usecs},
            {"bits_per_word", t.bits_per_word},
            {"cs_change", t.cs_change},
            {"tx_nbits", t.tx_nbits},
            {"rx_nbits", t.rx_nbits},
            {"word_delay_usecs", t.word_delay_usecs},
            {"pad", t.pad},
        };
        for (const Field &f : fields) {
            if (f.value != 0) {
                record[f.name] = f.value;
                board_.rule("spidev", "transfer " + std::to_string(i) + " sets " + f.name + " to " +
                                          std::to_string(f.value) + " instead of 0");
            }
        }
    }

    long message(unsigned long request, const spi_ioc_transfer *t, unsigned count, int &err) {
        // Without a trace no record is built: long runs spend their time in the models.
        const bool tracing = board_.trace().on();
        json e;
        if (tracing) {
            // Where the message starts on the wire and at what clock: the wire view is built
            // from these.
            e = {{"ev", "spi"},
                 {"req", hex32(static_cast<uint32_t>(request))},
                 {"hz", speed_hz_},
                 {"start_ns", board_.now_ns()}};
        }
        size_t total = 0;
        for (unsigned i = 0; i < count; ++i) {
            total += t[i].len;
        }
        if (total > max_message_bytes) {
            err = EMSGSIZE;
            board_.rule("spidev", "message of " + std::to_string(total) + " bytes");
            return -1;
        }
        std::array<uint8_t, max_message_bytes> tx; // zeros where a transfer has no tx_buf
        std::array<uint8_t, max_message_bytes> rx;
        std::memset(tx.data(), 0, total);
        std::memset(rx.data(), 0, total);
        json transfers = json::array();
        size_t at = 0;
        for (unsigned i = 0; i < count; ++i) {
            json r;
            if (tracing) {
                r = {{"len", t[i].len}, {"tx", t[i].tx_buf != 0}, {"rx", t[i].rx_buf != 0}};
            }
            check_fields(t[i], i, r);
            if (t[i].tx_buf != 0) {
                std::memcpy(tx.data() + at, reinterpret_cast<const void *>(t[i].tx_buf), t[i].len);
            }
            if (tracing) {
                transfers.push_back(r);
            }
            at += t[i].len;
        }
        if (tracing) {
            e["transfers"] = transfers;
            e["out"] = hex_bytes(tx.data(), total);
        }
        fpga_window(board_, tx.data(), rx.data(), total);
        at = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (t[i].rx_buf != 0) {
                std::memcpy(reinterpret_cast<void *>(t[i].rx_buf), rx.data() + at, t[i].len);
            }
            at += t[i].len;
        }
        board_.wire(total * bits_per_byte * ns_per_s / speed_hz_);
        if (tracing) {
            e["in"] = hex_bytes(rx.data(), total);
            e["result"] = total;
            board_.event(e);
        }
        return static_cast<long>(total);
    }

    Board &board_;
    uint32_t speed_hz_;
};

} // namespace

std::unique_ptr<Device> make_spidev(Board &board) {
    return std::make_unique<Spidev>(board);
}

} // namespace boardsim
