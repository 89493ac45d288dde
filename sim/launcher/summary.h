// What boardsim prints after a run: one function per part of the board.
#pragma once

#include "bitstream/packets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

// A process of the run that boardsim waited for besides the program: one that the program left
// behind, or whose parent ended before it.
struct LeftProcess {
    std::string name;
    int pid = 0;
    int wait_status = 0;
    bool sent = false; // ended by the signal that boardsim sent it after the program ended
};

struct RunInfo {
    std::string program; // basename of the program as given
    int pid = 0;
    int status = 0;           // exit status, or 128 + signal
    int signal = 0;           // the signal that ended the program, or 0 (flashload exits 253..255)
    std::string wires;        // --vcd: the wire record of the run, in its folder
    std::string wires_error;  // the system's reason when the wire record could not be written
    uint64_t wire_ops = 0;    // bus operations of the run on the wire
    uint64_t wire_frames = 0; // the frames they held
    uint64_t end_ns = 0;      // the run's end on the board's clock
    bool unsimulated = false; // a program of the run ran without the simulator's library
    bool hung = false;        // every thread of the run waited for ever: boardsim ended it
    std::vector<LeftProcess> left; // in the order they ended
};

// Whether a program of that name was on the board.
bool on_board(const nlohmann::json &report, const std::string &name);
// The file that program entry index of the report read, or "" (also for -1: no program).
std::string input_of(const nlohmann::json &report, const nlohmann::json &index);
// The first n bytes of a file (fewer when it has fewer); false when it cannot be opened.
bool read_prefix(const std::string &path, uint64_t n, std::string &out);

// What boardsim prints after the program's own output: how the program ended, under which
// scenario (label), and what the board saw.
void print_summary(const nlohmann::json &report, const RunInfo &run, const std::string &label);

// Each prints its part of the board, or nothing when that part saw no traffic.
void print_uart_summary(const nlohmann::json &report);
void print_flash_summary(const nlohmann::json &report);
void print_i2c_summary(const nlohmann::json &report);

// A text with control characters shown as C escapes ("\r:M0:ID 4\r").
std::string escaped(const std::string &text);

} // namespace boardsim
