// A table of requests to spidev and i2c-dev, each answered on one line as "request: answer",
// so that the answers of the real kernel (in a guest, over the boardbridge module) and of
// boardsim's model of it can be compared line by line. Answers are the call's result and errno
// and what a read-back gives. Lines starting with "figure" are times measured on the way; they
// are the machine's own and never compared.
//
// One descriptor per device for the whole table: spidev keeps the mode and word size on the SPI
// device, not on the descriptor, so the table puts back what it changed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

std::string answer(long r, int err) {
    if (r < 0) {
        const char *name = strerrorname_np(err);
        return std::string("error ") + (name != nullptr ? name : std::to_string(err).c_str());
    }
    return "ok " + std::to_string(r);
}

void say(const char *request, const std::string &a) {
    std::printf("%s: %s\n", request, a.c_str());
    std::fflush(stdout);
}

long call_ioctl(int fd, unsigned long request, void *arg, int &err) {
    errno = 0;
    const long r = ioctl(fd, request, arg);
    err = errno;
    return r;
}

void ask(int fd, const char *name, unsigned long request, void *arg) {
    int err = 0;
    const long r = call_ioctl(fd, request, arg, err);
    say(name, answer(r, err));
}

// SPI_IOC_MESSAGE of count transfers of len bytes each, with buffers on the sides asked for.
long message(int fd, unsigned count, uint32_t len, bool tx, bool rx, int &err,
             uint8_t cs_change_last = 0) {
    std::vector<spi_ioc_transfer> t(count);
    std::vector<uint8_t> out(size_t{count} * len, 0x5a);
    std::vector<uint8_t> in(size_t{count} * len, 0);
    for (unsigned i = 0; i < count; ++i) {
        t[i] = {};
        t[i].len = len;
        t[i].tx_buf = tx ? reinterpret_cast<uintptr_t>(out.data() + size_t{i} * len) : 0;
        t[i].rx_buf = rx ? reinterpret_cast<uintptr_t>(in.data() + size_t{i} * len) : 0;
    }
    if (count > 0) {
        t[count - 1].cs_change = cs_change_last;
    }
    return call_ioctl(fd, SPI_IOC_MESSAGE(count), t.data(), err);
}

void ask_message(int fd, const char *name, unsigned count, uint32_t len, bool tx, bool rx) {
    int err = 0;
    const long r = message(fd, count, len, tx, rx, err);
    say(name, answer(r, err));
}

template <typename T>
void ask_set(int fd, const char *name, unsigned long wr, unsigned long rd, T value) {
    int err = 0;
    const long r = call_ioctl(fd, wr, &value, err);
    T back{};
    int rerr = 0;
    const long rr = call_ioctl(fd, rd, &back, rerr);
    say(name, answer(r, err) + ", reads back " + (rr < 0 ? answer(rr, rerr) : "0x" + [&] {
                  char b[24];
                  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(back));
                  return std::string(b);
              }()));
}

double now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void spi_table(int fd) {
    int err = 0;
    say("spi SPI_IOC_MESSAGE(0)", answer(call_ioctl(fd, SPI_IOC_MESSAGE(0), nullptr, err), err));
    // A size that is no whole number of transfers.
    std::vector<uint8_t> raw(64, 0);
    ask(fd, "spi message of 40 bytes of descriptors", _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, 40),
        raw.data());
    ask(fd, "spi request of another type", _IOC(_IOC_READ, 'x', 1, 4), raw.data());
    ask(fd, "spi message with the read direction", _IOC(_IOC_READ, SPI_IOC_MAGIC, 0, 32),
        raw.data());

    // The buffer budget: each side's transfers, each rounded up to the kernel's alignment, must
    // fit in bufsiz (4096); transfers without buffers take none of it.
    ask_message(fd, "spi 1 x 4096 both sides", 1, 4096, true, true);
    ask_message(fd, "spi 1 x 4097 both sides", 1, 4097, true, true);
    ask_message(fd, "spi 1 x 4097 no buffers", 1, 4097, false, false);
    ask_message(fd, "spi 5 x 3000 no buffers", 5, 3000, false, false);
    ask_message(fd, "spi 32 x 10 both sides", 32, 10, true, true);
    ask_message(fd, "spi 33 x 10 both sides", 33, 10, true, true);
    ask_message(fd, "spi 33 x 10 tx only", 33, 10, true, false);
    ask_message(fd, "spi 33 x 10 rx only", 33, 10, false, true);
    ask_message(fd, "spi 256 x 10 both sides", 256, 10, true, true);
    ask_message(fd, "spi 257 x 10 both sides", 257, 10, true, true);
    ask_message(fd, "spi 39 x 100 both sides", 39, 100, true, true);
    ask_message(fd, "spi 40 x 100 both sides", 40, 100, true, true);
    ask_message(fd, "spi 2 x 2048 both sides", 2, 2048, true, true);
    ask_message(fd, "spi 2 x 2049 tx only", 2, 2049, true, false);
    {
        const long r = message(fd, 2, 10, true, true, err, 1);
        say("spi cs_change on the last transfer", answer(r, err));
    }

    // Bad pointers: the descriptors, a transfer's tx buffer, its rx buffer.
    ask(fd, "spi message whose descriptors are at a bad address", SPI_IOC_MESSAGE(1), bad_pointer);
    {
        uint8_t in[10] = {};
        spi_ioc_transfer t{};
        t.len = 10;
        t.tx_buf = reinterpret_cast<uintptr_t>(bad_pointer);
        t.rx_buf = reinterpret_cast<uintptr_t>(in);
        ask(fd, "spi transfer with a bad tx buffer", SPI_IOC_MESSAGE(1), &t);
        uint8_t out[10] = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(out);
        t.rx_buf = reinterpret_cast<uintptr_t>(bad_pointer);
        ask(fd, "spi transfer with a bad rx buffer", SPI_IOC_MESSAGE(1), &t);
    }

    // Settings, each set and read back, then put back.
    ask_set<uint8_t>(fd, "spi mode 3", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_3);
    ask_set<uint8_t>(fd, "spi mode cs-high", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_CS_HIGH);
    ask_set<uint8_t>(fd, "spi mode 3-wire", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_3WIRE);
    ask_set<uint8_t>(fd, "spi mode loop", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_LOOP);
    ask_set<uint8_t>(fd, "spi mode 0", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_0);
    ask_set<uint32_t>(fd, "spi mode32 tx-dual", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_TX_DUAL);
    ask_set<uint32_t>(fd, "spi mode32 bit 20", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, 1u << 20);
    ask_set<uint32_t>(fd, "spi mode32 1", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_MODE_1);
    ask_set<uint32_t>(fd, "spi mode32 0", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_MODE_0);
    ask_set<uint8_t>(fd, "spi lsb-first 1", SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, 1);
    ask_set<uint8_t>(fd, "spi lsb-first 0", SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, 0);
    ask_set<uint8_t>(fd, "spi bits-per-word 16", SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD,
                     16);
    ask_set<uint8_t>(fd, "spi bits-per-word 0", SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD,
                     0);
    ask_set<uint8_t>(fd, "spi bits-per-word 8", SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD,
                     8);
    ask_set<uint32_t>(fd, "spi speed 0", SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 0);
    ask_set<uint32_t>(fd, "spi speed 20000000", SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ,
                      20000000);
    ask(fd, "spi mode write from a bad address", SPI_IOC_WR_MODE, bad_pointer);
    ask(fd, "spi speed read to a bad address", SPI_IOC_RD_MAX_SPEED_HZ, bad_pointer);

    // read() and write(): one half-duplex transfer each, up to bufsiz.
    uint8_t buf[5000] = {};
    errno = 0;
    long r = write(fd, buf, 10);
    say("spi write() of 10 bytes", answer(r, errno));
    errno = 0;
    r = read(fd, buf, 10);
    say("spi read() of 10 bytes", answer(r, errno));
    errno = 0;
    r = write(fd, buf, 4097);
    say("spi write() of 4097 bytes", answer(r, errno));
    errno = 0;
    r = read(fd, buf, 0);
    say("spi read() of 0 bytes", answer(r, errno));

    // The figure: one message of one 10-byte transfer, as the tools send a register access.
    const int rounds = 200;
    const double start = now_us();
    for (int i = 0; i < rounds; ++i) {
        message(fd, 1, 10, true, true, err);
    }
    std::printf("figure spi message of one 10-byte transfer, %.1f us per call\n",
                (now_us() - start) / rounds);
}

void i2c_table(int fd) {
    uint8_t buf[9000] = {};
    errno = 0;
    long r = write(fd, buf, 1);
    say("i2c write() before I2C_SLAVE", answer(r, errno));
    ask(fd, "i2c I2C_SLAVE 0x80", I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x80}));
    ask(fd, "i2c I2C_SLAVE 0x51", I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x51}));
    errno = 0;
    r = write(fd, buf, 1);
    say("i2c write() to an address that does not answer", answer(r, errno));
    errno = 0;
    r = read(fd, buf, 1);
    say("i2c read() from an address that does not answer", answer(r, errno));
    ask(fd, "i2c I2C_SLAVE 0x50", I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x50}));
    errno = 0;
    r = write(fd, buf, 0);
    say("i2c write() of 0 bytes", answer(r, errno));
    errno = 0;
    r = read(fd, buf, 0);
    say("i2c read() of 0 bytes", answer(r, errno));
    errno = 0;
    r = write(fd, buf, 9000);
    say("i2c write() of 9000 bytes", answer(r, errno));
    errno = 0;
    r = read(fd, buf, 9000);
    say("i2c read() of 9000 bytes", answer(r, errno));
    errno = 0;
    r = write(fd, bad_pointer, 4);
    say("i2c write() from a bad address", answer(r, errno));

    unsigned long funcs = 0;
    int err = 0;
    r = call_ioctl(fd, I2C_FUNCS, &funcs, err);
    char text[64];
    std::snprintf(text, sizeof text, ", functions 0x%lx", funcs);
    say("i2c I2C_FUNCS", answer(r, err) + (r < 0 ? "" : text));
    ask(fd, "i2c I2C_TIMEOUT 10", I2C_TIMEOUT, reinterpret_cast<void *>(uintptr_t{10}));
    ask(fd, "i2c I2C_RETRIES 2", I2C_RETRIES, reinterpret_cast<void *>(uintptr_t{2}));
    ask(fd, "i2c I2C_TENBIT 1", I2C_TENBIT, reinterpret_cast<void *>(uintptr_t{1}));
    ask(fd, "i2c I2C_SLAVE 0x150 with 10-bit addresses", I2C_SLAVE,
        reinterpret_cast<void *>(uintptr_t{0x150}));
    ask(fd, "i2c I2C_TENBIT 0", I2C_TENBIT, nullptr);
    ask(fd, "i2c I2C_SLAVE 0x50 again", I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x50}));
    ask(fd, "i2c unknown request", _IO('x', 1), nullptr);

    // I2C_RDWR: a write and a read in one transfer, to the board and to nobody.
    uint8_t out[1] = {0x80};
    uint8_t in[2] = {};
    i2c_msg msgs[2] = {{0x50, 0, 1, out}, {0x50, I2C_M_RD, 2, in}};
    i2c_rdwr_ioctl_data rdwr = {msgs, 2};
    ask(fd, "i2c I2C_RDWR write and read", I2C_RDWR, &rdwr);
    msgs[0].addr = msgs[1].addr = 0x51;
    ask(fd, "i2c I2C_RDWR to an address that does not answer", I2C_RDWR, &rdwr);
    rdwr.nmsgs = 0;
    ask(fd, "i2c I2C_RDWR of no messages", I2C_RDWR, &rdwr);
    rdwr.nmsgs = I2C_RDWR_IOCTL_MAX_MSGS + 1;
    ask(fd, "i2c I2C_RDWR of 43 messages", I2C_RDWR, &rdwr);
    msgs[0].addr = msgs[1].addr = 0x50;
    msgs[0].len = 8193;
    rdwr.nmsgs = 2;
    ask(fd, "i2c I2C_RDWR with a message of 8193 bytes", I2C_RDWR, &rdwr);

    // The figure: one 1-byte write, as a YMODEM exchange's smallest.
    const int rounds = 200;
    ask(fd, "i2c I2C_SLAVE 0x51 for the figure", I2C_SLAVE,
        reinterpret_cast<void *>(uintptr_t{0x51}));
    const double start = now_us();
    for (int i = 0; i < rounds; ++i) {
        if (write(fd, buf, 1) < 0) {
            continue; // nobody answers there: the call's cost alone
        }
    }
    std::printf("figure i2c write() of 1 byte to a silent address, %.1f us per call\n",
                (now_us() - start) / rounds);
}

} // namespace

int main() {
    const int spi = open("/dev/spidev1.0", O_RDWR);
    if (spi < 0) {
        std::printf("probe: cannot open /dev/spidev1.0: %s\n", std::strerror(errno));
        return 1;
    }
    spi_table(spi);
    close(spi);
    const int i2c = open("/dev/i2c-1", O_RDWR);
    if (i2c < 0) {
        std::printf("probe: cannot open /dev/i2c-1: %s\n", std::strerror(errno));
        return 1;
    }
    i2c_table(i2c);
    close(i2c);
    return 0;
}
