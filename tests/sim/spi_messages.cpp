// Sends the SPI messages its arguments describe, one argument each, and prints what each ioctl
// returned, so that tests can put any message in front of the spidev model.
//
// An argument is a comma-separated list of transfers: "t10" shifts out 10 bytes, "r5" takes 5
// in, "tr10" does both, "n10" has neither buffer; "@HZ" after the length sets the transfer's
// speed_hz, "+US" its delay_usecs; a "c" at the end sets cs_change. Every transfer
// of 10 bytes out carries a write of the next letter ('A' to 'Z', then 'A' again) to the local
// FPGA's UART data register, so the windows the FPGA sees show in the trace as register writes; one
// of 5 bytes out is the request to read the UART's status register. Other bytes out are zeros.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t frame_len = 10;
constexpr size_t request_len = 5;
const uint8_t uart_write[frame_len] = {0x01, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t status_read[request_len] = {0xA1, 0x00, 0x06, 0x00, 0x08};

struct Message {
    std::vector<spi_ioc_transfer> transfers;
    std::vector<std::vector<uint8_t>> buffers;
};

Message parse(const std::string &shape, char &letter) {
    Message m;
    size_t at = 0;
    while (at <= shape.size()) {
        const size_t comma = std::min(shape.find(',', at), shape.size());
        std::string word = shape.substr(at, comma - at);
        at = comma + 1;
        spi_ioc_transfer t = {};
        t.cs_change = !word.empty() && word.back() == 'c' ? 1 : 0;
        if (t.cs_change != 0) {
            word.pop_back();
        }
        const bool tx = word.find('t') != std::string::npos;
        const bool rx = word.find('r') != std::string::npos;
        t.len = static_cast<uint32_t>(
            std::strtoul(word.c_str() + word.find_first_of("0123456789"), nullptr, 10));
        if (const size_t speed = word.find('@'); speed != std::string::npos) {
            t.speed_hz = static_cast<uint32_t>(std::strtoul(word.c_str() + speed + 1, nullptr, 10));
        }
        if (const size_t delay = word.find('+'); delay != std::string::npos) {
            t.delay_usecs =
                static_cast<uint16_t>(std::strtoul(word.c_str() + delay + 1, nullptr, 10));
        }
        m.buffers.emplace_back(t.len, 0);
        std::vector<uint8_t> &bytes = m.buffers.back();
        if (tx && t.len == frame_len) {
            std::memcpy(bytes.data(), uart_write, frame_len);
            bytes[frame_len - 1] = static_cast<uint8_t>(letter);
            letter = letter == 'Z' ? 'A' : static_cast<char>(letter + 1);
        } else if (tx && t.len == request_len) {
            std::memcpy(bytes.data(), status_read, request_len);
        }
        t.tx_buf = tx ? reinterpret_cast<uintptr_t>(bytes.data()) : 0;
        m.transfers.push_back(t);
        if (rx) {
            m.buffers.emplace_back(t.len, 0);
            m.transfers.back().rx_buf = reinterpret_cast<uintptr_t>(m.buffers.back().data());
        }
    }
    return m;
}

} // namespace

int main(int argc, char *argv[]) {
    const int fd = open("/dev/spidev1.0", O_RDWR);
    if (fd < 0) {
        std::printf("open: %s\n", std::strerror(errno));
        return 1;
    }
    char letter = 'A';
    for (int i = 1; i < argc; ++i) {
        Message m = parse(argv[i], letter);
        const auto size = static_cast<unsigned>(m.transfers.size() * sizeof(spi_ioc_transfer));
        const int result = ioctl(fd, _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, size), m.transfers.data());
        if (result < 0) {
            std::printf("%d %s\n", result, std::strerror(errno));
        } else {
            std::printf("%d\n", result);
        }
    }
    return 0;
}
