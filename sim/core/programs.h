// Which program is on the board, and how each one ended: the entries of the state's program
// table. A second program that opens a device while another one holds the board is refused:
// one board cannot be driven by two programs at once.
#pragma once

#include "state.h"

#include <sys/types.h>

namespace boardsim {

// Puts process pid on the board: the index of its program entry (the one it had before an exec,
// or a new one; -1 when the table is full). Returns false, with the holder's pid in holder,
// while another live process holds the board.
bool claim_board(BoardState &s, pid_t pid, const char *name, int &index, pid_t &holder);
void release_board(BoardState &s, pid_t pid);
// A process was reaped with this wait status: its entry, if it has one, gets its end.
void record_end(BoardState &s, pid_t pid, int wait_status);
// The regular file that program index opened for reading, if it has none yet.
void record_input(BoardState &s, int index, const char *path);
// The slot that keeps what the input faults did to process pid's input file: a new one for each
// process image that opens one; nullptr when the table is full.
InputState *input_slot(BoardState &s, pid_t pid);

} // namespace boardsim
