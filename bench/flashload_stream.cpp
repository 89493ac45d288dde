// Streams a bitstream (16 MiB unless a size in MiB is given) through flashload with --batch 1, 8,
// 16 and 32: on the simulated board at a kernel cost of 20, 50 and 100 us per ioctl, and on a
// stand-in device that answers every access at once in the process. Prints one table, side by
// side: the ioctls per packet, the modelled board time split into wire, chip-select changes and
// kernel calls, the program's own host time per packet, and the host time per packet of the
// whole simulated run (boardsim, the program, the preload library and the models: one run, not a
// median). A second table gives, for --batch 1 and 32, the host CPU time (user and system, of every
// process of the run) per packet of the simulated run without a trace and with the trace at the
// packets and full levels, side by side from the same invocation (medians of 3 runs).
#include "bench/measure.h"
#include "sim/core/env.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr size_t packet_len = 256;
constexpr unsigned batches[] = {1, 8, 16, 32};
constexpr unsigned call_costs_us[] = {20, 50, 100};
constexpr int host_runs = 5;

struct Run {
    double wall_s = 0;
    double cpu_s = 0; // user and system time of boardsim and every process of the run
    json report;
};

// Runs flashload on the simulated board through boardsim, as a person runs it, when a scenario
// is given; else directly on the stand-in device.
Run run_flashload(const std::string &scenario, unsigned batch, const std::string &file,
                  const std::string &report, const std::string &trace = "",
                  const char *level = "packets") {
    const std::vector<std::string> tool = {FLASHLOAD_PATH, "--batch", std::to_string(batch), "1",
                                           "0x400000",     file};
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    if (scenario.empty()) {
        argv = tool;
        env.emplace_back(boardsim::env::preload, NULL_SPIDEV_PRELOAD);
    } else {
        argv = {BOARDSIM_PATH, "--quiet", "--scenario", scenario, "--report", report};
        if (!trace.empty()) {
            argv.insert(argv.end(), {"--trace", trace, "--trace-level", level});
        }
        argv.emplace_back("--");
        argv.insert(argv.end(), tool.begin(), tool.end());
    }
    const bench::Measured m = bench::measure_ok(argv, "/dev/null", env);
    Run r;
    r.wall_s = m.wall_s;
    r.cpu_s = m.cpu_s;
    if (!report.empty()) {
        std::ifstream in(report);
        r.report = json::parse(in, nullptr, false);
    }
    return r;
}

// The median whole-process time of the program on the stand-in device.
double host_seconds(unsigned batch, const std::string &file) {
    std::vector<double> times;
    for (int i = 0; i < host_runs; ++i) {
        times.push_back(run_flashload("", batch, file, "").wall_s);
    }
    return bench::median(times);
}

std::error_code &ignored_error() {
    static std::error_code e;
    return e;
}

double seconds(const json &time, const char *key) {
    return time[key].get<double>() / 1e9;
}

} // namespace

namespace {

// The benchmark's scratch folder (a 16 MiB file, traces of a gigabyte and more), removed
// however the benchmark ends: a failed run ends it with std::exit.
char scratch[] = "/tmp/flashload-bench.XXXXXX";

void remove_scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

} // namespace

int main(int argc, char *argv[]) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    if (mkdtemp(scratch) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::atexit(remove_scratch);
    const std::string dir = scratch;
    const std::string file = dir + "/bench.bit";
    const std::string report = dir + "/report.json";
    const size_t data_len = mib << 20;
    bench::write_bitstream(file, data_len);
    const double packets = static_cast<double>(data_len / packet_len + 1);

    std::printf("flashload, %zu MiB bitstream, %.0f packets of 256 bytes at 10 MHz; board time "
                "as the simulated board models it, host time the median of %d whole runs on a "
                "stand-in device that answers at once\n\n",
                mib, packets, host_runs);
    std::printf("| --batch | us per ioctl | ioctls per packet | wire | chip-select changes | "
                "kernel calls | board time | vs --batch 1 | host us per packet | simulator host "
                "us per packet |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<double> one_by_one(std::size(call_costs_us), 0);
    for (const unsigned batch : batches) {
        const double host_us = host_seconds(batch, file) / packets * 1e6;
        for (size_t c = 0; c < std::size(call_costs_us); ++c) {
            const std::string scenario = dir + "/scenario.json";
            std::ofstream(scenario)
                << json{{"flash", {{"erase_seconds", 0}, {"keep_image", false}}},
                        {"spidev", {{"call_us", call_costs_us[c]}}}}
                       .dump();
            const Run sim = run_flashload(scenario, batch, file, report);
            const json &flash = sim.report["flash"]["1"];
            if (flash["packets"].get<double>() != packets || !flash["ended"].get<bool>()) {
                std::fprintf(stderr, "the simulated flash did not receive the whole file\n");
                return 1;
            }
            const json &t = sim.report["time"];
            const double total = seconds(t, "total_ns");
            if (batch == 1) {
                one_by_one[c] = total;
            }
            std::printf("| %u | %u | %.2f | %.1f s | %.1f s | %.1f s | %.1f s | %.2f x | %.2f | "
                        "%.2f |\n",
                        batch, call_costs_us[c], t["calls"].get<double>() / packets,
                        seconds(t, "wire_ns"), seconds(t, "cs_change_ns"), seconds(t, "call_ns"),
                        total, one_by_one[c] / total, host_us, sim.wall_s / packets * 1e6);
        }
    }

    // What the trace costs the host: the same run without a trace and with one at each level,
    // the trace written to a new file each time.
    std::printf("\nHost CPU time of the whole simulated run (user and system, every process), "
                "per packet, at 50 us per ioctl; the median of 3 runs each:\n\n");
    std::printf("| --batch | no trace | --trace-level packets | vs no trace | --trace-level full | "
                "vs no trace | full trace size |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << json{
        {"flash", {{"erase_seconds", 0}, {"keep_image", false}}},
        {"spidev",
         {{"call_us", 50}}}}.dump();
    // Each cell the median of three runs, taken in turn so that a change of the machine's load
    // falls on all three columns alike.
    constexpr int traced_runs = 3;
    const std::string trace = dir + "/trace.jsonl";
    for (const unsigned batch : {1U, 32U}) {
        std::vector<double> none;
        std::vector<double> packets_level;
        std::vector<double> full;
        double size = 0;
        for (int i = 0; i < traced_runs; ++i) {
            none.push_back(run_flashload(scenario, batch, file, report).cpu_s);
            std::filesystem::remove(trace, ignored_error());
            packets_level.push_back(run_flashload(scenario, batch, file, report, trace).cpu_s);
            std::filesystem::remove(trace, ignored_error());
            full.push_back(run_flashload(scenario, batch, file, report, trace, "full").cpu_s);
            size = static_cast<double>(std::filesystem::file_size(trace));
            std::filesystem::remove(trace, ignored_error());
        }
        const auto median = bench::median;
        const auto us = [&](double s) { return s / packets * 1e6; };
        const double n = median(none);
        const double p = median(packets_level);
        const double f = median(full);
        std::printf("| %u | %.2f us | %.2f us | %.2f x | %.2f us | %.2f x | %.0f MB |\n", batch,
                    us(n), us(p), p / n, us(f), f / n, size / 1e6);
    }

    return 0;
}
