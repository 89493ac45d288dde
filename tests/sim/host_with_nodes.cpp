// Runs a command on a host that has device nodes of its own: in a private mount namespace, a
// fresh /dev holds the usual null, zero, full and urandom, and regular files standing in for real
// nodes. Exits 77 when this machine does not allow the namespace (the test is then skipped).
//
//   host_with_nodes [--deny-namespaces] NAME=TEXT... -- COMMAND...
//
// --deny-namespaces makes every later unshare, and clone into a new namespace, fail with EPERM,
// as on a host that forbids them.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int exit_no_namespace = 77;
constexpr const char *kept_nodes[] = {"null", "zero", "full", "urandom"};

[[noreturn]] void cannot(const char *what) {
    std::fprintf(stderr, "host_with_nodes: %s: %s\n", what, std::strerror(errno));
    std::exit(exit_no_namespace);
}

bool write_text(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && whole;
}

void enter_namespace() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            cannot("unshare");
        }
        return;
    }
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + uid + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + gid + " 1")) {
        cannot("user namespace");
    }
}

// The kept nodes are held open across the new /dev and bound back onto it through /proc.
void fresh_dev(const std::vector<std::pair<std::string, std::string>> &files) {
    std::vector<int> held;
    for (const char *name : kept_nodes) {
        held.push_back(open(("/dev/" + std::string(name)).c_str(), O_PATH | O_CLOEXEC));
        if (held.back() < 0) {
            cannot("hold a node");
        }
    }
    if (mount("fakedev", "/dev", "tmpfs", 0, nullptr) != 0) {
        cannot("mount /dev");
    }
    for (size_t n = 0; n < held.size(); ++n) {
        const std::string node = "/dev/" + std::string(kept_nodes[n]);
        const std::string source = "/proc/self/fd/" + std::to_string(held[n]);
        if (!write_text(node, "") ||
            mount(source.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            cannot("keep a node");
        }
        close(held[n]);
    }
    for (const auto &[name, text] : files) {
        if (!write_text("/dev/" + name, text)) {
            cannot("stand-in node");
        }
    }
}

void deny_namespaces() {
    // clone with a namespace flag fails too, and clone3 is not there (its flags are out of a
    // filter's reach), so that the C library's fork falls back to clone.
    constexpr uint32_t namespaces = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUSER;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, namespaces, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        cannot("seccomp");
    }
}

} // namespace

int main(int argc, char *argv[]) {
    bool deny = false;
    std::vector<std::pair<std::string, std::string>> files;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string a = argv[i];
        if (a == "--deny-namespaces") {
            deny = true;
        } else if (const size_t eq = a.find('='); eq != std::string::npos) {
            files.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        } else {
            std::fprintf(stderr, "host_with_nodes: NAME=TEXT expected, not %s\n", a.c_str());
            return 2;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "host_with_nodes: no command after --\n");
        return 2;
    }
    enter_namespace();
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        cannot("private mounts");
    }
    fresh_dev(files);
    if (deny) {
        deny_namespaces();
    }
    execvp(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "host_with_nodes: cannot run %s: %s\n", argv[i + 1], std::strerror(errno));
    return 127;
}
