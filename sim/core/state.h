// The board's state as plain fixed-size data: the clock and its parts, the rules broken, the
// fault counters, the programs that used the board, and each model's working state. The
// launcher creates it in a file that every process of a run maps MAP_SHARED, so that one board
// lives across the processes of a run and what it holds outlives a program that dies by a
// signal. The in-process harness and the unit tests keep it in ordinary memory.
//
// Only fixed-width fields: a launcher built for one machine reads the state that a library built
// for another one wrote (x86-64 and aarch64 lay these out alike).
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardsim {

inline constexpr uint32_t state_magic = 0x42534d39; // "BSM9"
inline constexpr unsigned fpga_targets = 8; // select bit n: 0 is the local FPGA, n >= 1 card n
inline constexpr unsigned uart_blocks = 2;
inline constexpr size_t max_rules = 100;
inline constexpr size_t max_faults = 64;
inline constexpr size_t max_programs = 32;
inline constexpr size_t max_device_locks = 16;
inline constexpr size_t max_device_uses = 32;
inline constexpr size_t max_live_opens = 32;
inline constexpr size_t max_overlaps = 16;
inline constexpr size_t max_threads = 256;
inline constexpr size_t max_run_timers = 64;
inline constexpr size_t hang_text_bytes = 512;
inline constexpr size_t overlap_pids = 4;
inline constexpr uint32_t past_overlaps = UINT32_MAX;
inline constexpr size_t uart_text_bytes = 4096;
inline constexpr size_t rule_model_bytes = 16;
inline constexpr size_t rule_text_bytes = 240;
inline constexpr size_t program_name_bytes = 64;
inline constexpr size_t path_bytes = 1024;
inline constexpr size_t ymodem_data_bytes = 128;
inline constexpr size_t ymodem_name_bytes = 64;
inline constexpr size_t reply_bytes = 64; // the longest answer a scenario gives the i2c board
inline constexpr size_t packet_words = 64;
inline constexpr size_t trace_buffer_bytes = size_t{1} << 20;
// Room a packet window's lines take at most in the trace buffer (a register write and the SPI
// message that carried it are some 330 bytes), with its packet record: a window that is held
// until it is complete always fits beside the line being added.
inline constexpr size_t trace_window_bytes = packet_words * 2048;
static_assert(trace_buffer_bytes >= 4 * trace_window_bytes);
// Room for the records of a packet window kept unwritten at the packets level (a register write
// and the SPI message that carried it take some 100 bytes kept, 64 KiB holds many windows).
inline constexpr size_t trace_kept_bytes = size_t{64} * 1024;
// The block of a write to the trace file that bypasses the page cache: its memory, its offset
// and its length are multiples of this.
inline constexpr size_t trace_direct_align = 4096;

struct ClockState {
    uint64_t wait_ns;
    uint64_t wire_ns;
    uint64_t cs_change_ns; // chip-select changes inside messages
    uint64_t call_ns;      // the kernel's own cost per call
    uint64_t waits;
    uint64_t cs_changes;
    uint64_t calls;
    uint64_t ops;     // device operations, counted from 1
    uint64_t read_ns; // the programs' clock reads, clock_read_ns each (clock.h)
    uint64_t reads;
    // The host's clocks when the board's clock started: each clock id of the board reads as its
    // base plus the board's time. started is 1 once they are set.
    uint64_t realtime_base_ns;
    uint64_t monotonic_base_ns;
    uint64_t boottime_base_ns;
    uint64_t tai_base_ns;
    uint32_t started;
    uint32_t pad;
};

struct RuleRecord {
    uint64_t t_ns;
    char model[rule_model_bytes];
    char what[rule_text_bytes];
};

// A process that used a device of the board: one that opened one, or a child forked from such
// a process that used the descriptors it inherited. Its end is written by whoever reaps it: the
// launcher, or the library inside the process that waits for it (a shell).
struct ProgramRecord {
    int32_t pid;
    int32_t parent; // the process it was forked from, when it came on the board so; else 0
    int32_t status; // exit status when ended and signal == 0
    int32_t signal; // the signal that ended it, or 0
    uint8_t ended;  // reaped, status and signal known
    uint8_t left;   // its library left the board as the process ended
    uint8_t pad[2];
    char name[program_name_bytes];
    char input[path_bytes]; // the regular file it opened for reading, or ""
    uint64_t start_ns;      // board time it came on the board
    uint64_t end_ns;        // the latest board time any of its threads reached
};

// The lock that every operation on the board is taken under, by any thread of any process of
// the run (board_lock.h): the thread id that holds it, or 0.
struct BoardLock {
    uint32_t owner;
    uint32_t waiters;
    uint32_t depth; // the owner's holds, one inside another (a signal handler that uses a device)
    uint32_t pad;
};

// A flock on a device, held by one open of it: the open is the file behind its descriptors
// (host.h), which every copy of them shares, in this process and in a forked child alike.
struct DeviceLockRecord {
    uint64_t dev;
    uint64_t ino;
    uint8_t kind;      // 0: a free slot, 1: spi, 2: i2c
    uint8_t exclusive; // LOCK_EX, else LOCK_SH
    uint8_t pad[2];
    int32_t pid;           // the process that took it
    char file[path_bytes]; // the open's file, "" for a board of a process's own
};

// An open of a device that may still live: its file, which every descriptor of the open holds
// (a shared flock), in whichever process. The board learns of an open's last close by finding
// the file no longer held, however the open ended (a close, an exec, the process's death).
struct LiveOpenRecord {
    uint8_t kind; // 0: a free slot, 1: spi, 2: i2c
    uint8_t pad[7];
    char file[path_bytes];
};

// What spidev keeps on the SPI device rather than on a descriptor (spidev.cpp): the mode, the
// word size and the bit order for as long as the board runs, the speed until the device's last
// close.
struct SpidevState {
    uint32_t mode;
    uint32_t speed_hz;
    uint8_t bits_per_word;
    uint8_t pad[7];
};

// A process that has a device of one kind open now, and when it last used it.
struct DeviceUse {
    int32_t pid;
    uint32_t opens;
    uint8_t kind; // 0: a free slot, 1: spi, 2: i2c
    uint8_t pad[7];
    uint64_t last_ns; // board time of its last open or operation on the device
};

// A stretch of board time in which two or more processes had one device open at once.
struct OverlapRecord {
    uint64_t from_ns;
    uint64_t to_ns;
    uint8_t kind;
    uint8_t open; // still going: to_ns is not known yet
    uint8_t pids_seen;
    uint8_t pad[5];
    int32_t pids[overlap_pids]; // the first of them
};

struct UartState {
    uint64_t text_len; // characters taken; the first uart_text_bytes of them are in text
    uint64_t status_reads;
    uint64_t full_reads;
    uint64_t busy_used; // scripted busy reads given before the next character
    uint8_t full;       // the last status read showed the transmitter full
    uint8_t pad[7];
    char text[uart_text_bytes];
};

struct FlashState {
    uint8_t stage; // the controller's state (flash.cpp)
    uint8_t erased;
    uint8_t ended;
    uint8_t packet_ready;
    uint8_t early_noted;
    uint8_t pad[3];
    uint32_t start;
    int32_t program; // index of the program that started the update, or -1
    uint64_t start_ns;
    uint64_t bytes;
    uint64_t packets;
    uint64_t image_size;
    uint64_t image_hash;
    uint64_t written; // bit k: word k of the current packet written
    uint64_t busy_reads;
    uint64_t accesses; // reads and writes of the controller's registers
    uint32_t words[packet_words];
};

struct I2cBoardState {
    uint8_t stage; // the transfer's Stage (ymodem_receiver.h)
    uint8_t start_sequence;
    uint8_t awaiting_confirm;
    uint8_t end_block;
    uint8_t has_pending;
    uint8_t pending_kind;
    uint8_t pending_ok;
    uint8_t has_announced;
    uint8_t has_handshake_byte;
    uint8_t last_handshake_byte;
    uint8_t master[2];    // what the sender's answer buffer holds
    int32_t pending_rule; // the answer rule that matched the pending frame, or -1
    int32_t program;      // index of the program that sent the start sequence, or -1
    uint32_t pad;
    uint64_t pending_block;
    uint64_t handshake_reads;
    uint64_t frames;
    uint64_t reads_since_frame;
    uint64_t errors;
    uint64_t unconfirmed; // CANs of the current frame that the second read did not confirm
    uint64_t attempts[6]; // transmissions per frame kind; for data, of the current block
    uint64_t data_repeats;
    uint64_t announced_size;
    uint64_t blocks_expected;
    uint64_t next_block;
    uint64_t eot_frames;
    uint64_t image_size;
    char name[ymodem_name_bytes + 1];
    uint8_t pad2[7];
    uint8_t block_data[ymodem_data_bytes];
    uint8_t has_last_answer; // the last answer that delivered bytes, for a read without a frame
    uint8_t last_answer_len;
    uint8_t pad3[6];
    uint8_t last_answer[reply_bytes];
    // Messages taken before any start sequence (an SMBus tool's, say): each a broken rule that
    // leaves the loader waiting for the start sequence.
    uint64_t writes_before_start;
    uint64_t reads_before_start;
};

// Frames that the FPGA was sent at one SPI clock.
inline constexpr unsigned max_fpga_clocks = 8;
struct FpgaClockRecord {
    uint32_t hz;
    uint32_t told; // a clock above the FPGA's: the broken rule is said
    uint64_t frames;
};

// What the scenario's input faults have done to one process's input file so far.
struct InputState {
    int32_t pid;
    uint8_t limit_told; // the read that failed or found the file cut short is in the trace
    uint8_t size_told;  // the size reported larger than the file is in the trace
    uint8_t pad[2];
    uint64_t grown; // bytes delivered behind the file's end
};

// What the packets level of the trace knows of a run of records in the buffer: enough to tell
// whether they are exactly one packet window's writes and the SPI messages that carried them.
struct TraceSpan {
    uint64_t records;
    uint64_t writes; // register writes
    uint64_t first_n;
    uint64_t first_ns; // the first record's start
    uint64_t last_n;
    uint64_t last_ns;
    uint32_t min_addr;
    uint32_t max_addr;
    uint32_t target; // of the writes
    uint8_t other;   // a record that is neither, or writes to more than one target
    uint8_t pad[3];
};

// Trace lines not yet in the trace file; whoever runs next, or the launcher at the end, writes
// them out, so that a program's death loses none of them. At the packets level the lines of the
// current operation, and those held since a packet window opened, stay in the buffer until it
// is known whether one packet record replaces them; whoever ends the operation decides.
struct TraceState {
    uint64_t written; // bytes already in the trace file
    uint64_t fill;
    uint64_t op;           // the operation whose lines start at op_start
    uint64_t op_start;     // offset of the current operation's lines
    uint64_t hold_start;   // offset of the held lines, while holding
    uint64_t compact_from; // a packet record being moved to hold_start, compact_len bytes
    uint64_t compact_len;
    uint8_t holding;
    uint8_t taken; // the window's last word was written: the packet below waits for the op's end
    uint8_t pad[6];
    TraceSpan held;    // from hold_start to op_start
    TraceSpan current; // from op_start to fill
    uint64_t taken_packet;
    uint32_t taken_target;
    uint32_t taken_first; // the window's first and last word address
    uint32_t taken_last;
    int32_t write_error; // errno of the first write to the file that failed; the rest is dropped
    // The launcher alone writes the file, from this buffer: a process that needs room asks for
    // asked_len bytes to go out with a new ticket in asked and rings bell; the launcher writes
    // them, moves the rest down, and answers with the ticket. bell also wakes it to stop.
    uint32_t asked;
    uint32_t answered;
    uint32_t bell;
    int32_t writer_pid; // the launcher, or 0 while none writes for the buffer
    uint64_t asked_len;
    uint32_t stopping;
    uint32_t asked_whole; // every byte asked for, else as many whole blocks as can go direct
    // The launcher writes past the page cache from outgoing, in a thread of its own: copies is 1
    // while it does, and then a process that asks copies the blocks there itself (asked_copied)
    // once outgoing_busy is 0, the last such write done.
    uint32_t copies;
    uint32_t asked_copied;
    uint32_t outgoing_busy;
    uint32_t pad3;
    uint8_t taken_bytes[packet_words * 4];
    // At the packets level, the register writes and SPI messages since the lines in the buffer,
    // kept as they came (trace.cpp) until a packet record replaces them or they are written out
    // behind the buffer's lines; kept_done of them are in the buffer already.
    uint64_t kept_len;
    uint64_t kept_done;
    uint8_t kept[trace_kept_bytes];
    // Aligned for writes that bypass the page cache (trace.cpp), as are the file offsets.
    alignas(trace_direct_align) char buffer[trace_buffer_bytes];
    alignas(trace_direct_align) char outgoing[trace_buffer_bytes];
};

// A thread of the run in the schedule (schedule.h): its own position in board time, and while it
// is in a board wait, when that ends.
struct ThreadSlot {
    uint32_t tid;
    int32_t pid;
    uint32_t turn;      // futex word: moved on when the thread is given its turn
    uint8_t state;      // schedule.cpp's SlotState
    uint8_t flock_kind; // the device kind whose lock a blocking flock of it waits for, or 0
    uint8_t coming;     // schedule.cpp's Coming: kept for a thread or a process being made
    uint8_t pad[1];
    uint64_t seq; // the order it came into the run in
    uint64_t position_ns;
    uint64_t until_ns; // in a board wait: its end; forever_ns for none
    char call[16];     // the call of the board wait
};

// A timer of a process on the board's clock (run_timers.h): alarm and setitimer's, or one of
// timer_create's.
struct RunTimer {
    int32_t pid;
    int32_t tid;  // the thread a SIGEV_THREAD_ID timer signals, else 0
    uint8_t kind; // 0: a free slot, 1: the process's ITIMER_REAL, 2: a timer_create timer
    uint8_t armed;
    uint8_t pad[2];
    int32_t signal; // 0: SIGEV_NONE
    int32_t id;     // timer_create's timer within the process
    int32_t value_int;
    uint64_t value_ptr; // sigev_value
    uint64_t seq;
    uint64_t next_ns;
    uint64_t interval_ns;
    uint64_t overrun;
};

// The run's schedule of board time (schedule.h).
struct ScheduleState {
    int32_t launcher; // the run's processes are this one's descendants; 0: no schedule
    int32_t main_pid; // the program boardsim started
    uint32_t running; // slots of threads that are running, as far as the library knows
    uint32_t pending; // board waits and armed timers
    uint32_t asleep;  // slots of threads asleep in the kernel, as far as the library knows
    uint32_t pad6;
    uint64_t now_ns;    // the run's clock
    uint64_t latest_ns; // the latest position of any thread
    uint64_t next_seq;
    uint64_t earliest_ns; // the earliest pending end, while pending > 0
    uint64_t earliest_seq;
    uint64_t bus_free_ns[4]; // per kind (1: spi, 2: i2c): when its last transfer ended
    uint64_t bound_fired;    // moves made without a thread that stayed runnable too long
    uint32_t bound_tid;      // the thread being timed for the bound, or 0
    uint32_t hung;           // every thread waited for ever: the run was ended
    uint32_t bound_out;      // the bound let that thread go: moves are made without it
    uint32_t poller;         // the waiting thread that looks again soon for a move, or 0
    uint64_t bound_ticks;    // that thread's CPU time when first seen holding the clock
    uint64_t bound_mark;     // and its position then
    char bound_name[program_name_bytes];
    char hang_text[hang_text_bytes];
    ThreadSlot threads[max_threads];
    RunTimer timers[max_run_timers];
};

struct BoardState {
    uint32_t magic;
    uint32_t size;
    BoardLock lock;
    uint32_t programs_seen; // may exceed max_programs; the rest are counted only
    uint32_t pad;
    ClockState clock;
    uint64_t rules_seen; // may exceed max_rules; the rest are counted only
    RuleRecord rules[max_rules];
    // Bus operations that reached the wire (SPI messages that moved, I2C transactions with an
    // address on the bus), the frames they held (an SPI message's chip-select windows, an I2C
    // transaction), and how many of the first frames go to the wire record (--vcd).
    uint64_t wire_ops;
    uint64_t wire_frames;
    uint64_t wire_limit;
    uint64_t fault_seen[max_faults];
    int32_t pending_signal; // a fault's signal, due as the operation just run returns
    uint32_t inputs_seen;   // may exceed max_programs; the rest keep their state to themselves
    InputState inputs[max_programs];
    ProgramRecord programs[max_programs];
    // The flocks that opens of the run hold on the devices.
    DeviceLockRecord device_locks[max_device_locks];
    // Who has each device open now, and the stretches in which two processes had one at once.
    DeviceUse uses[max_device_uses];
    LiveOpenRecord live_opens[max_live_opens];
    uint64_t overlaps_seen; // may exceed max_overlaps; the rest are counted only
    // Per kind (1: spi, 2: i2c), the stretch still going: its index + 1, past_overlaps when it
    // is past the table, 0 while none is.
    uint32_t overlap_open[4];
    OverlapRecord overlaps[max_overlaps];
    // Accesses to each select bit that found no target there (fpga.cpp).
    uint64_t absent_accesses[fpga_targets];
    SpidevState spidev;
    // The SPI clocks at which the FPGA was sent frames, in the order first seen (fpga.cpp).
    uint32_t fpga_clocks_seen; // may exceed max_fpga_clocks; the rest are counted only
    uint32_t pad_clocks;
    FpgaClockRecord fpga_clocks[max_fpga_clocks];
    uint64_t fpga_other_clock_frames; // frames at clocks past the table
    // The SPI settings the FPGA was sent windows with but does not take, each said once as a
    // broken rule (fpga.cpp): mode | bits << 24 | 1 << 31, 0 for a free slot.
    uint32_t fpga_settings_told[max_fpga_clocks];
    UartState uart[uart_blocks];
    FlashState flash[fpga_targets];
    I2cBoardState i2c;
    // Whether the simulator's library entered the run's main program: 1 once it did, -1 when the
    // program could not be started at all.
    int32_t main_preloaded;
    uint32_t pad4;
    ScheduleState schedule;
};

// The layout of the launcher's state file: the board, then the trace buffer, then that of the
// wire record.
struct SharedRegion {
    BoardState board;
    TraceState trace;
    TraceState wires;
};

// Copies text into a fixed field, cut to fit, always terminated.
template <size_t N> void put_text(char (&field)[N], const char *text) {
    size_t i = 0;
    for (; i + 1 < N && text[i] != '\0'; ++i) {
        field[i] = text[i];
    }
    field[i] = '\0';
}

} // namespace boardsim
