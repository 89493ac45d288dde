// The one lock of a run's board. Every operation on the board (an open, a close, an ioctl, a
// read, a write, a flock, a wait, the trace lines it writes, the program table) is taken under
// it, so that the threads and processes of a run each find the board whole, as the kernel runs
// each call on a device whole. It is a futex word in the run's shared state rather than a
// pthread mutex: a process under an emulator and a host process share the state, which a
// mutex's layout and the kernel's robust list cannot span. A holder that died with it is found
// by its thread id, and the lock taken from it.
#pragma once

#include "sim/core/state.h"

namespace boardsim {

// Takes the lock; a thread that holds it already takes it again (a signal handler that uses a
// device during an operation of its own thread).
void lock_board(BoardLock &lock);
void unlock_board(BoardLock &lock);
// Takes the lock only when nobody holds it (nor the calling thread itself); whether it did.
// A thread that only looks for work it may leave for later (boardsim's own) uses it, so that
// it never counts as a waiter that a thread of the run makes way for.
bool try_lock_board(BoardLock &lock);

// After fork, in the child: the thread's id is its own now.
void forget_thread_id();

// The lock held for a scope.
class BoardHold {
  public:
    explicit BoardHold(BoardLock &lock) : lock_(lock) { lock_board(lock_); }
    ~BoardHold() { unlock_board(lock_); }
    BoardHold(const BoardHold &) = delete;
    BoardHold &operator=(const BoardHold &) = delete;

  private:
    BoardLock &lock_;
};

} // namespace boardsim
