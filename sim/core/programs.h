// The account of who used the board: the program table (each process that used a device, a
// forked child included, and how it ended), who has each device open now, and the stretches in
// which two processes had one device open at once. Programs share the board as processes share
// a spidev or i2c-dev device: every open succeeds, each operation is whole (board_lock.h), and
// only a flock keeps one program's frames apart from another's. Everything here but record_end
// is called with the board's lock held.
#pragma once

#include "sim/core/state.h"

#include <cstdint>
#include <sys/types.h>

namespace boardsim {

// The index of process pid's program entry: the one it had before an exec, or a new one,
// named, with the process it was forked from (0: none), coming on the board at board time
// now_ns; -1 when the table is full.
int join_program(BoardState &s, pid_t pid, const char *name, pid_t parent, uint64_t now_ns);
// The process's library left the board as it ended.
void leave_program(BoardState &s, pid_t pid);
// A process was reaped with this wait status: its entry, if it has one, gets its end. Written
// without the lock (the launcher never waits for it), each field whole.
void record_end(BoardState &s, pid_t pid, int wait_status);
// The regular file that program index opened for reading, if it has none yet.
void record_input(BoardState &s, int index, const char *path);
// The slot that keeps what the input faults did to process pid's input file: a new one for each
// process image that opens one; nullptr when the table is full.
InputState *input_slot(BoardState &s, pid_t pid);

// A device's kind ("spi" or "i2c") as the state keeps it: 1 or 2.
uint8_t kind_code(const char *kind);
const char *kind_name(uint8_t code);
// Process pid opened a device of that kind, closed one, or ran an operation on one, at board
// time now_ns; drop_uses: it has none open any more (its end, or an exec that left them).
void begin_use(BoardState &s, uint8_t kind, pid_t pid, uint64_t now_ns);
void end_use(BoardState &s, uint8_t kind, pid_t pid, uint64_t now_ns);
// hint: where the caller found its entry last, looked at first (this is on every operation).
void touch_use(BoardState &s, uint8_t kind, pid_t pid, uint64_t now_ns, uint32_t &hint);
void drop_uses(BoardState &s, pid_t pid, uint64_t now_ns);
// Process pid, not on the board, has only this many of its opens of a kind left (an exec closed
// the rest, or it closed the descriptors an exec left it): its use is that much smaller.
void keep_uses(BoardState &s, uint8_t kind, pid_t pid, uint32_t opens, uint64_t now_ns);
// Where a stretch that is still open ends, once every process of the run has ended: when the
// last but one of those that had the device open last used it.
uint64_t overlap_end(const BoardState &s, const OverlapRecord &o);

} // namespace boardsim
