#include "host_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

bool hide_host_devices(const std::vector<std::string> &nodes, std::string &why) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            why = system_error("unshare");
            return false;
        }
    } else if (!enter_user_namespace(why)) {
        return false;
    }
    // The covers stay inside this namespace: nothing of the host's mounts changes.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = system_error("mount");
        return false;
    }
    for (const std::string &node : nodes) {
        if (mount("/dev/null", node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why = system_error(("mount over " + node).c_str());
            return false;
        }
    }
    return true;
}

} // namespace boardsim
