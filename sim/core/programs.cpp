#include "programs.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace boardsim {

namespace {

ProgramRecord *entry_of(BoardState &s, pid_t pid) {
    const uint32_t n = s.programs_seen < max_programs ? s.programs_seen : max_programs;
    for (uint32_t i = n; i > 0; --i) {
        ProgramRecord &p = s.programs[i - 1];
        if (p.pid == pid && p.ended == 0) {
            return &p;
        }
    }
    return nullptr;
}

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

bool claim_board(BoardState &s, pid_t pid, const char *name, int &index, pid_t &holder) {
    int32_t expected = 0;
    while (!__atomic_compare_exchange_n(&s.holder, &expected, pid, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
        if (expected == pid) {
            break; // the same process after an exec
        }
        if (alive(expected)) {
            holder = expected;
            return false;
        }
        // The holder ended without anyone under the simulator reaping it.
    }
    ProgramRecord *p = entry_of(s, pid);
    if (p != nullptr) {
        index = static_cast<int>(p - s.programs);
        put_text(p->name, name);
        return true;
    }
    const uint32_t n = s.programs_seen++;
    if (n >= max_programs) {
        index = -1;
        return true;
    }
    p = &s.programs[n];
    *p = {};
    p->pid = pid;
    put_text(p->name, name);
    index = static_cast<int>(n);
    return true;
}

void release_board(BoardState &s, pid_t pid) {
    int32_t expected = pid;
    __atomic_compare_exchange_n(&s.holder, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void record_end(BoardState &s, pid_t pid, int wait_status) {
    if (!WIFEXITED(wait_status) && !WIFSIGNALED(wait_status)) {
        return;
    }
    release_board(s, pid);
    ProgramRecord *p = entry_of(s, pid);
    if (p == nullptr) {
        return;
    }
    p->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
    p->signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    p->ended = 1;
}

void record_input(BoardState &s, int index, const char *path) {
    if (index >= 0 && s.programs[index].input[0] == '\0') {
        put_text(s.programs[index].input, path);
    }
}

InputState *input_slot(BoardState &s, pid_t pid) {
    const uint32_t n = __atomic_fetch_add(&s.inputs_seen, 1, __ATOMIC_SEQ_CST);
    if (n >= max_programs) {
        return nullptr;
    }
    s.inputs[n] = {};
    s.inputs[n].pid = pid;
    return &s.inputs[n];
}

} // namespace boardsim
