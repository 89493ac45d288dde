/*
 * Turns the scenario a user names into text for the run: the name is resolved to a file, the file
 * is read once and tried on a throwaway Board, and the text is then written to the run folder.
 * That folder must exist before keep_scenario is called, since the path is built from
 * run_folder().
 */
#include "sim/launcher/scenario_library.h"

#include "sim/core/board.h"
#include "sim/core/scenario.h"
#include "sim/launcher/program_start.h"
#include "sim/launcher/run_folder.h"
#include "sim/models/models.h"

#include <algorithm>
#include <cerrno>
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

// The order is the precedence: find_scenario takes the first directory that has the name, and
// list_scenarios prints only the first directory that exists.
std::vector<fs::path> scenario_dirs() {
    std::vector<fs::path> dirs = {self_dir() / ".." / "share" / "boardtools" / "scenarios"};
    if (std::strlen(BOARDSIM_SOURCE_SCENARIOS) > 0) {
        dirs.emplace_back(BOARDSIM_SOURCE_SCENARIOS);
    }
    return dirs;
}

} // namespace

std::optional<std::string> find_scenario(const std::string &given) {
    // A name with a slash is returned unchecked, so a missing file shows up later, when it is
    // read. A file in the working directory wins over a library scenario of the same name.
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
            // A description that is not a string throws too, so such a file gets the same line and
            // the listing goes on.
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

bool check_scenario(const std::string &given, const std::string &file, std::string &text,
                    std::string &label) {
    label = "healthy board (default)";
    try {
        Board check(make_models());
        if (file.empty()) {
            check.load(file);
            return true;
        }
        // The scenario is parsed from this string, not from a second read of the file, so the
        // caller gets the very text the board was tried with.
        text = read_scenario_text(file);
        const json scenario = parse_scenario_text(text, file);
        check.load(scenario, file);
        label = given;
        const std::string d = scenario.value("description", "");
        if (!d.empty()) {
            label += " (" + d + ")";
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return false;
    }
    return true;
}

std::optional<std::string> keep_scenario(const std::string &text) {
    const std::string path = run_folder() + "/scenario.json";
    FILE *out = std::fopen(path.c_str(), "wxe");
    const bool written =
        out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose may change errno, so the write's error is kept first. fclose also flushes buffered
    // text, so a full disk may show only there, and then its own errno is the one reported.
    const int saved = errno;
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "boardsim: cannot write %s: %s\n", path.c_str(),
                     std::strerror(written ? errno : saved));
        return std::nullopt;
    }
    return path;
}

} // namespace boardsim
