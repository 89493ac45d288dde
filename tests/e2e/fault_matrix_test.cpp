// The fault matrix: take a tool's normal successful run, then run it again once for every
// device operation of that run, with that one operation failing: with -1, and where a count can
// be short, with a short one. The I2C runs go twice, with a board that answers a read after a
// lost frame with nothing and with its last answer again. Then the loaders' input file fails or
// shrinks at several points, and each signal arrives at several points. Every such run must
// end, in bounded virtual time, without a crash or a sanitizer report, and must tell the truth:
// no success claimed unless the board really got everything, and nothing sent to the hardware
// once the run has decided to stop.
#include "sim/core/time_units.h"
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>

namespace {

using boardsim::ns_per_s;
using e2e::has;
using e2e::json;
using e2e::Result;

struct Injection {
    uint64_t op; // device operation number in the clean run, from 1
    long result;
    const char *err;
    bool reaches_device;
    const char *missed_frame; // the firmware board's answer after a lost frame; nullptr: none
    long len = 0;             // the bytes the operation moves in the clean run
};

std::string describe(const Injection &f) {
    std::string d = "operation " + std::to_string(f.op) + " returns " + std::to_string(f.result);
    if (f.result < 0) {
        d += std::string(" ") + f.err;
    }
    if (f.reaches_device) {
        d += ", its bytes reaching the device";
    }
    if (f.missed_frame != nullptr) {
        d += std::string(", the board answering a read after a lost frame with ") + f.missed_frame;
    }
    return d;
}

json fault_scenario(const Injection &f, const json &base) {
    json fault = {{"device", "any"}, {"op", "any"}, {"nth", f.op}, {"result", f.result}};
    if (f.result < 0) {
        fault["errno"] = f.err;
    }
    if (f.reaches_device) {
        fault["reaches_device"] = true;
    }
    json scenario = base;
    scenario["faults"] = json::array({fault});
    if (f.missed_frame != nullptr) {
        scenario["i2c"]["board"]["read_without_frame"] = f.missed_frame;
        // "none" delivers nothing: the tool's no-answer path, though no Linux kernel reads short.
        scenario["i2c"]["short_reads"] = true;
    }
    return scenario;
}

// The device operations of a run, by operation number, with their length where they move bytes.
struct Op {
    std::string kind;
    long len = 0;
};

std::vector<Op> device_ops(const Result &r) {
    std::vector<Op> ops;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if (ev == "open" || ev == "flock" || ev == "spi_speed" || ev == "spi" ||
            ev == "i2c_slave" || ev == "i2c_write" || ev == "i2c_read") {
            const auto n = e["n"].get<uint64_t>();
            if (ops.size() < n) {
                ops.resize(n);
            }
            ops[n - 1].kind = ev;
            ops[n - 1].len = ev == "spi" ? e["result"].get<long>() : e.value("len", 0L);
        }
    }
    return ops;
}

// The ways one operation of a kind is failed: -1, and a short count where there is one.
std::vector<Injection> injections_for(uint64_t op, const Op &o) {
    if (o.kind == "spi") {
        return {{op, -1, "EIO", false, nullptr, o.len},
                {op, o.len / 2, "", false, nullptr, o.len},
                {op, o.len / 2, "", true, nullptr, o.len}};
    }
    std::vector<Injection> out;
    for (const char *missed : {"none", "repeat"}) {
        if (o.kind == "i2c_write") {
            out.push_back({op, -1, "EREMOTEIO", false, missed});
            out.push_back({op, o.len / 2, "", false, missed});
        } else if (o.kind == "i2c_read") {
            out.push_back({op, -1, "EREMOTEIO", false, missed});
            out.push_back({op, 0, "", false, missed});
            if (o.len > 1) {
                out.push_back({op, 1, "", false, missed});
            }
        }
    }
    if (!out.empty()) {
        return out;
    }
    return {{op, -1, o.kind == "open" ? "EACCES" : "EIO", false, nullptr}};
}

// What the line of a failure names: the system's reason, or how much of the transfer moved.
std::string reason(const Injection &f) {
    if (f.result >= 0) {
        return std::to_string(f.result) + " of " + std::to_string(f.len) + " bytes moved";
    }
    const std::string err = f.err;
    const int number = err == "EACCES" ? EACCES : err == "EREMOTEIO" ? EREMOTEIO : EIO;
    return std::strerror(number);
}

// Device operations that reached a device after operation n.
size_t transfers_after(const Result &r, uint64_t n) {
    size_t count = 0;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if ((ev == "spi" || ev == "i2c_write" || ev == "i2c_read" || ev == "spi_speed") &&
            e["n"].get<uint64_t>() > n) {
            ++count;
        }
    }
    return count;
}

void expect_sound_end(const Result &r, uint64_t max_virtual_s) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "") << "no crash, no sanitizer report";
    ASSERT_TRUE(r.report.is_object()) << "the run ended normally";
    EXPECT_LT(r.report["time"]["total_ns"].get<uint64_t>(), max_virtual_s * ns_per_s);
}

// What one faulted run must hold to, given the fault and the kind of operation it hit.
using Check = std::function<void(const Result &, const Injection &, const std::string &)>;

// One tool's matrix: the run it faults, the kinds of operation that run does (each of which gets
// failed), and, made from the clean run, the check of every faulted run.
struct Matrix {
    std::string program;
    std::vector<std::string> args;
    json base;
    std::set<std::string> kinds;
    std::function<Check(const Result &clean)> check;
};

// Runs part `part` of `parts` of a matrix: every parts-th faulted run from the part-th on, so that
// the parts, each a test entry of its own, take about as long as each other and run in parallel.
void run_matrix(const Matrix &m, size_t part, size_t parts) {
    const Result clean = e2e::run(m.program, m.args, {.scenario = m.base});
    EXPECT_EQ(clean.status, 0) << clean.out;
    const std::vector<Op> ops = device_ops(clean);
    EXPECT_FALSE(ops.empty());
    std::set<std::string> kinds;
    for (const Op &o : ops) {
        kinds.insert(o.kind);
    }
    EXPECT_EQ(kinds, m.kinds) << "every kind of operation is failed";
    const Check check = m.check(clean);
    size_t index = 0;
    size_t ran = 0;
    for (uint64_t op = 1; op <= ops.size(); ++op) {
        for (const Injection &f : injections_for(op, ops[op - 1])) {
            if (index++ % parts != part) {
                continue;
            }
            SCOPED_TRACE(m.program + " " + testing::PrintToString(m.args) + ": " +
                         ops[op - 1].kind + ", " + describe(f));
            const Result r = e2e::run(m.program, m.args, {.scenario = fault_scenario(f, m.base)});
            EXPECT_EQ(r.events("fault").size(), 1u) << "the fault hit";
            check(r, f, ops[op - 1].kind);
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u) << "part " << part + 1 << " of " << parts << " faults no run";
}

using support::hex;

Matrix bridgeid_matrix() {
    const Check check = [](const Result &r, const Injection &f, const std::string &kind) {
        const std::string text = "\r:M0:ID 4\r";
        expect_sound_end(r, 3);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        const std::string received = r.report["uart"]["0x50000"]["text"];
        // Success only when the block got the whole command.
        if (r.status == 0) {
            EXPECT_EQ(received, text);
        } else {
            EXPECT_TRUE(has(r.out, reason(f))) << "a failure says why: " << r.out;
        }
        // The pause of a second follows a sent command, and only that: a send
        // that stopped ends the run at once. One unacknowledged status read among
        // answered ones is no failure.
        const std::vector<uint64_t> waits = e2e::waits_us(r);
        EXPECT_EQ(waits, r.status == 0 ? std::vector<uint64_t>{1000000} : std::vector<uint64_t>{});
        EXPECT_FALSE(has(r.out, "acknowledged no status read")) << r.out;
        // A failed or short character write ends the send: nothing reaches the bus
        // after it.
        if (has(r.out, "Write to UART")) {
            EXPECT_EQ(transfers_after(r, f.op), 0u);
            if (!f.reaches_device) {
                EXPECT_LT(received.size(), text.size());
            }
        }
        if (kind == "open") {
            EXPECT_EQ(r.out, "Cant' open /dev/spidev1.0\n/dev/spidev1.0: " + reason(f) + "\n");
        }
        if (kind == "open" || kind == "flock" || kind == "spi_speed") {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(transfers_after(r, 0), 0u) << "an unlocked device is not used";
        }
    };
    return {.program = "bridgeid",
            .args = {"4"},
            .base = nullptr,
            .kinds = {"open", "flock", "spi_speed", "spi"},
            .check = [check](const Result &) { return check; }};
}

std::string test_image() {
    std::string image;
    for (int i = 0; i < 300; ++i) {
        image += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    return image;
}

// What every i2cload run must hold to, whatever went wrong.
void expect_truthful_i2cload(const Result &r, const std::string &padded_hex) {
    const json &board = r.report["i2c"];
    const bool ok = has(r.out, "update result ok!");
    const bool failed = has(r.out, "update result fail!Fail type ");
    const bool stopped = has(r.out, "Stopped by ");
    EXPECT_EQ(int{ok} + int{failed} + int{stopped}, 1)
        << "one result line, or the line of a stop: " << r.out;
    if (ok) {
        // Success only when every data block, both EOT frames and the end block arrived. The
        // board is done once it has the end block; a lost read of its answer to it ("end" rather
        // than "complete") takes nothing from the board.
        EXPECT_TRUE(board["end_block"].get<bool>());
        EXPECT_TRUE(board["stage"] == "complete" || board["stage"] == "end") << board["stage"];
        EXPECT_EQ(board["image_hex"], padded_hex);
    }
    if (has(r.out, "Fail type 3")) {
        // No 'C': nothing is written after the handshake reads.
        uint64_t last_read = 0;
        for (const json &e : r.events("i2c_read")) {
            last_read = e["n"].get<uint64_t>();
        }
        for (const json &e : r.events("i2c_write")) {
            EXPECT_LT(e["n"].get<uint64_t>(), last_read);
        }
    }
}

Matrix i2cload_matrix() {
    const std::string image = test_image();
    const std::string file = e2e::write_file("matrix.img", image);
    std::string padded = image;
    padded.resize(3 * 128, '\0');
    const std::string padded_hex = hex(padded);

    const Check check = [padded_hex](const Result &r, const Injection &f, const std::string &kind) {
        // 5 s before the handshake, at most ten half-second tries of block 0, ten tries of
        // 10 ms per later frame: well under a minute with one fault.
        expect_sound_end(r, 60);
        EXPECT_EQ(r.status, 0) << "i2cload always exits with 0";
        expect_truthful_i2cload(r, padded_hex);
        // A failed start sequence is said, with its reason, before the handshake's result;
        // one failed handshake read among three that answer is no failure of the bus.
        bool start_sequence = kind == "i2c_write";
        for (const json &e : r.events("i2c_write")) {
            start_sequence = start_sequence && e["n"].get<uint64_t>() >= f.op;
        }
        if (start_sequence) {
            const std::string why =
                f.result < 0 ? reason(f) : std::to_string(f.result) + " of 8 bytes written";
            EXPECT_TRUE(has(r.out, "update start!!!\nCannot write the start sequence to 0x50 "
                                   "on /dev/i2c-1: " +
                                       why + "\nCRC16 ReadBack 0\n"))
                << r.out;
        } else {
            EXPECT_FALSE(has(r.out, "Cannot write the start sequence")) << r.out;
        }
        EXPECT_FALSE(has(r.out, "Cannot read the handshake")) << r.out;
        // No read follows a frame the board did not get, so the board, whichever way it
        // answers such a read, never gets the chance to pass a lost frame. Only a lost start
        // sequence leaves the board outside its loader for the handshake reads.
        for (const json &rule : r.report["rules"]) {
            EXPECT_EQ(rule["what"], "read before the start sequence") << rule.dump();
            EXPECT_EQ(kind, "i2c_write");
        }
        // A device that cannot be opened, locked or pointed at the board's address: nothing
        // goes on the bus (it would go to address 0, the general call).
        if (kind == "open" || kind == "flock" || kind == "i2c_slave") {
            EXPECT_TRUE(has(r.out, "CRC16 ReadBack 0\nupdate result fail!Fail type 3\n")) << r.out;
            EXPECT_EQ(transfers_after(r, 0), 0u);
        }
        // The board got both EOT frames but not the end block: the end block's write
        // failed, which is fail type 4, never success.
        const json &board = r.report["i2c"];
        if (kind == "i2c_write" && board["eot_frames"] == 2 && !board["end_block"].get<bool>()) {
            EXPECT_TRUE(has(r.out, "End Packet Send !!!\nupdate result fail!Fail type 4\n"))
                << r.out;
        }
    };
    return {.program = "i2cload",
            .args = {"0x50", file},
            .base = nullptr,
            .kinds = {"open", "flock", "i2c_slave", "i2c_write", "i2c_read"},
            .check = [check](const Result &) { return check; }};
}

std::string test_bitstream(const std::string &data) {
    std::string header(37, '\x11');
    return header + data;
}

std::string test_data(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<char>((i * 53 + 7) & 0xFF);
    }
    data.replace(0, 5, "\xff\xaa\x99\x55\x66"); // the data start, then the sync word
    return data;
}

std::string image_of(const Result &r, unsigned target) {
    return support::read_file(r.report_path + ".flash" + std::to_string(target) + ".bin");
}

const json quick_erase = {{"flash", {{"erase_seconds", 0}}}};

// What every flashload run must hold to, whatever went wrong.
void expect_truthful_flashload(const Result &r, const std::string &padded,
                               bool may_have_ended = false) {
    const bool finished = has(r.out, "Update finish!");
    const json &flash = r.report["flash"]["1"];
    if (r.status == 0) {
        EXPECT_TRUE(finished);
        EXPECT_EQ(image_of(r, 1), padded);
        EXPECT_TRUE(flash["ended"].get<bool>());
    } else {
        EXPECT_FALSE(finished) << r.out;
        // No 0 to the control register after a failure; only the end write itself, failed
        // after its bytes went out, leaves a flash that was ended, and then a complete one.
        if (flash["ended"].get<bool>()) {
            EXPECT_TRUE(may_have_ended) << "no 0 to the control register";
            EXPECT_EQ(image_of(r, 1), padded);
        }
    }
}

// What the failure line of each SPI operation of a clean flashload run says after its reason:
// where the run was and what the flash holds, in the words of a stop's line, by operation number.
std::map<uint64_t, std::string> flashload_stages(const Result &clean) {
    std::map<uint64_t, std::string> stages;
    long packets = 0;
    for (const json &e : clean.events("reg_read")) {
        packets += e["addr"] == "0x4000108" ? 1 : 0;
    }
    const std::string of = " of " + std::to_string(packets);
    long packet = 0;
    size_t accesses = 0;
    bool erased = false; // a control register read so far showed the erase-done bit
    for (const json &e : clean.trace) {
        const std::string ev = e.value("ev", "");
        if (ev != "reg_read" && ev != "reg_write") {
            continue;
        }
        const auto n = e["n"].get<uint64_t>();
        packet += ev == "reg_read" && e["addr"] == "0x4000108" ? 1 : 0;
        ++accesses;
        if (accesses == 1) {
            stages[n] = ": " + std::string("%s; the erase may have started\n");
        } else if (accesses == 2) {
            // Until the target has answered the start write, not even its presence is known.
            stages[n] = " after the start write: %s; the erase may have started\n";
        } else if (ev == "reg_write" && e["addr"] == "0x4000110") {
            stages[n] = " after the last" + of +
                        " packets: %s; the flash holds the data, but the update was not ended\n";
        } else if (packet == 0) {
            stages[n] = std::string(" during the erase wait: %s; ") +
                        (erased ? "the flash is erased and not programmed\n"
                                : "the erase has started and was not seen to finish\n");
        } else {
            stages[n] = " at packet " + std::to_string(packet) + of +
                        ": %s; the flash is erased and not fully programmed\n";
        }
        if (ev == "reg_read" && e["addr"] == "0x4000110" && e.contains("value")) {
            const auto value = std::stoul(e["value"].get<std::string>(), nullptr, 16);
            erased = erased || (value != 0xffffffff && (value & 0x40000000) != 0);
        }
    }
    return stages;
}

std::string with_reason(const std::string &stage, const std::string &why) {
    std::string line = stage;
    line.replace(line.find("%s"), 2, why);
    return line;
}

// Each register write its own message (the default), or a packet's writes in messages of 32.
Matrix flashload_matrix_with(std::vector<std::string> args) {
    const std::string data = test_data(300); // two packets
    const std::string file = e2e::write_file("matrix.bit", test_bitstream(data));
    std::string padded = data;
    padded.resize(2 * 256, '\0');
    args.insert(args.end(), {"1", "0x400000", file});
    return {.program = "flashload",
            .args = args,
            .base = quick_erase,
            .kinds = {"open", "flock", "spi_speed", "spi"},
            .check = [padded](const Result &clean) -> Check {
                return [padded, stages = flashload_stages(clean)](
                           const Result &r, const Injection &f, const std::string &kind) {
                    expect_sound_end(r, 60);
                    expect_truthful_flashload(r, padded, f.reaches_device);
                    EXPECT_EQ(r.status, kind == "spi" ? 253 : 254) << r.out;
                    EXPECT_TRUE(has(r.out, reason(f))) << "a failure says why: " << r.out;
                    if (kind == "spi") {
                        // The one failure line, the last: where the run was, why, and what the
                        // flash holds.
                        ASSERT_EQ(stages.count(f.op), 1u);
                        const std::string tail = with_reason(stages.at(f.op), reason(f));
                        ASSERT_GE(r.out.size(), tail.size());
                        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
                    }
                    EXPECT_EQ(transfers_after(r, f.op), 0u) << "nothing is sent after the failure";
                };
            }};
}

Matrix flashload_matrix() {
    return flashload_matrix_with({});
}

Matrix flashload_batch32_matrix() {
    return flashload_matrix_with({"--batch", "32"});
}

// Every device operation of each tool's clean run failed in every way, in parts that ctest runs
// side by side; the names of the parts stay as they are when a run gains or loses operations.
struct Part {
    const char *name;
    Matrix (*make)();
    size_t index; // from 0
    size_t count;
};

void PrintTo(const Part &p, std::ostream *os) {
    *os << p.name << " part " << p.index + 1 << " of " << p.count;
}

std::vector<Part> all_parts() {
    const struct {
        const char *name;
        Matrix (*make)();
        size_t count;
    } matrices[] = {
        {"Bridgeid", bridgeid_matrix, 2},
        {"I2cload", i2cload_matrix, 2},
        {"Flashload", flashload_matrix, 8},
        {"FlashloadBatch32", flashload_batch32_matrix, 1},
    };
    std::vector<Part> parts;
    for (const auto &m : matrices) {
        for (size_t i = 0; i < m.count; ++i) {
            parts.push_back({m.name, m.make, i, m.count});
        }
    }
    return parts;
}

class EachOperation : public testing::TestWithParam<Part> {};

TEST_P(EachOperation, Fails) {
    run_matrix(GetParam().make(), GetParam().index, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, EachOperation, testing::ValuesIn(all_parts()),
                         [](const testing::TestParamInfo<Part> &p) {
                             return std::string(p.param.name) + "_" +
                                    std::to_string(p.param.index + 1) + "of" +
                                    std::to_string(p.param.count);
                         });

// The input file fails or shrinks under the loaders at several points: never a success, the
// line says how far the run got, and nothing is sent after it.
TEST(FaultMatrix, InputFileFailsOrShrinks) {
    const std::string image = test_image();
    const std::string image_path = e2e::write_file("matrix-input.img", image);
    std::string padded_image = image;
    padded_image.resize(3 * 128, '\0');
    const std::string data = test_data(1000); // four packets
    const std::string bitstream = e2e::write_file("matrix-input.bit", test_bitstream(data));
    std::string padded_data = data;
    padded_data.resize(4 * 256, '\0');

    for (const char *kind : {"read_fails_at", "shrinks_at"}) {
        for (const long at : {0L, 1L, 127L, 128L, 200L, 299L}) {
            SCOPED_TRACE(std::string("i2cload, ") + kind + " " + std::to_string(at));
            const Result r =
                e2e::run("i2cload", {"0x50", image_path}, {.scenario = {{"input", {{kind, at}}}}});
            expect_sound_end(r, 60);
            expect_truthful_i2cload(r, hex(padded_image));
            EXPECT_TRUE(has(r.out, "update result fail!Fail type 4\n")) << r.out;
            EXPECT_TRUE(has(r.out, std::string(kind) == "shrinks_at"
                                       ? " changed while it was sent: "
                                       : "Reading " + image_path))
                << r.out;
            // The line counts the bytes of the blocks the board took, and nothing follows them.
            const json &board = r.report["i2c"];
            const auto taken = board["blocks_accepted"].get<long>() * 128;
            EXPECT_LE(taken, at);
            EXPECT_TRUE(has(r.out, std::to_string(taken) + " of 300 bytes were sent")) << r.out;
            EXPECT_EQ(board["image_hex"], hex(padded_image.substr(0, static_cast<size_t>(taken))));
            EXPECT_EQ(board["eot_frames"], 0);
            EXPECT_EQ(board["end_block"], false);
        }
        // In the header (before byte 37 the check still reads), in the first packet, at a
        // packet's start, in the middle and in the last packet.
        for (const long at : {10L, 37L, 38L, 37L + 256, 37L + 600, 37L + 999}) {
            SCOPED_TRACE(std::string("flashload, ") + kind + " " + std::to_string(at));
            json scenario = quick_erase;
            scenario["input"] = {{kind, at}};
            const Result r =
                e2e::run("flashload", {"1", "0x400000", bitstream}, {.scenario = scenario});
            expect_sound_end(r, 60);
            expect_truthful_flashload(r, padded_data);
            if (r.status == 254) {
                // Found while the file was checked, which reads its first 64 KiB of data for
                // the sync word: nothing reached the bus.
                EXPECT_TRUE(r.events("spi").empty());
                EXPECT_LT(at, 37 + 1000) << r.out;
                continue;
            }
            ASSERT_EQ(r.status, 253) << r.out;
            // The line counts the data of the packets the flash took, and nothing follows them.
            const auto taken = r.report["flash"]["1"]["packets"].get<long>() * 256;
            EXPECT_LE(taken, at - 37);
            EXPECT_TRUE(has(r.out, std::to_string(taken) + " of 1000 data bytes were sent"))
                << r.out;
            EXPECT_EQ(image_of(r, 1), data.substr(0, static_cast<size_t>(taken)));
        }
    }
}

struct Signal {
    const char *name;
    int number;
    bool stops;
};

void PrintTo(const Signal &s, std::ostream *os) {
    *os << s.name;
}

// Each signal at several points of both loaders: a stop request ends the run by the signal after
// the access or frame in flight, with nothing sent after it but i2cload's one abort write; a
// closed console or pipe changes nothing. Each signal is a test entry of its own.
class SignalArrives : public testing::TestWithParam<Signal> {};

TEST_P(SignalArrives, AtSeveralPoints) {
    const Signal &s = GetParam();
    const std::string image = test_image();
    const std::string image_path = e2e::write_file("matrix-signal.img", image);
    std::string padded_image = image;
    padded_image.resize(3 * 128, '\0');
    const std::string data = test_data(1000);
    const std::string bitstream = e2e::write_file("matrix-signal.bit", test_bitstream(data));
    std::string padded_data = data;
    padded_data.resize(4 * 256, '\0');

    for (uint64_t at = 1; at <= 18; at += 2) { // i2cload has 18 transfers
        SCOPED_TRACE(std::string("i2cload, ") + s.name + " at transfer " + std::to_string(at));
        const json scenario = {
            {"faults", {{{"device", "i2c"}, {"op", "transfer"}, {"nth", at}, {"signal", s.name}}}}};
        const Result r = e2e::run("i2cload", {"0x50", image_path}, {.scenario = scenario});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        const json &board = r.report["i2c"];
        if (s.stops) {
            EXPECT_EQ(r.status, 128 + s.number);
            if (!has(r.out, "update result ok!")) {
                EXPECT_TRUE(has(r.out, std::string("Stopped by ") + s.name)) << r.out;
                EXPECT_EQ(board["stage"], "aborted");
                const std::vector<json> w = r.events("i2c_write");
                ASSERT_FALSE(w.empty());
                EXPECT_EQ(w.back()["data"], "1818") << "the abort is the last write";
            }
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(has(r.out, "update result ok!")) << r.out;
        }
        expect_truthful_i2cload(r, hex(padded_image));
        EXPECT_EQ(r.report["rules"].size(), 0u) << r.report["rules"].dump();
    }
    for (uint64_t at = 1; at <= 266; at += 37) { // flashload has 266 transfers
        SCOPED_TRACE(std::string("flashload, ") + s.name + " at transfer " + std::to_string(at));
        json scenario = quick_erase;
        scenario["faults"] = {
            {{"device", "spi"}, {"op", "transfer"}, {"nth", at}, {"signal", s.name}}};
        const Result r =
            e2e::run("flashload", {"1", "0x400000", bitstream}, {.scenario = scenario});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        if (s.stops) {
            EXPECT_EQ(r.status, 128 + s.number);
            EXPECT_TRUE(has(r.out, std::string("Stopped by ") + s.name)) << r.out;
            EXPECT_EQ(r.events("spi").size(), at) << "nothing after the access in flight";
            EXPECT_FALSE(r.report["flash"]["1"]["ended"].get<bool>());
        } else {
            EXPECT_EQ(r.status, 0);
            expect_truthful_flashload(r, padded_data);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, SignalArrives,
                         testing::Values(Signal{"SIGINT", 2, true}, Signal{"SIGTERM", 15, true},
                                         Signal{"SIGHUP", 1, false}, Signal{"SIGPIPE", 13, false}),
                         [](const testing::TestParamInfo<Signal> &p) { return p.param.name; });

} // namespace
