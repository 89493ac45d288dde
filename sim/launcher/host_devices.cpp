#include "sim/launcher/host_devices.h"

#include "sim/launcher/command_line.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardsim {

namespace {

constexpr const char *node_patterns[] = {"/dev/spidev*", "/dev/i2c-*"};

std::string system_error(const char *call) {
    return std::string(call) + ": " + std::strerror(errno);
}

bool write_file(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(text.size());
}

// A user namespace in which this process keeps its own user and group ids.
bool enter_user_namespace(std::string &why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why = system_error("unshare");
        return false;
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        why = system_error("user namespace map");
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> host_device_nodes() {
    std::vector<std::string> nodes;
    for (const char *pattern : node_patterns) {
        glob_t found = {};
        if (glob(pattern, 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                struct stat st = {};
                if (lstat(found.gl_pathv[i], &st) == 0 && !S_ISDIR(st.st_mode)) {
                    nodes.emplace_back(found.gl_pathv[i]);
                }
            }
        }
        globfree(&found);
    }
    return nodes;
}

namespace {

// The host's nodes that the run's /dev holds; those that a program cannot do without first.
constexpr const char *needed_nodes[] = {"null", "zero", "full", "urandom"};
constexpr const char *optional_nodes[] = {"random", "tty", "ptmx"};
constexpr int spi_buses = 4;
constexpr int spi_selects = 4;
constexpr int i2c_buses = 16;

std::vector<std::string> device_file_names() {
    std::vector<std::string> names;
    for (int bus = 0; bus < spi_buses; ++bus) {
        for (int cs = 0; cs < spi_selects; ++cs) {
            names.push_back("spidev" + std::to_string(bus) + "." + std::to_string(cs));
        }
    }
    for (int bus = 0; bus < i2c_buses; ++bus) {
        names.push_back("i2c-" + std::to_string(bus));
    }
    return names;
}

// The run folder's own name under /dev/shm, where it lives there; else "".
std::string shm_name(const std::string &run_folder) {
    const std::string shm = "/dev/shm/";
    if (run_folder.compare(0, shm.size(), shm) != 0 ||
        run_folder.find('/', shm.size()) != std::string::npos) {
        return "";
    }
    return run_folder.substr(shm.size());
}

bool make_file(const std::string &path, std::string &why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool make_folder(const std::string &path, std::string &why) {
    if (mkdir(path.c_str(), 0700) != 0) {
        why = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool bind_mount(const std::string &from, const std::string &to, unsigned long flags,
                std::string &why) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr) != 0) {
        why = system_error(("mount " + from + " on " + to).c_str());
        return false;
    }
    return true;
}

bool exists(const std::string &path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

bool make_private_dev(const std::string &dev, const std::string &run_folder, std::string &why) {
    if (!make_folder(dev, why) || !make_folder(dev + "/pts", why) ||
        !make_folder(dev + "/shm", why)) {
        return false;
    }
    for (const char *node : needed_nodes) {
        if (!make_file(dev + "/" + node, why)) {
            return false;
        }
    }
    for (const char *node : optional_nodes) {
        if (exists(std::string("/dev/") + node) && !make_file(dev + "/" + node, why)) {
            return false;
        }
    }
    const std::pair<const char *, const char *> links[] = {{"fd", "/proc/self/fd"},
                                                           {"stdin", "/proc/self/fd/0"},
                                                           {"stdout", "/proc/self/fd/1"},
                                                           {"stderr", "/proc/self/fd/2"}};
    for (const auto &[name, target] : links) {
        if (symlink(target, (dev + "/" + name).c_str()) != 0) {
            why = "cannot make " + dev + "/" + name + ": " + std::strerror(errno);
            return false;
        }
    }
    const std::string name = shm_name(run_folder);
    if (!name.empty() && !make_folder(dev + "/shm/" + name, why)) {
        return false;
    }
    for (const std::string &file : device_file_names()) {
        if (!make_file((dev + "/").append(file), why)) {
            return false;
        }
    }
    return true;
}

namespace {

// Changes the propagation of the mount at path, in this namespace only.
bool make_private(const char *path, unsigned long flags) {
    return mount(nullptr, path, nullptr, MS_PRIVATE | flags, nullptr) == 0;
}

// A descriptor of a place, to reach it once /dev is covered.
class Place {
  public:
    explicit Place(const std::string &path)
        : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    ~Place() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The run's /dev, dev, as a mount of its own at /dev, with the host's nodes (reached from the
// host's /dev, the working folder then) bound into its places. Every mount is made under the
// new /dev, which is private before anything is mounted in it: whatever is shared around it,
// none of them reaches the host.
bool fill_dev(const Place &host_dev, const Place &run, const std::string &run_folder,
              std::string &why) {
    if (!make_private("/dev", 0)) {
        why = system_error("mount /dev");
        return false;
    }
    if (fchdir(host_dev.fd()) != 0) {
        why = system_error("fchdir /dev");
        return false;
    }
    for (const char *node : needed_nodes) {
        if (mount(node, (std::string("/dev/") + node).c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why = system_error((std::string("mount the host's /dev/") + node).c_str());
            return false;
        }
    }
    for (const char *node : optional_nodes) {
        const std::string place = std::string("/dev/") + node;
        if (exists(place)) {
            static_cast<void>(mount(node, place.c_str(), nullptr, MS_BIND, nullptr));
        }
    }
    static_cast<void>(mount("pts", "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr));
    const std::string name = shm_name(run_folder);
    if (!name.empty() && (fchdir(run.fd()) != 0 || mount(".", ("/dev/shm/" + name).c_str(), nullptr,
                                                         MS_BIND, nullptr) != 0)) {
        why = system_error(("mount " + run_folder + " on /dev/shm/" + name).c_str());
        return false;
    }
    return true;
}

} // namespace

bool enter_private_dev(const std::string &dev, const std::string &run_folder, std::string &why) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            why = system_error("unshare");
            return false;
        }
    } else if (!enter_user_namespace(why)) {
        return false;
    }
    // The mounts stay inside this namespace: nothing of the host's changes. In a chroot "/" is
    // no mount point of its own, but the /dev it was given is.
    if (!make_private("/", MS_REC)) {
        if (errno != EINVAL) {
            why = system_error("mount");
            return false;
        }
        if (!make_private("/dev", MS_REC)) {
            why = errno == EINVAL ? "neither / nor /dev is a mount point"
                                  : system_error("mount /dev");
            return false;
        }
    }
    // Opened in this namespace, whose mounts alone can be bound from.
    const Place host_dev("/dev");
    const Place run(run_folder);
    const Place cwd(".");
    if (host_dev.fd() < 0 || run.fd() < 0 || cwd.fd() < 0) {
        why = system_error("open");
        return false;
    }
    if (!bind_mount(dev, "/dev", 0, why)) {
        return false;
    }
    const bool filled = fill_dev(host_dev, run, run_folder, why);
    if (!filled) {
        static_cast<void>(umount2("/dev", MNT_DETACH)); // the host's /dev again, as it was
    }
    if (fchdir(cwd.fd()) != 0) {
        std::fprintf(stderr, "boardsim: cannot return to the working folder: %s\n",
                     std::strerror(errno));
        std::_Exit(exit_setup);
    }
    return filled;
}

std::vector<std::string> remove_files_made_in_host_dev(const std::vector<std::string> &before) {
    std::vector<std::string> made;
    for (const std::string &path : host_device_nodes()) {
        struct stat st = {};
        if (std::find(before.begin(), before.end(), path) == before.end() &&
            lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
            made.push_back(path.substr(std::strlen("/dev/")));
        }
    }
    return made;
}

int watch_device_files(const std::string &dev) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, dev.c_str(), IN_OPEN) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> device_files_opened(int watch) {
    std::vector<std::string> opened;
    const std::vector<std::string> names = device_file_names();
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            const std::string name = e->len > 0 ? e->name : "";
            if (std::find(names.begin(), names.end(), name) != names.end() &&
                std::find(opened.begin(), opened.end(), name) == opened.end()) {
                opened.push_back(name);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return opened;
}

void close_watch(int watch) {
    // The helper keeps two descriptors, the gate and the watch, as 0 and 1, and closes every
    // other at once; where the system cannot (no close_range), the watch is closed here.
    int gate[2];  // at its end once boardsim has let go of its copy of the watch
    int ready[2]; // at its end once the helper has let go of every other descriptor
    if (syscall(SYS_close_range, ~0U, ~0U, 0) != 0 || pipe2(gate, O_CLOEXEC) != 0) {
        ::close(watch);
        return;
    }
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        ::close(watch);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only what is safe after a fork of a process with threads (the trace's writers). Out of
        // the caller's process group and session (it is no part of the caller's job, which
        // ends with boardsim), and deaf to signals: a stop signal is boardsim's to act on.
        setsid();
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        if (dup2(gate[0], 0) == 0 && dup2(watch, 1) == 1 &&
            syscall(SYS_close_range, 2U, ~0U, 0) == 0) {
            char c = 0;
            while (::read(0, &c, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0); // the last close of the watch, and its wait, are the exit's
    }
    ::close(ready[1]);
    if (pid > 0) {
        // Until then the helper holds the caller's descriptors too (a pipe it reads to its end).
        char c = 0;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(ready[0]);
    ::close(watch);
    ::close(gate[0]);
    ::close(gate[1]);
}

} // namespace boardsim
