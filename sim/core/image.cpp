/*
 * Keeps an image as bytes in memory when the path is empty, otherwise in a file written through
 * one shared mapping that moves to wherever the next write falls. Writes reuse the current window
 * while they fit in it and remap when they don't; reading back opens the file afresh and leaves
 * the window alone.
 */
#include "sim/core/image.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

ImageStore::~ImageStore() {
    unmap();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ImageStore::unmap() {
    if (window_ != nullptr) {
        munmap(window_, window_bytes);
        window_ = nullptr;
    }
}

// The file grows a window at a time, so it may be longer than the image: its size is the one
// the board's state keeps.
bool ImageStore::map_window(uint64_t at, size_t n) {
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            return false;
        }
    }
    unmap();
    const uint64_t start = at / window_bytes * window_bytes;
    // The range is rounded out to whole windows and must fit in one: with window size W, 20 bytes
    // at W+10 give start W and end 2W, while 20 bytes at W-10 would need two and are refused.
    const uint64_t end = (at + n + window_bytes - 1) / window_bytes * window_bytes;
    if (end - start > window_bytes) {
        return false;
    }
    struct stat st = {};
    if (fstat(fd_, &st) != 0) {
        return false;
    }
    // Growing comes before mapping, since touching a mapped page past the file's end raises
    // SIGBUS.
    if (static_cast<uint64_t>(st.st_size) < end && ftruncate(fd_, static_cast<off_t>(end)) != 0) {
        return false;
    }
    void *p = mmap(nullptr, window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                   static_cast<off_t>(start));
    if (p == MAP_FAILED) {
        return false;
    }
    window_ = static_cast<uint8_t *>(p);
    window_start_ = start;
    return true;
}

void ImageStore::clear() {
    if (path_.empty()) {
        memory_.clear();
        return;
    }
    // The window goes before the file is cut to nothing, so the next write has to map again, which
    // grows the file first.
    unmap();
    const int fd = fd_ >= 0 ? fd_ : ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!ftruncate(fd, 0);
        fd_ = fd;
    }
}

// A piece that cannot be stored (no space for the file) shows as bytes missing from the image.
void ImageStore::write_at(uint64_t at, const uint8_t *bytes, size_t n) {
    if (path_.empty()) {
        // A write past the end leaves zeros in the gap: 4 bytes at 16 in a 10-byte image make it
        // 20 long, with 10 to 15 zero.
        if (memory_.size() < at + n) {
            memory_.resize(static_cast<size_t>(at + n));
        }
        std::memcpy(memory_.data() + at, bytes, n);
        return;
    }
    if (window_ == nullptr || at < window_start_ || at + n > window_start_ + window_bytes) {
        if (!map_window(at, n)) {
            return;
        }
    }
    std::memcpy(window_ + (at - window_start_), bytes, n);
}

std::vector<uint8_t> ImageStore::bytes(uint64_t n) const {
    if (path_.empty()) {
        const size_t k = n < memory_.size() ? static_cast<size_t>(n) : memory_.size();
        return {memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(k)};
    }
    std::vector<uint8_t> out;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    uint8_t buf[65536];
    // Stops at n or at the file's end or a read error, so the result can be shorter than n.
    while (out.size() < n) {
        const uint64_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const ssize_t got = ::read(fd, buf, static_cast<size_t>(want));
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + got);
    }
    ::close(fd);
    return out;
}

} // namespace boardsim
