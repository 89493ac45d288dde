#include "sim/launcher/run_folder.h"

#include "sim/launcher/program_start.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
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

// Held for the run's life: a folder whose lock nobody holds is one whose run has gone.
constexpr const char *lock_name = "lock";
int lock_fd = -1;

// Locks the new folder's lock, made under another name and renamed into place, so that no
// other boardsim ever sees it unlocked.
bool lock_run_folder(const std::string &dir) {
    const std::string fresh = dir + "/" + lock_name + ".new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    if (flock(fd, LOCK_EX) != 0 ||
        std::rename(fresh.c_str(), (dir + "/" + lock_name).c_str()) != 0) {
        ::close(fd);
        return false;
    }
    lock_fd = fd;
    return true;
}

// Removes the run folders in parent whose run has gone without removing them (its boardsim
// killed): those with a lock that nobody holds. A folder of another user, or one this boardsim
// cannot lock, stays.
void remove_abandoned_folders(const std::string &parent) {
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    std::error_code failed;
    for (const fs::directory_entry &e : fs::directory_iterator(parent, failed)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("boardsim.", 0) != 0) {
            continue;
        }
        const int fd =
            ::openat(dir, (name + "/" + lock_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_tree_at(dir, name.c_str());
        }
        ::close(fd);
    }
    ::close(dir);
}

} // namespace

void remove_run_folder() {
    if (!run_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(run_dir, ignored);
        run_dir.clear();
    }
    run_dir_path[0] = '\0';
    if (lock_fd >= 0) {
        ::close(lock_fd);
        lock_fd = -1;
    }
}

bool make_run_folder() {
    remove_abandoned_folders(run_dir_parent());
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
    if (!lock_run_folder(run_dir)) {
        std::fprintf(stderr, "boardsim: cannot lock the run's folder %s: %s\n", run_dir.c_str(),
                     std::strerror(errno));
        return false;
    }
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
