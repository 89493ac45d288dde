/*
 * Keeps the board state's tables of processes, open devices and stretches of shared use.
 * join_program makes the entry that record_end later closes, and a device use counts only while
 * its process has a live entry. begin_use, end_use, drop_uses and keep_uses change the use table,
 * then call update_overlap when a process may have joined or left, which opens, extends or closes
 * the stretch of that device kind.
 */
#include "sim/core/programs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace boardsim {

namespace {

// Goes from the newest entry back and passes over ended ones, so a pid the system has given out
// again finds its present process. programs_seen also counts processes that found the table full,
// hence the limit to max_programs.
ProgramRecord *entry_of(BoardState &s, pid_t pid) {
    const uint32_t seen = __atomic_load_n(&s.programs_seen, __ATOMIC_ACQUIRE);
    const uint32_t n = seen < max_programs ? seen : max_programs;
    for (uint32_t i = n; i > 0; --i) {
        ProgramRecord &p = s.programs[i - 1];
        if (p.pid == pid && __atomic_load_n(&p.ended, __ATOMIC_ACQUIRE) == 0) {
            return &p;
        }
    }
    return nullptr;
}

// Whether a process that has a device open still runs: its entry is not ended, and it is there.
bool still_there(BoardState &s, pid_t pid) {
    if (entry_of(s, pid) == nullptr) {
        return false;
    }
    // EPERM means that the process exists but may not be signalled.
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Kind 0 with pid 0 finds a free slot, as a cleared entry holds zeros.
DeviceUse *use_of(BoardState &s, uint8_t kind, pid_t pid) {
    for (DeviceUse &u : s.uses) {
        if (u.kind == kind && u.pid == pid) {
            return &u;
        }
    }
    return nullptr;
}

void add_pid(OverlapRecord &o, pid_t pid) {
    for (uint8_t i = 0; i < o.pids_seen && i < overlap_pids; ++i) {
        if (o.pids[i] == pid) {
            return;
        }
    }
    if (o.pids_seen < overlap_pids) {
        o.pids[o.pids_seen] = pid;
    }
    // Stays at 255: wrapping to 0 would hide the stored pids from the loop above and let them be
    // overwritten.
    if (o.pids_seen < UINT8_MAX) {
        ++o.pids_seen;
    }
}

// After a change of who has a device of that kind open: a stretch begins when a second process
// has it open, takes in each one that joins, and ends when fewer than two are left. A process
// that ended without closing it left at its last use.
void update_overlap(BoardState &s, uint8_t kind, uint64_t now_ns) {
    uint64_t left_at = now_ns;
    bool pruned = false;
    for (DeviceUse &u : s.uses) {
        if (u.kind == kind && !still_there(s, u.pid)) {
            // The first process found gone replaces now_ns, later ones can only raise it: last
            // uses at 40 and 70, found at 100, give 70.
            left_at = pruned ? std::max(left_at, u.last_ns) : u.last_ns;
            pruned = true;
            u = {};
        }
    }
    unsigned users = 0;
    for (const DeviceUse &u : s.uses) {
        users += u.kind == kind ? 1 : 0;
    }
    // 0: no stretch; n + 1: the record overlaps[n]; past_overlaps: one that found the table full,
    // which is counted but not recorded.
    uint32_t &open = s.overlap_open[kind];
    if (users >= 2) {
        if (open == 0) {
            const uint64_t n = s.overlaps_seen++;
            open = n < max_overlaps ? static_cast<uint32_t>(n) + 1 : past_overlaps;
            if (open != past_overlaps) {
                s.overlaps[n] = {};
                s.overlaps[n].from_ns = now_ns;
                s.overlaps[n].kind = kind;
                s.overlaps[n].open = 1;
            }
        }
        if (open != past_overlaps) {
            for (const DeviceUse &u : s.uses) {
                if (u.kind == kind) {
                    add_pid(s.overlaps[open - 1], u.pid);
                }
            }
        }
    } else if (open != 0) {
        if (open != past_overlaps) {
            OverlapRecord &o = s.overlaps[open - 1];
            // A gone process may have last used the device before the stretch began; the end is
            // then the beginning, not earlier.
            o.to_ns = std::max(o.from_ns, pruned ? left_at : now_ns);
            o.open = 0;
        }
        open = 0;
    }
}

} // namespace

int join_program(BoardState &s, pid_t pid, const char *name, pid_t parent, uint64_t now_ns) {
    ProgramRecord *p = entry_of(s, pid);
    if (p != nullptr) {
        put_text(p->name, name);
        return static_cast<int>(p - s.programs);
    }
    const uint32_t n = s.programs_seen;
    if (n >= max_programs) {
        __atomic_store_n(&s.programs_seen, n + 1, __ATOMIC_RELEASE);
        return -1;
    }
    p = &s.programs[n];
    *p = {};
    p->pid = pid;
    p->parent = parent;
    p->start_ns = now_ns;
    p->end_ns = now_ns;
    put_text(p->name, name);
    // The reaper reads the table without the lock: the entry counts once it is whole.
    __atomic_store_n(&s.programs_seen, n + 1, __ATOMIC_RELEASE);
    return static_cast<int>(n);
}

void leave_program(BoardState &s, pid_t pid) {
    if (ProgramRecord *p = entry_of(s, pid)) {
        // Does not end the entry: entry_of goes on finding it until record_end.
        __atomic_store_n(&p->left, 1, __ATOMIC_RELEASE);
    }
}

void record_end(BoardState &s, pid_t pid, int wait_status) {
    if (!WIFEXITED(wait_status) && !WIFSIGNALED(wait_status)) {
        return;
    }
    ProgramRecord *p = entry_of(s, pid);
    if (p == nullptr) {
        return;
    }
    p->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
    p->signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    // Stored last: a reader that loads ended as set also sees status and signal, and entry_of
    // passes over the entry from now on.
    __atomic_store_n(&p->ended, 1, __ATOMIC_RELEASE);
}

void record_input(BoardState &s, int index, const char *path) {
    if (index >= 0 && s.programs[index].input[0] == '\0') {
        put_text(s.programs[index].input, path);
    }
}

InputState *input_slot(BoardState &s, pid_t pid) {
    // Taken atomically, so two callers cannot get one slot; the count goes on past the table's
    // end.
    const uint32_t n = __atomic_fetch_add(&s.inputs_seen, 1, __ATOMIC_SEQ_CST);
    if (n >= max_programs) {
        return nullptr;
    }
    s.inputs[n] = {};
    s.inputs[n].pid = pid;
    return &s.inputs[n];
}

uint8_t kind_code(const char *kind) {
    return std::strcmp(kind, "spi") == 0 ? 1 : 2;
}

const char *kind_name(uint8_t code) {
    return code == 1 ? "spi" : "i2c";
}

void begin_use(BoardState &s, uint8_t kind, pid_t pid, uint64_t now_ns) {
    DeviceUse *u = use_of(s, kind, pid);
    if (u == nullptr) {
        u = use_of(s, 0, 0);
        if (u == nullptr) {
            return; // more processes at once than the table holds: counted as they were
        }
        *u = {};
        u->kind = kind;
        u->pid = pid;
    }
    ++u->opens;
    u->last_ns = now_ns;
    update_overlap(s, kind, now_ns);
}

void end_use(BoardState &s, uint8_t kind, pid_t pid, uint64_t now_ns) {
    DeviceUse *u = use_of(s, kind, pid);
    if (u == nullptr) {
        return;
    }
    u->last_ns = now_ns;
    // Only the last close frees the slot: with opens at 2, the first close leaves 1 and the
    // overlap as it was.
    if (u->opens > 1) {
        --u->opens;
        return;
    }
    *u = {};
    update_overlap(s, kind, now_ns);
}

void touch_use(BoardState &s, uint8_t kind, pid_t pid, uint64_t now_ns, uint32_t &hint) {
    // The slot may have been freed and taken by another process since, so the hint counts only if
    // kind and pid still match.
    DeviceUse *u = hint < max_device_uses && s.uses[hint].kind == kind && s.uses[hint].pid == pid
                       ? &s.uses[hint]
                       : use_of(s, kind, pid);
    if (u != nullptr) {
        u->last_ns = now_ns;
        hint = static_cast<uint32_t>(u - s.uses);
    }
}

void drop_uses(BoardState &s, pid_t pid, uint64_t now_ns) {
    for (uint8_t kind = 1; kind <= 2; ++kind) {
        if (DeviceUse *u = use_of(s, kind, pid)) {
            *u = {};
            update_overlap(s, kind, now_ns);
        }
    }
}

void keep_uses(BoardState &s, uint8_t kind, pid_t pid, uint32_t opens, uint64_t now_ns) {
    DeviceUse *u = use_of(s, kind, pid);
    // Can only lower the count: 3 opens with 1 left become 1, while 1 with 3 left stays 1.
    if (u == nullptr || u->opens <= opens) {
        return;
    }
    if (opens > 0) {
        u->opens = opens;
        return;
    }
    *u = {};
    update_overlap(s, kind, now_ns);
}

uint64_t overlap_end(const BoardState &s, const OverlapRecord &o) {
    if (o.open == 0) {
        return o.to_ns;
    }
    uint64_t last = 0;
    uint64_t last_but_one = 0;
    // Finds the two latest uses in one pass: 90, 40, 70 leave last at 90 and last_but_one at 70,
    // and equal times fill both.
    for (const DeviceUse &u : s.uses) {
        if (u.kind != o.kind) {
            continue;
        }
        if (u.last_ns >= last) {
            last_but_one = last;
            last = u.last_ns;
        } else if (u.last_ns > last_but_one) {
            last_but_one = u.last_ns;
        }
    }
    return std::max(o.from_ns, last_but_one);
}

} // namespace boardsim
