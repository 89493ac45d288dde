#include "options.h"

#include "getopt_integer.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t help_column = 24; // where the help text of an option starts

const option_def *find_long(const option_def *defs, size_t n, const char *name, size_t len,
                            size_t *index) {
    for (size_t i = 0; i < n; ++i) {
        if (std::strlen(defs[i].long_name) == len &&
            std::strncmp(defs[i].long_name, name, len) == 0) {
            *index = i;
            return &defs[i];
        }
    }
    return nullptr;
}

const option_def *find_short(const option_def *defs, size_t n, char name, size_t *index) {
    for (size_t i = 0; i < n; ++i) {
        if (defs[i].short_name != '\0' && defs[i].short_name == name) {
            *index = i;
            return &defs[i];
        }
    }
    return nullptr;
}

// Stores a value for an option; false when the value is not one the option takes.
bool take_value(const option_def &def, const char *value, option_value *out) {
    if (value == nullptr || *value == '\0') {
        return false;
    }
    if (def.kind == option_kind::number) {
        uint64_t number = 0;
        if (getopt_integer(value, &number) != 0 || number < def.min_value ||
            number > def.max_value) {
            return false;
        }
        out->number = number;
    }
    out->text = value;
    out->seen = true;
    return true;
}

// One line per option: "  -D, --device PATH      help".
void print_option_help(const option_def *defs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const option_def &s = defs[i];
        char left[help_column * 2] = {};
        const char *value = s.value_name != nullptr ? s.value_name : "";
        const char *gap = s.value_name != nullptr ? " " : "";
        if (s.short_name != '\0') {
            (void)snprintf(left, sizeof left, "  -%c, --%s%s%s", s.short_name, s.long_name, gap,
                           value);
        } else {
            (void)snprintf(left, sizeof left, "      --%s%s%s", s.long_name, gap, value);
        }
        printf("%-*s%s\n", static_cast<int>(help_column), left, s.help);
    }
}

} // namespace

options_result read_options(int argc, char *const argv[], const option_def *defs, size_t n,
                            option_value *values) {
    for (size_t i = 0; i < n; ++i) {
        values[i] = {false, nullptr, 0};
    }
    bool ok = true;
    int i = 1;
    while (i < argc) {
        const char *word = argv[i];
        if (std::strcmp(word, "--") == 0) {
            ++i;
            break;
        }
        if (word[0] != '-' || word[1] == '\0') {
            break; // the first argument
        }
        ++i;
        size_t index = 0;
        const option_def *def = nullptr;
        const char *attached = nullptr; // a value in the same word, after '=' or the letter
        if (word[1] == '-') {
            const char *name = word + 2;
            const char *equals = std::strchr(name, '=');
            const size_t len =
                equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
            def = find_long(defs, n, name, len, &index);
            attached = equals != nullptr ? equals + 1 : nullptr;
        } else {
            def = find_short(defs, n, word[1], &index);
            attached = word[2] != '\0' ? word + 2 : nullptr;
        }
        if (def == nullptr) {
            ok = false;
            continue;
        }
        if (def->kind == option_kind::flag) {
            if (attached != nullptr) {
                ok = false;
                continue;
            }
            values[index].seen = true;
            continue;
        }
        const char *value = attached;
        if (value == nullptr && i < argc) {
            value = argv[i];
            ++i;
        }
        if (!take_value(*def, value, &values[index])) {
            ok = false;
        }
    }
    return {ok, i};
}

command_line read_command_line(const tool_help &tool, int &argc, char **&argv,
                               const option_def *defs, size_t n, option_value *values) {
    const options_result read = read_options(argc, argv, defs, n, values);
    argc -= read.first_arg - 1;
    argv += read.first_arg - 1;
    command_line line = {false, read.ok};
    if (!read.ok) {
        return line;
    }
    for (size_t i = 0; i < n && !line.answered; ++i) {
        if (!values[i].seen) {
            continue;
        }
        if (std::strcmp(defs[i].long_name, help_option.long_name) == 0) {
            (void)fputs(tool.usage, stdout);
            puts("Options:");
            print_option_help(defs, n);
            (void)fputs(tool.exit_statuses, stdout);
            line.answered = true;
        } else if (std::strcmp(defs[i].long_name, version_option.long_name) == 0) {
            printf("%s (boardtools) %s\n", tool.program, boardtools_version);
            line.answered = true;
        }
    }
    return line;
}
