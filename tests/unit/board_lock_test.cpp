// The board's lock between processes of a run: in memory that they map shared, as the run's state.
#include "sim/core/board_lock.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using boardsim::BoardLock;

struct Shared {
    BoardLock lock;
    uint64_t count;
};

Shared *map_shared() {
    void *p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Shared{};
}

// A read and a later write of the counter: without the lock, updates of the other process fall
// between them and are lost.
void add(Shared &s, int n) {
    for (int i = 0; i < n; ++i) {
        boardsim::BoardHold hold(s.lock);
        const uint64_t seen = __atomic_load_n(&s.count, __ATOMIC_RELAXED);
        sched_yield();
        __atomic_store_n(&s.count, seen + 1, __ATOMIC_RELAXED);
    }
}

TEST(BoardLock, TwoProcessesLoseNoUpdate) {
    Shared *s = map_shared();
    ASSERT_NE(s, nullptr);
    const int n = 20000;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        boardsim::forget_thread_id();
        add(*s, n);
        _exit(0);
    }
    add(*s, n);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(s->count, 2u * n);
    EXPECT_EQ(s->lock.owner, 0u);
}

// A thread that holds the lock takes it again (a signal handler using the device during an
// operation of its own thread); it is free only after the outer hold ends.
TEST(BoardLock, TheHolderTakesItAgain) {
    Shared *s = map_shared();
    ASSERT_NE(s, nullptr);
    {
        boardsim::BoardHold outer(s->lock);
        {
            boardsim::BoardHold inner(s->lock);
            EXPECT_EQ(s->lock.depth, 2u);
        }
        EXPECT_NE(s->lock.owner, 0u);
    }
    EXPECT_EQ(s->lock.owner, 0u);
}

// A process that died holding the lock, reaped or still a zombie, never gives it back: the next
// one takes it from it.
TEST(BoardLock, AHolderThatDiedLosesIt) {
    for (const bool reaped : {false, true}) {
        Shared *s = map_shared();
        ASSERT_NE(s, nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            boardsim::forget_thread_id();
            boardsim::lock_board(s->lock);
            _exit(0); // dies with it
        }
        if (reaped) {
            ASSERT_EQ(waitpid(child, nullptr, 0), child);
        } else {
            siginfo_t info = {};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
        }
        EXPECT_EQ(s->lock.owner, static_cast<uint32_t>(child));
        boardsim::lock_board(s->lock);
        EXPECT_NE(s->lock.owner, static_cast<uint32_t>(child)) << (reaped ? "reaped" : "zombie");
        boardsim::unlock_board(s->lock);
        if (!reaped) {
            waitpid(child, nullptr, 0);
        }
    }
}

} // namespace
