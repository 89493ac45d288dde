// The device calls that a program makes around the C library (a raw syscall(2)), which the
// simulator's library, living in the C library's calls, never sees. One seccomp filter per run,
// set in the program's process before it starts and inherited by every process of the run,
// stops each ioctl with an spidev request (type 'k') or an i2c-dev one (0x07xx) and hands it to
// boardsim: on a descriptor that is none of the board's devices it goes on to the kernel as it
// was; on a device it fails (ENOTTY, what the file behind the descriptor answers) and the run
// fails with one line naming it. The library answers every such call on a device itself, so a
// run whose programs go through the C library never stops at the filter.
//
// The filter's action hands the call over rather than raising SIGSYS, so that a program without
// the library (one an exec started without it, a static one) is never killed by it. It is set
// without no-new-privileges, which would keep sudo in a script from working: the process holds
// CAP_SYS_ADMIN in the run's namespace (or is root). Where the system refuses a filter (qemu-user
// takes no seccomp call from the program it runs), the run goes on without one, and the report
// says why.
#pragma once

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace boardsim {

class RawCallWatch {
  public:
    RawCallWatch();
    ~RawCallWatch();
    RawCallWatch(const RawCallWatch &) = delete;
    RawCallWatch &operator=(const RawCallWatch &) = delete;

    // In the program's process, right before it executes the program: sets the filter and
    // hands its listener to boardsim (or why there is none).
    void install();
    // In boardsim once the program's process is started: takes what install() handed over and
    // serves the filter's calls on a thread of its own. folder: the run folder, which holds the
    // files behind the devices' descriptors and the run's /dev.
    void start(const std::string &folder);
    // After the run: the thread ends. The lines that name each call on a device, and why there
    // was no filter ("" when there was one).
    void stop();
    const std::vector<std::string> &calls() const { return calls_; }
    const std::string &unwatched() const { return unwatched_; }

  private:
    void serve();
    bool on_device(pid_t pid, int fd, std::string &device) const;

    int ends_[2] = {-1, -1}; // [0] boardsim's, [1] the program's
    int listener_ = -1;
    int wake_[2] = {-1, -1}; // stop() wakes the thread
    std::string folder_;
    std::thread thread_;
    std::vector<std::string> calls_;
    std::string unwatched_;
};

} // namespace boardsim
