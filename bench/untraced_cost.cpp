// untraced_cost_bench BEFORE_BIN_DIR [MiB ...]: one flashload's untraced host CPU per packet on
// the simulated board, this build beside another one (BEFORE_BIN_DIR holds its boardsim,
// flashload and libboardsim.so, such as the build a round of changes started from), at --batch 1
// and 32, for each bitstream size (2 and 16 MiB unless given). The two builds run in turn, the
// first of each pair changing from round to round, so that a change of the machine's load falls
// on both alike; each figure is the median of 5 whole runs. CPU time is user and system, of
// boardsim and every process of the run, from wait4; a whole run holds boardsim's fixed cost
// (its start and end), which weighs more in a small file's figure than in a large one's.
#include "bench/measure.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench::Build;

constexpr int runs = 5;
constexpr size_t packet_len = 256;
constexpr unsigned batches[] = {1, 32};

double cpu_per_packet_us(const Build &b, const std::string &scenario, unsigned batch,
                         const std::string &file, double packets) {
    const bench::Measured m =
        bench::measure_ok({b.boardsim, "--quiet", "--scenario", scenario, "--", b.flashload,
                           "--batch", std::to_string(batch), "1", "0x400000", file});
    return m.cpu_s / packets * 1e6;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: untraced_cost_bench BEFORE_BIN_DIR [MiB ...]\n");
        return 2;
    }
    const std::string before = argv[1];
    std::vector<size_t> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {2, 16};
    }
    const std::vector<Build> builds =
        bench::before_and_this("untraced_cost_bench", before, BOARDSIM_PATH, FLASHLOAD_PATH);
    if (builds.empty()) {
        return 2;
    }
    const std::string scratch = bench::make_scratch("/tmp/untraced-cost-bench.XXXXXX");
    if (scratch.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string &dir = scratch;
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario)
        << R"({"flash": {"erase_seconds": 0, "keep_image": false}, "spidev": {"call_us": 50}})";

    std::printf("Load average at the start: %s\n\n", bench::load_average().c_str());
    std::printf("flashload at 50 us per ioctl, untraced: host CPU per packet (user and system, "
                "every process of the run), the median of %d whole runs, the two builds in "
                "turn\n\n",
                runs);
    std::printf("| bitstream | --batch | before | this | this vs before |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    for (const size_t mib : sizes) {
        const std::string file = dir + "/bench.bit";
        const size_t data_len = mib << 20;
        bench::write_bitstream(file, data_len);
        const double packets = static_cast<double>(data_len / packet_len + 1);
        std::vector<double> cpu[std::size(batches)][2]; // batch, build
        for (int i = 0; i < runs; ++i) {
            for (size_t k = 0; k < std::size(batches); ++k) {
                for (size_t n = 0; n < 2; ++n) {
                    const size_t b = (static_cast<size_t>(i) + n) % 2;
                    cpu[k][b].push_back(
                        cpu_per_packet_us(builds[b], scenario, batches[k], file, packets));
                }
            }
        }
        for (size_t k = 0; k < std::size(batches); ++k) {
            const double was = bench::median(cpu[k][0]);
            const double is = bench::median(cpu[k][1]);
            std::printf("| %zu MiB | %u | %.2f us | %.2f us | %.2f x |\n", mib, batches[k], was, is,
                        is / was);
        }
        std::filesystem::remove(file);
    }
    std::printf("\nLoad average at the end: %s\n", bench::load_average().c_str());
    return 0;
}
