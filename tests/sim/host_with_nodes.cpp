// Runs a command on a host that has device nodes of its own: in a private mount namespace, a
// fresh /dev holds the usual null, zero, full and urandom, and regular files standing in for real
// nodes. Exits 77 when this machine does not allow the namespace (the test is then skipped).
//
//   host_with_nodes [--deny-namespaces] [--chroot DIR bound|folder] NAME=TEXT... -- COMMAND...
//
// --deny-namespaces makes every later unshare fail with EPERM, as on a host that forbids them.
// --chroot runs the command in a plain chroot, DIR/root, whose "/" is no mount point: a folder of
// a file system (a tmpfs on DIR) whose mounts are shared with the host's, as a systemd host's
// are. The host's /usr, /etc, /proc and the command's folder are bound in, and its /dev is the
// host's, bound in and shared (bound), or a folder with the usual nodes bound onto files
// (folder). TMPDIR is /tmp, a folder of the chroot. When the command has ended, a file or a
// mount that it left in the host is named on standard error, and the status is 3.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        cannot("seccomp");
    }
}

constexpr int exit_left_behind = 3;

void must(bool done, const char *what) {
    if (!done) {
        cannot(what);
    }
}

bool bind(const std::string &from, const std::string &to, unsigned long flags = MS_REC) {
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr) == 0;
}

// What of the host a command could leave behind: its mounts and the entries of the folders named.
std::vector<std::string> host_state(const std::vector<std::string> &folders) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::vector<std::string> state;
    for (std::string line; std::getline(mounts, line);) {
        state.push_back("mounted: " + line);
    }
    for (const std::string &folder : folders) {
        if (DIR *d = opendir(folder.c_str())) {
            while (const dirent *e = readdir(d)) {
                state.push_back("file: " + folder + "/" + e->d_name);
            }
            closedir(d);
        }
    }
    std::sort(state.begin(), state.end());
    return state;
}

// The plain chroot, made in DIR: its root, DIR/root.
std::string make_chroot(const std::string &dir, const std::string &dev, const std::string &bin) {
    // The host's /dev and the chroot's file system share their mounts, so that a mount made in
    // the chroot's namespace under either would reach the host.
    must(mount(nullptr, "/dev", nullptr, MS_SHARED, nullptr) == 0, "share /dev");
    must(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, "chroot folder");
    must(mount("chroot", dir.c_str(), "tmpfs", 0, "mode=0755") == 0, "chroot tmpfs");
    must(mount(nullptr, dir.c_str(), nullptr, MS_SHARED, nullptr) == 0, "share the chroot");
    const std::string root = dir + "/root";
    for (const char *folder : {"", "/tmp", "/dev", "/usr", "/etc", "/proc"}) {
        must(mkdir((root + folder).c_str(), 0755) == 0, "chroot's folders");
    }
    must(chmod((root + "/tmp").c_str(), 01777) == 0, "chroot's /tmp");
    for (const char *folder : {"/usr", "/etc", "/proc"}) {
        must(bind(folder, root + folder), "bind the host's folders");
    }
    for (const char *top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        char target[256] = {};
        const ssize_t n = readlink(top, target, sizeof target - 1);
        struct stat st = {};
        if (n > 0) {
            must(symlink(target, (root + top).c_str()) == 0, "chroot's links");
        } else if (stat(top, &st) == 0 && S_ISDIR(st.st_mode)) {
            must(mkdir((root + top).c_str(), 0755) == 0 && bind(top, root + top), "bind a folder");
        }
    }
    std::error_code failed;
    std::filesystem::create_directories(root + bin, failed);
    must(!failed && bind(bin, root + bin), "bind the command's folder");
    if (dev == "bound") {
        must(bind("/dev", root + "/dev"), "bind /dev");
    } else {
        for (const char *name : kept_nodes) {
            const std::string node = root + "/dev/" + name;
            must(write_text(node, "") && bind("/dev/" + std::string(name), node, 0), "dev's nodes");
        }
    }
    return root;
}

// Runs the command in the chroot; its status, or exit_left_behind when it left something.
int run_in_chroot(const std::string &root, char *command[]) {
    const std::vector<std::string> before = host_state({"/dev", root + "/dev", root + "/tmp"});
    const pid_t pid = fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
        must(chroot(root.c_str()) == 0 && chdir("/") == 0, "chroot");
        setenv("TMPDIR", "/tmp", 1);
        execvp(command[0], command);
        std::fprintf(stderr, "host_with_nodes: cannot run %s: %s\n", command[0],
                     std::strerror(errno));
        std::_Exit(127);
    }
    int status = 0;
    must(waitpid(pid, &status, 0) == pid, "wait");
    const std::vector<std::string> after = host_state({"/dev", root + "/dev", root + "/tmp"});
    std::vector<std::string> left;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(left));
    for (const std::string &thing : left) {
        std::fprintf(stderr, "host_with_nodes: left in the host: %s\n", thing.c_str());
    }
    if (!left.empty()) {
        return exit_left_behind;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char *argv[]) {
    bool deny = false;
    std::string chroot_dir;
    std::string chroot_dev;
    std::vector<std::pair<std::string, std::string>> files;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string a = argv[i];
        if (a == "--deny-namespaces") {
            deny = true;
        } else if (a == "--chroot" && i + 2 < argc &&
                   (std::strcmp(argv[i + 2], "bound") == 0 ||
                    std::strcmp(argv[i + 2], "folder") == 0)) {
            chroot_dir = argv[i + 1];
            chroot_dev = argv[i + 2];
            i += 2;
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
    if (!chroot_dir.empty()) {
        const std::string command = argv[i + 1];
        const std::string bin = command.substr(0, command.rfind('/'));
        if (command[0] != '/' || bin.empty()) {
            std::fprintf(stderr, "host_with_nodes: --chroot needs the command's full path\n");
            return 2;
        }
        return run_in_chroot(make_chroot(chroot_dir, chroot_dev, bin), argv + i + 1);
    }
    execvp(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "host_with_nodes: cannot run %s: %s\n", argv[i + 1], std::strerror(errno));
    return 127;
}
