// Views of a run's trace that several tests compare against whole expected lists.
#pragma once

#include "tests/support/e2e_run.h"

#include <fstream>
#include <string>
#include <vector>

namespace e2e {

// Register accesses in order: "r 0x50008", "retry 0x50008" (the read again after an
// unacknowledged one) and "w 0x50004 0x4d".
inline std::vector<std::string> accesses(const Result &r) {
    std::vector<std::string> out;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if (ev == "reg_read") {
            out.push_back(std::string(e["retry"].get<bool>() ? "retry " : "r ") +
                          e["addr"].get<std::string>());
        } else if (ev == "reg_write") {
            out.push_back("w " + e["addr"].get<std::string>() + " " +
                          e["value"].get<std::string>());
        }
    }
    return out;
}

// How many trace records of one kind the run left.
inline size_t count(const Result &r, const std::string &ev) {
    return r.events(ev).size();
}

// A trace file written by a run, one record a line.
inline std::vector<json> read_trace(const std::string &path) {
    std::vector<json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        records.push_back(json::parse(line));
    }
    return records;
}

} // namespace e2e
