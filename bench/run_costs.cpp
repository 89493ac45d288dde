// run_costs_bench BEFORE_BIN_DIR [MiB]: what a simulated run costs, this build beside another
// one (BEFORE_BIN_DIR holds its boardsim, flashload and libboardsim.so, such as the build before
// a change), the two in turn in the same invocation so that a change of the machine's load falls
// on both alike. Each figure is the median of 5 runs (40 for the fixed cost):
//   - the host CPU time per packet of a flashload run of a bitstream (16 MiB unless MiB is given)
//     at --batch 1 and 32, without a trace and with --vcd at its default limit, the VCD's size
//     and the stretch of the run it draws;
//   - boardsim's peak memory for a 64 MiB bitstream with the summary and with --quiet;
//   - the wall and CPU time of boardsim -- true.
// Board time is the simulated board's; every time here is this PC's.
#include "bench/measure.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench::Build;

constexpr int runs = 5;
constexpr int fixed_cost_runs = 40;
constexpr size_t packet_len = 256;
constexpr size_t memory_mib = 64;

std::vector<std::string> flashload_run(const Build &b, const std::string &scenario, unsigned batch,
                                       const std::string &file,
                                       const std::vector<std::string> &options) {
    std::vector<std::string> argv = {b.boardsim, "--scenario", scenario};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"--", b.flashload, "--batch", std::to_string(batch), "1", "0x400000", file});
    return argv;
}

// The stretch of the run that a VCD cut at its limit draws, as its header says: where the
// file ends and where the run went on to, on the board's clock; the whole run when not cut.
double drawn_fraction(const std::string &vcd) {
    std::ifstream in(vcd);
    std::string head(1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    std::smatch m;
    if (!std::regex_search(
            head, m, std::regex("the file ends at ([0-9]+) ns, the run went on to ([0-9]+)"))) {
        return 1;
    }
    return std::stod(m[1]) / std::stod(m[2]);
}

struct VcdCell {
    std::vector<double> none;
    std::vector<double> vcd;
    double bytes = 0;
    double fraction = 0;
};

void vcd_costs(const std::vector<Build> &builds, const std::string &dir, size_t mib) {
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario)
        << R"({"flash": {"erase_seconds": 0, "keep_image": false}, "spidev": {"call_us": 50}})";
    const std::string file = dir + "/bench.bit";
    const size_t data_len = mib << 20;
    bench::write_bitstream(file, data_len);
    const double packets = static_cast<double>(data_len / packet_len + 1);
    const unsigned batches[] = {1, 32};
    VcdCell cells[2][2]; // build, batch
    const std::string vcd = dir + "/run.vcd";
    for (int i = 0; i < runs; ++i) {
        for (size_t b = 0; b < builds.size(); ++b) {
            for (size_t k = 0; k < 2; ++k) {
                VcdCell &c = cells[b][k];
                c.none.push_back(bench::measure_ok(flashload_run(builds[b], scenario, batches[k],
                                                                 file, {"--quiet"}))
                                     .cpu_s);
                c.vcd.push_back(bench::measure_ok(flashload_run(builds[b], scenario, batches[k],
                                                                file, {"--quiet", "--vcd", vcd}))
                                    .cpu_s);
                c.bytes = static_cast<double>(std::filesystem::file_size(vcd));
                c.fraction = drawn_fraction(vcd);
                std::filesystem::remove(vcd);
            }
        }
    }
    std::printf("flashload of a %zu MiB bitstream (%.0f packets) at 50 us per ioctl: host CPU "
                "per packet (user and system, every process of the run), the median of %d "
                "runs; --vcd at its default limit\n\n",
                mib, packets, runs);
    std::printf("| build | --batch | no trace | --vcd | vs no trace | VCD size | packets drawn, "
                "about |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (size_t b = 0; b < builds.size(); ++b) {
        for (size_t k = 0; k < 2; ++k) {
            const VcdCell &c = cells[b][k];
            const double none = bench::median(c.none);
            const double drawn = bench::median(c.vcd);
            std::printf("| %s | %u | %.2f us | %.2f us | %.2f x | %.1f MB | %.0f |\n",
                        builds[b].name.c_str(), batches[k], none / packets * 1e6,
                        drawn / packets * 1e6, drawn / none, c.bytes / 1e6, c.fraction * packets);
        }
    }
    const double before = bench::median(cells[0][0].none);
    const double after = bench::median(cells[1][0].none);
    std::printf("\nUntraced at --batch 1, this build against %s: %.1f %% %s\n\n",
                builds[0].name.c_str(), 100 * (before - after) / before,
                after <= before ? "lower" : "higher");
}

void memory_costs(const std::vector<Build> &builds, const std::string &dir) {
    const std::string scenario = dir + "/memory.json";
    std::ofstream(scenario) << R"({"flash": {"erase_seconds": 0}})";
    const std::string file = dir + "/memory.bit";
    bench::write_bitstream(file, memory_mib << 20);
    std::vector<double> told[2];
    std::vector<double> quiet[2];
    for (int i = 0; i < runs; ++i) {
        for (size_t b = 0; b < builds.size(); ++b) {
            told[b].push_back(static_cast<double>(
                bench::measure_ok(flashload_run(builds[b], scenario, 32, file, {})).max_rss_kb));
            quiet[b].push_back(static_cast<double>(
                bench::measure_ok(flashload_run(builds[b], scenario, 32, file, {"--quiet"}))
                    .max_rss_kb));
        }
    }
    std::filesystem::remove(file);
    std::printf("Peak resident memory of boardsim (the largest process of the run) for a %zu MiB "
                "bitstream at --batch 32, the board keeping the image, the median of %d runs:\n\n",
                memory_mib, runs);
    std::printf("| build | summary printed | --quiet | vs --quiet |\n|---|---:|---:|---:|\n");
    for (size_t b = 0; b < builds.size(); ++b) {
        const double t = bench::median(told[b]);
        const double q = bench::median(quiet[b]);
        std::printf("| %s | %.1f MB | %.1f MB | %.2f x |\n", builds[b].name.c_str(), t / 1024,
                    q / 1024, t / q);
    }
    std::printf("\n");
}

void fixed_costs(const std::vector<Build> &builds) {
    std::vector<double> wall[2];
    std::vector<double> cpu[2];
    for (int i = 0; i < fixed_cost_runs; ++i) {
        for (size_t b = 0; b < builds.size(); ++b) {
            const bench::Measured m = bench::measure_ok({builds[b].boardsim, "--", "true"});
            wall[b].push_back(m.wall_s);
            cpu[b].push_back(m.cpu_s);
        }
    }
    std::printf("boardsim -- true, the median of %d runs:\n\n", fixed_cost_runs);
    std::printf("| build | wall | CPU | wall vs CPU | slowest wall |\n|---|---:|---:|---:|---:|\n");
    for (size_t b = 0; b < builds.size(); ++b) {
        const double w = bench::median(wall[b]);
        const double c = bench::median(cpu[b]);
        std::printf("| %s | %.2f ms | %.2f ms | %.2f x | %.2f ms |\n", builds[b].name.c_str(),
                    w * 1e3, c * 1e3, w / c,
                    *std::max_element(wall[b].begin(), wall[b].end()) * 1e3);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: run_costs_bench BEFORE_BIN_DIR [MiB]\n");
        return 2;
    }
    const std::string before = argv[1];
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
    const std::vector<Build> builds =
        bench::before_and_this("run_costs_bench", before, BOARDSIM_PATH, FLASHLOAD_PATH);
    if (builds.empty()) {
        return 2;
    }
    // Bitstreams of 16 and 64 MiB, VCDs of up to a gigabyte.
    const std::string scratch = bench::make_scratch("/tmp/run-costs-bench.XXXXXX");
    if (scratch.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("Load average at the start: %s\n\n", bench::load_average().c_str());
    vcd_costs(builds, scratch, mib);
    memory_costs(builds, scratch);
    fixed_costs(builds);
    std::printf("Load average at the end: %s\n", bench::load_average().c_str());
    return 0;
}
