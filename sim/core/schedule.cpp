#include "sim/core/schedule.h"

#include "sim/core/board_lock.h"
#include "sim/core/clock.h"
#include "sim/core/device_locks.h"
#include "sim/core/run_timers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace boardsim::schedule {

namespace detail {
__attribute__((tls_model("initial-exec"))) __thread ThreadSlot *mine = nullptr;
__attribute__((tls_model("initial-exec"))) __thread uint32_t mine_tid = 0;
} // namespace detail

namespace {

enum SlotState : uint8_t {
    free_slot = 0,
    running = 1,
    waiting = 2,    // in a board wait, or waiting for its turn
    wait_child = 3, // asleep in a call of the wait family, as far as the library knows
    asleep = 4,     // asleep in the kernel, as the last walk found it
};

// What a slot with no thread yet (tid 0) is kept for.
enum Coming : uint8_t {
    none = 0,        // the child of the fork under way (child_slot)
    new_thread = 1,  // a thread of pthread_create's, in process pid
    new_process = 2, // a child that the C library makes for process pid (posix_spawn, system)
};

bool sleeping(uint8_t state) {
    return state == wait_child || state == asleep;
}

// How long a thread may stay runnable outside every library call, in its own CPU time, before
// the clock moves without it.
constexpr uint64_t bound_cpu_ms = 1000;
// How often a waiting thread looks again whether the clock can move, while some thread of the
// run runs: from the first to the last, doubling.
constexpr long first_look_ns = 100L * 1000;
constexpr long last_look_ns = 10L * 1000 * 1000;
// How often boardsim looks, at most, for a move that no waiting thread makes (the run's threads
// are all asleep in the kernel: a pause, a sigsuspend, with a timer to come).
constexpr long serve_look_ns = 20L * 1000 * 1000;
// How many of boardsim's looks in a row may find the lock held before it waits for the lock.
constexpr int serve_held_looks = 64;

BoardState *run = nullptr;
// The slot that the parent made for the child of the fork under way, running from before the
// fork: no other thread's event goes before the child is in the run, and the children of one
// parent come into it in the order it forked them.
ThreadSlot *child_slot = nullptr;

using detail::mine;
using detail::mine_tid;
// A signal handler ran a board call of this thread while its board wait was pending: that wait
// ended with the signal.
__attribute__((tls_model("initial-exec"))) thread_local bool cancelled = false;

uint32_t own_tid() {
    if (mine_tid == 0) {
        mine_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return mine_tid;
}

ScheduleState &sched() {
    return run->schedule;
}

// A slot's state, with the counts of running and sleeping slots kept.
void set_state(ThreadSlot &t, uint8_t state) {
    ScheduleState &s = sched();
    if (t.state == running && s.running > 0) {
        --s.running;
    } else if (sleeping(t.state) && s.asleep > 0) {
        --s.asleep;
    }
    t.state = state;
    if (state == running) {
        ++s.running;
    } else if (sleeping(state)) {
        ++s.asleep;
    }
}

void futex_wake(uint32_t *word) {
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void count_pending() {
    ScheduleState &s = sched();
    uint32_t n = 0;
    uint64_t at = forever_ns;
    uint64_t seq = UINT64_MAX;
    const auto take = [&](uint64_t t, uint64_t q) {
        ++n;
        if (t < at || (t == at && q < seq)) {
            at = t;
            seq = q;
        }
    };
    for (const ThreadSlot &t : s.threads) {
        if (t.state == waiting) {
            take(t.until_ns, t.seq);
        }
    }
    for (const RunTimer &t : s.timers) {
        if (t.kind != 0 && t.armed != 0) {
            take(t.next_ns, t.seq);
        }
    }
    s.pending = n;
    s.earliest_ns = at;
    s.earliest_seq = seq;
}

void note_position(ThreadSlot &t) {
    ScheduleState &s = sched();
    if (t.position_ns > s.latest_ns && t.position_ns < forever_ns) {
        s.latest_ns = t.position_ns;
    }
}

// The program entry of pid, if it has one, ends no earlier than a position of its.
void note_end(int32_t pid, uint64_t position) {
    const uint32_t seen = run->programs_seen < max_programs ? run->programs_seen : max_programs;
    for (uint32_t i = seen; i > 0; --i) {
        ProgramRecord &p = run->programs[i - 1];
        if (p.pid == pid) { // the latest entry of the pid, reaped already or not
            if (position > p.end_ns && position < forever_ns) {
                p.end_ns = position;
            }
            return;
        }
    }
}

} // namespace

uint64_t last_position(const ScheduleState &s, const ThreadSlot &t) {
    if (t.state != waiting) {
        return t.position_ns;
    }
    const uint64_t at = s.now_ns < t.until_ns ? s.now_ns : t.until_ns;
    return at > t.position_ns ? at : t.position_ns;
}

namespace {

void free_slot_of(ThreadSlot &t) {
    ScheduleState &s = sched();
    t.position_ns = last_position(s, t);
    note_position(t);
    note_end(t.pid, t.position_ns);
    const bool was_waiting = t.state == waiting;
    set_state(t, free_slot);
    t = {};
    if (was_waiting) {
        count_pending();
    }
}

// The calling thread's slot, made when it has none; nullptr when the table is full. A thread
// that was asleep in the kernel comes back at the run's clock.
ThreadSlot *own() {
    ScheduleState &s = sched();
    const uint32_t tid = own_tid();
    if (mine == nullptr || mine->tid != tid) {
        mine = nullptr;
        ThreadSlot *empty = nullptr;
        for (ThreadSlot &t : s.threads) {
            if (t.tid == tid && t.state != free_slot) {
                mine = &t;
                break;
            }
            if (empty == nullptr && t.state == free_slot) {
                empty = &t;
            }
        }
        if (mine == nullptr) {
            // A process that its parent made through the C library takes the place kept for it.
            const auto parent = static_cast<int32_t>(getppid());
            for (ThreadSlot &t : s.threads) {
                if (t.tid == 0 && t.coming == new_process && t.pid == parent &&
                    t.state == running) {
                    t.tid = tid;
                    t.pid = static_cast<int32_t>(getpid());
                    t.coming = none;
                    mine = &t;
                    break;
                }
            }
        }
        if (mine == nullptr) {
            if (empty == nullptr) {
                return nullptr;
            }
            *empty = {};
            empty->tid = tid;
            empty->pid = static_cast<int32_t>(getpid());
            empty->seq = ++s.next_seq;
            empty->position_ns = s.now_ns;
            set_state(*empty, running);
            mine = empty;
        }
    }
    if (sleeping(mine->state)) {
        set_state(*mine, running);
    }
    if (mine->state == waiting) {
        // A handler of a signal that ended this thread's wait makes a call of the board's.
        set_state(*mine, running);
        count_pending();
        cancelled = true;
    }
    if (mine->position_ns < s.now_ns) {
        mine->position_ns = s.now_ns;
    }
    return mine;
}

bool still_asleep();
struct Seen;
bool waking(const Seen &t);

// Whether the calling thread's event at position p may happen now: no other thread runs, and
// nothing is pending before it.
bool may_go(const ThreadSlot &me, uint64_t p) {
    const ScheduleState &s = sched();
    if (s.running != 1) {
        return false;
    }
    if (s.pending != 0 && !(p < s.earliest_ns || (p == s.earliest_ns && me.seq < s.earliest_seq))) {
        return false;
    }
    // A thread that waits for the board's lock sleeps in the kernel, and is about to act.
    if (__atomic_load_n(&run->lock.waiters, __ATOMIC_SEQ_CST) > 0) {
        return false;
    }
    return s.asleep == 0 || still_asleep();
}

// The run's clock is where the latest event began: a thread that resumes from a sleep in the
// kernel, or comes into the run, starts there.
void happened(ThreadSlot &me) {
    ScheduleState &s = sched();
    if (me.position_ns > s.now_ns) {
        s.now_ns = me.position_ns;
    }
    note_position(me);
}

// One thread of the run as the kernel shows it.
struct Seen {
    uint32_t tid;
    int32_t pid;
    char state;
    uint64_t cpu_ticks;
};
constexpr size_t max_seen = 1024;
Seen seen[max_seen]; // under the board's lock
size_t seen_n = 0;
bool seen_cut = false; // more threads than seen holds: nothing is freed on the walk's word

ssize_t read_file(const char *path, char *buf, size_t n) {
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = syscall(SYS_read, fd, buf, n - 1);
    syscall(SYS_close, fd);
    if (got >= 0) {
        buf[got] = '\0';
    }
    return got;
}

// The state letter and CPU time of a thread from its stat line.
bool parse_stat(const char *text, char &state, uint64_t &ticks) {
    const char *close = std::strrchr(text, ')');
    if (close == nullptr || close[1] == '\0') {
        return false;
    }
    state = close[2];
    const char *p = close + 2;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int field = 3; *p != '\0' && field <= 15; ++field) {
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        if (field == 14) {
            utime = v;
        } else if (field == 15) {
            stime = v;
        }
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        while (*p == ' ') {
            ++p;
        }
    }
    ticks = utime + stime;
    return true;
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Every thread of process pid (the launcher's own threads left out), and its children, into the
// walk. Allocation-free: a board wait may come from a signal handler.
void walk(int32_t pid, int32_t launcher, int depth) {
    if (depth > 64) {
        return;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    const int dir =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) {
        return;
    }
    alignas(8) char entries[4096];
    int32_t children[128];
    size_t nchildren = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            const auto *e = reinterpret_cast<const linux_dirent64 *>(entries + at);
            at += e->d_reclen;
            if (e->d_name[0] < '0' || e->d_name[0] > '9') {
                continue;
            }
            const auto tid = static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10));
            char text[1024];
            if (pid != launcher) {
                std::snprintf(path, sizeof path, "/proc/%d/task/%u/stat", pid, tid);
                Seen t = {tid, pid, 'X', 0};
                if (read_file(path, text, sizeof text) > 0 &&
                    parse_stat(text, t.state, t.cpu_ticks)) {
                    if (seen_n < max_seen) {
                        seen[seen_n++] = t;
                    } else {
                        seen_cut = true;
                    }
                }
            }
            std::snprintf(path, sizeof path, "/proc/%d/task/%u/children", pid, tid);
            if (read_file(path, text, sizeof text) > 0) {
                for (const char *c = text; *c != '\0';) {
                    while (*c == ' ' || *c == '\n') {
                        ++c;
                    }
                    if (*c == '\0') {
                        break;
                    }
                    const auto child = static_cast<int32_t>(std::strtol(c, nullptr, 10));
                    while (*c >= '0' && *c <= '9') {
                        ++c;
                    }
                    if (nchildren < sizeof children / sizeof children[0]) {
                        children[nchildren++] = child;
                    } else {
                        seen_cut = true;
                    }
                }
            }
        }
    }
    syscall(SYS_close, dir);
    for (size_t i = 0; i < nchildren; ++i) {
        walk(children[i], launcher, depth + 1);
    }
}

const Seen *seen_tid(uint32_t tid) {
    for (size_t i = 0; i < seen_n; ++i) {
        if (seen[i].tid == tid) {
            return &seen[i];
        }
    }
    return nullptr;
}

bool gone(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

bool runnable(char state) {
    return state == 'R' || state == 'D' || state == 'W';
}

// A thread asleep in the kernel waiting for the run itself: in the wait family, for a child, or
// for a signal (a shell waits for its child in sigsuspend), as the kernel names where it sleeps;
// what it waits in, or nullptr.
const char *waits_for_run(const Seen &t, const ThreadSlot *slot) {
    if (slot != nullptr && slot->state == wait_child) {
        return "a wait for a child";
    }
    char path[64];
    char text[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%u/wchan", t.pid, t.tid);
    if (read_file(path, text, sizeof text) <= 0) {
        return nullptr;
    }
    // The kernel's own names for those sleeps (pause's entry is named after the system call's
    // table: __x64_sys_pause, __ia32_sys_pause, __arm64_sys_pause).
    static const char *const names[][2] = {{"do_wait", "a wait for a child"},
                                           {"sigsuspend", "sigsuspend"},
                                           {"sigtimedwait", "sigwaitinfo"},
                                           {"sys_pause", "pause"}};
    for (const auto &name : names) {
        if (std::strstr(text, name[0]) != nullptr) {
            return name[1];
        }
    }
    return nullptr;
}

// Whether each sleeping slot's thread still sleeps, as its stat says: one that reads runnable
// has been woken (by the calling thread, unseen: a pipe's write, a signal), and so has one that
// the walk found asleep in a read of a pipe that now holds data, which the kernel may show
// asleep for a while after the write that woke it (waking).
bool still_asleep() {
    ScheduleState &s = sched();
    uint32_t left = s.asleep;
    for (size_t i = 0; i < max_threads && left > 0; ++i) {
        ThreadSlot &t = s.threads[i];
        if (!sleeping(t.state)) {
            continue;
        }
        --left;
        char path[64];
        char text[1024];
        std::snprintf(path, sizeof path, "/proc/%d/task/%u/stat", t.pid, t.tid);
        char state = 'X';
        uint64_t ticks = 0;
        if (read_file(path, text, sizeof text) <= 0 || !parse_stat(text, state, ticks) ||
            runnable(state) || gone(state) ||
            (t.state == asleep && state == 'S' && waking(Seen{t.tid, t.pid, state, ticks}))) {
            if (t.state == asleep) {
                set_state(t, running); // the next walk looks again
            }
            return false;
        }
    }
    return true;
}

ThreadSlot *slot_of(uint32_t tid) {
    for (ThreadSlot &t : sched().threads) {
        if (t.tid == tid && t.state != free_slot) {
            return &t;
        }
    }
    return nullptr;
}

bool alive(int32_t pid) {
    char path[64];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char state = 'X';
    uint64_t ticks = 0;
    return read_file(path, text, sizeof text) > 0 && parse_stat(text, state, ticks) && !gone(state);
}

void process_name(int32_t pid, char *out, size_t n) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    if (read_file(path, out, n) <= 0) {
        std::snprintf(out, n, "?");
    }
    if (char *nl = std::strchr(out, '\n')) {
        *nl = '\0';
    }
}

// Every thread of the run waits for ever, or for a child that does: on the board the run
// hangs. The line that says so is kept for the launcher, and the run ends.
void hang() {
    ScheduleState &s = sched();
    size_t at = static_cast<size_t>(
        std::snprintf(s.hang_text, sizeof s.hang_text, "every thread of the run waits for ever:"));
    const char *sep = " ";
    for (size_t i = 0; i < seen_n && at < sizeof s.hang_text; ++i) {
        if (gone(seen[i].state)) {
            continue;
        }
        const ThreadSlot *slot = slot_of(seen[i].tid);
        char name[32];
        process_name(seen[i].pid, name, sizeof name);
        const bool board = slot != nullptr && (slot->state == waiting || slot->flock_kind != 0);
        const char *in = board ? slot->call : waits_for_run(seen[i], slot);
        at += static_cast<size_t>(std::snprintf(s.hang_text + at, sizeof s.hang_text - at,
                                                "%s%s (pid %d) in %s", sep, name, seen[i].pid,
                                                in != nullptr ? in : "?"));
        sep = ", ";
    }
    __atomic_store_n(&s.hung, 1, __ATOMIC_RELEASE);
    const int32_t self = static_cast<int32_t>(getpid());
    for (size_t i = 0; i < seen_n; ++i) {
        if (seen[i].pid != self) {
            kill(seen[i].pid, SIGKILL);
        }
    }
    if (self != s.launcher) {
        kill(self, SIGKILL);
    }
}

// Whether the run is hung: the program boardsim started still runs, some thread waits for ever
// on the board, and every other one waits for a child (not for input from outside).
bool hung() {
    ScheduleState &s = sched();
    if (s.main_pid <= 0 || !alive(s.main_pid)) {
        return false; // the processes left behind end as the launcher ends them
    }
    size_t threads = 0;
    for (size_t i = 0; i < seen_n; ++i) {
        if (gone(seen[i].state)) {
            continue;
        }
        ++threads;
        const ThreadSlot *slot = slot_of(seen[i].tid);
        if (slot != nullptr && (slot->state == waiting || slot->flock_kind != 0)) {
            continue; // for ever: nothing finite is pending
        }
        if (waits_for_run(seen[i], slot) == nullptr) {
            return false;
        }
    }
    return threads > 0;
}

// The system call a thread sleeps in and its first two arguments, as the kernel gives them;
// false when they cannot be read (another user's thread).
bool sleeps_in(const Seen &t, long &nr, long &arg0, long &arg1) {
    char path[64];
    char text[256];
    std::snprintf(path, sizeof path, "/proc/%d/task/%u/syscall", t.pid, t.tid);
    if (read_file(path, text, sizeof text) <= 0) {
        return false;
    }
    char *end = nullptr;
    nr = std::strtol(text, &end, 10);
    if (end == text) {
        return false; // "running"
    }
    arg0 = static_cast<long>(std::strtoull(end, &end, 16));
    arg1 = static_cast<long>(std::strtoull(end, &end, 16));
    return true;
}

// Whether a thread asleep in a read of a pipe is being woken. A pipe's reader sleeps only while
// the pipe is empty, and the writer's call wakes it; but the kernel may show the woken reader
// asleep where it was, for some microseconds after that call returned (up to half a millisecond
// was measured under load): a walk in that time would move the clock before the reader runs, and
// the reader would act on the board late. So a reader asleep in read(2) or readv(2) of a pipe
// that holds data counts as running: the kernel's own state says a wake-up is under way, however
// long the kernel takes to show it. The pipe is looked at through the reader's descriptor (its
// system call and first argument as the kernel gives them); only an unnamed pipe is opened, for
// a look at how much it holds, since an open of a named one would wake a writer that waits in
// its own open. A thread whose system call cannot be read (another user's) counts as asleep.
bool pipe_woken(const Seen &t) {
    long nr = 0;
    long fd = 0;
    long arg1 = 0;
    if (!sleeps_in(t, nr, fd, arg1) || (nr != SYS_read && nr != SYS_readv)) {
        return false;
    }
    char path[64];
    char text[256];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%ld", t.pid, fd);
    const long n = syscall(SYS_readlinkat, AT_FDCWD, path, text, sizeof text - 1);
    if (n <= 0 || std::strncmp(text, "pipe:[", 6) != 0) {
        return false;
    }
    const int pipe_fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (pipe_fd < 0) {
        return false;
    }
    int held = 0;
    const bool full = syscall(SYS_ioctl, pipe_fd, FIONREAD, &held) == 0 && held > 0;
    syscall(SYS_close, pipe_fd);
    return full;
}

// Whether a thread asleep in the wait family is being woken by a child's end, which the kernel
// may show as late as a pipe's reader (pipe_woken): one of its children is a zombie that the
// call waits for (any child, or that one by its pid).
bool child_woken(const Seen &t) {
    long nr = 0;
    long arg0 = 0;
    long arg1 = 0;
    if (!sleeps_in(t, nr, arg0, arg1)) {
        return false;
    }
    long which = -1; // any child
    if (nr == SYS_wait4) {
        which = arg0 > 0 ? arg0 : -1;
    } else if (nr == SYS_waitid) {
        which = arg0 == P_PID ? arg1 : -1;
    } else {
        return false;
    }
    char path[64];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/task/%u/children", t.pid, t.tid);
    if (read_file(path, text, sizeof text) <= 0) {
        return false;
    }
    for (const char *c = text; *c != '\0';) {
        while (*c == ' ' || *c == '\n') {
            ++c;
        }
        if (*c == '\0') {
            break;
        }
        const long child = std::strtol(c, nullptr, 10);
        while (*c >= '0' && *c <= '9') {
            ++c;
        }
        if (which != -1 && child != which) {
            continue;
        }
        char stat[1024];
        char state = 'X';
        uint64_t ticks = 0;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", child);
        if (read_file(path, stat, sizeof stat) > 0 && parse_stat(stat, state, ticks) &&
            state == 'Z') {
            return true;
        }
    }
    return false;
}

// Whether a thread that its stat shows asleep is being woken: the kernel may queue a wake-up
// for the thread's CPU (one still switching it out) while where it sleeps already reads as
// nowhere; or it sleeps in a read of a pipe that a writer has filled (pipe_woken), or in a wait
// for a child that has ended (child_woken).
bool waking(const Seen &t) {
    char path[64];
    char text[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%u/wchan", t.pid, t.tid);
    if (read_file(path, text, sizeof text) <= 0) {
        return false;
    }
    if (std::strcmp(text, "0") == 0) {
        return true;
    }
    if (std::strstr(text, "do_wait") != nullptr) {
        return child_woken(t);
    }
    // The kernel's names for a sleep in a pipe's read (pipe_read, anon_pipe_read; pipe_wait
    // before 5.6).
    return (std::strstr(text, "pipe_read") != nullptr ||
            std::strstr(text, "pipe_wait") != nullptr) &&
           pipe_woken(t);
}

// The first thread of the walk that holds the clock back: runnable, and not asleep in a board
// wait nor let go by the bound (then *without).
const Seen *holding(bool &without) {
    const ScheduleState &s = sched();
    for (size_t i = 0; i < seen_n; ++i) {
        // A thread in a board wait that runs has been woken by a signal: to end its wait, or to
        // die in it; either comes before the clock moves on.
        const ThreadSlot *slot = slot_of(seen[i].tid);
        if (seen[i].tid == own_tid() ||
            (slot != nullptr && slot->state == waiting && !runnable(seen[i].state))) {
            continue; // the mover itself, or a thread asleep in its board wait
        }
        if (!runnable(seen[i].state) && !(seen[i].state == 'S' && waking(seen[i]))) {
            continue;
        }
        const uint64_t mark = slot != nullptr ? slot->position_ns : 0;
        if (s.bound_out != 0 && s.bound_tid == seen[i].tid && s.bound_mark == mark) {
            without = true;
            continue;
        }
        return &seen[i];
    }
    return nullptr;
}

bool flock_ended() {
    bool woke = false;
    for (uint8_t kind = 1; kind <= 2; ++kind) {
        const bool waits = std::any_of(std::begin(sched().threads), std::end(sched().threads),
                                       [&](const ThreadSlot &t) { return t.flock_kind == kind; });
        uint64_t ended = 0;
        if (waits && drop_ended_locks(*run, kind, &ended)) {
            woke = flock_released(kind, ended > sched().now_ns ? ended : sched().now_ns) || woke;
        }
    }
    return woke;
}

void grant(ThreadSlot &t) {
    ScheduleState &s = sched();
    set_state(t, running);
    t.position_ns = s.now_ns;
    __atomic_add_fetch(&t.turn, 1, __ATOMIC_RELEASE);
    count_pending();
    futex_wake(&t.turn);
}

// The slots and timers of the run whose threads and processes the walk no longer finds: each
// died, in any way, or its thread ended; a slot kept for a thread or process to come goes with
// its maker.
void drop_gone() {
    ScheduleState &s = sched();
    for (ThreadSlot &t : s.threads) {
        if (t.state == free_slot) {
            continue;
        }
        if (t.tid == 0) {
            // Kept for a child that a fork is making, or for a thread or process that one
            // of the run's makes: given up once its maker is gone.
            bool maker = t.coming == none;
            for (size_t i = 0; i < seen_n && !maker; ++i) {
                maker = seen[i].pid == t.pid && !gone(seen[i].state);
            }
            if (!maker) {
                free_slot_of(t);
            }
            continue;
        }
        const Seen *k = seen_tid(t.tid);
        if (k == nullptr || gone(k->state) || k->pid != t.pid) {
            free_slot_of(t); // it died, in any way, or its thread ended
        }
    }
    bool timers_gone = false;
    for (RunTimer &t : s.timers) {
        if (t.kind == 0) {
            continue;
        }
        bool there = false;
        for (size_t i = 0; i < seen_n && !there; ++i) {
            there = seen[i].pid == t.pid && !gone(seen[i].state);
        }
        if (!there) {
            t = {};
            timers_gone = true;
        }
    }
    if (timers_gone) {
        count_pending();
    }
}

// A thread that the bound let go no longer holds the clock until it makes a call of the
// board's: whether the clock may move for the thread that holds it, if one does, and in
// *without whether the move is one made without such a thread (counted).
bool bound_lets_go(bool *without) {
    ScheduleState &s = sched();
    *without = false;
    const Seen *holder = holding(*without); // *without: one that the bound let go was passed
    if (holder == nullptr) {
        return true;
    }
    // A thread that made a call of the board's since is running the program, not a loop
    // outside every call.
    const ThreadSlot *slot = slot_of(holder->tid);
    const uint64_t mark = slot != nullptr ? slot->position_ns : 0;
    const uint64_t ticks_per_s = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    const uint64_t bound_ticks = bound_cpu_ms * ticks_per_s / 1000;
    if (s.bound_tid != holder->tid || s.bound_mark != mark) {
        s.bound_tid = holder->tid;
        s.bound_ticks = holder->cpu_ticks;
        s.bound_mark = mark;
        s.bound_out = 0;
        return false;
    }
    if (holder->cpu_ticks < s.bound_ticks + bound_ticks) {
        return false;
    }
    s.bound_out = 1;
    *without = true;
    process_name(holder->pid, s.bound_name, sizeof s.bound_name);
    return true;
}

// The walk is no snapshot: a thread read asleep may have been woken by one read after it (a
// parent by its child's end, a reader by a writer). A second walk that finds the run as still
// sees it asleep; the threads asleep in the kernel are then looked at alone until they wake,
// so that a thread that is the only one running then goes on without a walk. Whether the run
// is still all asleep.
bool still_all_asleep() {
    ScheduleState &s = sched();
    seen_n = 0;
    walk(s.launcher, s.launcher, 0);
    bool again = false;
    if (holding(again) != nullptr || __atomic_load_n(&run->lock.waiters, __ATOMIC_SEQ_CST) > 0) {
        return false;
    }
    for (size_t i = 0; i < seen_n; ++i) {
        ThreadSlot *slot = slot_of(seen[i].tid);
        if (slot != nullptr && slot->state == running && !runnable(seen[i].state) &&
            !gone(seen[i].state)) {
            set_state(*slot, asleep);
        }
    }
    return true;
}

// The clock to the earliest pending end, and that wait's thread its turn or that timer fired.
// Whether it moved.
bool move_to_earliest(bool without) {
    ScheduleState &s = sched();
    if (without) {
        ++s.bound_fired;
    }
    if (s.earliest_ns > s.now_ns) {
        s.now_ns = s.earliest_ns;
    }
    for (ThreadSlot &t : s.threads) {
        if (t.state == waiting && t.until_ns == s.earliest_ns && t.seq == s.earliest_seq) {
            grant(t);
            return true;
        }
    }
    for (RunTimer &t : s.timers) {
        if (t.kind != 0 && t.armed != 0 && t.next_ns == s.earliest_ns && t.seq == s.earliest_seq) {
            if (fire_timer(t, s.now_ns)) {
                cancelled = true; // the signal's handler runs in this thread, in this wait
            }
            count_pending();
            return true;
        }
    }
    count_pending();
    return false;
}

// Moves the run's clock to the earliest pending end when no thread of the run runs, and gives
// that thread its turn or fires that timer. Whether it moved.
bool move_now() {
    ScheduleState &s = sched();
    if (__atomic_load_n(&run->lock.waiters, __ATOMIC_SEQ_CST) > 0) {
        return false; // a thread is about to make a call of the board's
    }
    seen_n = 0;
    seen_cut = false;
    walk(s.launcher, s.launcher, 0);
    if (!seen_cut) {
        drop_gone();
    }
    // A thread that went to wait for the lock during the walk showed asleep, and is not.
    if (__atomic_load_n(&run->lock.waiters, __ATOMIC_SEQ_CST) > 0) {
        return false;
    }
    bool without = false;
    if (!bound_lets_go(&without) || !still_all_asleep()) {
        return false;
    }
    // A lock whose open ended unseen (its process died, in any way) went then: the flocks that
    // wait for it look again before the clock moves on.
    if (flock_ended()) {
        return true;
    }
    if (s.pending == 0 || s.earliest_ns >= forever_ns) {
        if (!seen_cut && hung()) {
            hang();
        }
        return false;
    }
    return move_to_earliest(without);
}

// A move, or a look for one: while some thread of the run runs, the one waiting thread that
// looked last looks again soon, the others only now and then (boardsim's own thread looks too).
bool try_move() {
    ScheduleState &s = sched();
    const bool moved = move_now();
    if (moved) {
        s.poller = 0;
    } else if (mine != nullptr && mine->state == waiting) {
        s.poller = mine->tid;
    }
    return moved;
}

// A thread whose wait a signal ended runs again, from the run's clock.
void stop_waiting(ThreadSlot &me) {
    ScheduleState &s = sched();
    if (me.state == waiting) {
        set_state(me, running);
        count_pending();
    }
    if (me.position_ns < s.now_ns) {
        me.position_ns = s.now_ns;
    }
}

// The calling thread, pending at until in its slot, sleeps until its turn comes: 0, or EINTR
// when interruptible and a handled signal came first. The lock is held once on entry and on
// return.
int sleep_for_turn(ThreadSlot &me, bool interruptible) {
    ScheduleState &s = sched();
    BoardLock &lock = run->lock;
    long look_ns = first_look_ns;
    for (;;) {
        if (me.state != waiting && !cancelled) {
            return 0; // given its turn
        }
        if (try_move()) {
            look_ns = first_look_ns;
        }
        int err = 0;
        if (!cancelled) {
            if (me.state != waiting) {
                return 0;
            }
            const uint32_t turn = __atomic_load_n(&me.turn, __ATOMIC_ACQUIRE);
            const bool polls = s.poller == me.tid;
            unlock_board(lock);
            const timespec look = {0, polls ? look_ns : serve_look_ns};
            const long r = syscall(SYS_futex, &me.turn, FUTEX_WAIT, turn, &look, nullptr, 0);
            err = r != 0 ? errno : 0;
            lock_board(lock);
        }
        if (cancelled) {
            cancelled = false;
            stop_waiting(me);
            if (interruptible) {
                return EINTR;
            }
            set_state(me, waiting); // its turn again, from where the handler left it
            me.until_ns = me.position_ns;
            count_pending();
            continue;
        }
        if (me.state != waiting) {
            return 0;
        }
        if (err == EINTR && interruptible) {
            stop_waiting(me);
            return EINTR;
        }
        if (err == ETIMEDOUT && look_ns < last_look_ns) {
            look_ns *= 2;
        }
    }
}

// A transfer goes in the order it was asked for, and on the wire once the bus is free, as the
// controller queues messages.
void queue_on(uint8_t bus, ThreadSlot &me) {
    const ScheduleState &s = sched();
    if (bus != 0 && me.position_ns < s.bus_free_ns[bus]) {
        me.position_ns = s.bus_free_ns[bus];
    }
}

// Lets the caller's hold go to its first level, or says it cannot (a hold inside another one, a
// signal handler's call during an operation of its own thread): then the call is not ordered.
bool held_once() {
    return run->lock.depth == 1;
}

} // namespace

void attach(BoardState &s) {
    if (s.schedule.launcher == 0) {
        return;
    }
    run = &s;
    mine = nullptr;
    BoardHold hold(s.lock);
    static_cast<void>(own());
}

bool on() {
    return run != nullptr;
}

BoardState *board() {
    return run;
}

uint64_t now(const ClockState &c) {
    if (run == nullptr || mine == nullptr || mine->tid != own_tid()) {
        return run != nullptr ? sched().now_ns : board_time(c);
    }
    const uint64_t at = __atomic_load_n(&sched().now_ns, __ATOMIC_ACQUIRE);
    return mine->position_ns > at ? mine->position_ns : at;
}

bool take_turn(uint8_t bus) {
    if (run == nullptr || !held_once()) {
        return false;
    }
    bool waited = false;
    for (;;) {
        ThreadSlot *me = own();
        if (me == nullptr) {
            return waited;
        }
        cancelled = false;
        if (may_go(*me, me->position_ns)) {
            happened(*me);
            queue_on(bus, *me);
            return waited;
        }
        waited = true;
        set_state(*me, waiting);
        me->until_ns = me->position_ns;
        put_text(me->call, "turn");
        count_pending();
        if (sleep_for_turn(*me, false) == 0) {
            happened(*me);
            queue_on(bus, *me);
            return true;
        }
    }
}

void bus_done(uint8_t bus) {
    if (run == nullptr || bus == 0 || mine == nullptr) {
        return;
    }
    ScheduleState &s = sched();
    if (mine->position_ns > s.bus_free_ns[bus]) {
        s.bus_free_ns[bus] = mine->position_ns;
    }
    note_position(*mine);
}

int wait(uint64_t ns, const char *call, uint64_t *waited) {
    if (run == nullptr || !held_once()) {
        *waited = ns;
        return 0;
    }
    ThreadSlot *me = own();
    if (me == nullptr) {
        *waited = ns;
        return 0;
    }
    cancelled = false;
    const uint64_t from = me->position_ns;
    set_state(*me, waiting);
    me->until_ns = board_sum(from, ns);
    put_text(me->call, call);
    count_pending();
    const int result = sleep_for_turn(*me, true);
    *waited = me->position_ns > from ? me->position_ns - from : 0;
    happened(*me);
    return result;
}

int flock_wait(uint8_t kind) {
    if (run == nullptr || !held_once()) {
        return -1;
    }
    ThreadSlot *me = own();
    if (me == nullptr) {
        return -1;
    }
    cancelled = false;
    set_state(*me, waiting);
    me->until_ns = forever_ns;
    me->flock_kind = kind;
    put_text(me->call, "flock");
    count_pending();
    BoardLock &lock = run->lock;
    for (;;) {
        if (me->flock_kind == 0) {
            cancelled = false;
            return 0;
        }
        const uint32_t turn = __atomic_load_n(&me->turn, __ATOMIC_ACQUIRE);
        unlock_board(lock);
        // Without a timeout, so that the kernel restarts the sleep after a handler set with
        // SA_RESTART and ends it with EINTR after any other, as it does a flock's; boardsim's
        // own thread and the run's other waiting threads make the moves meanwhile.
        const long r = syscall(SYS_futex, &me->turn, FUTEX_WAIT, turn, nullptr, nullptr, 0);
        const int err = r != 0 ? errno : 0;
        lock_board(lock);
        if (me->flock_kind != 0 && err == EINTR) {
            me->flock_kind = 0;
            cancelled = false;
            stop_waiting(*me);
            return EINTR;
        }
    }
}

bool flock_released(uint8_t kind, uint64_t at) {
    if (run == nullptr) {
        return false;
    }
    bool woke = false;
    for (ThreadSlot &t : sched().threads) {
        if (t.state == free_slot || t.flock_kind != kind) {
            continue;
        }
        t.flock_kind = 0;
        set_state(t, running);
        if (t.position_ns < at) {
            t.position_ns = at;
        }
        __atomic_add_fetch(&t.turn, 1, __ATOMIC_RELEASE);
        futex_wake(&t.turn);
        woke = true;
    }
    if (woke) {
        count_pending();
    }
    return woke;
}

uint64_t read_clock(ClockState &c, uint64_t cost_ns) {
    if (run == nullptr) {
        __atomic_fetch_add(&c.reads, 1, __ATOMIC_ACQ_REL);
        __atomic_fetch_add(&c.read_ns, cost_ns, __ATOMIC_ACQ_REL);
        return board_time(c);
    }
    BoardHold hold(run->lock);
    ++c.reads;
    c.read_ns += cost_ns;
    advance(cost_ns);
    take_turn(0);
    return now(c);
}

void kernel_sleep(bool asleep) {
    if (run == nullptr) {
        return;
    }
    BoardHold hold(run->lock);
    ThreadSlot *me = own();
    if (me == nullptr || !asleep) {
        return; // own() has counted it running again
    }
    set_state(*me, wait_child);
}

namespace {

// A free slot kept for a thread or process about to come into the run: running, with no thread
// yet (tid 0: the newcomer takes it as it starts), next in the run's order, at the maker's
// position (the run's clock when the maker has none). nullptr when the table is full.
ThreadSlot *keep_slot(const ThreadSlot *maker) {
    ScheduleState &s = sched();
    for (ThreadSlot &t : s.threads) {
        if (t.state == free_slot) {
            t = {};
            set_state(t, running);
            t.seq = ++s.next_seq;
            t.position_ns = maker != nullptr ? maker->position_ns : s.now_ns;
            return &t;
        }
    }
    return nullptr;
}

} // namespace

void before_fork() {
    child_slot = nullptr;
    if (run == nullptr) {
        return;
    }
    BoardHold hold(run->lock);
    // A fork is an event: the child's place in the run's order is given in board-time order,
    // whichever parent the host runs first.
    take_turn(0);
    child_slot = keep_slot(own());
}

void forked() {
    mine_tid = 0;
    mine = nullptr;
    if (run == nullptr) {
        return;
    }
    BoardHold hold(run->lock);
    if (child_slot != nullptr && child_slot->tid == 0 && child_slot->state == running) {
        child_slot->tid = own_tid();
        child_slot->pid = static_cast<int32_t>(getpid());
        mine = child_slot;
    }
    child_slot = nullptr;
    static_cast<void>(own());
}

void fork_done(bool failed) {
    if (run != nullptr && child_slot != nullptr) {
        BoardHold hold(run->lock);
        if (failed && child_slot->tid == 0) {
            free_slot_of(*child_slot);
        }
    }
    child_slot = nullptr;
}

Room make_room(bool process) {
    if (run == nullptr) {
        return {nullptr, 0};
    }
    BoardHold hold(run->lock);
    // The creation is an event: the new one's place is given in board-time order.
    take_turn(0);
    ThreadSlot *t = keep_slot(own());
    if (t == nullptr) {
        return {nullptr, 0};
    }
    t->pid = static_cast<int32_t>(getpid());
    t->coming = process ? new_process : new_thread;
    return {t, t->seq};
}

namespace {

// Whether a room's slot is still kept, untaken, for what it was made for.
bool still_kept(const Room &room) {
    const ThreadSlot *t = room.slot;
    return t != nullptr && t->tid == 0 && t->coming != none && t->seq == room.seq &&
           t->pid == static_cast<int32_t>(getpid()) && t->state == running;
}

} // namespace

void thread_started(const Room &room) {
    mine = nullptr;
    if (run == nullptr || room.slot == nullptr) {
        return;
    }
    BoardHold hold(run->lock);
    if (still_kept(room) && room.slot->coming == new_thread) {
        room.slot->tid = own_tid();
        room.slot->coming = none;
        mine = room.slot;
    }
    static_cast<void>(own());
}

void made(const Room &room, int32_t child) {
    if (run == nullptr || room.slot == nullptr) {
        return;
    }
    BoardHold hold(run->lock);
    if (!still_kept(room)) {
        return; // taken already
    }
    if (child > 0 && room.slot->coming == new_process) {
        room.slot->tid = static_cast<uint32_t>(child); // its first thread's id is its pid
        room.slot->pid = child;
        room.slot->coming = none;
    } else {
        free_slot_of(*room.slot);
    }
}

void leave_process() {
    if (run == nullptr) {
        return;
    }
    BoardHold hold(run->lock);
    ScheduleState &s = sched();
    const auto pid = static_cast<int32_t>(getpid());
    uint64_t end = 0;
    for (ThreadSlot &t : s.threads) {
        if (t.state != free_slot && t.pid == pid) {
            end = t.position_ns > end && t.position_ns < forever_ns ? t.position_ns : end;
            free_slot_of(t);
        }
    }
    mine = nullptr;
    drop_timers(run->schedule, pid, false);
    // The kernel wakes the parent as this process ends (its wait returns, its SIGCHLD comes), at
    // this process's end.
    const auto parent = static_cast<int32_t>(getppid());
    for (ThreadSlot &t : s.threads) {
        if (t.pid != parent || t.state == free_slot) {
            continue;
        }
        if (sleeping(t.state)) {
            set_state(t, running);
        }
        if (t.state == running && t.position_ns < end) {
            t.position_ns = end;
        }
    }
    count_pending();
}

void serve(BoardState &s, const volatile bool &stop) {
    run = &s;
    mine = nullptr;
    long look_ns = first_look_ns;
    int held_looks = 0;
    while (!stop) {
        bool moved = false;
        bool idle = false; // no wait nor timer pending: nothing to move
        // A lock that a thread of the run holds means that thread is acting: it makes or leaves
        // the next move itself, and this look is not needed. Waiting for the lock would count as
        // a waiter that the thread makes way for, on every device operation it makes meanwhile.
        // Only a lock held across many looks (its holder may have died with it) is waited for.
        if (try_lock_board(s.lock)) {
            moved = try_move();
            idle = sched().pending == 0;
            unlock_board(s.lock);
            held_looks = 0;
        } else if (++held_looks >= serve_held_looks) {
            BoardHold hold(s.lock);
            moved = try_move();
            idle = sched().pending == 0;
            held_looks = 0;
        }
        // With nothing pending a look can only find the run hung, which need not be soon: the
        // walks of a run that waits for nothing (one program that runs) are kept to the fewest.
        look_ns = moved  ? first_look_ns
                  : idle ? serve_look_ns
                         : std::min(look_ns * 2, serve_look_ns);
        const timespec pause = {0, look_ns};
        nanosleep(&pause, nullptr);
    }
    run = nullptr;
}

uint64_t run_time(const BoardState &s) {
    return s.schedule.latest_ns > s.schedule.now_ns ? s.schedule.latest_ns : s.schedule.now_ns;
}

void timers_changed() {
    if (run != nullptr) {
        count_pending();
    }
}

uint64_t next_seq() {
    return run != nullptr ? ++sched().next_seq : 0;
}

} // namespace boardsim::schedule
