// Opens an SPI device file through the C library's streams, as a program may: "fopen" sends one
// SPI message through the stream's fileno; "fstream" writes a frame through std::fstream (a
// write() on the device); "freopen" reopens standard output onto the device. The message writes
// 'F' to the local FPGA's UART data register.
//
//   stream_device fopen|fstream|freopen DEVICE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>

namespace {

constexpr size_t frame_len = 10;

std::string uart_frame(char letter) {
    const char frame[frame_len] = {0x01, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, letter};
    return std::string(frame, frame_len);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fputs("usage: stream_device fopen|fstream|freopen DEVICE\n", stderr);
        return 2;
    }
    const std::string how = argv[1];
    const char *device = argv[2];
    if (how == "fopen") {
        FILE *f = std::fopen(device, "r+");
        if (f == nullptr) {
            std::perror("fopen");
            return 1;
        }
        const std::string frame = uart_frame('F');
        spi_ioc_transfer transfer = {};
        transfer.tx_buf = reinterpret_cast<uintptr_t>(frame.data());
        transfer.len = frame_len;
        const int sent = ioctl(fileno(f), SPI_IOC_MESSAGE(1), &transfer);
        const int closed = std::fclose(f);
        std::printf("message ioctl %d, closed %d\n", sent, closed);
        return sent == static_cast<int>(frame_len) && closed == 0 ? 0 : 1;
    }
    if (how == "fstream") {
        std::fstream f(device, std::ios::in | std::ios::out | std::ios::binary);
        if (!f.is_open()) {
            std::puts("fstream: not open");
            return 1;
        }
        const std::string frame = uart_frame('S');
        f.write(frame.data(), static_cast<std::streamsize>(frame.size()));
        f.flush();
        std::printf("fstream wrote: %s\n", f.good() ? "yes" : "no");
        return f.good() ? 0 : 1;
    }
    if (how == "freopen") {
        if (std::freopen(device, "w", stdout) == nullptr) {
            std::perror("freopen");
            return 1;
        }
        std::fputs(uart_frame('R').c_str(), stdout);
        return 0;
    }
    return 2;
}
