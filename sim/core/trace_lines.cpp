#include "sim/core/trace_lines.h"

#include "sim/core/json_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <linux/spi/spidev.h>

namespace boardsim {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Both digits of each byte value, and of each number below 100: one look-up writes two.
constexpr auto hex_pairs = [] {
    std::array<char, 512> t = {};
    for (size_t b = 0; b < 256; ++b) {
        t[2 * b] = hex_digits[b >> 4];
        t[2 * b + 1] = hex_digits[b & 0x0F];
    }
    return t;
}();
constexpr char decimal_pairs[] = "00010203040506070809101112131415161718192021222324252627282930"
                                 "31323334353637383940414243444546474849505152535455565758596061"
                                 "6263646566676869707172737475767778798081828384858687888990919293"
                                 "949596979899";
// The two digits of n < 100.
const char *decimal_pair(size_t n) {
    return decimal_pairs + 2 * n;
}

// The longest text of a number: 20 decimal digits, or "0x" and 8 hex digits in quotes.
constexpr size_t decimal_max = 20;
constexpr size_t hex32_max = 12;

// The eight digits of v < 10^8, leading zeros and all. v * ceil(2^48 / 10^6) holds v / 10^6
// above bit 48 and the rest as a fraction below it, above the exact value by less than
// 10^-7, so that each product of the fraction by 100 lifts the next two digits out exactly.
void put_eight_digits(char *p, uint32_t v) {
    constexpr uint64_t fraction = (uint64_t{1} << 48) - 1;
    uint64_t y = uint64_t{v} * 281474977U;
    for (size_t i = 0; i < 4; ++i) {
        std::memcpy(p + 2 * i, decimal_pair(y >> 48), 2);
        y = (y & fraction) * 100;
    }
}

// v in decimal at p; returns the end. Most numbers of a line are below 100 (a length, a select
// byte) and take one branch; the others are written from the last digit, eight at a time while
// more than eight are left, then two at a time.
char *put_decimal(char *p, uint64_t v) {
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100) {
        std::memcpy(p, decimal_pair(v), 2);
        return p + 2;
    }
    static constexpr uint64_t powers[20] = {1U,
                                            10U,
                                            100U,
                                            1000U,
                                            10000U,
                                            100000U,
                                            1000000U,
                                            10000000U,
                                            100000000U,
                                            1000000000U,
                                            10000000000U,
                                            100000000000U,
                                            1000000000000U,
                                            10000000000000U,
                                            100000000000000U,
                                            1000000000000000U,
                                            10000000000000000U,
                                            100000000000000000U,
                                            1000000000000000000U,
                                            10000000000000000000U};
    // The decimal digits from the binary ones: log10(2) is close to 1233 / 4096.
    const auto guess = static_cast<size_t>(std::bit_width(v) * 1233 >> 12);
    const size_t digits = guess + (v >= powers[guess] ? 1 : 0);
    char *const end = p + digits;
    char *q = end;
    while (v >= 100000000U) {
        q -= 8;
        put_eight_digits(q, static_cast<uint32_t>(v % 100000000U));
        v /= 100000000U;
    }
    auto rest = static_cast<uint32_t>(v);
    while (rest >= 100) {
        q -= 2;
        std::memcpy(q, decimal_pair(rest % 100), 2);
        rest /= 100;
    }
    if (rest >= 10) {
        std::memcpy(q - 2, decimal_pair(rest), 2);
    } else {
        q[-1] = static_cast<char>('0' + rest);
    }
    return end;
}

// "0x1f": the value in quotes, in hex without leading zeros, two digits a step from the last.
char *put_hex32_text(char *p, uint32_t value) {
    const size_t digits = std::max<size_t>(1, (static_cast<size_t>(std::bit_width(value)) + 3) / 4);
    p[0] = '"';
    p[1] = '0';
    p[2] = 'x';
    char *q = p + 3 + digits;
    *q = '"';
    for (size_t left = digits; left >= 2; left -= 2) {
        q -= 2;
        std::memcpy(q, hex_pairs.data() + 2 * size_t{value & 0xFF}, 2);
        value >>= 8;
    }
    if (digits % 2 != 0) {
        q[-1] = hex_digits[value & 0x0F];
    }
    return p + digits + 4;
}

// "0a1b...": two digits a byte, in quotes.
char *put_hex_text(char *p, const uint8_t *bytes, size_t n) {
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(p + 2 * i, hex_pairs.data() + 2 * size_t{bytes[i]}, 2);
    }
    p += 2 * n;
    *p++ = '"';
    return p;
}

// Whether two transfers have the same text in a trace line: the same fields, and each buffer
// given or not alike.
bool same_fields(const spi_ioc_transfer &a, const spi_ioc_transfer &b) {
    return a.len == b.len && a.speed_hz == b.speed_hz && a.delay_usecs == b.delay_usecs &&
           a.bits_per_word == b.bits_per_word && a.cs_change == b.cs_change &&
           a.tx_nbits == b.tx_nbits && a.rx_nbits == b.rx_nbits &&
           a.word_delay_usecs == b.word_delay_usecs && a.pad == b.pad &&
           (a.tx_buf != 0) == (b.tx_buf != 0) && (a.rx_buf != 0) == (b.rx_buf != 0);
}

// A line's text written through a pointer into room made for the longest it can be.
struct Cursor {
    char *p;
    template <size_t N> void literal(const char (&text)[N]) {
        std::memcpy(p, text, N - 1);
        p += N - 1;
    }
    void decimal(uint64_t v) { p = put_decimal(p, v); }
    void hex32(uint32_t v) { p = put_hex32_text(p, v); }
    void hex(const uint8_t *bytes, size_t n) { p = put_hex_text(p, bytes, n); }
    // A JSON string: at most six bytes for each of value's, and the quotes.
    void text(std::string_view value) {
        *p++ = '"';
        escape_json(value, [this](const char *bytes, size_t n) {
            std::memcpy(p, bytes, n);
            p += n;
        });
        *p++ = '"';
    }
};

} // namespace

TraceLine::TraceLine(std::string &out, uint64_t n, uint64_t t_ns)
    : out_(out), base_(out.data()), cap_(out.size()), n_(n), t_ns_(t_ns) {
    put('{');
}

TraceLine::TraceLine(std::string &out, char *at, size_t cap, uint64_t n, uint64_t t_ns)
    : out_(out), base_(at), cap_(cap), n_(n), t_ns_(t_ns) {
    put('{');
}

// Room for n bytes in all: in out, with what was written elsewhere copied over.
void TraceLine::grow(size_t n) {
    if (base_ != out_.data()) {
        // The line so far is in the run's buffer: it is copied before out changes.
        std::string grown(std::max(out_.size(), 2 * n), '\0');
        std::memcpy(grown.data(), base_, len_);
        out_.swap(grown);
    } else {
        out_.resize(2 * n);
    }
    base_ = out_.data();
    cap_ = out_.size();
}

void TraceLine::put_unsigned(uint64_t v) {
    char *p = room(decimal_max);
    len_ += static_cast<size_t>(put_decimal(p, v) - p);
}

void TraceLine::put_n() {
    n_done_ = true;
    put(len_ > 1 ? ",\"n\":" : "\"n\":", len_ > 1 ? 5 : 4);
    put_unsigned(n_);
}

void TraceLine::put_t_ns() {
    t_done_ = true;
    put(len_ > 1 ? ",\"t_ns\":" : "\"t_ns\":", len_ > 1 ? 8 : 7);
    put_unsigned(t_ns_);
}

void TraceLine::put_text(std::string_view value) {
    put('"');
    escape_json(value, [this](const char *bytes, size_t n) { put(bytes, n); });
    put('"');
}

void TraceLine::put_hex(const uint8_t *bytes, size_t n) {
    char *p = room(2 * n + 2);
    len_ += static_cast<size_t>(put_hex_text(p, bytes, n) - p);
}

void TraceLine::put_hex32(uint32_t value) {
    char *p = room(hex32_max);
    len_ += static_cast<size_t>(put_hex32_text(p, value) - p);
}

std::string_view TraceLine::end() {
    if (!n_done_) {
        put_n();
    }
    if (!t_done_) {
        put_t_ns();
    }
    put("}\n", 2);
    return {base_, len_};
}

// The two lines of nearly every operation, written whole through a pointer: keys in order as
// TraceLine writes them ("n" and "t_ns" among them), each number and text written once.
std::string_view reg_write_line(TraceLine &l, const RegWriteRecord &r) {
    constexpr size_t longest = 128 + 4 * decimal_max + 2 * hex32_max;
    Cursor c{l.whole(longest)};
    c.literal("\"addr\":");
    c.hex32(r.address);
    c.literal(",\"byte5\":");
    c.decimal(r.byte5);
    c.literal(",\"ev\":\"reg_write\",\"n\":");
    c.decimal(l.n());
    c.literal(",\"select\":");
    c.decimal(r.select);
    c.literal(",\"t_ns\":");
    c.decimal(l.t_ns());
    if (r.has_target) {
        c.literal(",\"target\":");
        c.decimal(r.target);
    }
    c.literal(",\"value\":");
    c.hex32(r.value);
    c.literal("}\n");
    return l.whole_end(c.p);
}

namespace {

// A transfer's object at its longest: every key, each number at its widest.
constexpr size_t transfer_longest = 256;

// The room an SPI message's line takes at its longest: each text escaped at six bytes a byte,
// each number at its widest, the bytes each way and every transfer's object.
size_t spi_line_longest(const SpiRecord &r, std::string_view errno_name, bool moved) {
    return 256 + 6 * (errno_name.size() + r.refused.size()) + 6 * decimal_max + 2 * hex32_max +
           (moved ? 4 * r.total : 0) + transfer_longest * r.count;
}

// One transfer as an object: its keys in order, and the fields that are not 0 beside len, rx
// and tx.
void put_transfer(Cursor &c, const spi_ioc_transfer &t) {
    c.literal("{");
    bool first = true;
    const auto key = [&](const auto &name) {
        if (!first) {
            c.literal(",");
        }
        first = false;
        c.literal(name);
    };
    const auto nonzero = [&](const auto &name, unsigned value) {
        if (value != 0) {
            key(name);
            c.decimal(value);
        }
    };
    const auto flag = [&](const auto &name, bool value) {
        key(name);
        if (value) {
            c.literal("true");
        } else {
            c.literal("false");
        }
    };
    nonzero("\"bits_per_word\":", t.bits_per_word);
    nonzero("\"cs_change\":", t.cs_change);
    nonzero("\"delay_usecs\":", t.delay_usecs);
    key("\"len\":");
    c.decimal(t.len);
    nonzero("\"pad\":", t.pad);
    flag("\"rx\":", t.rx_buf != 0);
    nonzero("\"rx_nbits\":", t.rx_nbits);
    nonzero("\"speed_hz\":", t.speed_hz);
    flag("\"tx\":", t.tx_buf != 0);
    nonzero("\"tx_nbits\":", t.tx_nbits);
    nonzero("\"word_delay_usecs\":", t.word_delay_usecs);
    c.literal("}");
}

// The transfers as the objects of an array, without its brackets. A batch's transfers are
// mostly alike: one with the same fields as the one before has the same text, which is copied.
void put_transfers(Cursor &c, const spi_ioc_transfer *transfers, unsigned count) {
    const spi_ioc_transfer *before = nullptr;
    const char *before_text = nullptr;
    size_t before_len = 0;
    for (unsigned i = 0; i < count; ++i) {
        const spi_ioc_transfer &t = transfers[i];
        if (i > 0) {
            c.literal(",");
        }
        if (before != nullptr && same_fields(*before, t)) {
            std::memcpy(c.p, before_text, before_len);
            c.p += before_len;
            continue;
        }
        char *const text = c.p;
        put_transfer(c, t);
        before = &t;
        before_text = text;
        before_len = static_cast<size_t>(c.p - text);
    }
}

} // namespace

std::string_view spi_line(TraceLine &l, const SpiRecord &r) {
    const bool moved = r.errno_text == nullptr;
    const char *const errno_text = moved ? r.late_errno : r.errno_text;
    const std::string_view errno_name = errno_text != nullptr ? errno_text : "";
    Cursor c{l.whole(spi_line_longest(r, errno_name, moved))};
    if (errno_text != nullptr) {
        c.literal("\"errno\":");
        c.text(errno_name);
        c.literal(",");
    }
    c.literal("\"ev\":\"spi\",\"hz\":");
    c.decimal(r.hz);
    if (moved) {
        c.literal(",\"in\":");
        c.hex(r.in, r.total);
    }
    c.literal(",\"n\":");
    c.decimal(l.n());
    if (moved) {
        c.literal(",\"out\":");
        c.hex(r.out, r.total);
    } else {
        c.literal(",\"refused\":");
        c.text(r.refused);
    }
    c.literal(",\"req\":");
    c.hex32(r.request);
    if (moved && r.late_errno == nullptr) {
        c.literal(",\"result\":");
        c.decimal(r.total);
    } else {
        c.literal(",\"result\":-1");
    }
    c.literal(",\"start_ns\":");
    c.decimal(r.start_ns);
    c.literal(",\"t_ns\":");
    c.decimal(l.t_ns());
    c.literal(",\"transfers\":[");
    put_transfers(c, r.transfers, r.count);
    c.literal("]}\n");
    return l.whole_end(c.p);
}

std::string hex_bytes(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

} // namespace boardsim
