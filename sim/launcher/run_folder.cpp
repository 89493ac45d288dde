#include "run_folder.h"

#include "program_start.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardsim {

namespace {

// The run's files: the board's state, its images, the report before it is moved into place.
// Removed on every end of boardsim that it can see.
std::string run_dir;

// The board's state and images live in memory where the system has a memory file system: a
// flash image written page by page to a disk file costs the run a third of its time.
std::string run_dir_parent() {
    std::error_code ignored;
    if (fs::is_directory("/dev/shm", ignored) && access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    // The library is preloaded through a link in the run folder, whose path LD_PRELOAD would
    // split at a space or a colon.
    const char *tmp = std::getenv("TMPDIR");
    const bool usable = tmp != nullptr && *tmp != '\0' && std::strpbrk(tmp, " \t:") == nullptr;
    return usable ? tmp : "/tmp";
}

// The run folder's path for the signal handler, which may use no allocation.
char run_dir_path[PATH_MAX] = {};

// Removes the folder at dir_fd's entry name and all it holds with system calls alone, as a signal
// handler may.
void remove_tree_at(int dir_fd, const char *name) {
    if (unlinkat(dir_fd, name, 0) == 0 || errno != EISDIR) {
        return;
    }
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    alignas(8) char entries[4096];
    for (;;) {
        const ssize_t got = getdents64(fd, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(entries + at);
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                remove_tree_at(fd, e->d_name);
            }
            at += e->d_reclen;
        }
    }
    close(fd);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

} // namespace

void remove_run_folder() {
    if (!run_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(run_dir, ignored);
        run_dir.clear();
    }
    run_dir_path[0] = '\0';
}

bool make_run_folder() {
    std::string pattern = run_dir_parent() + "/boardsim.XXXXXX";
    // A signal before the folder's name is kept for the handler would leave the folder behind.
    const sigset_t stops = stop_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    const bool made = pattern.size() < sizeof run_dir_path && mkdtemp(pattern.data()) != nullptr;
    const int made_errno = pattern.size() < sizeof run_dir_path ? errno : ENAMETOOLONG;
    if (made) {
        std::memcpy(run_dir_path, pattern.c_str(), pattern.size() + 1);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!made) {
        std::fprintf(stderr, "boardsim: cannot make a folder for the run in %s: %s\n",
                     run_dir_parent().c_str(), std::strerror(made_errno));
        return false;
    }
    run_dir = pattern;
    std::atexit(remove_run_folder);
    return true;
}

const std::string &run_folder() {
    return run_dir;
}

void remove_run_folder_in_handler() {
    if (run_dir_path[0] != '\0') {
        remove_tree_at(AT_FDCWD, run_dir_path);
    }
}

} // namespace boardsim
