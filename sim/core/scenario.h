// Reading a scenario file: a small JSON document that says how the simulated board behaves.
// Every reader names the keys it takes; anything else is refused with the file and the key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace boardsim {

using json = nlohmann::json;

class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One object of the scenario, with the dotted path that leads to it ("flash.targets.1").
class Section {
  public:
    Section(const json &value, std::string file, std::string path);

    const json &value() const { return value_; }
    const std::string &path() const { return path_; }
    const std::string &file() const { return file_; }
    bool has(const char *key) const;

    // Refuses every key that is not in the list.
    void allow_only(std::initializer_list<const char *> keys) const;
    void allow_only(const std::vector<std::string> &keys) const;

    // Whole numbers from min to max; anything else is refused, with the range.
    uint64_t get_uint(const char *key, uint64_t fallback, uint64_t min = 0,
                      uint64_t max = UINT64_MAX) const;
    int64_t get_int(const char *key, int64_t fallback, int64_t min, int64_t max) const;
    bool get_bool(const char *key, bool fallback) const;
    std::string get_string(const char *key, const std::string &fallback) const;
    // A time in microseconds, at most one second, returned in nanoseconds.
    uint64_t get_us_as_ns(const char *key, uint64_t fallback_ns) const;
    // A whole number from min to max, or "never" (returned as UINT64_MAX).
    uint64_t get_count_or_never(const char *key, uint64_t fallback, uint64_t min = 0,
                                uint64_t max = UINT64_MAX) const;
    Section child(const char *key) const;
    // The child, or an empty object under that name when the key is not there, so that every
    // key of it takes its default.
    Section child_or_empty(const char *key) const;

    [[noreturn]] void fail(const std::string &key, const std::string &what) const;

  private:
    const json &value_;
    std::string file_;
    std::string path_;
};

constexpr uint64_t never = UINT64_MAX;

// Reads a scenario file: JSON in which no object has a key twice.
json read_scenario_file(const std::string &file);
// The same for a scenario's text already read; file names it in a refusal.
json parse_scenario_text(const std::string &text, const std::string &file);
// The text of a scenario file, which must be a regular file: the path is looked at before the
// open, so that a FIFO is never opened, and the descriptor after it. ScenarioError otherwise.
std::string read_scenario_text(const std::string &file);
// What a file that is not a regular file is, for a refusal: "a directory", "a FIFO", ...
const char *file_kind(unsigned mode);

// Opens a file that must be a regular file, as every reader of the simulator does: the path is
// looked at before the open, so that a FIFO is never opened, and the descriptor after it.
// opened: file is open and status is its own; not_regular: status says what it is (file_kind);
// otherwise the call named failed, with errno set, and file is nullptr.
enum class OpenRegular { opened, stat_failed, open_failed, fstat_failed, not_regular };
OpenRegular open_regular(const std::string &path, const char *mode, FILE *&file,
                         struct stat &status);

// Reads a whole number from min to max, given as a JSON number or as a text ("0x50", "80").
uint64_t parse_number(const json &value, const Section &where, const std::string &key,
                      uint64_t min = 0, uint64_t max = UINT64_MAX);
// Whether value is a whole number from min to max, as parse_number reads it.
bool whole_number_in(const json &value, uint64_t min, uint64_t max);
// "a whole number from 1 to 7", as the refusals say it.
std::string whole_number(uint64_t min, uint64_t max);
// Reads an errno name ("EIO") or a number from 1 to 4095.
int parse_errno(const json &value, const Section &where, const std::string &key);
const char *errno_name(int err);
// Reads a signal name ("SIGTERM").
int parse_signal(const json &value, const Section &where, const std::string &key);
const char *signal_name(int signal);

} // namespace boardsim
