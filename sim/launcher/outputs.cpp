/*
 * Vets the destinations of --report, --trace and --vcd before a run, and afterwards draws the wire
 * record into the --vcd one. check_outputs fills Outputs with the destinations it accepts;
 * trace_destination and publish_wires then work on those same objects, so it has to come first. A
 * trace is only staged here, and putting it in place is left to the caller, whereas publish_wires
 * stages, draws and commits in one call.
 */
#include "sim/launcher/outputs.h"

#include "sim/launcher/report.h"
#include "sim/launcher/run_folder.h"
#include "sim/launcher/vcd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace boardsim {

namespace {

// Two options that name the same regular file would overwrite each other.
std::string same_file(const std::optional<OutputFile> &report,
                      const std::optional<OutputFile> &trace,
                      const std::optional<OutputFile> &vcd) {
    // Pointers, because OutputFile cannot be copied and so neither can an optional holding one.
    const std::pair<const char *, const std::optional<OutputFile> *> files[] = {
        {"--report", &report}, {"--trace", &trace}, {"--vcd", &vcd}};
    for (size_t i = 0; i < std::size(files); ++i) {
        for (size_t j = i + 1; j < std::size(files); ++j) {
            const auto &a = *files[i].second;
            const auto &b = *files[j].second;
            // Streams are exempt, so two options may both name "-". Paths are compared with
            // symbolic links followed, so a link and its target count as one file.
            if (a && b && a->kind() != OutputFile::Kind::stream &&
                b->kind() != OutputFile::Kind::stream && a->path() == b->path()) {
                return std::string(files[i].first) + " and " + files[j].first +
                       " name the same file " + a->path();
            }
        }
    }
    return "";
}

// --vcd: the wires of the run, drawn from its wire record; false when that failed.
bool write_wires(const Options &o, const RunInfo &info, const std::string &vcd) {
    // Words are joined by single spaces without quoting: "a" and "b c" become "a b c", which
    // cannot be split back reliably.
    std::string command;
    for (const std::string &word : o.argv) {
        command += (command.empty() ? "" : " ") + word;
    }
    try {
        // Thrown so that a failed recording is reported by the same handler as a failed drawing.
        if (!info.wires_error.empty()) {
            throw std::runtime_error("cannot write the wire record " + info.wires + ": " +
                                     info.wires_error);
        }
        const VcdResult v = write_vcd(info.wires, vcd, o.vcd_limit,
                                      {info.wire_ops, info.wire_frames, info.end_ns}, command);
        if (!o.quiet) {
            // With 100 frames written of 250 in total, a cut drawing prints "100 of 250 frames".
            const std::string of = v.cut() ? " of " + std::to_string(v.total) : "";
            std::printf("Wires: %s, %llu%s frames (%llu bus operations)%s\n", o.vcd.c_str(),
                        static_cast<unsigned long long>(v.frames), of.c_str(),
                        static_cast<unsigned long long>(v.operations),
                        v.cut() ? ", cut at --vcd-limit" : "");
        }
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return false;
    }
}

} // namespace

std::string check_outputs(const Options &o, Outputs &out) {
    std::string refusal;
    if (!o.report.empty()) {
        out.report = OutputFile::check("--report", o.report, refusal);
    }
    // Later checks run only while refusal is empty, so the first refusal is the one returned; out
    // may then be partly filled.
    if (refusal.empty() && !o.trace.empty()) {
        out.trace = OutputFile::check("--trace", o.trace, refusal);
    }
    if (refusal.empty() && !o.vcd.empty()) {
        out.vcd = OutputFile::check("--vcd", o.vcd, refusal);
    }
    if (refusal.empty() && out.report) {
        refusal = check_report_images(*out.report);
    }
    if (refusal.empty()) {
        refusal = same_file(out.report, out.trace, out.vcd);
    }
    return refusal;
}

// An empty result means either no trace or a failure; only error tells them apart.
std::string trace_destination(Outputs &out, std::string &error) {
    std::string trace_path;
    if (out.trace) {
        trace_path = out.trace->staging_path(error);
    }
    return trace_path;
}

// The VCD goes to a stream through a file of boardsim's own, since it is drawn in one go.
bool publish_wires(const Options &o, const RunInfo &info, OutputFile &out, std::string &error) {
    if (out.kind() != OutputFile::Kind::stream) {
        const std::string path = out.staging_path(error);
        // Commit comes last, so a failed drawing is never put in place. Its reason has already
        // gone to standard error and is not in error.
        return !path.empty() && write_wires(o, info, path) && out.commit(error);
    }
    const std::string path = run_folder() + "/wires.vcd";
    if (!write_wires(o, info, path)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    return out.write_all(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), error);
}

} // namespace boardsim
