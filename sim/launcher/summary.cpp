/*
 * Prints the end-of-run summary on standard output from two sources: RunInfo, for what boardsim
 * saw of the processes, and the JSON report, for what the board recorded. print_summary sets the
 * order, and the helpers above it each print one section or format one value. Several lists in the
 * report can be shorter than the count stored beside them, and the difference is then printed as
 * "more". The report is read through const references, where a missing key is undefined behaviour
 * in the JSON library, so keys that may be absent are tested with contains first.
 */
#include "sim/launcher/summary.h"

#include "sim/core/time_units.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace boardsim {

using nlohmann::json;

namespace {

// Six decimals give microseconds: 1500000 ns becomes "0.001500 s", and anything under half a
// microsecond shows as zero. The largest uint64_t needs 20 characters, so the buffer cannot
// truncate it.
std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s",
                  static_cast<double>(ns) / TimeUnits<double>::ns_per_s);
    return text;
}

// Signal 11 gives "signal 11, SIGSEGV". sigabbrev_np returns null for a number it has no
// abbreviation for, and the text then stops after the number.
std::string signal_text(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) +
           (abbrev != nullptr ? std::string(", SIG") + abbrev : std::string());
}

// How one program of the board ended, as its entry says.
std::string end_text(const json &p) {
    // Tested first, because the signal and status are read only for a program whose end was seen.
    if (!p["ended"].get<bool>()) {
        return "ended; how was not seen (no process under the simulator waited for it)";
    }
    const int sig = p["signal"].get<int>();
    if (sig != 0) {
        return "killed by " + signal_text(sig);
    }
    return "exited with status " + std::to_string(p["status"].get<int>());
}

void print_programs(const json &report, const RunInfo &info) {
    const json &programs = report["programs"];
    // The list is left out when it would only repeat the heading: one program seen, and it is the
    // one boardsim waited for. A single program with another pid, such as a child that alone
    // opened a device, is still listed. The size test comes first so that programs[0] exists when
    // it is read.
    const bool only_the_program = programs.size() == 1 && report["programs_seen"] == 1 &&
                                  programs[0]["pid"].get<int>() == info.pid;
    if (!only_the_program) {
        std::printf("Programs on the board, in the order they came:\n");
        for (const json &p : programs) {
            const int parent = p["parent"].get<int>();
            // The temporary strings behind these c_str() calls live until the whole printf call is
            // done, so the pointers stay valid while it prints.
            std::printf("  %s (pid %d%s): %s; board time %s to %s\n",
                        p["name"].get<std::string>().c_str(), p["pid"].get<int>(),
                        parent != 0 ? (", forked by pid " + std::to_string(parent)).c_str() : "",
                        end_text(p).c_str(), seconds(p["start_ns"].get<uint64_t>()).c_str(),
                        seconds(p["end_ns"].get<uint64_t>()).c_str());
        }
        const uint64_t seen = report["programs_seen"].get<uint64_t>();
        // The comparison also guards the unsigned subtraction: 70 seen with 64 listed prints "and
        // 6 more", while equal counts print nothing.
        if (seen > programs.size()) {
            std::printf("  and %llu more\n",
                        static_cast<unsigned long long>(seen - programs.size()));
        }
    }
    const json &overlaps = report["overlaps"];
    if (!overlaps.empty()) {
        std::printf("Devices used by two or more processes at once:\n");
        for (const json &o : overlaps) {
            std::string pids;
            const json &list = o["pids"];
            for (size_t i = 0; i < list.size(); ++i) {
                // Pids 12, 15 and 19 come out as "12, 15 and 19". The test for the first entry
                // comes before the test for the last, so a list of one gets no leading "and".
                pids += (i == 0                 ? ""
                         : i + 1 == list.size() ? " and "
                                                : ", ") +
                        std::to_string(list[i].get<int>());
            }
            const uint64_t processes = o["processes"].get<uint64_t>();
            if (processes > list.size()) {
                pids += " and " + std::to_string(processes - list.size()) + " more";
            }
            std::printf("  %s, from %s to %s: pids %s\n", o["dev"].get<std::string>().c_str(),
                        seconds(o["from_ns"].get<uint64_t>()).c_str(),
                        seconds(o["to_ns"].get<uint64_t>()).c_str(), pids.c_str());
        }
        const uint64_t seen = report["overlaps_seen"].get<uint64_t>();
        if (seen > overlaps.size()) {
            std::printf("  and %llu more\n",
                        static_cast<unsigned long long>(seen - overlaps.size()));
        }
    }
}

// The processes of the run besides the program that boardsim waited for, and how each ended.
void print_left(const RunInfo &info) {
    if (info.left.empty()) {
        return;
    }
    std::printf("Processes of the run that outlived their parent:\n");
    for (const LeftProcess &p : info.left) {
        // wait_status is the raw status as waitpid gives it, so it has to be taken apart with the
        // wait macros. It is not an exit code.
        std::string end = WIFSIGNALED(p.wait_status)
                              ? "killed by " + signal_text(WTERMSIG(p.wait_status))
                              : "exited with status " + std::to_string(WEXITSTATUS(p.wait_status));
        if (p.sent) {
            end += ", sent by boardsim after " + info.program + " ended";
        }
        std::printf("  %s (pid %d): %s\n", p.name.c_str(), p.pid, end.c_str());
    }
}

// The SPI clocks the FPGA was sent frames at, beside the fastest it takes.
void print_spi_clocks(const json &report) {
    if (!report.contains("fpga")) {
        return;
    }
    const json &fpga = report["fpga"];
    const json &clocks = fpga["clocks"];
    if (clocks.empty()) {
        return;
    }
    std::string list;
    // Two entries give, for example, "1000000 Hz in 3 frames, 500000 Hz in 1 frame".
    for (size_t i = 0; i < clocks.size(); ++i) {
        const uint64_t frames = clocks[i]["frames"].get<uint64_t>();
        list += (i == 0 ? "" : ", ") + std::to_string(clocks[i]["hz"].get<uint64_t>()) + " Hz in " +
                std::to_string(frames) + (frames == 1 ? " frame" : " frames");
    }
    // Frames counted outside the listed clocks are added as one number, so the line still accounts
    // for them.
    const uint64_t others = fpga["other_clock_frames"].get<uint64_t>();
    if (others != 0) {
        list += ", and " + std::to_string(others) + " more at other clocks";
    }
    std::printf("SPI clock%s: %s (the FPGA takes up to %llu Hz)\n", clocks.size() == 1 ? "" : "s",
                list.c_str(),
                static_cast<unsigned long long>(fpga["max_clock_hz"].get<uint64_t>()));
}

} // namespace

void print_summary(const json &report, const RunInfo &info, const std::string &label) {
    std::printf("\n== boardsim: %s exited with status %d", info.program.c_str(), info.status);
    if (info.signal != 0) {
        std::printf(" (killed by %s)", signal_text(info.signal).c_str());
    }
    std::printf("; scenario: %s\n", label.c_str());
    // This comes before the early return below because it needs only RunInfo: processes left over
    // are reported even when the board recorded nothing.
    print_left(info);
    // Returning here leaves out the rules line as well, so a run without a record is not reported
    // as one that broke no rules.
    if (report["programs_seen"].get<uint64_t>() == 0) {
        std::printf("The board kept no record of the run (no program opened one of its "
                    "devices under the simulator).\n");
        return;
    }
    print_programs(report, info);
    const json &t = report["time"];
    // The cast matches %llu, as uint64_t is unsigned long on some platforms and printf does not
    // convert its arguments.
    const auto count = [&](const char *key) {
        return static_cast<unsigned long long>(t[key].get<uint64_t>());
    };
    // The parenthesis stays open here, so that the clock reads can be added before it is closed.
    std::printf("Board time: %s (waits %s in %llu calls, on the wire %s, chip-select changes %s "
                "in %llu, kernel calls %s in %llu",
                seconds(t["total_ns"].get<uint64_t>()).c_str(),
                seconds(t["wait_ns"].get<uint64_t>()).c_str(), count("waits"),
                seconds(t["wire_ns"].get<uint64_t>()).c_str(),
                seconds(t["cs_change_ns"].get<uint64_t>()).c_str(), count("cs_changes"),
                seconds(t["call_ns"].get<uint64_t>()).c_str(), count("calls"));
    // The tools read no clock: the part is there for the programs that do.
    if (count("reads") != 0) {
        std::printf(", clock reads %s in %llu", seconds(t["read_ns"].get<uint64_t>()).c_str(),
                    count("reads"));
    }
    std::printf(")\n");
    // A thread that ran outside every call of the library for longer than the bound: the clock
    // moved without it, so the run's times depend on the host.
    if (t.contains("bound_fired") && count("bound_fired") != 0) {
        std::printf("The clock moved %llu time%s without %s, which stayed runnable outside every "
                    "library call for more than 1 s of its CPU time: the run's times depend on "
                    "the host's scheduling\n",
                    count("bound_fired"), count("bound_fired") == 1 ? "" : "s",
                    t["bound_process"].get<std::string>().c_str());
    }
    print_spi_clocks(report);
    print_uart_summary(report);
    print_flash_summary(report);
    print_i2c_summary(report);
    const json &rules = report["rules"];
    const uint64_t broken = report["rules_broken"].get<uint64_t>();
    if (broken == 0) {
        std::printf("Rules broken: none\n");
    } else {
        // The total and the list are separate: 130 broken with 100 kept prints "Rules broken: 130,
        // the first 100 shown", and equal numbers print the total alone.
        std::printf(
            "Rules broken: %llu%s\n", static_cast<unsigned long long>(broken),
            broken > rules.size()
                ? std::string(", the first " + std::to_string(rules.size()) + " shown").c_str()
                : "");
        for (const json &r : rules) {
            std::printf("  at %s, %s: %s\n", seconds(r["t_ns"].get<uint64_t>()).c_str(),
                        r["model"].get<std::string>().c_str(),
                        r["what"].get<std::string>().c_str());
        }
    }
}

} // namespace boardsim
