#include "sim/launcher/program_check.h"
#include "sim/core/scenario.h"

#include <algorithm>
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

// The library's mark is its exported symbol boardsim_library_mark holding that text: a file that
// merely contains the text (a program that prints it, a copy with it appended) is not the
// library. Read from the dynamic symbol table, as the loader would find the symbol.
constexpr const char *library_mark_symbol = "boardsim_library_mark";
constexpr size_t section_header_offset_64 = 40;
constexpr size_t section_entsize_offset_64 = 58;
constexpr size_t section_count_offset_64 = 60;
constexpr size_t section_header_len_64 = 64;
constexpr size_t symbol_len_64 = 24;
constexpr uint32_t sht_dynsym = 11;

struct Section {
    uint32_t type = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

bool read_bytes(std::ifstream &in, uint64_t offset, uint64_t len, std::vector<uint8_t> &out) {
    constexpr uint64_t most = 64 << 20; // no real table is larger
    if (len > most) {
        return false;
    }
    out.assign(len, 0);
    in.clear();
    return read_at(in, offset, out);
}

bool carries_library_mark(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header;
    if (!read_bytes(in, 0, header_len_64, header) || header[class_index] != ELFCLASS64) {
        return false;
    }
    const bool big = header[data_index] == ELFDATA2MSB;
    const Fields h(header, big);
    const uint64_t shoff = h.get(section_header_offset_64, 8);
    const uint64_t shentsize = h.get(section_entsize_offset_64, 2);
    const uint64_t shnum = h.get(section_count_offset_64, 2);
    if (shentsize < section_header_len_64) {
        return false;
    }
    std::vector<Section> sections;
    std::vector<uint8_t> entry;
    for (uint64_t i = 0; i < shnum; ++i) {
        if (!read_bytes(in, shoff + i * shentsize, section_header_len_64, entry)) {
            return false;
        }
        const Fields f(entry, big);
        sections.push_back({.type = static_cast<uint32_t>(f.get(4, 4)),
                            .addr = f.get(16, 8),
                            .offset = f.get(24, 8),
                            .size = f.get(32, 8),
                            .link = static_cast<uint32_t>(f.get(40, 4))});
    }
    const std::string reversed = library_mark_reversed;
    const std::string mark(reversed.rbegin(), reversed.rend());
    for (const Section &table : sections) {
        std::vector<uint8_t> symbols;
        std::vector<uint8_t> names;
        if (table.type != sht_dynsym || table.link >= sections.size() ||
            !read_bytes(in, table.offset, table.size, symbols) ||
            !read_bytes(in, sections[table.link].offset, sections[table.link].size, names)) {
            continue;
        }
        const Fields f(symbols, big);
        for (uint64_t at = 0; at + symbol_len_64 <= symbols.size(); at += symbol_len_64) {
            const uint64_t name = f.get(at, 4);
            const uint64_t index = f.get(at + 6, 2);
            const uint64_t value = f.get(at + 8, 8);
            const uint64_t size = f.get(at + 16, 8);
            if (name >= names.size() ||
                std::strncmp(reinterpret_cast<const char *>(names.data()) + name,
                             library_mark_symbol, names.size() - name) != 0 ||
                index == 0 || index >= sections.size() || size != mark.size() + 1) {
                continue;
            }
            const Section &home = sections[index];
            std::vector<uint8_t> text;
            if (value < home.addr || value - home.addr + size > home.size ||
                !read_bytes(in, home.offset + (value - home.addr), size, text)) {
                return false;
            }
            return std::memcmp(text.data(), mark.c_str(), size) == 0;
        }
    }
    return false;
}

std::optional<ProgramKind> read_library(const std::string &path, std::string &error) {
    std::string why;
    std::optional<ProgramKind> kind = read_program_kind(path, why);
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

// The interpreter that a script's "#!" line names, as the kernel reads it; "" when none.
std::string script_interpreter(const std::string &script) {
    std::ifstream in(script, std::ios::binary);
    std::string line;
    std::getline(in, line);
    const size_t start = line.find_first_not_of(" \t", 2);
    if (line.compare(0, 2, "#!") != 0 || start == std::string::npos) {
        return "";
    }
    return line.substr(start, line.find_first_of(" \t\r", start) - start);
}

// The kernel starts a script's interpreter in the script's place: it must be a program that the
// library can enter, as a program named directly must (a script may name a script, as far as
// the kernel follows them).
bool refuse_interpreter(const std::string &script, std::string &refusal) {
    constexpr int kernel_script_depth = 4;
    std::string current = script;
    for (int depth = 0; depth < kernel_script_depth; ++depth) {
        const std::string interpreter = script_interpreter(current);
        std::string error;
        const std::optional<ProgramKind> kind =
            interpreter.empty() ? std::nullopt : read_program_kind(interpreter, error);
        if (!kind) {
            return false; // the kernel refuses it, with its own reason
        }
        if (kind->elf && !kind->dynamic) {
            refusal = script;
            refusal += " is run by ";
            refusal += interpreter;
            refusal += ", which is statically linked: the simulator's library cannot enter it and "
                       "it would drive the real devices; use a dynamically linked interpreter";
            return true;
        }
        if (!kind->script) {
            return false;
        }
        current = interpreter;
    }
    return false;
}

// The folder that the emulator takes the target's files from: its -L, else QEMU_LD_PREFIX.
std::string emulator_root(const LaunchRequest &r) {
    for (size_t i = 1; i + 1 < r.emulator_words.size(); ++i) {
        if (r.emulator_words[i] == "-L") {
            return r.emulator_words[i + 1];
        }
    }
    const char *prefix = std::getenv("QEMU_LD_PREFIX");
    return prefix != nullptr ? prefix : "";
}

// The emulator loads the program's loader from its -L folder: without it there, the program
// never starts and its run would say nothing of why.
bool refuse_missing_loader(const LaunchRequest &r, const std::string &program,
                           const ProgramKind &kind, std::string &refusal) {
    if (kind.interpreter.empty() || kind.interpreter[0] != '/') {
        return false;
    }
    const std::string root = emulator_root(r);
    std::error_code ignored;
    if (fs::exists(root + kind.interpreter, ignored)) {
        return false;
    }
    if (root.empty()) {
        refusal = "cannot run " + program + " under the emulator: its loader " + kind.interpreter +
                  " is not on this system; give the emulator the folder of " +
                  machine_name(kind.machine) + "'s libraries with -L (such as " +
                  "/usr/aarch64-linux-gnu)";
    } else {
        refusal = "cannot run " + program + " under the emulator: its loader " + kind.interpreter +
                  " is not in the -L folder " + root + " (no " + root + kind.interpreter + ")";
    }
    return true;
}

// The host's library for a host program under --emulator, in plan.library and plan.libraries:
// the first of the host's machine beside boardsim or in ../lib/boardtools. False, with the
// refusal, when there is none.
bool plan_host_library(const LaunchRequest &r, LaunchPlan &plan, uint16_t host,
                       std::string &refusal) {
    LaunchRequest native = r;
    native.emulator = false;
    std::string error;
    for (const fs::path &p : library_candidates(native, plan.program)) {
        const std::optional<ProgramKind> lib =
            fs::exists(p) ? read_library(p.string(), error) : std::nullopt;
        if (lib && lib->machine == host) {
            plan.library = fs::canonical(p).string();
            plan.libraries.emplace_back(host, plan.library);
            return true;
        }
    }
    refusal = error.empty() ? "no " + machine_name(host) + " " + library_name +
                                  " beside boardsim nor in ../lib/boardtools"
                            : error;
    return false;
}

// The library for the emulated machine's programs that a host program starts: --library, or
// the first libboardsim.so of another machine than the host's in a folder on PATH, at path
// (the last one looked at when none is). nullopt when there is none; error: why --library was
// refused.
std::optional<ProgramKind> emulated_library(const LaunchRequest &r, uint16_t host,
                                            std::string &path, std::string &error) {
    if (!r.library.empty()) {
        path = r.library;
        return read_library(r.library, error);
    }
    std::optional<ProgramKind> lib;
    const char *folders = std::getenv("PATH");
    std::istringstream dirs(folders != nullptr ? folders : "");
    for (std::string dir; std::getline(dirs, dir, ':') && !lib;) {
        const fs::path p = fs::path(dir.empty() ? "." : dir) / library_name;
        std::string ignored;
        lib = fs::exists(p) ? read_library(p.string(), ignored) : std::nullopt;
        if (lib && lib->machine == host) {
            lib.reset();
        }
        path = p.string();
    }
    return lib;
}

// A host program (a shell with a factory script) under --emulator runs as it is, with the host's
// library; the programs of the emulated machine that it starts run under the emulator with
// theirs: --library, or the first libboardsim.so of another machine in a folder on PATH.
std::optional<LaunchPlan> plan_host_program(const LaunchRequest &r, LaunchPlan plan, uint16_t host,
                                            std::string &refusal) {
    if (!plan_host_library(r, plan, host, refusal)) {
        return std::nullopt;
    }
    std::string emulated;
    std::string error;
    const std::optional<ProgramKind> lib = emulated_library(r, host, emulated, error);
    if (!lib && !r.library.empty()) {
        refusal = error;
        return std::nullopt;
    }
    if (!lib || lib->machine == host) {
        refusal = plan.program + " runs on the host, " + machine_name(host) +
                  ": for the programs it starts under the emulator name the emulated machine's " +
                  library_name + " with --library (or put its build's folder on PATH)";
        return std::nullopt;
    }
    plan.emulated_machine = lib->machine;
    plan.libraries.emplace_back(lib->machine, fs::canonical(emulated).string());
    return plan;
}

// Why the simulator's library could not enter a program of this kind, or "": under --emulator
// only an ELF program of the board's machine runs on the board, and a statically linked one
// would drive the real devices.
std::string refuse_unenterable(const LaunchRequest &r, const std::string &program,
                               const ProgramKind &kind) {
    if (r.emulator && !kind.elf) {
        return program + " is not an ELF program: under --emulator only a program built for the "
                         "board's machine runs on the simulated board";
    }
    if (kind.elf && !kind.dynamic) {
        return program +
               " is statically linked: the simulator's library cannot enter it and it would "
               "drive the real devices; run a dynamically linked build (the default or aarch64 "
               "preset)";
    }
    return "";
}

// The library to preload into the program, in plan.library: --library, or the first one beside
// the program (under an emulator, the first built for the program's machine). nullopt, with the
// refusal, when there is none or it is not the simulator's.
std::optional<ProgramKind> find_library(const LaunchRequest &r, const ProgramKind &kind,
                                        LaunchPlan &plan, std::string &refusal) {
    std::string error;
    if (!r.library.empty()) {
        std::optional<ProgramKind> lib = read_library(r.library, error);
        if (!lib) {
            refusal = error;
            return std::nullopt;
        }
        plan.library = r.library;
        return lib;
    }
    // Under an emulator the library must be the one built for the program's machine.
    const bool any_machine = !r.emulator || !kind.elf;
    for (const fs::path &p : library_candidates(r, plan.program)) {
        if (!fs::exists(p)) {
            continue;
        }
        std::optional<ProgramKind> lib = read_library(p.string(), error);
        if (!lib) {
            refusal = error;
            return std::nullopt;
        }
        if (any_machine || lib->machine == kind.machine) {
            plan.library = p.string();
            return lib;
        }
    }
    refusal = !r.emulator
                  ? std::string(library_name) + " is not beside boardsim nor in ../lib/boardtools"
                  : "no " + machine_name(kind.machine) + " " + library_name + " beside " +
                        plan.program + " nor in its ../lib/boardtools: " + builds_it(kind.machine) +
                        ", or name one with --library PATH";
    return std::nullopt;
}

// Why the library, built for another machine than the program, cannot go into it, with what to
// run instead; "" when their machines are the same (or the program is no ELF program).
std::string refuse_other_machine(const LaunchRequest &r, const LaunchPlan &plan,
                                 const ProgramKind &kind, const ProgramKind &lib) {
    if (!kind.elf || lib.machine == kind.machine) {
        return "";
    }
    std::string refusal = plan.program + " is built for " + machine_name(kind.machine) + " and " +
                          plan.library + " for " + machine_name(lib.machine) + ": ";
    if (r.emulator || !r.library.empty()) {
        return refusal + "name the " + machine_name(kind.machine) + " build's " + library_name +
               " with --library";
    }
    if (kind.machine == EM_AARCH64) {
        return refusal + "run it with --emulator \"" + aarch64_emulator + "\"";
    }
    return refusal + "run it with --emulator and the " + machine_name(kind.machine) + " build's " +
           library_name;
}

// Under an emulator: the emulator runs the program with the library of its machine, and the
// host's programs that the program starts get the host's library, where there is one.
void plan_emulation(const LaunchRequest &r, uint16_t host, const ProgramKind &lib,
                    LaunchPlan &plan) {
    plan.emulate_main = true;
    plan.emulated_machine = lib.machine;
    plan.libraries.emplace_back(lib.machine, plan.library);
    LaunchRequest native = r;
    native.emulator = false;
    for (const fs::path &p : library_candidates(native, plan.program)) {
        std::string ignored;
        const std::optional<ProgramKind> own =
            fs::exists(p) ? read_library(p.string(), ignored) : std::nullopt;
        if (own && own->machine == host && host != lib.machine) {
            plan.libraries.emplace_back(host, fs::canonical(p).string());
            break;
        }
    }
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
        if (pf.get(0, 4) == PT_INTERP && !kind.dynamic) {
            kind.dynamic = true;
            constexpr uint64_t longest_path = 4096;
            const uint64_t offset = wide ? pf.get(8, 8) : pf.get(4, 4);
            const uint64_t len = std::min(wide ? pf.get(32, 8) : pf.get(16, 4), longest_path);
            std::vector<uint8_t> loader(len, 0);
            if (read_at(in, offset, loader)) {
                kind.interpreter.assign(loader.begin(), std::find(loader.begin(), loader.end(), 0));
            }
            in.clear();
        }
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
    if (kind->script && refuse_interpreter(plan.program, refusal)) {
        return std::nullopt;
    }
    const uint16_t host = r.emulator ? host_machine(r) : 0;
    if (r.emulator && (kind->script || (kind->elf && kind->dynamic && kind->machine == host))) {
        return plan_host_program(r, plan, host, refusal);
    }
    if (std::string why = refuse_unenterable(r, plan.program, *kind); !why.empty()) {
        refusal = why;
        return std::nullopt;
    }
    const std::optional<ProgramKind> lib = find_library(r, *kind, plan, refusal);
    if (!lib) {
        return std::nullopt;
    }
    if (std::string why = refuse_other_machine(r, plan, *kind, *lib); !why.empty()) {
        refusal = why;
        return std::nullopt;
    }
    plan.library = fs::canonical(plan.library).string();
    if (r.emulator) {
        if (kind->elf && refuse_missing_loader(r, plan.program, *kind, refusal)) {
            return std::nullopt;
        }
        plan_emulation(r, host, *lib, plan);
    }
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
