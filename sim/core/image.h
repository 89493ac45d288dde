// The bytes a model received (a flash image, the firmware board's image): in a file of the run,
// where they outlast the program, or in memory when the board lives in one process. The model
// keeps the image's size in the board's state and writes each piece at its offset; the file is
// written through a shared mapping of one window at a time, which costs no system call per
// piece and is in the file the moment it is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class ImageStore {
  public:
    // An empty path keeps the bytes in memory.
    explicit ImageStore(std::string path) : path_(std::move(path)) {}
    ImageStore(const ImageStore &) = delete;
    ImageStore &operator=(const ImageStore &) = delete;
    ~ImageStore();

    void clear();
    // n bytes at offset at; n is at most window_bytes.
    void write_at(uint64_t at, const uint8_t *bytes, size_t n);
    // The first n bytes (fewer when the store holds fewer).
    std::vector<uint8_t> bytes(uint64_t n) const;
    const std::string &path() const { return path_; }

    static constexpr uint64_t window_bytes = uint64_t{1} << 20;

  private:
    bool map_window(uint64_t at, size_t n);
    void unmap();

    std::string path_;
    int fd_ = -1;
    uint8_t *window_ = nullptr;
    uint64_t window_start_ = 0;
    std::vector<uint8_t> memory_;
};

} // namespace boardsim
