#include "program_check.h"
#include "scenario.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace boardsim {

namespace {

// ELF identification and header fields, by offset (the layout differs between the classes).
constexpr size_t ident_len = 16;
constexpr size_t class_index = 4;
constexpr size_t data_index = 5;
constexpr size_t machine_offset = 18;
constexpr size_t phoff_offset_32 = 28;
constexpr size_t phentsize_offset_32 = 42;
constexpr size_t phnum_offset_32 = 44;
constexpr size_t phoff_offset_64 = 32;
constexpr size_t phentsize_offset_64 = 54;
constexpr size_t phnum_offset_64 = 56;
constexpr size_t header_len_64 = 64;
constexpr size_t header_len_32 = 52;
constexpr size_t program_header_len_32 = 32;
constexpr size_t program_header_len_64 = 56;

constexpr const char *library_name = "libboardsim.so";
constexpr const char *aarch64_emulator = "qemu-aarch64 -L /usr/aarch64-linux-gnu";

class Fields {
  public:
    Fields(const std::vector<uint8_t> &bytes, bool big_endian)
        : bytes_(bytes), big_endian_(big_endian) {}
    uint64_t get(size_t at, size_t len) const {
        uint64_t v = 0;
        for (size_t i = 0; i < len; ++i) {
            const size_t index = big_endian_ ? at + i : at + len - 1 - i;
            v = (v << 8) | bytes_[index];
        }
        return v;
    }

  private:
    const std::vector<uint8_t> &bytes_;
    bool big_endian_;
};

bool read_at(std::ifstream &in, uint64_t offset, std::vector<uint8_t> &out) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<size_t>(in.gcount()) == out.size();
}

bool is_executable_file(const fs::path &p) {
    struct stat st = {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// Where execvp would find a bare name, beside boardsim first.
std::string resolve(const LaunchRequest &r) {
    if (r.program.find('/') != std::string::npos) {
        return r.program;
    }
    const fs::path beside = fs::path(r.self_dir) / r.program;
    if (fs::exists(beside)) {
        return beside.string();
    }
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / r.program;
        if (is_executable_file(candidate)) {
            return candidate.string();
        }
    }
    return "";
}

// Where a library for the program may be: beside boardsim, and under an emulator first where
// the program's own build put it.
std::vector<fs::path> library_candidates(const LaunchRequest &r, const std::string &program) {
    std::vector<fs::path> dirs;
    if (r.emulator) {
        dirs.push_back(fs::absolute(program).parent_path());
    }
    dirs.emplace_back(r.self_dir);
    std::vector<fs::path> out;
    for (const fs::path &dir : dirs) {
        out.push_back(dir / library_name);
        out.push_back(dir / ".." / "lib" / "boardtools" / library_name);
    }
    return out;
}

// The text that the simulator's library carries (sim/preload/preload.cpp), reversed here so that
// boardsim itself does not carry it.
constexpr const char *library_mark_reversed =
    "margorp a otni yaw s'draob detalumis eht :yrarbil daolerp misdraob";

// Whether a file carries the simulator library's mark. The file is read in pieces up to the
// mark, which sits in the library's constant data, well before its debug information.
bool carries_library_mark(const std::string &path) {
    const std::string reversed = library_mark_reversed;
    const std::string mark(reversed.rbegin(), reversed.rend());
    std::ifstream in(path, std::ios::binary);
    constexpr size_t piece = 1 << 16;
    std::string window;
    std::vector<char> buf(piece);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        window.append(buf.data(), static_cast<size_t>(in.gcount()));
        if (window.find(mark) != std::string::npos) {
            return true;
        }
        // Keep the tail that a mark cut by the piece's end may start in.
        if (window.size() > mark.size()) {
            window.erase(0, window.size() - mark.size() + 1);
        }
    }
    return false;
}

std::optional<ProgramKind> read_library(const std::string &path, std::string &error) {
    std::string why;
    const std::optional<ProgramKind> kind = read_program_kind(path, why);
    if (!kind) {
        error = "cannot use " + path + " as the library: " + why;
        return std::nullopt;
    }
    if (!kind->elf || !carries_library_mark(path)) {
        error = "cannot use " + path + " as the library: it is not the simulator's " +
                library_name + "; name the " + library_name +
                " that the build puts beside boardsim (or beside the aarch64 programs)";
        return std::nullopt;
    }
    return kind;
}

std::string builds_it(uint16_t machine) {
    if (machine == EM_AARCH64) {
        return "build it with \"cmake --preset aarch64 && cmake --build --preset aarch64\"";
    }
    return "build boardsim for " + machine_name(machine);
}

// The machine that the emulator runs on, which is the host's: that of the emulator's program, or
// where it is no ELF program (a wrapper script), that of boardsim itself.
uint16_t host_machine(const LaunchRequest &r) {
    std::string emulator = r.emulator_program;
    if (!emulator.empty() && emulator.find('/') == std::string::npos) {
        LaunchRequest on_path;
        on_path.program = emulator;
        on_path.self_dir = "/nonexistent"; // only PATH
        emulator = resolve(on_path);
    }
    std::string ignored;
    for (const std::string &path : {emulator, std::string("/proc/self/exe")}) {
        const std::optional<ProgramKind> kind =
            path.empty() ? std::nullopt : read_program_kind(path, ignored);
        if (kind && kind->elf) {
            return kind->machine;
        }
    }
    return 0;
}

// A program built for the host's own machine needs no emulator, and under one the programs it
// starts would run neither emulated nor simulated.
bool refuse_host_program_under_emulator(const LaunchRequest &r, const std::string &program,
                                        const ProgramKind &kind, std::string &refusal) {
    if (!r.emulator || !kind.elf) {
        return false;
    }
    const uint16_t host = host_machine(r);
    if (host == 0 || kind.machine != host) {
        return false;
    }
    refusal = program + " is built for " + machine_name(kind.machine) +
              ", the machine the emulator runs on: it needs no emulator, and under one the "
              "programs it starts would run neither emulated nor simulated; run it without "
              "--emulator";
    return true;
}

} // namespace

std::optional<ProgramKind> read_program_kind(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> header(header_len_64, 0);
    in.read(reinterpret_cast<char *>(header.data()), static_cast<std::streamsize>(header.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    in.clear();
    ProgramKind kind;
    if (got >= 2 && header[0] == '#' && header[1] == '!') {
        kind.script = true;
        return kind;
    }
    if (got < ident_len || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) {
        return kind;
    }
    const bool wide = header[class_index] == ELFCLASS64;
    if ((!wide && header[class_index] != ELFCLASS32) ||
        got < (wide ? header_len_64 : header_len_32) ||
        (header[data_index] != ELFDATA2LSB && header[data_index] != ELFDATA2MSB)) {
        error = "a damaged ELF header";
        return std::nullopt;
    }
    const Fields f(header, header[data_index] == ELFDATA2MSB);
    kind.elf = true;
    kind.machine = static_cast<uint16_t>(f.get(machine_offset, 2));
    const uint64_t phoff = wide ? f.get(phoff_offset_64, 8) : f.get(phoff_offset_32, 4);
    const uint64_t phentsize = f.get(wide ? phentsize_offset_64 : phentsize_offset_32, 2);
    const uint64_t phnum = f.get(wide ? phnum_offset_64 : phnum_offset_32, 2);
    if (phentsize < (wide ? program_header_len_64 : program_header_len_32)) {
        error = "a damaged ELF header";
        return std::nullopt;
    }
    std::vector<uint8_t> entry(phentsize, 0);
    for (uint64_t i = 0; i < phnum; ++i) {
        if (!read_at(in, phoff + i * phentsize, entry)) {
            error = "a damaged ELF program header table";
            return std::nullopt;
        }
        const Fields pf(entry, header[data_index] == ELFDATA2MSB);
        kind.dynamic = kind.dynamic || pf.get(0, 4) == PT_INTERP;
    }
    return kind;
}

std::string machine_name(uint16_t machine) {
    switch (machine) {
    case EM_X86_64:
        return "x86-64";
    case EM_AARCH64:
        return "aarch64";
    case EM_386:
        return "i386";
    case EM_ARM:
        return "arm";
    case EM_RISCV:
        return "riscv";
    default:
        return "machine " + std::to_string(machine);
    }
}

std::optional<LaunchPlan> plan_launch(const LaunchRequest &r, std::string &refusal) {
    LaunchPlan plan;
    plan.program = resolve(r);
    if (plan.program.empty()) {
        refusal = "cannot run " + r.program + ": not beside boardsim nor on PATH";
        return std::nullopt;
    }
    std::string error;
    const std::optional<ProgramKind> kind = read_program_kind(plan.program, error);
    if (!kind) {
        refusal = "cannot check " + plan.program + ": " + error;
        return std::nullopt;
    }
    if (r.emulator && kind->script) {
        refusal = plan.program +
                  " is a script: under --emulator the programs it starts would run neither "
                  "emulated nor simulated; run each program under boardsim --emulator itself";
        return std::nullopt;
    }
    if (r.emulator && !kind->elf) {
        refusal = plan.program + " is not an ELF program: under --emulator only a program built "
                                 "for the board's machine runs on the simulated board";
        return std::nullopt;
    }
    if (refuse_host_program_under_emulator(r, plan.program, *kind, refusal)) {
        return std::nullopt;
    }
    if (kind->elf && !kind->dynamic) {
        refusal = plan.program +
                  " is statically linked: the simulator's library cannot enter it and it would "
                  "drive the real devices; run a dynamically linked build (the default or "
                  "aarch64 preset)";
        return std::nullopt;
    }

    std::optional<ProgramKind> lib;
    if (!r.library.empty()) {
        lib = read_library(r.library, error);
        if (!lib) {
            refusal = error;
            return std::nullopt;
        }
        plan.library = r.library;
    } else {
        // Under an emulator the library must be the one built for the program's machine.
        const bool any_machine = !r.emulator || !kind->elf;
        for (const fs::path &p : library_candidates(r, plan.program)) {
            if (fs::exists(p)) {
                lib = read_library(p.string(), error);
                if (!lib) {
                    refusal = error;
                    return std::nullopt;
                }
                if (any_machine || lib->machine == kind->machine) {
                    plan.library = p.string();
                    break;
                }
                lib.reset();
            }
        }
    }
    if (!lib) {
        refusal =
            !r.emulator
                ? std::string(library_name) + " is not beside boardsim nor in ../lib/boardtools"
                : "no " + machine_name(kind->machine) + " " + library_name + " beside " +
                      plan.program + " nor in its ../lib/boardtools: " + builds_it(kind->machine) +
                      ", or name one with --library PATH";
        return std::nullopt;
    }
    if (kind->elf && lib->machine != kind->machine) {
        refusal = plan.program + " is built for " + machine_name(kind->machine) + " and " +
                  plan.library + " for " + machine_name(lib->machine) + ": ";
        if (r.emulator || !r.library.empty()) {
            refusal += "name the " + machine_name(kind->machine) + " build's " + library_name +
                       " with --library";
        } else if (kind->machine == EM_AARCH64) {
            refusal += std::string("run it with --emulator \"") + aarch64_emulator + "\"";
        } else {
            refusal += "run it with --emulator and the " + machine_name(kind->machine) +
                       " build's " + library_name;
        }
        return std::nullopt;
    }
    plan.library = fs::canonical(plan.library).string();
    return plan;
}

} // namespace boardsim

namespace boardsim {

std::string refuse_not_runnable(const std::string &path) {
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
        return ""; // the plan says why
    }
    if (!S_ISREG(status.st_mode)) {
        return "cannot run " + path + ": it is " + file_kind(status.st_mode) + ", not a program";
    }
    if (access(path.c_str(), X_OK) != 0) {
        return "cannot run " + path + ": it is not executable (" + std::strerror(errno) + ")";
    }
    return "";
}

} // namespace boardsim
