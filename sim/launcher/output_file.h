// A file that boardsim writes for its user (--report, --trace): one of boardsim's own streams
// ("-" and /dev/stdout are standard output, /dev/stderr standard error, /dev/fd/N and
// /proc/self/fd/N descriptor N), written straight to it, a FIFO, or a regular file, which is
// written whole into a nameless file in the same folder and then given its name, so that a
// boardsim that is killed leaves nothing of it (where the file system has no nameless files, a
// temporary file, said so, is renamed into place). Nothing else is ever opened for writing, and
// nothing is removed that boardsim did not create.
#pragma once

#include <optional>
#include <string>

namespace boardsim {

class OutputFile {
  public:
    enum class Kind { stream, fifo, regular };

    // Checks path before the program starts: a stream of boardsim's own open for writing, a
    // FIFO, a regular file, or a new name in a folder that exists. nullopt with one line (the
    // option, the path, the system's reason).
    static std::optional<OutputFile> check(const std::string &option, const std::string &path,
                                           std::string &refusal);

    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    OutputFile(OutputFile &&other) noexcept;
    OutputFile &operator=(OutputFile &&other) noexcept;
    ~OutputFile(); // drops a nameless or temporary file that was not put in place

    Kind kind() const { return kind_; }
    const std::string &path() const { return path_; } // symbolic links followed
    // The stream's descriptor, or -1.
    int descriptor() const { return fd_; }

    // The descriptor that a path names as one of boardsim's own streams ("-", /dev/stdout,
    // /dev/stderr, /dev/fd/N, /proc/self/fd/N, also through symbolic links), or -1.
    static int stream_descriptor(const std::string &path);

    // Where the content is written: "/dev/fd/N" for a stream, the FIFO, or a file made now in
    // the destination's folder ("/proc/self/fd/N" for a nameless one). Empty with error set
    // when it cannot.
    std::string staging_path(std::string &error);
    // Puts what was written at staging_path() in place.
    bool commit(std::string &error);
    // Writes the whole content at once.
    bool write_all(const std::string &content, std::string &error);

  private:
    void drop();
    OutputFile(Kind kind, std::string path, int fd = -1)
        : kind_(kind), path_(std::move(path)), fd_(fd) {}

    Kind kind_;
    std::string path_;
    int fd_;
    int nameless_ = -1;    // the nameless file's descriptor
    int held_reader_ = -1; // a FIFO's end that keeps its reader from seeing the end early
    std::string temp_;
};

} // namespace boardsim
