// A table of requests to spidev and i2c-dev, each answered on one line as "request: answer", so
// that the answers of the real kernel (in a guest, over the boardbridge module) and of
// boardsim's model of it can be compared line by line. Each row is a request, the sizes it
// sends, the answer Debian's 6.1 kernels gave in the guests, and who decides that answer: the
// kernel's drivers, or the bridge module's plain controller and adapter and the board behind
// them (a line then ends "| the bridge's"). One loop walks the rows in order, on the same
// descriptors: spidev keeps its settings on the device, so a row that changes one puts it back.
// Lines starting with "figure" are times measured on the way; they are the machine's own and
// never compared.
//
//   boardbridge-probe                 asks every row, printing its answer
//   boardbridge-probe --expect ARCH   the same, then a line for each answer that is not the
//                                     recorded one of that guest (arm64: spidev's alignment 128,
//                                     amd64: 8), and status 1 when there is one
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// An address no program owns: the kernel answers EFAULT, and a model must not touch it. Read
// through a volatile, so that the compiler does not refuse the calls that pass it.
volatile uintptr_t bad_address = 8;
#define bad_pointer (reinterpret_cast<void *>(bad_address))

constexpr const char *spi_path = "/dev/spidev1.0";
constexpr const char *i2c_path = "/dev/i2c-1";
constexpr uint16_t board_address = 0x50;

// The descriptors the rows use: spidev's (reopened by some rows), a second one of it while a
// row needs two, and i2c-dev's.
struct Devices {
    int spi = -1;
    int spi_second = -1;
    int i2c = -1;
};

enum class Decides { kernel, bridge };

struct Row {
    const char *request;
    std::function<std::string(Devices &)> ask;
    const char *arm64;           // the guests' answer, spidev's alignment 128 (the model's)
    const char *amd64 = nullptr; // alignment 8; nullptr: as on arm64
    Decides decides = Decides::kernel;
};

std::string answer(long r, int err) {
    if (r < 0) {
        const char *name = strerrorname_np(err);
        return std::string("error ") + (name != nullptr ? name : std::to_string(err).c_str());
    }
    return "ok " + std::to_string(r);
}

std::string hex(unsigned long long v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", v);
    return b;
}

std::string bytes_text(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02x", i == 0 ? "" : " ", p[i]);
        s += b;
    }
    return s;
}

long call_ioctl(int fd, unsigned long request, void *arg, int &err) {
    errno = 0;
    const long r = ioctl(fd, request, arg);
    err = errno;
    return r;
}

std::string ask_ioctl(int fd, unsigned long request, void *arg) {
    int err = 0;
    const long r = call_ioctl(fd, request, arg, err);
    return answer(r, err);
}

// read() or write() of n bytes on spidev's descriptor or i2c-dev's; a write from a bad address
// when bad is set.
enum class Io { read, write };
std::function<std::string(Devices &)> io(bool spi, Io op, size_t n, bool bad = false) {
    return [=](Devices &d) {
        std::vector<uint8_t> buf(n + 1, 0);
        const int fd = spi ? d.spi : d.i2c;
        errno = 0;
        const long r =
            op == Io::read ? read(fd, buf.data(), n) : write(fd, bad ? bad_pointer : buf.data(), n);
        return answer(r, errno);
    };
}

// --- spidev ------------------------------------------------------------------------------------

// A change to each transfer of a message, or to its last one.
using Tweak = std::function<void(spi_ioc_transfer &)>;

// SPI_IOC_MESSAGE of count transfers of len bytes each, with buffers on the sides asked for.
long message(int fd, unsigned count, uint32_t len, bool tx, bool rx, int &err,
             const Tweak &each = nullptr, const Tweak &last = nullptr) {
    std::vector<spi_ioc_transfer> t(count);
    const size_t room = tx || rx ? size_t{count} * len : 0;
    std::vector<uint8_t> out(room, 0x5a);
    std::vector<uint8_t> in(room, 0);
    for (unsigned i = 0; i < count; ++i) {
        t[i] = {};
        t[i].len = len;
        t[i].tx_buf = tx ? reinterpret_cast<uintptr_t>(out.data() + size_t{i} * len) : 0;
        t[i].rx_buf = rx ? reinterpret_cast<uintptr_t>(in.data() + size_t{i} * len) : 0;
        if (each) {
            each(t[i]);
        }
    }
    if (count > 0 && last) {
        last(t[count - 1]);
    }
    // SPI_IOC_MESSAGE(count), for a count known only here.
    const unsigned long request =
        _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, size_t{count} * sizeof(spi_ioc_transfer));
    return call_ioctl(fd, request, t.data(), err);
}

std::function<std::string(Devices &)> spi_message(unsigned count, uint32_t len, bool tx, bool rx,
                                                  const Tweak &each = nullptr,
                                                  const Tweak &last = nullptr) {
    return [=](Devices &d) {
        int err = 0;
        const long r = message(d.spi, count, len, tx, rx, err, each, last);
        return answer(r, err);
    };
}

std::function<std::string(Devices &)> spi_ioctl(unsigned long request, void *arg) {
    return [=](Devices &d) { return ask_ioctl(d.spi, request, arg); };
}

template <typename T> std::string read_back(int fd, unsigned long rd) {
    T back{};
    int err = 0;
    const long r = call_ioctl(fd, rd, &back, err);
    return ", reads back " + (r < 0 ? answer(r, err) : "0x" + hex(back));
}

// Where a setting is written and where it is read back: one descriptor; a second one, read on
// the first; or one closed after the write, read on the device opened again.
enum class Across { one, second_descriptor, second_closed, reopen };

template <typename T>
std::function<std::string(Devices &)> spi_setting(unsigned long wr, unsigned long rd, T value,
                                                  Across across = Across::one) {
    return [=](Devices &d) {
        int err = 0;
        int fd = d.spi;
        if (across == Across::second_descriptor || across == Across::second_closed) {
            d.spi_second = open(spi_path, O_RDWR);
            fd = d.spi_second;
        }
        T v = value;
        const long r = call_ioctl(fd, wr, &v, err);
        if (across == Across::reopen) {
            close(d.spi);
            d.spi = open(spi_path, O_RDWR);
        }
        if (d.spi_second >= 0 && across == Across::second_closed) {
            close(d.spi_second);
            d.spi_second = -1;
        }
        std::string a = answer(r, err) + read_back<T>(d.spi, rd);
        if (d.spi_second >= 0) {
            close(d.spi_second);
            d.spi_second = -1;
        }
        return a;
    };
}

std::function<std::string(Devices &)> spi_transfer_buffers(bool bad_tx) {
    return [=](Devices &d) {
        uint8_t mine[10] = {};
        spi_ioc_transfer t{};
        t.len = 10;
        t.tx_buf = reinterpret_cast<uintptr_t>(bad_tx ? bad_pointer : mine);
        t.rx_buf = reinterpret_cast<uintptr_t>(bad_tx ? mine : bad_pointer);
        return ask_ioctl(d.spi, SPI_IOC_MESSAGE(1), &t);
    };
}

Tweak speed(uint32_t hz) {
    return [=](spi_ioc_transfer &t) { t.speed_hz = hz; };
}
Tweak word_bits(uint8_t bits) {
    return [=](spi_ioc_transfer &t) { t.bits_per_word = bits; };
}
Tweak lines(uint8_t tx, uint8_t rx) {
    return [=](spi_ioc_transfer &t) {
        t.tx_nbits = tx;
        t.rx_nbits = rx;
    };
}
const Tweak cs_change = [](spi_ioc_transfer &t) { t.cs_change = 1; };

// --- i2c-dev -----------------------------------------------------------------------------------

std::function<std::string(Devices &)> i2c_ioctl(unsigned long request, uintptr_t arg) {
    return [=](Devices &d) { return ask_ioctl(d.i2c, request, reinterpret_cast<void *>(arg)); };
}

// A second descriptor of i2c-dev set to another address, then a write of a byte on the first:
// the address is each open's own.
std::function<std::string(Devices &)> i2c_second_address(uintptr_t address) {
    return [=](Devices &d) {
        const int second = open(i2c_path, O_RDWR);
        ioctl(second, I2C_SLAVE, address);
        const uint8_t byte = 0;
        errno = 0;
        const long r = write(d.i2c, &byte, 1);
        const int err = errno;
        close(second);
        return answer(r, err);
    };
}

std::function<std::string(Devices &)> i2c_funcs() {
    return [](Devices &d) {
        unsigned long funcs = 0;
        int err = 0;
        const long r = call_ioctl(d.i2c, I2C_FUNCS, &funcs, err);
        return answer(r, err) + (r < 0 ? "" : ", functions 0x" + hex(funcs));
    };
}

struct Message {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint8_t first = 0; // the buffer's first byte
};

// I2C_RDWR of the messages; nmsgs, when given, is what the request says instead of their count.
std::function<std::string(Devices &)> i2c_rdwr(const std::vector<Message> &messages,
                                               int nmsgs = -1) {
    return [=](Devices &d) {
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<i2c_msg> msgs;
        for (const Message &m : messages) {
            bufs.emplace_back(size_t{m.len} + 1, 0);
            bufs.back()[0] = m.first;
        }
        for (size_t i = 0; i < messages.size(); ++i) {
            msgs.push_back({messages[i].addr, messages[i].flags, messages[i].len, bufs[i].data()});
        }
        i2c_rdwr_ioctl_data rdwr = {msgs.data(), nmsgs < 0 ? static_cast<uint32_t>(msgs.size())
                                                           : static_cast<uint32_t>(nmsgs)};
        return ask_ioctl(d.i2c, I2C_RDWR, &rdwr);
    };
}

// The data an SMBus transaction gives back: none, a byte, a word or a block.
enum class Gives { nothing, byte, word, block };

struct Smbus {
    uint8_t read_write;
    uint32_t size;
    std::array<uint8_t, 3> data = {}; // data.block as sent; its first bytes are byte and word
    Gives gives = Gives::nothing;
    bool no_data = false;  // the request's data pointer is null
    bool bad_data = false; // it points at no memory of the program's
};

std::function<std::string(Devices &)> i2c_smbus(const Smbus &s) {
    return [=](Devices &d) {
        i2c_smbus_data data{};
        std::copy(s.data.begin(), s.data.end(), data.block);
        i2c_smbus_ioctl_data request{};
        request.read_write = s.read_write;
        request.command = 0x10;
        request.size = s.size;
        request.data = s.no_data    ? nullptr
                       : s.bad_data ? static_cast<i2c_smbus_data *>(bad_pointer)
                                    : &data;
        int err = 0;
        const long r = call_ioctl(d.i2c, I2C_SMBUS, &request, err);
        std::string a = answer(r, err);
        if (r >= 0 && s.gives != Gives::nothing) {
            const size_t n = s.gives == Gives::byte   ? 1
                             : s.gives == Gives::word ? 2
                                                      : size_t{data.block[0]} + 1;
            a += ", data " + bytes_text(data.block, n);
        }
        return a;
    };
}

// --- the table ---------------------------------------------------------------------------------

uint8_t raw[64] = {};
constexpr Decides bridge = Decides::bridge;
constexpr uint32_t int_max = 0x7fffffff;
// An I2C block of 32 bytes of the idle bus, as the probe prints it.
constexpr const char *full_block = "ok 0, data 20"
                                   " ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"
                                   " ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff";

std::vector<Row> spi_rows() {
    return {
        {"spi SPI_IOC_MESSAGE(0)", spi_ioctl(SPI_IOC_MESSAGE(0), nullptr), "ok 0"},
        // A size that is no whole number of transfers.
        {"spi message of 40 bytes of descriptors",
         spi_ioctl(_IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, 40), raw), "error EINVAL"},
        {"spi request of another type", spi_ioctl(_IOC(_IOC_READ, 'x', 1, 4), raw), "error ENOTTY"},
        {"spi message with the read direction",
         spi_ioctl(_IOC(_IOC_READ, SPI_IOC_MAGIC, 0, 32), raw), "error ENOTTY"},

        // The buffer budget: each side's transfers, each rounded up to the kernel's alignment,
        // must fit in bufsiz (4096); transfers without buffers take none of it.
        {"spi 1 x 4096 both sides", spi_message(1, 4096, true, true), "ok 4096"},
        {"spi 1 x 4097 both sides", spi_message(1, 4097, true, true), "error EMSGSIZE"},
        {"spi 1 x 4097 no buffers", spi_message(1, 4097, false, false), "ok 4097"},
        {"spi 5 x 3000 no buffers", spi_message(5, 3000, false, false), "ok 15000"},
        {"spi 32 x 10 both sides", spi_message(32, 10, true, true), "ok 320"},
        {"spi 33 x 10 both sides", spi_message(33, 10, true, true), "error EMSGSIZE", "ok 330"},
        {"spi 33 x 10 tx only", spi_message(33, 10, true, false), "error EMSGSIZE", "ok 330"},
        {"spi 33 x 10 rx only", spi_message(33, 10, false, true), "error EMSGSIZE", "ok 330"},
        {"spi 256 x 10 both sides", spi_message(256, 10, true, true), "error EMSGSIZE", "ok 2560"},
        {"spi 257 x 10 both sides", spi_message(257, 10, true, true), "error EMSGSIZE"},
        {"spi 39 x 100 both sides", spi_message(39, 100, true, true), "error EMSGSIZE", "ok 3900"},
        {"spi 40 x 100 both sides", spi_message(40, 100, true, true), "error EMSGSIZE"},
        {"spi 2 x 2048 both sides", spi_message(2, 2048, true, true), "ok 4096"},
        {"spi 2 x 2049 tx only", spi_message(2, 2049, true, false), "error EMSGSIZE"},
        {"spi cs_change on the last transfer", spi_message(2, 10, true, true, nullptr, cs_change),
         "ok 20"},
        // The length limits: spidev returns the length as an int; without buffers the board
        // behind the bridge takes at most 16 MiB in one message, the model 64 MiB.
        {"spi 2 x 0x40000000 no buffers", spi_message(2, 0x40000000, false, false),
         "error EMSGSIZE"},
        {"spi 1 x 0x80000000 no buffers", spi_message(1, 0x80000000, false, false),
         "error EMSGSIZE"},
        {"spi 1 x 0x7fffffff no buffers", spi_message(1, int_max, false, false), "error EMSGSIZE",
         nullptr, bridge},

        // Bad pointers: the descriptors, a transfer's tx buffer, its rx buffer.
        {"spi message whose descriptors are at a bad address",
         spi_ioctl(SPI_IOC_MESSAGE(1), bad_pointer), "error EFAULT"},
        {"spi transfer with a bad tx buffer", spi_transfer_buffers(true), "error EFAULT"},
        {"spi transfer with a bad rx buffer", spi_transfer_buffers(false), "error EFAULT"},

        // A transfer's own fields, as the SPI core checks them against the device and the
        // controller (8-bit words, one line each way, 50 MHz at most).
        {"spi transfer at 100000000 Hz", spi_message(1, 10, true, true, speed(100000000)), "ok 10"},
        {"spi transfer of 16-bit words", spi_message(1, 10, true, true, word_bits(16)),
         "error EINVAL", nullptr, bridge},
        {"spi transfer of 8-bit words", spi_message(1, 10, true, true, word_bits(8)), "ok 10"},
        {"spi transfer with tx_nbits 2", spi_message(1, 10, true, true, lines(2, 0)),
         "error EINVAL", nullptr, bridge},
        {"spi transfer with rx_nbits 4 and no rx buffer",
         spi_message(1, 10, true, false, lines(0, 4)), "ok 10"},
        {"spi transfer with tx_nbits 3", spi_message(1, 10, true, true, lines(3, 0)),
         "error EINVAL"},

        // Settings, each set and read back, then put back.
        {"spi mode 3", spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_3),
         "ok 0, reads back 0x3", nullptr, bridge},
        {"spi mode cs-high", spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_CS_HIGH),
         "ok 0, reads back 0x4", nullptr, bridge},
        {"spi mode 3-wire", spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_3WIRE),
         "error EINVAL, reads back 0x4", nullptr, bridge},
        {"spi mode loop", spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_LOOP),
         "error EINVAL, reads back 0x4", nullptr, bridge},
        {"spi mode 0", spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_0),
         "ok 0, reads back 0x0"},
        {"spi mode32 tx-dual",
         spi_setting<uint32_t>(SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_TX_DUAL),
         "ok 0, reads back 0x0", nullptr, bridge},
        {"spi mode32 bit 20", spi_setting<uint32_t>(SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, 1u << 20),
         "error EINVAL, reads back 0x0"},
        {"spi mode32 1", spi_setting<uint32_t>(SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_MODE_1),
         "ok 0, reads back 0x1", nullptr, bridge},
        {"spi mode32 0", spi_setting<uint32_t>(SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_MODE_0),
         "ok 0, reads back 0x0"},
        {"spi lsb-first 1", spi_setting<uint8_t>(SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, 1),
         "error EINVAL, reads back 0x0", nullptr, bridge},
        {"spi lsb-first 0", spi_setting<uint8_t>(SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, 0),
         "ok 0, reads back 0x0"},
        {"spi bits-per-word 16",
         spi_setting<uint8_t>(SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, 16),
         "error EINVAL, reads back 0x8", nullptr, bridge},
        {"spi bits-per-word 0",
         spi_setting<uint8_t>(SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, 0),
         "ok 0, reads back 0x8"},
        {"spi bits-per-word 8",
         spi_setting<uint8_t>(SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, 8),
         "ok 0, reads back 0x8"},
        {"spi speed 0", spi_setting<uint32_t>(SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 0),
         "error EINVAL, reads back 0xf4240", nullptr, bridge},
        // Kept as written, above the controller's 50 MHz too.
        {"spi speed 100000000",
         spi_setting<uint32_t>(SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 100000000),
         "ok 0, reads back 0x5f5e100"},
        {"spi speed 20000000",
         spi_setting<uint32_t>(SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 20000000),
         "ok 0, reads back 0x1312d00", nullptr, bridge},
        // The settings are the device's: a second descriptor shares them, the mode outlives
        // the last close, and the speed goes back to the device's own at it.
        {"spi mode 1 on a second descriptor, read on the first",
         spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_1,
                              Across::second_descriptor),
         "ok 0, reads back 0x1", nullptr, bridge},
        {"spi speed 5000000 on a second descriptor, closed, read on the first",
         spi_setting<uint32_t>(SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 5000000,
                               Across::second_closed),
         "ok 0, reads back 0x4c4b40"},
        {"spi mode 3, read after a close and an open",
         spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_3, Across::reopen),
         "ok 0, reads back 0x3", nullptr, bridge},
        {"spi speed 7000000, read after a close and an open",
         spi_setting<uint32_t>(SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 7000000,
                               Across::reopen),
         "ok 0, reads back 0xf4240", nullptr, bridge},
        {"spi mode 0 again", spi_setting<uint8_t>(SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_0),
         "ok 0, reads back 0x0"},
        {"spi speed 20000000 again",
         spi_setting<uint32_t>(SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 20000000),
         "ok 0, reads back 0x1312d00", nullptr, bridge},
        {"spi mode write from a bad address", spi_ioctl(SPI_IOC_WR_MODE, bad_pointer),
         "error EFAULT"},
        {"spi speed read to a bad address", spi_ioctl(SPI_IOC_RD_MAX_SPEED_HZ, bad_pointer),
         "error EFAULT"},

        // read() and write(): one half-duplex transfer each, up to bufsiz.
        {"spi write() of 10 bytes", io(true, Io::write, 10), "ok 10"},
        {"spi read() of 10 bytes", io(true, Io::read, 10), "ok 10"},
        {"spi write() of 4097 bytes", io(true, Io::write, 4097), "error EMSGSIZE"},
        {"spi read() of 0 bytes", io(true, Io::read, 0), "ok 0"},
    };
}

std::vector<Row> i2c_rows() {
    return {
        {"i2c write() before I2C_SLAVE", io(false, Io::write, 1), "error ENXIO", nullptr, bridge},
        {"i2c I2C_SLAVE 0x80", i2c_ioctl(I2C_SLAVE, 0x80), "error EINVAL"},
        {"i2c I2C_SLAVE 0x51", i2c_ioctl(I2C_SLAVE, 0x51), "ok 0"},
        {"i2c write() to an address that does not answer", io(false, Io::write, 1), "error ENXIO",
         nullptr, bridge},
        {"i2c read() from an address that does not answer", io(false, Io::read, 1), "error ENXIO",
         nullptr, bridge},
        {"i2c SMBus quick write to an address that does not answer",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_QUICK}), "error ENXIO", nullptr, bridge},
        {"i2c I2C_SLAVE 0x50", i2c_ioctl(I2C_SLAVE, board_address), "ok 0"},
        {"i2c write() of 0 bytes", io(false, Io::write, 0), "ok 0", nullptr, bridge},
        {"i2c read() of 0 bytes", io(false, Io::read, 0), "ok 0", nullptr, bridge},
        {"i2c write() of 9000 bytes", io(false, Io::write, 9000), "ok 8192"},
        {"i2c read() of 9000 bytes", io(false, Io::read, 9000), "ok 8192", nullptr, bridge},
        {"i2c write() from a bad address", io(false, Io::write, 4, true), "error EFAULT"},
        {"i2c I2C_FUNCS", i2c_funcs(), "ok 0, functions 0xeff0009", nullptr, bridge},
        {"i2c I2C_TIMEOUT 10", i2c_ioctl(I2C_TIMEOUT, 10), "ok 0"},
        {"i2c I2C_RETRIES 2", i2c_ioctl(I2C_RETRIES, 2), "ok 0"},
        {"i2c I2C_TENBIT 1", i2c_ioctl(I2C_TENBIT, 1), "ok 0"},
        {"i2c I2C_SLAVE 0x150 with 10-bit addresses", i2c_ioctl(I2C_SLAVE, 0x150), "ok 0"},
        {"i2c I2C_TENBIT 0", i2c_ioctl(I2C_TENBIT, 0), "ok 0"},
        {"i2c I2C_SLAVE 0x50 again", i2c_ioctl(I2C_SLAVE, board_address), "ok 0"},
        {"i2c write() at 0x50 while a second descriptor is at 0x51", i2c_second_address(0x51),
         "ok 1", nullptr, bridge},
        {"i2c unknown request", i2c_ioctl(_IO('x', 1), 0), "error ENOTTY"},

        // I2C_RDWR: a write and a read in one transfer, to the board and to nobody.
        {"i2c I2C_RDWR write and read",
         i2c_rdwr({{board_address, 0, 1, 0x80}, {board_address, I2C_M_RD, 2}}), "ok 2", nullptr,
         bridge},
        {"i2c I2C_RDWR to an address that does not answer",
         i2c_rdwr({{0x51, 0, 1, 0x80}, {0x51, I2C_M_RD, 2}}), "error ENXIO", nullptr, bridge},
        {"i2c I2C_RDWR of no messages", i2c_rdwr({{board_address, 0, 1}}, 0), "error EINVAL"},
        {"i2c I2C_RDWR of 43 messages",
         i2c_rdwr(std::vector<Message>(I2C_RDWR_IOCTL_MAX_MSGS + 1, {board_address, 0, 1})),
         "error EINVAL"},
        {"i2c I2C_RDWR with a message of 8193 bytes",
         i2c_rdwr({{board_address, 0, 8193}, {board_address, I2C_M_RD, 2}}), "error EINVAL"},
        // The bus has no device with a 10-bit address.
        {"i2c I2C_RDWR to the 10-bit address 0x50", i2c_rdwr({{board_address, I2C_M_TEN, 1, 0x80}}),
         "error ENXIO", nullptr, bridge},
        // A length the device sends: the buffer must hold its first byte's count more than an
        // SMBus block. The plain adapter then reads that count of bytes.
        {"i2c I2C_RDWR receive-length into 32 bytes",
         i2c_rdwr({{board_address, I2C_M_RD | I2C_M_RECV_LEN, 32, 1}}), "error EINVAL"},
        {"i2c I2C_RDWR receive-length into 33 bytes",
         i2c_rdwr({{board_address, I2C_M_RD | I2C_M_RECV_LEN, 33, 1}}), "ok 1", nullptr, bridge},
        {"i2c I2C_RDWR receive-length with a count of 0",
         i2c_rdwr({{board_address, I2C_M_RD | I2C_M_RECV_LEN, 33, 0}}), "error EINVAL"},
        {"i2c I2C_RDWR receive-length on a write",
         i2c_rdwr({{board_address, I2C_M_RECV_LEN, 33, 1}}), "error EINVAL"},

    };
}

// Each SMBus transaction type, as the kernel emulates it on the plain adapter: the board answers
// nothing before its start sequence, so the bus reads 0xFF.
std::vector<Row> smbus_rows() {
    return {
        {"i2c SMBus quick write", i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_QUICK}), "ok 0", nullptr,
         bridge},
        {"i2c SMBus quick read", i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_QUICK}), "ok 0", nullptr,
         bridge},
        {"i2c SMBus send byte", i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BYTE}), "ok 0", nullptr,
         bridge},
        {"i2c SMBus receive byte", i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_BYTE, {}, Gives::byte}),
         "ok 0, data ff", nullptr, bridge},
        {"i2c SMBus write byte", i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, {0x33}}), "ok 0",
         nullptr, bridge},
        {"i2c SMBus read byte", i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, {}, Gives::byte}),
         "ok 0, data ff", nullptr, bridge},
        {"i2c SMBus write word", i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, {0x34, 0x12}}),
         "ok 0", nullptr, bridge},
        {"i2c SMBus read word", i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, {}, Gives::word}),
         "ok 0, data ff ff", nullptr, bridge},
        {"i2c SMBus process call",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_PROC_CALL, {0x34, 0x12}, Gives::word}),
         "ok 0, data ff ff", nullptr, bridge},
        {"i2c SMBus block write of 2 bytes",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, {2, 0xaa, 0xbb}}), "ok 0", nullptr,
         bridge},
        // The plain adapter reads only the length byte, here the idle bus's 0xFF: too long.
        {"i2c SMBus block read",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, {}, Gives::block}), "error EPROTO",
         nullptr, bridge},
        {"i2c SMBus block process call",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, {1, 0xaa}, Gives::block}),
         "error EPROTO", nullptr, bridge},
        {"i2c SMBus I2C block write of 2 bytes",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, {2, 0xaa, 0xbb}}), "ok 0", nullptr,
         bridge},
        {"i2c SMBus I2C block read of 4 bytes",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, {4}, Gives::block}),
         "ok 0, data 04 ff ff ff ff", nullptr, bridge},
        {"i2c SMBus I2C block read, the old request",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_BROKEN, {}, Gives::block}), full_block,
         nullptr, bridge},
        // What i2c-dev and the SMBus core refuse.
        {"i2c SMBus of an unknown size", i2c_smbus({I2C_SMBUS_READ, 9}), "error EINVAL"},
        {"i2c SMBus neither read nor write", i2c_smbus({2, I2C_SMBUS_BYTE_DATA}), "error EINVAL"},
        {"i2c SMBus read byte without data",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, {}, Gives::nothing, true}),
         "error EINVAL"},
        {"i2c SMBus write byte from a bad address",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, {}, Gives::nothing, false, true}),
         "error EFAULT"},
        {"i2c SMBus read byte to a bad address",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, {}, Gives::nothing, false, true}),
         "error EFAULT"},
        {"i2c SMBus block write of 0 bytes",
         i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, {0}}), "error EINVAL"},
        {"i2c SMBus I2C block read of 33 bytes",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, {33}}), "error EINVAL"},
        // With PEC: the idle bus's 0xFF is no right code for the byte read.
        {"i2c I2C_PEC 1", i2c_ioctl(I2C_PEC, 1), "ok 0"},
        {"i2c SMBus write byte with PEC", i2c_smbus({I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, {0x33}}),
         "ok 0", nullptr, bridge},
        {"i2c SMBus read byte with PEC",
         i2c_smbus({I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, {}, Gives::byte}), "error EBADMSG",
         nullptr, bridge},
        {"i2c I2C_PEC 0", i2c_ioctl(I2C_PEC, 0), "ok 0"},
    };
}

double now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The figures: a message of one 10-byte transfer, as the tools send a register access, and a
// 1-byte write to a silent address, as a YMODEM exchange's smallest.
void figures(Devices &d) {
    const int rounds = 200;
    double start = now_us();
    for (int i = 0; i < rounds; ++i) {
        int err = 0;
        message(d.spi, 1, 10, true, true, err);
    }
    std::printf("figure spi message of one 10-byte transfer, %.1f us per call\n",
                (now_us() - start) / rounds);
    if (ioctl(d.i2c, I2C_SLAVE, 0x51) < 0) {
        return;
    }
    uint8_t byte = 0;
    start = now_us();
    for (int i = 0; i < rounds; ++i) {
        if (write(d.i2c, &byte, 1) < 0) {
            continue; // nobody answers there: the call's cost alone
        }
    }
    std::printf("figure i2c write() of 1 byte to a silent address, %.1f us per call\n",
                (now_us() - start) / rounds);
}

// Asks each row, prints its answer, and counts those that are not the recorded one of the
// guest named (nullptr: none compared).
unsigned walk(const std::vector<Row> &rows, Devices &d, const char *guest) {
    unsigned differ = 0;
    for (const Row &row : rows) {
        const std::string got = row.ask(d);
        std::printf("%s: %s%s\n", row.request, got.c_str(),
                    row.decides == Decides::bridge ? " | the bridge's" : "");
        const char *want =
            guest != nullptr && std::strcmp(guest, "amd64") == 0 && row.amd64 != nullptr
                ? row.amd64
                : row.arm64;
        if (guest != nullptr && got != want) {
            std::printf("differs: %s: %s, the guest's %s\n", row.request, got.c_str(), want);
            ++differ;
        }
        std::fflush(stdout);
    }
    return differ;
}

} // namespace

int main(int argc, char *argv[]) {
    const char *guest = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--expect") == 0 &&
        (std::strcmp(argv[2], "arm64") == 0 || std::strcmp(argv[2], "amd64") == 0)) {
        guest = argv[2];
    } else if (argc != 1) {
        std::printf("usage: boardbridge-probe [--expect arm64|amd64]\n");
        return 2;
    }
    Devices d;
    d.spi = open(spi_path, O_RDWR);
    if (d.spi < 0) {
        std::printf("probe: cannot open %s: %s\n", spi_path, std::strerror(errno));
        return 1;
    }
    const std::vector<Row> spi = spi_rows();
    const std::vector<Row> i2c = i2c_rows();
    const std::vector<Row> smbus = smbus_rows();
    unsigned differ = walk(spi, d, guest);
    d.i2c = open(i2c_path, O_RDWR);
    if (d.i2c < 0) {
        std::printf("probe: cannot open %s: %s\n", i2c_path, std::strerror(errno));
        return 1;
    }
    differ += walk(i2c, d, guest);
    differ += walk(smbus, d, guest);
    figures(d);
    close(d.spi);
    close(d.i2c);
    std::printf("%zu requests asked\n", spi.size() + i2c.size() + smbus.size());
    return differ == 0 ? 0 : 1;
}
