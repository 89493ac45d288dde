/*
 * Reads a scenario's JSON and hands out its values checked for type and range; what does not fit
 * is thrown as a ScenarioError that names the file and the dotted path of the key.
 * read_scenario_file loads the text and parses it with DuplicateKeys watching. A Section wraps one
 * JSON object: its child sections carry the path on, and its getters lean on parse_number or on
 * their own checks and report through fail. Two tables turn the names of errnos and signals into
 * numbers and back.
 */
#include "sim/core/scenario.h"

#include "sim/core/time_units.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace boardsim {

namespace {

struct ErrnoName {
    const char *name;
    int value;
};

// parse_errno, errno_name and the list in the refusal all read this table, so a new row reaches
// all three.
constexpr ErrnoName errno_names[] = {
    {"EIO", EIO},
    {"ENOENT", ENOENT},
    {"ENODEV", ENODEV},
    {"ENXIO", ENXIO},
    {"EBUSY", EBUSY},
    {"EACCES", EACCES},
    {"EPERM", EPERM},
    {"EINVAL", EINVAL},
    {"ETIMEDOUT", ETIMEDOUT},
    {"EREMOTEIO", EREMOTEIO},
    {"EAGAIN", EAGAIN},
    {"ENOTTY", ENOTTY},
    {"EFAULT", EFAULT},
    {"EMSGSIZE", EMSGSIZE},
    {"ESHUTDOWN", ESHUTDOWN},
    {"ENOLCK", ENOLCK},
    {"EINTR", EINTR},
    {"EISDIR", EISDIR},
};

// parse_signal spells these names out again in its message, so a new row must be added there too.
constexpr ErrnoName signal_names[] = {
    {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
    {"SIGPIPE", SIGPIPE}, {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL},
};

constexpr int64_t largest_errno = 4095; // the kernel's MAX_ERRNO

std::string join(const std::string &path, const std::string &key) {
    return path.empty() ? key : path + "." + key;
}

std::string errno_list() {
    std::string out;
    for (const auto &e : errno_names) {
        out += (out.empty() ? "" : ", ") + std::string(e.name);
    }
    return out;
}

// The number in an unsigned or non-negative integer, or in a text of decimal digits or of 0x and
// hexadecimal digits; nullopt for the rest, so 2.0, -1, "0X10" and "12 " are refused. Leading
// zeros mean nothing: "010" is 10.
std::optional<uint64_t> whole_number_value(const json &value) {
    // Asked first because is_number_integer is true for unsigned values too, and those above
    // INT64_MAX would turn negative as int64_t.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n));
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool hex = text.size() > 2 && text[0] == '0' && text[1] == 'x';
        const std::string digits = hex ? text.substr(2) : text;
        const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        // strtoull would take leading blanks and signs, and turn "-1" into the largest value;
        // checking the digits first keeps these out.
        if (!digits.empty() && digits.find_first_not_of(allowed) == std::string::npos) {
            // strtoull sets errno only when it fails, so an old ERANGE would refuse a good number.
            errno = 0;
            const unsigned long long n = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
            if (errno != ERANGE) {
                return n;
            }
        }
    }
    return std::nullopt;
}

// The refusal of a value that is not a whole number from min to max; the ways to write one are
// said where the value is no number at all.
std::string number_refusal(const json &value, uint64_t min, uint64_t max) {
    std::string text = "must be " + whole_number(min, max);
    if (!whole_number_value(value) && !value.is_number_integer()) {
        text += " (decimal, or hexadecimal as \"0x...\")";
    }
    return text;
}

// Sees every key of every object as the parser meets it, to refuse one that comes twice (a JSON
// document keeps only the last, so the first would be ignored without a word).
class DuplicateKeys {
  public:
    explicit DuplicateKeys(std::string file) : file_(std::move(file)) {}

    // Keeps a stack of the open objects and arrays, one Frame each, so path() can tell where the
    // parser is. In {"a":[{},{"b":1,"b":2}]} the first {} raises the array's index to 1, and the
    // second b is refused as a.1.b. Returning true lets the parser keep what it read.
    bool operator()(int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            frames_.push_back({true, {}, "", 0});
            break;
        case json::parse_event_t::array_start:
            frames_.push_back({false, {}, "", 0});
            break;
        case json::parse_event_t::key: {
            Frame &f = frames_.back();
            f.key = parsed.get<std::string>();
            if (!f.keys.insert(f.key).second) {
                throw ScenarioError(file_ + ": " + path() + ": the key appears twice");
            }
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            // The closed frame goes first: the object or array that ended is an element of the one
            // around it, which is the frame to count in.
            frames_.pop_back();
            element_done();
            break;
        case json::parse_event_t::value:
            element_done();
            break;
        }
        return true;
    }

  private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key; // the key being read (objects)
        size_t index;    // the element being read (arrays)
    };

    void element_done() {
        if (!frames_.empty() && !frames_.back().object) {
            ++frames_.back().index;
        }
    }

    std::string path() const {
        std::string out;
        for (const Frame &f : frames_) {
            out = join(out, f.object ? f.key : std::to_string(f.index));
        }
        return out;
    }

    std::string file_;
    std::vector<Frame> frames_;
};

} // namespace

Section::Section(const json &value, std::string file, std::string path)
    : value_(value), file_(std::move(file)), path_(std::move(path)) {
    if (!value_.is_object()) {
        throw ScenarioError(file_ + ": " + (path_.empty() ? std::string("the scenario") : path_) +
                            " must be a JSON object");
    }
}

bool Section::has(const char *key) const {
    return value_.contains(key);
}

void Section::allow_only(std::initializer_list<const char *> keys) const {
    allow_only(std::vector<std::string>(keys.begin(), keys.end()));
}

void Section::allow_only(const std::vector<std::string> &keys) const {
    for (const auto &item : value_.items()) {
        bool known = false;
        for (const std::string &k : keys) {
            known = known || item.key() == k;
        }
        if (!known) {
            std::string names;
            for (const std::string &k : keys) {
                names += (names.empty() ? "" : ", ") + k;
            }
            fail(item.key(), "unknown key (the keys here are " + names + ")");
        }
    }
}

// Always throws. The getters count on it: they read the value right after the check, with no
// return between.
void Section::fail(const std::string &key, const std::string &what) const {
    throw ScenarioError(file_ + ": " + join(path_, key) + ": " + what);
}

// The fallback is returned as it is, without a check against min and max.
uint64_t Section::get_uint(const char *key, uint64_t fallback, uint64_t min, uint64_t max) const {
    return has(key) ? parse_number(value_.at(key), *this, key, min, max) : fallback;
}

int64_t Section::get_int(const char *key, int64_t fallback, int64_t min, int64_t max) const {
    if (!has(key)) {
        return fallback;
    }
    const json &v = value_.at(key);
    // Unlike get_uint this takes no numbers written as text. An unsigned value above INT64_MAX is
    // refused before the conversion: 18446744073709551615 would become -1 and could pass the
    // range.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX) ||
        v.get<int64_t>() < min || v.get<int64_t>() > max) {
        fail(key,
             "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return v.get<int64_t>();
}

bool Section::get_bool(const char *key, bool fallback) const {
    if (!has(key)) {
        return fallback;
    }
    const json &v = value_.at(key);
    if (!v.is_boolean()) {
        fail(key, "must be true or false");
    }
    return v.get<bool>();
}

std::string Section::get_string(const char *key, const std::string &fallback) const {
    if (!has(key)) {
        return fallback;
    }
    const json &v = value_.at(key);
    if (!v.is_string()) {
        fail(key, "must be a text");
    }
    return v.get<std::string>();
}

// The key is in microseconds, up to one second, but the fallback is already in nanoseconds: 250 in
// the file gives 250000, a fallback of 250 stays 250.
uint64_t Section::get_us_as_ns(const char *key, uint64_t fallback_ns) const {
    constexpr uint64_t max_us = 1000000;
    if (!has(key)) {
        return fallback_ns;
    }
    return parse_number(value_.at(key), *this, key, 0, max_us) * ns_per_us;
}

uint64_t Section::get_count_or_never(const char *key, uint64_t fallback, uint64_t min,
                                     uint64_t max) const {
    if (!has(key)) {
        return fallback;
    }
    const json &v = value_.at(key);
    if (v.is_string() && v.get<std::string>() == "never") {
        return never;
    }
    // Checked here and not left to parse_number, so that the refusal can mention "never"; the call
    // below then cannot fail.
    if (!whole_number_in(v, min, max)) {
        fail(key, number_refusal(v, min, max) + ", or \"never\"");
    }
    return parse_number(v, *this, key, min, max);
}

Section Section::child(const char *key) const {
    if (!has(key)) {
        fail(key, "missing");
    }
    return Section(value_.at(key), file_, join(path_, key));
}

Section Section::child_or_empty(const char *key) const {
    // Static, so it outlives the call whatever the Section keeps of it. A key that is there but
    // holds no object is still refused.
    static const json empty = json::object();
    return has(key) ? child(key) : Section(empty, file_, join(path_, key));
}

const char *file_kind(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a regular file";
    }
}

// On opened, file is the caller's to close and status describes the open file; otherwise file is
// null. After stat_failed, open_failed and fstat_failed errno tells the reason; after not_regular,
// status.st_mode tells the kind.
OpenRegular open_regular(const std::string &path, const char *mode, FILE *&file,
                         struct stat &status) {
    file = nullptr;
    // Looked at before opening, since opening a FIFO for reading waits for a writer.
    if (stat(path.c_str(), &status) != 0) {
        return OpenRegular::stat_failed;
    }
    if (!S_ISREG(status.st_mode)) {
        return OpenRegular::not_regular;
    }
    file = std::fopen(path.c_str(), mode);
    if (file == nullptr) {
        return OpenRegular::open_failed;
    }
    // The path may name another file by now, so the open one is asked again.
    const bool looked = fstat(fileno(file), &status) == 0;
    if (looked && S_ISREG(status.st_mode)) {
        return OpenRegular::opened;
    }
    // fclose may change errno, which the caller reads after fstat_failed.
    const int err = errno;
    std::fclose(file);
    file = nullptr;
    errno = err;
    return looked ? OpenRegular::not_regular : OpenRegular::fstat_failed;
}

std::string read_scenario_text(const std::string &file) {
    const auto cannot = [&](const std::string &why) {
        return ScenarioError(file + ": cannot read the scenario: " + why);
    };
    struct stat status = {};
    FILE *opened = nullptr;
    const OpenRegular how = open_regular(file, "re", opened, status);
    if (how == OpenRegular::not_regular) {
        throw cannot(std::string("it is ") + file_kind(status.st_mode) + ", not a regular file");
    }
    if (how != OpenRegular::opened) {
        throw cannot(std::strerror(errno));
    }
    // Owns the file from here on, so the throw below and a failed append close it as well.
    const std::unique_ptr<FILE, int (*)(FILE *)> in(opened, &std::fclose);
    std::string text;
    char chunk[4096];
    for (size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0;) {
        text.append(chunk, got);
    }
    // fread gives 0 at the end and on an error alike; only ferror tells them apart.
    if (std::ferror(in.get()) != 0) {
        throw cannot(std::strerror(errno));
    }
    return text;
}

json read_scenario_file(const std::string &file) {
    return parse_scenario_text(read_scenario_text(file), file);
}

json parse_scenario_text(const std::string &text, const std::string &file) {
    // The parser takes a NUL outside a string as the end of the text, and would read what comes
    // before it as the whole scenario.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        const size_t line_start = text.rfind('\n', nul);
        const size_t line = 1 + static_cast<size_t>(std::count(
                                    text.begin(), text.begin() + static_cast<long>(nul), '\n'));
        const size_t column = line_start == std::string::npos ? nul + 1 : nul - line_start;
        throw ScenarioError(file + ": not valid JSON: a NUL byte at line " + std::to_string(line) +
                            ", column " + std::to_string(column));
    }
    try {
        return json::parse(text, DuplicateKeys(file));
    } catch (const json::parse_error &e) {
        throw ScenarioError(file + ": not valid JSON: " + e.what());
    }
}

std::string whole_number(uint64_t min, uint64_t max) {
    // The largest uint64_t stands for no upper limit: 1 to UINT64_MAX reads "a whole number, 1 or
    // more".
    if (max == UINT64_MAX) {
        return min == 0 ? "a whole number" : "a whole number, " + std::to_string(min) + " or more";
    }
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

bool whole_number_in(const json &value, uint64_t min, uint64_t max) {
    const std::optional<uint64_t> n = whole_number_value(value);
    return n && *n >= min && *n <= max;
}

uint64_t parse_number(const json &value, const Section &where, const std::string &key, uint64_t min,
                      uint64_t max) {
    if (!whole_number_in(value, min, max)) {
        where.fail(key, number_refusal(value, min, max));
    }
    return *whole_number_value(value);
}

int parse_errno(const json &value, const Section &where, const std::string &key) {
    if (value.is_string()) {
        for (const auto &e : errno_names) {
            if (value.get<std::string>() == e.name) {
                return e.value;
            }
        }
        // A text may still be a number, "5" or "0x5"; only one that is neither gets the list of
        // names, and "9999" goes on to the range check.
        if (!whole_number_value(value)) {
            where.fail(key, "unknown errno name \"" + value.get<std::string>() + "\" (there are " +
                                errno_list() + ")");
        }
    }
    const std::optional<uint64_t> n = whole_number_value(value);
    if (!n || *n < 1 || *n > static_cast<uint64_t>(largest_errno)) {
        where.fail(key, "must be an errno name (" + errno_list() + ") or " +
                            whole_number(1, static_cast<uint64_t>(largest_errno)));
    }
    return static_cast<int>(*n);
}

const char *errno_name(int err) {
    for (const auto &e : errno_names) {
        if (e.value == err) {
            return e.name;
        }
    }
    // An errno outside the table gets this word, so the result is never null.
    return "errno";
}

} // namespace boardsim

namespace boardsim {

// Takes names only; a number is refused. fail throws, so the end of the function is not reached.
int parse_signal(const json &value, const Section &where, const std::string &key) {
    if (value.is_string()) {
        for (const auto &s : signal_names) {
            if (value.get<std::string>() == s.name) {
                return s.value;
            }
        }
    }
    where.fail(key, "must be SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT or SIGKILL");
}

const char *signal_name(int signal) {
    for (const auto &s : signal_names) {
        if (s.value == signal) {
            return s.name;
        }
    }
    return "signal";
}

} // namespace boardsim
