// What boardsim checks in a program before it starts it: the simulated board reaches a program
// only through the preload library, so a program the library cannot enter would run against the
// real system (and on a board, drive the real devices).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

struct ProgramKind {
    bool script = false;       // starts with "#!"
    bool elf = false;          // an ELF file (the fields below are read only then)
    uint16_t machine = 0;      // e_machine
    bool dynamic = false;      // has a program interpreter, so the loader honours LD_PRELOAD
    std::string interpreter{}; // that interpreter's path (the program's loader)
};

// Reads what kind of file path is; nullopt with error set (the system's reason) when it cannot.
std::optional<ProgramKind> read_program_kind(const std::string &path, std::string &error);

// "x86-64", "aarch64", ... or "machine N".
std::string machine_name(uint16_t machine);

struct LaunchPlan {
    std::string program; // the file to start
    std::string library; // the preload library for it
    // Under --emulator: whether the program itself runs under the emulator (else it is a host
    // program, started as it is), the machine that the emulator runs, and the library of each
    // machine that the run's processes may be built for.
    bool emulate_main = false;
    uint16_t emulated_machine = 0;
    std::vector<std::pair<uint16_t, std::string>> libraries{};
};

struct LaunchRequest {
    std::string program;   // as given: a path, or a name looked up beside boardsim, then on PATH
    std::string library;   // --library, or empty
    bool emulator = false; // --emulator given
    std::string emulator_program{}; // the first word of --emulator: a path, or a name on PATH
    std::vector<std::string> emulator_words{}; // all of --emulator's words
    std::string self_dir;                      // the folder boardsim runs from
};

// Finds the program and the library for it, or says in one line why the run must not start and
// what to run instead.
std::optional<LaunchPlan> plan_launch(const LaunchRequest &request, std::string &refusal);

} // namespace boardsim

namespace boardsim {

// Why path cannot be started at all (a directory, a device, a file without permission to
// execute it), or "" when it is a regular file that may be executed or is not there. Looked at
// before anything opens it, so that a FIFO is never opened.
std::string refuse_not_runnable(const std::string &path);

} // namespace boardsim
