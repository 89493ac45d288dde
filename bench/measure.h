// What the benchmarks share: a whole run of a command, as the system accounts for it once it
// ended, the bitstream they stream, their scratch folder and the machine's load.
#pragma once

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
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

struct Measured {
    double wall_s = 0;
    double cpu_s = 0;    // user and system time of the process and every process it waited for
    long max_rss_kb = 0; // the largest peak of one of them
    int status = -1;
};

// Runs argv (argv[0] a path), its standard output to out ("" keeps the caller's), with env set
// in its environment, and measures it.
inline Measured measure(const std::vector<std::string> &argv, const std::string &out = "/dev/null",
                        const std::vector<std::pair<std::string, std::string>> &env = {}) {
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!out.empty()) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
        }
        for (const auto &[name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    // boardsim waits for every process of the run, so its usage holds theirs.
    wait4(pid, &status, 0, &usage);
    m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds_of = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    m.cpu_s = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    m.max_rss_kb = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

// As measure(), and the end of the benchmark when the command failed.
inline Measured measure_ok(const std::vector<std::string> &argv,
                           const std::string &out = "/dev/null",
                           const std::vector<std::pair<std::string, std::string>> &env = {}) {
    const Measured m = measure(argv, out, env);
    if (m.status != 0) {
        std::string command;
        for (const std::string &a : argv) {
            command += (command.empty() ? "" : " ") + a;
        }
        std::fprintf(stderr, "%s exited with status %d\n", command.c_str(), m.status);
        std::exit(1);
    }
    return m;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A bitstream of data_len data bytes: a short header without 0xFF, then the sync words and
// random bytes.
inline void write_bitstream(const std::string &file, size_t data_len) {
    std::string data(data_len, '\0');
    std::mt19937 rng(1);
    for (char &c : data) {
        c = static_cast<char>(rng());
    }
    std::memcpy(data.data(), "\xff\xff\xff\xff\xaa\x99\x55\x66", 8);
    std::ofstream out(file, std::ios::binary);
    out << "design=bench;part=7a35t;\n" << data;
}

// A build's boardsim and flashload, by the name its figures are given under.
struct Build {
    std::string name;
    std::string boardsim;
    std::string flashload;
};

// The build whose programs are in before_dir ("before") beside this one ("this"), each checked
// to have both; empty, with a line of the benchmark's on standard error, when one has not.
inline std::vector<Build> before_and_this(const char *bench_name, const std::string &before_dir,
                                          const char *boardsim, const char *flashload) {
    std::vector<Build> builds = {
        {"before", before_dir + "/boardsim", before_dir + "/flashload"},
        {"this", boardsim, flashload},
    };
    for (const Build &b : builds) {
        if (access(b.boardsim.c_str(), X_OK) != 0 || access(b.flashload.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s: no boardsim and flashload in %s\n", bench_name,
                         std::filesystem::path(b.boardsim).parent_path().c_str());
            return {};
        }
    }
    return builds;
}

// The load average, as "0.52, 0.58, 0.59", or "unknown".
inline std::string load_average() {
    double load[3] = {};
    if (getloadavg(load, 3) != 3) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", load[0], load[1], load[2]);
    return text;
}

// A scratch folder made from the template (mkdtemp's, "/tmp/NAME.XXXXXX"), removed however the
// benchmark ends (a failed run ends it with std::exit); "" when it cannot be made (errno says).
inline std::string make_scratch(const char *name_template) {
    static std::string folder;
    std::string path = name_template;
    if (mkdtemp(path.data()) == nullptr) {
        return "";
    }
    folder = path;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

} // namespace bench
