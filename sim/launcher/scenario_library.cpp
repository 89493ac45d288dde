#include "scenario_library.h"

#include "board.h"
#include "models.h"
#include "program_start.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#ifndef BOARDSIM_SOURCE_SCENARIOS
#define BOARDSIM_SOURCE_SCENARIOS ""
#endif

namespace fs = std::filesystem;

namespace boardsim {

namespace {

std::vector<fs::path> scenario_dirs() {
    std::vector<fs::path> dirs = {self_dir() / ".." / "share" / "boardtools" / "scenarios"};
    if (std::strlen(BOARDSIM_SOURCE_SCENARIOS) > 0) {
        dirs.emplace_back(BOARDSIM_SOURCE_SCENARIOS);
    }
    return dirs;
}

} // namespace

std::optional<std::string> find_scenario(const std::string &given) {
    if (given.find('/') != std::string::npos || fs::exists(given)) {
        return given;
    }
    for (const fs::path &dir : scenario_dirs()) {
        const fs::path p = dir / (given + ".json");
        if (fs::exists(p)) {
            return p.string();
        }
    }
    std::fprintf(stderr,
                 "boardsim: no scenario file or library scenario named \"%s\" (see --list)\n",
                 given.c_str());
    return std::nullopt;
}

void list_scenarios() {
    for (const fs::path &dir : scenario_dirs()) {
        if (!fs::is_directory(dir)) {
            continue;
        }
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".json") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path &f : files) {
            std::string description;
            try {
                std::ifstream in(f);
                description = json::parse(in).value("description", "");
            } catch (const std::exception &) {
                description = "(not valid JSON)";
            }
            std::printf("%-22s %s\n", f.stem().c_str(), description.c_str());
        }
        return;
    }
}

bool check_scenario(const std::string &given, const std::string &file, std::string &label) {
    label = "healthy board (default)";
    try {
        Board check(make_models());
        check.load(file);
        if (!file.empty()) {
            label = given;
            const std::string d = read_scenario_file(file).value("description", "");
            if (!d.empty()) {
                label += " (" + d + ")";
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace boardsim
