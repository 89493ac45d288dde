#include "scenario.h"

#include <cerrno>
#include <cstring>

namespace boardsim {

namespace {

struct ErrnoName {
    const char *name;
    int value;
};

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
};

std::string join(const std::string &path, const std::string &key) {
    return path.empty() ? key : path + "." + key;
}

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
    for (const auto &item : value_.items()) {
        bool known = false;
        for (const char *k : keys) {
            known = known || item.key() == k;
        }
        if (!known) {
            fail(item.key(), "unknown key");
        }
    }
}

void Section::fail(const std::string &key, const std::string &what) const {
    throw ScenarioError(file_ + ": " + join(path_, key) + ": " + what);
}

uint64_t Section::get_uint(const char *key, uint64_t fallback) const {
    return has(key) ? parse_number(value_.at(key), *this, key) : fallback;
}

int64_t Section::get_int(const char *key, int64_t fallback) const {
    if (!has(key)) {
        return fallback;
    }
    const json &v = value_.at(key);
    if (!v.is_number_integer()) {
        fail(key, "must be an integer");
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

uint64_t Section::get_us_as_ns(const char *key, uint64_t fallback_ns) const {
    constexpr uint64_t ns_per_us = 1000;
    constexpr uint64_t max_us = 1000000;
    if (!has(key)) {
        return fallback_ns;
    }
    const uint64_t us = parse_number(value_.at(key), *this, key);
    if (us > max_us) {
        fail(key, "at most 1000000 microseconds (one second)");
    }
    return us * ns_per_us;
}

uint64_t Section::get_count_or_never(const char *key, uint64_t fallback) const {
    if (!has(key)) {
        return fallback;
    }
    const json &v = value_.at(key);
    if (v.is_string() && v.get<std::string>() == "never") {
        return never;
    }
    return parse_number(v, *this, key);
}

Section Section::child(const char *key) const {
    if (!has(key)) {
        fail(key, "missing");
    }
    return Section(value_.at(key), file_, join(path_, key));
}

uint64_t parse_number(const json &value, const Section &where, const std::string &key) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        if (value.get<int64_t>() < 0) {
            where.fail(key, "must not be negative");
        }
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool hex = text.size() > 2 && text[0] == '0' && text[1] == 'x';
        const std::string digits = hex ? text.substr(2) : text;
        const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (!digits.empty() && digits.find_first_not_of(allowed) == std::string::npos &&
            digits.size() <= (hex ? 16U : 19U)) {
            return std::stoull(digits, nullptr, hex ? 16 : 10);
        }
    }
    where.fail(key, "must be a number (decimal, or hexadecimal as \"0x...\")");
}

int parse_errno(const json &value, const Section &where, const std::string &key) {
    if (value.is_string()) {
        for (const auto &e : errno_names) {
            if (value.get<std::string>() == e.name) {
                return e.value;
            }
        }
        where.fail(key, "unknown errno name \"" + value.get<std::string>() + "\"");
    }
    if (value.is_number_integer() && value.get<int64_t>() > 0) {
        return static_cast<int>(value.get<int64_t>());
    }
    where.fail(key, "must be an errno name such as \"EIO\"");
}

const char *errno_name(int err) {
    for (const auto &e : errno_names) {
        if (e.value == err) {
            return e.name;
        }
    }
    return "errno";
}

} // namespace boardsim
