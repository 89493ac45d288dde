// The board's host in a process: the descriptors of the simulated devices that the program has
// open, and each operation on them as the kernel would run it, with the faults that the scenario
// puts in. The preload library hosts the board for a program in a process of its own; the
// in-process fuzz harness hosts one for a tool that runs inside the fuzzer. The interposition
// layer (sim/preload) routes the calls of either through here, so that a program meets the same
// board under both.
#pragma once

#include "sim/core/board.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace boardsim {

// Where an open of the program lands. Every spelling that names a device file of the board is
// taken as that device: a relative path (from the working directory or the open's directory),
// repeated slashes, "." and "..", and symbolic links that exist, followed as the kernel follows
// them. The device's path is then the one the scenario's paths are matched against.
struct OpenTarget {
    enum Kind { host, device, refused };
    Kind kind = host;
    int err = 0;          // refused: the errno of the open, the kernel's own for the path
    char path[4096] = {}; // device: the device file's path
};
// dirfd is AT_FDCWD or the directory descriptor of an openat. The lookup allocates nothing, so
// that it is safe in any call the preload library takes.
OpenTarget open_target(int dirfd, const char *path, int flags);
// Whether open flags take a mode argument.
bool wants_mode(int flags);

// A descriptor of this process whose file is that of a device's open in a run's folder (the
// board's folder, host.cpp names them), with the device's kind: "spi" or "i2c".
struct DeviceFile {
    int fd;
    const char *kind;
};
std::vector<DeviceFile> device_files_open(const std::string &folder);

// What the host needs of the process it lives in: the C library's own open, behind which each
// simulated device gets a real descriptor so that numbers never collide, the delivery of a
// signal that a fault sends during an operation, and the C library's own flock, with which an
// open of a run's board marks its file as held (nullptr: a board of the process's own).
struct HostCalls {
    int (*open)(const char *path, int flags, ...) = nullptr;
    void (*raise)(int signal) = nullptr;
    int (*flock)(int fd, int operation) = nullptr;
};

// Every entry takes the board's lock (board_lock.h) for what it does, so that the threads of a
// process find this table whole and the processes of a run find the board whole; none holds it
// while a fault's signal is delivered, since the program's handler may use the device.
class Host {
  public:
    Host(Board &board, HostCalls calls);
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // The simulated device behind a descriptor, or nullptr for any other descriptor. A device is
    // known by the file behind its descriptor, not by the number: every copy of the descriptor
    // (dup, F_DUPFD, a reopen through /proc/self/fd/N) is that open of the device, and a number
    // that the C library closed unseen (fclose of an fdopen stream) and the program got again
    // for another file is that other file. The numbers found are remembered, so that an
    // operation on a device costs no system call, and the usual ones are found without the
    // board's lock, which the operation then takes once.
    Device *device(int fd) const;
    // The descriptors that this host handed out for devices still open, in no set order.
    std::vector<int> descriptors() const;
    // A descriptor that the system has just given for a file of its own: whatever the number
    // was before, it is no device now.
    void forget(int fd);
    // Forgets every device without a trace of it: the process's descriptors are gone.
    void release_all();
    // A forked child (pid) that uses the devices it inherited, with the lock held: it has them
    // open from now on, in the account of who uses a device.
    void adopt(pid_t pid);
    // A process image that starts with descriptors of a run's device files open (an exec left
    // them open, as the kernel leaves a device open across one): each is that device again, an
    // open of this process.
    void inherit();
    // The system may have closed descriptors unseen (close_range, closefrom, dup2 over one):
    // the numbers are looked up again, and a device none of whose descriptors is left is
    // closed, as the kernel closes it with its last descriptor.
    void sweep();
    // The device path of a device's descriptor, or "" for any other descriptor.
    std::string device_path(int fd) const;
    // The process ends, with the lock held: it has no device open any more.
    void leave();

    // Opens a device file of the board: the descriptor, or -1 with errno set. Behind it is a
    // file of the open's own (in the board's folder, else in memory), empty, so that what the
    // program writes to it by a way the simulator does not see lands there, where the account
    // finds it.
    int open(const char *path, int flags);
    // A descriptor of a device is about to be closed; the device is closed with the last
    // descriptor of its file.
    void close(int fd);

    // The operations on an open device: each returns what the system call returns, with errno
    // set on -1. Each counts as one operation of the board, which a fault of the scenario can
    // take over: its result in place of the device's (the device still runs the operation when
    // the fault reaches it), or a signal on the way back from the call.
    long ioctl(Device &d, unsigned long request, void *arg);
    ssize_t read(Device &d, void *buf, size_t n);
    ssize_t write(Device &d, const void *buf, size_t n);
    int flock(Device &d, int operation);

    // A wait of the program on the board's clock: 0, or EINTR when a handled signal ended it.
    int wait(uint64_t ns, const char *call);

  private:
    // One open of a device: the file behind it, and the descriptor first given for it.
    struct Open {
        dev_t dev;
        ino_t ino;
        int fd;
        std::unique_ptr<Device> device;
        uint8_t kind;     // as the state keeps it (programs.h)
        std::string file; // "" for a file in memory
        std::string path; // the device file's path
        int access;       // the open's access mode (O_ACCMODE of its flags)
    };

    template <typename Op> long run_operation(Device &d, const char *op, bool transfer, Op &&run);
    template <typename Op>
    long run_locked(const Open &o, Device &d, const char *op, bool transfer, Op &&run, int &err);
    long lock(const Open &o, int operation, int &err);
    long take_lock(const Open &o, int operation, int &err);
    long record_lock(const Open &o, bool exclusive, int &err);
    DeviceLockRecord *lock_of(const Open &o);
    enum { holder_none, holder_other, holder_own };
    int lock_holder(uint8_t kind, uint64_t dev, uint64_t ino, bool exclusive);
    bool file_held(const char *file) const;
    // Whether an open of a device of that kind other than the one being made still lives.
    bool other_open_lives(uint8_t kind);
    void note_live_open(uint8_t kind);
    bool unlock(const Open &o); // whether the open held a lock

    Device *find_device(int fd) const;
    // Whether a descriptor other than skip (-1: none) is one of the open's.
    bool held_elsewhere(const Open &o, int skip) const;
    // The open's last descriptor is gone: the device is closed.
    void close_open(Open *o);
    Open *open_of_device(const Device &d) const;
    // The signal that a fault sends during the operation just run, in the trace; 0 for none.
    int take_signal();
    void deliver_signal(int signal);
    // Whether this is a run's board, of which the account says who used each device.
    bool shared() const { return !board_.folder().empty(); }
    int make_file(const char *path, int flags);
    Open *open_of(int fd) const;

    // Descriptor numbers found to be a device's. Changed only under the board's lock; the low
    // numbers are read without it, so a device found there is checked under the lock before
    // it is used (open_of_device): another thread may have closed it meanwhile.
    class KnownDescriptors {
      public:
        Device *find(int fd) const; // with the lock held
        Device *find_unlocked(int fd) const {
            return fd >= 0 && fd < direct ? low_[fd].load(std::memory_order_acquire) : nullptr;
        }
        void set(int fd, Device *d);
        void erase(int fd);
        void erase_device(const Device *d);
        void clear();

      private:
        static constexpr int direct = 1024;
        std::atomic<Device *> low_[direct] = {};
        std::map<int, Device *> high_;
    };

    Board &board_;
    HostCalls calls_;
    std::vector<std::unique_ptr<Open>> opens_;
    mutable KnownDescriptors known_;
    unsigned files_made_ = 0;
    std::string made_;      // the file make_file made last
    pid_t pid_;             // the process this host is in
    uint32_t use_hint_ = 0; // where its entry among the state's device uses was last
};

} // namespace boardsim
