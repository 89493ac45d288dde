// The trace's lines as text: one JSON object a line, its keys sorted by name, written straight
// into a buffer without building the object first. The trace (trace.h) decides where each line
// goes; this is only how a line reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct spi_ioc_transfer;

namespace boardsim {

// One trace line written as text, key by key, in the order the line shows them: sorted by name,
// as every line of the trace has always been (readers and tests compare lines byte for byte).
// "n" and "t_ns" go in at their place by themselves. The text goes into a buffer of the trace's
// own, which grows to the longest line and is then reused: a line costs no allocation.
class TraceLine {
  public:
    TraceLine(std::string &out, uint64_t n, uint64_t t_ns);
    // Written in place at at, where cap bytes are free; a longer line moves to out.
    TraceLine(std::string &out, char *at, size_t cap, uint64_t n, uint64_t t_ns);
    // Each takes the key as the literal it is.
    template <size_t N> TraceLine &text(const char (&name)[N], std::string_view value) {
        key(name);
        put_text(value); // a JSON string, escaped
        return *this;
    }
    // A string literal of the code's own that needs no escape (a record's "ev").
    template <size_t N, size_t M>
    TraceLine &literal(const char (&name)[N], const char (&value)[M]) {
        key(name);
        char *p = room(M + 1);
        p[0] = '"';
        std::memcpy(p + 1, value, M - 1);
        p[M] = '"';
        written(M + 1);
        return *this;
    }
    template <size_t N> TraceLine &number(const char (&name)[N], uint64_t value) {
        key(name);
        put_unsigned(value);
        return *this;
    }
    template <size_t N> TraceLine &signed_number(const char (&name)[N], int64_t value) {
        key(name);
        if (value < 0) {
            put('-');
            put_unsigned(uint64_t{0} - static_cast<uint64_t>(value));
        } else {
            put_unsigned(static_cast<uint64_t>(value));
        }
        return *this;
    }
    template <size_t N> TraceLine &boolean(const char (&name)[N], bool value) {
        key(name);
        put(value ? "true" : "false", value ? 4 : 5);
        return *this;
    }
    // "0a1b...", two digits a byte.
    template <size_t N> TraceLine &hex(const char (&name)[N], const uint8_t *bytes, size_t n) {
        key(name);
        put_hex(bytes, n);
        return *this;
    }
    // "0x1f"
    template <size_t N> TraceLine &hex32(const char (&name)[N], uint32_t value) {
        key(name);
        put_hex32(value);
        return *this;
    }
    // A value already written as JSON text (the start of an array, say).
    template <size_t N> TraceLine &raw(const char (&name)[N], std::string_view json_text) {
        key(name);
        put(json_text.data(), json_text.size());
        return *this;
    }
    // Closes the line with its newline; the text is then whole, until the next line begins.
    std::string_view end();
    // A line written whole through a pointer, "n" and "t_ns" among it, for the records the trace
    // writes most: room for up to n bytes after the "{", and then the end of what was written.
    char *whole(size_t n) { return room(n); }
    std::string_view whole_end(const char *end) {
        len_ = static_cast<size_t>(end - base_);
        n_done_ = true;
        t_done_ = true;
        return {base_, len_};
    }
    uint64_t n() const { return n_; }
    uint64_t t_ns() const { return t_ns_; }

    // Room for n more bytes; written(n) counts them in.
    char *room(size_t n) {
        if (len_ + n > cap_) {
            grow(len_ + n);
        }
        return base_ + len_;
    }
    void written(size_t n) { len_ += n; }
    void put(const char *bytes, size_t n) {
        std::memcpy(room(n), bytes, n);
        len_ += n;
    }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put_unsigned(uint64_t v);

  private:
    // Whether a key sorts after "n" and after "t_ns" (names are the code's own literals).
    static bool after_n(const char *k) { return k[0] > 'n' || (k[0] == 'n' && k[1] != '\0'); }
    static bool after_t_ns(const char *k) {
        return k[0] > 't' ||
               (k[0] == 't' && (k[1] > '_' || (k[1] == '_' && std::strcmp(k + 2, "ns") > 0)));
    }
    // Inlined, so that each key's checks and copy are fixed at compile time: a line has about
    // ten of them, and they are most of what writing it costs.
    template <size_t N> [[gnu::always_inline]] void key(const char (&name)[N]) {
        if (!n_done_ && after_n(name)) {
            put_n();
        }
        if (!t_done_ && after_t_ns(name)) {
            put_t_ns();
        }
        char *p = room(N + 3);
        size_t k = 0;
        if (len_ > 1) {
            p[k++] = ',';
        }
        p[k++] = '"';
        std::memcpy(p + k, name, N - 1);
        k += N - 1;
        p[k++] = '"';
        p[k++] = ':';
        len_ += k;
    }
    void put_n();
    void put_t_ns();
    void put_text(std::string_view value);
    void put_hex(const uint8_t *bytes, size_t n);
    void put_hex32(uint32_t value);

    void grow(size_t n);

    std::string &out_;
    char *base_;
    size_t cap_;
    size_t len_ = 0;
    uint64_t n_;
    uint64_t t_ns_;
    bool n_done_ = false;
    bool t_done_ = false;
};

// A register write as the FPGA took it from one chip-select window (fpga.cpp).
struct RegWriteRecord {
    uint64_t n;
    uint64_t t_ns;
    uint32_t address;
    uint32_t value;
    uint8_t select;
    uint8_t byte5;
    bool has_target; // the select byte names one target
    uint32_t target;
};

// An SPI message as spidev took it (spidev.cpp): refused (why is not empty: nothing moved), or
// moved, with total bytes each way.
struct SpiRecord {
    uint64_t n;
    uint64_t t_ns;
    uint64_t start_ns;
    uint32_t request;
    uint32_t hz;
    const spi_ioc_transfer *transfers;
    unsigned count;
    const uint8_t *out;
    const uint8_t *in;
    size_t total;
    const char *errno_text; // refused: the errno's name
    std::string_view refused;
    const char *late_errno = nullptr; // moved, then failed (a bad rx buffer): the errno's name
};

std::string hex_bytes(const uint8_t *bytes, size_t n);
// The lines of the two records, as the trace writes them.
std::string_view reg_write_line(TraceLine &l, const RegWriteRecord &r);
std::string_view spi_line(TraceLine &l, const SpiRecord &r);
std::string hex32(uint32_t value);

} // namespace boardsim
