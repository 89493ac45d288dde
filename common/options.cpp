#include "common/options.h"

#include "common/getopt_integer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace boardtools {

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

// Stores a value for an option; the error when the value is not one the option takes.
option_error take_value(const option_def &def, const char *value, option_value *out) {
    if (value == nullptr) {
        return option_error::missing_value;
    }
    if (*value == '\0') {
        return option_error::empty_value;
    }
    if (def.kind == option_kind::number) {
        uint64_t number = 0;
        if (getopt_integer(value, &number) != 0 || number < def.min_value ||
            number > def.max_value) {
            return option_error::bad_number;
        }
        out->number = number;
    }
    out->text = value;
    out->seen = true;
    return option_error::none;
}

// Notes an error; only the first one is kept, for the line that names it.
void note_error(options_result &r, option_error error, const char *word, const option_def *def,
                char short_name, const char *value) {
    if (r.error == option_error::none) {
        r.error = error;
        r.error_word = word;
        r.error_def = def;
        r.error_short = short_name;
        r.error_value = value;
    }
    r.ok = false;
}

// The option as it was given: "-D" or "--device".
void print_option_name(const options_result &r) {
    if (r.error_short != '\0') {
        printf("-%c", r.error_short);
    } else {
        printf("--%s", r.error_def->long_name);
    }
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

options_result read_options(int argc, char *argv[], const option_def *defs, size_t n,
                            option_value *values) {
    for (size_t i = 0; i < n; ++i) {
        values[i] = {false, nullptr, 0};
    }
    options_result r = {true, 1, option_error::none, nullptr, nullptr, nullptr, '\0'};
    // The arguments seen so far are argv[first..i-1]; each option's words are moved in front of
    // them as it is read, so that both keep their order.
    int first = 1;
    int i = 1;
    while (i < argc) {
        char *const word = argv[i];
        if (std::strcmp(word, "--") == 0) {
            std::rotate(argv + first, argv + i, argv + i + 1);
            r.first_arg = first + 1;
            return r;
        }
        if (word[0] != '-' || word[1] == '\0') {
            ++i; // an argument
            continue;
        }
        int next = i + 1; // the word after this option's words
        size_t index = 0;
        if (word[1] == '-') {
            const char *name = word + 2;
            const char *equals = std::strchr(name, '=');
            const size_t len =
                equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
            const option_def *def = find_long(defs, n, name, len, &index);
            const char *value = equals != nullptr ? equals + 1 : nullptr;
            if (def == nullptr) {
                note_error(r, option_error::unknown, word, nullptr, '\0', nullptr);
            } else if (def->kind == option_kind::flag) {
                values[index].seen = true;
                if (value != nullptr) {
                    note_error(r, option_error::flag_with_value, word, def, '\0', value);
                }
            } else {
                if (value == nullptr && next < argc) {
                    value = argv[next++];
                }
                if (const option_error e = take_value(*def, value, &values[index]);
                    e != option_error::none) {
                    note_error(r, e, word, def, '\0', value);
                }
            }
        } else {
            // Short options: flags may share the word, and an option with a value takes the
            // rest of the word or, when that is empty, the next word.
            for (const char *c = word + 1; *c != '\0'; ++c) {
                const option_def *def = find_short(defs, n, *c, &index);
                if (def == nullptr) {
                    note_error(r, option_error::unknown, word, nullptr, *c, nullptr);
                    continue;
                }
                if (def->kind == option_kind::flag) {
                    values[index].seen = true;
                    continue;
                }
                const char *value = c[1] != '\0' ? c + 1 : nullptr;
                if (value == nullptr && next < argc) {
                    value = argv[next++];
                }
                if (const option_error e = take_value(*def, value, &values[index]);
                    e != option_error::none) {
                    note_error(r, e, word, def, *c, value);
                }
                break;
            }
        }
        std::rotate(argv + first, argv + i, argv + next);
        first += next - i;
        i = next;
    }
    r.first_arg = first;
    return r;
}

void print_option_error(const options_result &r) {
    switch (r.error) {
    case option_error::none:
        return;
    case option_error::unknown:
        if (r.error_short != '\0') {
            printf("Unknown option \"-%c\"\n", r.error_short);
        } else {
            printf("Unknown option \"%s\"\n", r.error_word);
        }
        return;
    case option_error::missing_value:
        (void)fputs("Option ", stdout);
        print_option_name(r);
        puts(" needs a value");
        return;
    case option_error::empty_value:
        (void)fputs("Option ", stdout);
        print_option_name(r);
        puts(" needs a value, not an empty word");
        return;
    case option_error::flag_with_value:
        printf("Option --%s takes no value: \"%s\"\n", r.error_def->long_name, r.error_word);
        return;
    case option_error::bad_number:
        (void)fputs("Option ", stdout);
        print_option_name(r);
        printf(" takes a number from %llu to %llu, not \"%s\"\n",
               static_cast<unsigned long long>(r.error_def->min_value),
               static_cast<unsigned long long>(r.error_def->max_value), r.error_value);
        return;
    }
}

command_line read_command_line(const tool_help &tool, int &argc, char **&argv,
                               const option_def *defs, size_t n, option_value *values) {
    const options_result read = read_options(argc, argv, defs, n, values);
    argc -= read.first_arg - 1;
    argv += read.first_arg - 1;
    command_line line = {false, read.ok};
    if (!read.ok) {
        print_option_error(read);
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
            puts("Options may stand before, between or after the arguments; \"--\" ends them.");
            (void)fputs(tool.exit_statuses, stdout);
            line.answered = true;
        } else if (std::strcmp(defs[i].long_name, version_option.long_name) == 0) {
            printf("%s (boardtools) %s\n", tool.program, boardtools_version);
            line.answered = true;
        }
    }
    return line;
}

namespace {

// "fileaddress", "iicaddress and fileaddress", "subcard, start-address and bitstream-file".
void print_names(const char *const *names, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char *gap = i == 0 ? "" : i + 1 == n ? " and " : ", ";
        printf("%s%s", gap, names[i]);
    }
}

} // namespace

bool check_argument_count(const char *program, int argc, char *const argv[],
                          const char *const *names, size_t n) {
    const auto given = static_cast<size_t>(argc > 0 ? argc - 1 : 0);
    if (given < n) {
        (void)fputs(n - given == 1 ? "Missing argument " : "Missing arguments ", stdout);
        print_names(names + given, n - given);
        putchar('\n');
        return false;
    }
    if (given > n) {
        printf("Unexpected argument \"%s\": %s takes %zu argument%s\n", argv[n + 1], program, n,
               n == 1 ? "" : "s");
        return false;
    }
    return true;
}

bool read_number_argument(const number_argument &argument, const char *word, uint64_t *value) {
    uint64_t number = 0;
    if (getopt_integer(word, &number) != 0) {
        printf("Wrong %s \"%s\": not a number (decimal, or hexadecimal after 0x)\n", argument.name,
               word);
        return false;
    }
    if (number < argument.min_value || number > argument.max_value) {
        printf("Wrong %s \"%s\": not from %s\n", argument.name, word, argument.range);
        return false;
    }
    *value = number;
    return true;
}

} // namespace boardtools
