// Streams a bitstream (16 MiB unless a size in MiB is given) through flashload, twice over:
// on the simulated board (through boardsim, as a person runs it), and on a stand-in device that answers every access at once in the
// process. Prints the host time per packet beside the SPI time per packet that the simulated
// board models at 10 MHz, so that the program's own share of a real run can be read off.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr size_t packet_len = 256;
constexpr double wire_bytes_per_packet = 650; // a ready read and 64 word writes, 10 bytes each
constexpr double spi_hz = 10e6;
constexpr double bits_per_byte = 8;
constexpr int runs = 3;

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
    int status = -1;
    json report;
};

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs flashload on the simulated board through boardsim (scenario given), or directly on the
// stand-in device (no scenario).
Run run_flashload(const std::string &scenario, const std::string &file,
                  const std::string &report) {
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (scenario.empty()) {
            setenv("LD_PRELOAD", NULL_SPIDEV_PRELOAD, 1);
            execl(FLASHLOAD_PATH, "flashload", "1", "0x400000", file.c_str(),
                  static_cast<char *>(nullptr));
        } else {
            execl(BOARDSIM_PATH, "boardsim", "--quiet", "--scenario", scenario.c_str(),
                  "--report", report.c_str(), "--", FLASHLOAD_PATH, "1", "0x400000",
                  file.c_str(), static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!report.empty()) {
        std::ifstream in(report);
        r.report = json::parse(in, nullptr, false);
    }
    return r;
}

Run best_of(int n, const std::string &scenario, const std::string &file,
            const std::string &report) {
    Run best;
    for (int i = 0; i < n; ++i) {
        Run r = run_flashload(scenario, file, report);
        if (r.status != 0) {
            std::fprintf(stderr, "flashload exited with status %d\n", r.status);
            std::exit(1);
        }
        if (i == 0 || r.wall_s < best.wall_s) {
            best = r;
        }
    }
    return best;
}

} // namespace

int main(int argc, char *argv[]) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    char pattern[] = "/tmp/flashload-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string file = dir + "/bench.bit";
    const std::string scenario = dir + "/scenario.json";
    const std::string report = dir + "/report.json";

    // A short header without 0xFF, then the data: sync words and random bytes.
    const size_t data_len = mib << 20;
    {
        std::string data(data_len, '\0');
        std::mt19937 rng(1);
        for (char &c : data) {
            c = static_cast<char>(rng());
        }
        std::memcpy(data.data(), "\xff\xff\xff\xff\xaa\x99\x55\x66", 8);
        std::ofstream out(file, std::ios::binary);
        out << "design=bench;part=7a35t;\n" << data;
        std::ofstream(scenario) << R"({"flash": {"erase_seconds": 0}})";
    }
    const double packets = static_cast<double>(data_len / packet_len + 1);

    const Run sim = best_of(runs, scenario, file, report);
    const json &flash = sim.report["flash"]["1"];
    if (flash["packets"].get<double>() != packets || !flash["ended"].get<bool>()) {
        std::fprintf(stderr, "the simulated flash did not receive the whole file\n");
        return 1;
    }
    const double modelled_us = sim.report["time"]["wire_ns"].get<double>() / packets / 1e3;
    const double nominal_us = wire_bytes_per_packet * bits_per_byte / spi_hz * 1e6;
    const Run tool = best_of(runs, "", file, "");

    const double sim_us = sim.wall_s / packets * 1e6;
    const double tool_us = tool.wall_s / packets * 1e6;
    std::printf("flashload, %zu MiB bitstream: %.0f packets, best of %d runs each\n", mib, packets,
                runs);
    std::printf("  modelled SPI time per packet:      %8.2f us (%.0f bytes on the wire at 10 MHz: "
                "%.2f us)\n",
                modelled_us, wire_bytes_per_packet, nominal_us);
    std::printf("  host time per packet, simulator:   %8.2f us wall, %.2f us CPU (program, shim "
                "and device models)\n",
                sim_us, sim.cpu_s / packets * 1e6);
    std::printf("  host time per packet, program:     %8.2f us wall, %.2f us CPU (stand-in "
                "device answering at once)\n",
                tool_us, tool.cpu_s / packets * 1e6);
    std::printf("  program's share of a real run:     %8.2f %% of host + SPI time per packet "
                "(this host; the kernel's spidev work not included)\n",
                100 * tool_us / (tool_us + modelled_us));
    std::printf("  modelled run on the board:         %8.2f s on the wire\n",
                sim.report["time"]["wire_ns"].get<double>() / 1e9);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
