#include "sim/launcher/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

namespace {

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a link points, taken from the folder the link is in.
std::string link_target(const std::string &link) {
    std::string target(4096, '\0');
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        return "";
    }
    target.resize(static_cast<size_t>(n));
    return target[0] == '/' ? target : folder_of(link) + "/" + target;
}

// The path with every symbolic link followed, so that a link is written through, never
// replaced: also one that points at a file not made yet (then the file is made where it
// points, or refused when that folder does not exist).
std::string resolved(const std::string &path) {
    constexpr int most_links = 40; // as the kernel follows, before ELOOP
    std::string p = path;
    struct stat st = {};
    for (int i = 0; i < most_links && lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++i) {
        const std::string next = link_target(p);
        if (next.empty()) {
            break;
        }
        p = next;
    }
    char *real = realpath(p.c_str(), nullptr);
    if (real != nullptr) {
        std::string out = real;
        std::free(real);
        return out;
    }
    real = realpath(folder_of(p).c_str(), nullptr);
    if (real == nullptr) {
        return p;
    }
    std::string out = real;
    std::free(real);
    return (out == "/" ? out : out + "/") + name_of(p);
}

// N of a name that is only digits (at most 65535), or -1.
int descriptor_number(const std::string &digits) {
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const long n = std::strtol(digits.c_str(), nullptr, 10);
    return n < 65536 ? static_cast<int>(n) : -1;
}

// The descriptor a path names by its own spelling, or -1: the standard names, and a name in
// a folder that is this process's descriptor folder (/dev/fd, /proc/self/fd, /proc/PID/fd).
int named_descriptor(const std::string &path) {
    if (path == "-" || path == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (path == "/dev/stderr") {
        return STDERR_FILENO;
    }
    const int n = descriptor_number(name_of(path));
    if (n < 0) {
        return -1;
    }
    const std::string folder = folder_of(path);
    if (folder == "/dev/fd" || folder == "/proc/self/fd") {
        return n;
    }
    char *real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return -1;
    }
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd";
    const bool ours = own == real;
    std::free(real);
    return ours ? n : -1;
}

bool write_fd(int fd, const std::string &content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int OutputFile::stream_descriptor(const std::string &path) {
    constexpr int most_links = 40; // as the kernel follows, before ELOOP
    std::string p = path;
    struct stat st = {};
    for (int i = 0; i <= most_links; ++i) {
        const int fd = named_descriptor(p);
        if (fd >= 0) {
            return fd;
        }
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return -1;
        }
        p = link_target(p);
        if (p.empty()) {
            return -1;
        }
    }
    return -1;
}

std::optional<OutputFile> OutputFile::check(const std::string &option, const std::string &path,
                                            std::string &refusal) {
    auto refuse = [&](const std::string &why) {
        refusal = option + " " + path + ": " + why;
        return std::nullopt;
    };
    if (path.empty()) {
        return refuse(std::strerror(ENOENT));
    }
    // A stream of boardsim's own is written to as it stands, never replaced by a file: a
    // regular file behind /dev/stdout is the user's redirection, to be appended to in order.
    const int stream = stream_descriptor(path);
    if (stream >= 0) {
        const int flags = fcntl(stream, F_GETFL);
        if (flags < 0) {
            return refuse(std::strerror(errno));
        }
        if ((flags & O_ACCMODE) == O_RDONLY) {
            return refuse(std::strerror(EBADF));
        }
        return OutputFile(Kind::stream, path, stream);
    }
    const std::string real = resolved(path);
    struct stat st = {};
    if (stat(real.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return refuse(std::strerror(EISDIR));
        }
        if (S_ISFIFO(st.st_mode)) {
            if (access(real.c_str(), W_OK) != 0) {
                return refuse(std::strerror(errno));
            }
            // A FIFO that nobody reads would hold the run in its open: refused now. Its reader is
            // then held by this end until the run's end, so that it never sees the end early.
            const int fd = ::open(real.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                return refuse(errno == ENXIO ? "a FIFO that no process has open for reading"
                                             : std::strerror(errno));
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            OutputFile fifo(Kind::fifo, real);
            fifo.held_reader_ = fd;
            return fifo;
        }
        if (!S_ISREG(st.st_mode)) {
            return refuse("not a regular file, a FIFO or \"-\" (boardsim writes no device or "
                          "socket)");
        }
        if (access(real.c_str(), W_OK) != 0) {
            return refuse(std::strerror(errno));
        }
    } else if (errno != ENOENT) {
        return refuse(std::strerror(errno));
    }
    // A regular file is replaced through a temporary file beside it, a new one created so.
    const std::string folder = folder_of(real);
    struct stat folder_st = {};
    if (stat(folder.c_str(), &folder_st) != 0) {
        return refuse(std::strerror(errno));
    }
    if (!S_ISDIR(folder_st.st_mode)) {
        return refuse(std::strerror(ENOTDIR));
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return refuse(std::strerror(errno));
    }
    return OutputFile(Kind::regular, real);
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : kind_(other.kind_), path_(std::move(other.path_)), fd_(other.fd_), nameless_(other.nameless_),
      held_reader_(other.held_reader_), temp_(std::move(other.temp_)) {
    other.nameless_ = -1;
    other.held_reader_ = -1;
    other.temp_.clear();
}

OutputFile &OutputFile::operator=(OutputFile &&other) noexcept {
    if (this != &other) {
        drop();
        kind_ = other.kind_;
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        nameless_ = other.nameless_;
        held_reader_ = other.held_reader_;
        temp_ = std::move(other.temp_);
        other.nameless_ = -1;
        other.held_reader_ = -1;
        other.temp_.clear();
    }
    return *this;
}

OutputFile::~OutputFile() {
    drop();
}

void OutputFile::drop() {
    if (held_reader_ >= 0) {
        ::close(held_reader_);
        held_reader_ = -1;
    }
    if (nameless_ >= 0) {
        ::close(nameless_);
        nameless_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

std::string OutputFile::staging_path(std::string &error) {
    if (kind_ == Kind::stream) {
        return "/dev/fd/" + std::to_string(fd_);
    }
    if (kind_ != Kind::regular) {
        return path_;
    }
    if (nameless_ >= 0) {
        return "/proc/self/fd/" + std::to_string(nameless_);
    }
    if (temp_.empty()) {
        const mode_t mask = umask(0);
        umask(mask);
        const int nameless =
            ::open(folder_of(path_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666 & ~mask);
        if (nameless >= 0) {
            nameless_ = nameless;
            return "/proc/self/fd/" + std::to_string(nameless_);
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = path_ + ": " + std::strerror(errno);
            return "";
        }
        std::string pattern = folder_of(path_) + "/." + name_of(path_) + ".XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            error = path_ + ": " + std::strerror(errno);
            return "";
        }
        // mkstemp makes it private; the finished file gets the permissions a new file would.
        const bool made = fchmod(fd, 0666 & ~mask) == 0;
        const int saved = errno;
        ::close(fd);
        if (!made) {
            ::unlink(pattern.c_str());
            error = path_ + ": " + std::strerror(saved);
            return "";
        }
        temp_ = pattern;
        std::fprintf(stderr,
                     "boardsim: %s has no nameless files: until the run ends %s is written as "
                     "%s, which stays there if boardsim is killed\n",
                     folder_of(path_).c_str(), path_.c_str(), temp_.c_str());
    }
    return temp_;
}

bool OutputFile::commit(std::string &error) {
    if (kind_ != Kind::regular) {
        return true;
    }
    if (nameless_ >= 0) {
        // The nameless file gets a name of its own, then takes the destination's at once.
        const std::string self = "/proc/self/fd/" + std::to_string(nameless_);
        for (unsigned n = 0;; ++n) {
            const std::string name = folder_of(path_) + "/." + name_of(path_) + "." +
                                     std::to_string(getpid()) + "." + std::to_string(n);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = name;
                break;
            }
            if (errno != EEXIST) {
                error = path_ + ": " + std::strerror(errno);
                return false;
            }
        }
        ::close(nameless_);
        nameless_ = -1;
    }
    if (temp_.empty()) {
        return true;
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    temp_.clear();
    return true;
}

bool OutputFile::write_all(const std::string &content, std::string &error) {
    if (kind_ == Kind::stream) {
        std::fflush(stdout);
        std::fflush(stderr);
        if (!write_fd(fd_, content)) {
            const char *name = fd_ == STDOUT_FILENO   ? "standard output"
                               : fd_ == STDERR_FILENO ? "standard error"
                                                      : path_.c_str();
            error = std::string(name) + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string target = staging_path(error);
    if (target.empty()) {
        return false;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    const bool whole = write_fd(fd, content);
    const int write_errno = errno;
    if (::close(fd) != 0 || !whole) {
        error = path_ + ": " + std::strerror(whole ? errno : write_errno);
        return false;
    }
    return commit(error);
}

} // namespace boardsim
