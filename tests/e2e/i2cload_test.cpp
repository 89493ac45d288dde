// i2cload on the simulated board: standard output byte for byte, the exit status, the frames
// and waits in the trace, and what the board received.
#include "tests/support/bytes.h"
#include "tests/support/e2e_run.h"
#include "tests/support/i2cload_out.h"
#include "tests/support/output.h"
#include "tests/support/trace_views.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using e2e::count;
using e2e::expect_one_line_then_usage;
using e2e::json;
using e2e::Result;
using support::hex;
using namespace i2cload_out;

// The runs with wrong arguments must end their output with this text, after one line of their own.
// It stays a literal so that a change in the program's wording shows up as a failed test.
const std::string usage = "Invalid arguments, should be ./i2cload iicaddress fileaddress\n";

// The board judges every answer by the sender's rules, so its transfer ends where the sender's
// does: the stage its report gives for what the sender printed last.
std::string board_stage_for(const std::string &out) {
    // The length test has to come first. With a 5-character output and a 20-character tail, the
    // unsigned subtraction would wrap to a huge position, and compare throws out_of_range for a
    // position past the end.
    const auto ends_with = [&out](const std::string &tail) {
        return out.size() >= tail.size() &&
               out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Fail types 1 and 2 are the ones mapped here, because the tests that call this function have
    // cases ending in type 1, type 2 or the ok line. A new case ending in type 3 or 4 would get
    // the last string and needs its stage added first.
    if (ends_with(result_fail(1))) {
        return "failed";
    }
    if (ends_with(result_fail(2))) {
        return "cancelled";
    }
    return ends_with(result_ok) ? "complete" : "(no result line)";
}

// --- Files, scenarios and the trace --------------------------------------------------------

// Device operations and waits in order: "w8 80", "w133 01", "r2", "usleep 10000", ...
std::vector<std::string> ops(const Result &r) {
    // Events of other kinds, such as ymodem_frame and signal, are skipped, so a test can compare
    // the whole list with the device calls it expects. An event without "ev" reads as the empty
    // string and is skipped too.
    std::vector<std::string> out;
    for (const json &e : r.trace) {
        const std::string ev = e.value("ev", "");
        if (ev == "i2c_write") {
            // The trace holds the data as hex, two digits per byte, so the first two characters
            // are the first byte. A 133-byte frame that begins 0x01 becomes "w133 01", which tells
            // block frames from EOT frames ("w133 04") without comparing their contents.
            out.push_back("w" + std::to_string(e["len"].get<int>()) + " " +
                          e["data"].get<std::string>().substr(0, 2));
        } else if (ev == "i2c_read") {
            out.push_back("r" + std::to_string(e["len"].get<int>()));
        } else if (ev == "wait") {
            // The name of the call is kept next to the time, which is in microseconds for each of
            // them: the five seconds after the start sequence appear as "sleep 5000000", not
            // "sleep 5".
            out.push_back(e["call"].get<std::string>() + " " + std::to_string(e["us"].get<long>()));
        } else if (ev == "i2c_slave") {
            out.push_back("slave " + std::to_string(e["addr"].get<int>()));
        } else if (ev == "open" || ev == "close") {
            out.push_back(ev);
        } else if (ev == "fault") {
            // A write that a scenario makes fail is found under this name. The test of failed
            // writes looks for "fault write" and then checks the entries right after it, so
            // nothing may be added to the list between a fault and the wait that follows.
            out.push_back("fault " + e["op"].get<std::string>());
        }
    }
    return out;
}

// The operations of a run without any repeat, for an image of the given number of blocks. The
// opening part has 12 entries, each data block 3 and the closing part 10, so one block gives 25
// entries. Bus address 0x50 is written in it as "slave 80", in decimal.
std::vector<std::string> clean_ops(size_t blocks) {
    std::vector<std::string> out = {
        "open",         "slave 80", "w8 80",   "sleep 5000000", "r1", "usleep 10000", "r1",
        "usleep 10000", "r1",       "w133 01", "usleep 500000", "r2"};
    // Data blocks wait 10 ms and read one byte, while block 0 above waits 500 ms and reads two.
    // Each block adds the same three entries whatever its number, because the list holds just the
    // first byte of a frame.
    for (size_t i = 0; i < blocks; ++i) {
        out.insert(out.end(), {"w133 01", "usleep 10000", "r1"});
    }
    // The two EOT frames look the same as writes but differ in their reads: one byte for the first
    // answer, two for the second. The end block starts with 0x01 like a data block and is answered
    // by one byte.
    out.insert(out.end(), {"w133 04", "usleep 10000", "r1", "w133 04", "usleep 10000", "r2",
                           "w133 01", "usleep 10000", "r1", "close"});
    return out;
}

// The frames as the board received them, whole.
std::vector<std::string> frames(const Result &r) {
    // Each entry is the hex of one frame, 266 digits for 133 bytes. The events come from the
    // board's side of the trace, so the start sequence, which is no frame, is not among them and
    // the first entry is block 0.
    std::vector<std::string> out;
    for (const json &e : r.events("ymodem_frame")) {
        out.push_back(e["data"].get<std::string>());
    }
    return out;
}

size_t writes(const Result &r) {
    return count(r, "i2c_write");
}

// The array is compared as text, so a test expects "[]" when the board noted nothing, and a
// failing comparison prints the entries themselves.
std::string rules_of(const Result &r) {
    return r.report["rules"].dump();
}

// --- Arguments, the image and its size ------------------------------------------------------

TEST(I2cload, WrongArgumentsPrintUsageAndWriteNothing) {
    // The image exists and is small enough to send, so that whatever a case with two arguments is
    // refused for must be its address word.
    const std::string img = image_file(10);
    // The first three cases have the wrong number of arguments, the others an address that must
    // not be taken. The last two are the same number in decimal and in hex: cut to 32 bits, both
    // would become 0x50, the address of the simulated board, and the transfer would start.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"0x50"},
        {"0x50", img, "x"},
        {"0X50", img},
        {"12abc", img},
        {"", img},
        {"-1", img},
        {"0x", img},
        // Only device addresses: 0 is the general call, 0x00-0x02 and 0x78-0x7f are reserved,
        // and the whole number counts (4294967376 is 2^32 + 0x50).
        {"0", img},
        {"2", img},
        {"0x02", img},
        {"0x78", img},
        {"0x7f", img},
        {"0x80", img},
        {"4294967376", img},
        {"0x100000050", img},
    };
    for (const auto &args : cases) {
        // The case without arguments needs its own text, since args[0] on an empty vector is
        // undefined.
        SCOPED_TRACE(args.empty()
                         ? std::string("no argument")
                         : std::to_string(args.size()) + " arguments, \"" + args[0] + "\"");
        const Result r = e2e::run("i2cload", args);
        expect_one_line_then_usage(r.out, usage);
        EXPECT_EQ(r.err, "");
        // Without --status the program ends with 0 even when it did nothing. The runs that pass
        // --status show the difference: 2 for a refused empty image, 0 for a complete transfer.
        EXPECT_EQ(r.status, 0);
        // The device node is opened and closed even when the arguments are refused, but no address
        // is selected and nothing goes over the bus.
        EXPECT_EQ(ops(r), (std::vector<std::string>{"open", "close"}));
    }
}

TEST(I2cload, MissingImageEndsBeforeTheBus) {
    const std::string path = e2e::scratch_dir() + "/no-such-image.bin";
    const Result r = e2e::run("i2cload", {"0x50", path});
    // The program gives its own sentence about the missing file first and then the system's
    // reason, which is the text of ENOENT. The output is compared whole, so the order of the lines
    // counts as well.
    EXPECT_EQ(r.out, "file_name = " + path +
                         "\nThe upgrade file required for the address requesting upgrade does not "
                         "exist\nCannot open " +
                         path + ": No such file or directory\nUpdate End\n");
    EXPECT_EQ(r.status, 0);
    // No address selected, nothing written, and no closing step: the process end releases.
    EXPECT_EQ(ops(r), std::vector<std::string>{"open"});
}

// Only a regular file is sent: a device would go for ever and a FIFO without a writer would
// block the open.
TEST(I2cload, OnlyARegularFileIsSent) {
    const std::string fifo = e2e::scratch_dir() + "/i2cload.fifo";
    // If the FIFO could not be made, the loop would test a path that does not exist and get
    // another message. mkfifo fails when the name is already taken, so the scratch directory must
    // not hold this file before the test starts.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // One path for each way of not being a regular file that matters here: a FIFO, a device that
    // delivers bytes without end, a device that is at its end at once, and a directory. All four
    // must give the same line.
    for (const std::string &path :
         {fifo, std::string("/dev/zero"), std::string("/dev/null"), e2e::scratch_dir()}) {
        SCOPED_TRACE(path);
        const Result r = e2e::run("i2cload", {"0x50", path});
        // An open that blocks on the FIFO or a read that never ends on /dev/zero would show here
        // first, as a run that had to be stopped, and would explain the failures below it.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "file_name = " + path + "\nThe upgrade file " + path +
                             " is not a regular file\nUpdate End\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ops(r), std::vector<std::string>{"open"});
        EXPECT_TRUE(r.report["input"]["path"].is_null()) << "the path is not opened";
    }
}

// An image of no bytes is a failed build or copy: refused, the board told nothing. A file that
// grows from 0 while it is sent is refused the same, as it measured.
TEST(I2cload, AnEmptyImageIsRefused) {
    const std::string path = image_file(0);
    // The first pass leaves the file as it is; the second lets it grow by 300 bytes. Both must
    // give the same refusal, which shows that the size measured at the beginning decides.
    for (const json &input : {json::object(), json{{"grows_by", 300}}}) {
        SCOPED_TRACE(input.dump());
        const Result r =
            e2e::run("i2cload", {"--status", "0x50", path}, {.scenario = {{"input", input}}});
        EXPECT_EQ(r.out,
                  "file_name = " + path + "\nThe upgrade file " + path + " is empty\nUpdate End\n");
        // With --status the refusal reaches the exit status. The same kind of early end gives 0 in
        // the tests that leave the option out.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(ops(r), std::vector<std::string>{"open"});
        EXPECT_EQ(r.report["i2c"]["start_sequence"], false);
    }
}

TEST(I2cload, ImageOverTheLimitIsRefused) {
    // The limit is 58368 bytes, which is 456 blocks of 128. This image is one byte over it, and
    // the test of image sizes sends one of exactly 58368, so the two together fix the limit to the
    // byte.
    const std::string path = image_file(58369);
    const Result r = e2e::run("i2cload", {"0x50", path});
    // This refusal ends without the "Update End" line that a missing, empty or irregular file
    // gets.
    EXPECT_EQ(r.out, "file_name = " + path + "\nUpdate size overrange\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ops(r), std::vector<std::string>{"open"});
}

// Each call on i2c-dev costs the kernel's time on the board's clock, whatever the call did.
TEST(I2cload, EachI2cCallCostsItsKernelTime) {
    const std::string path = image_file(1000);
    // 0 shows that the cost can be switched off, and 7 is no divisor of the other times in the
    // run, so a cost that was rounded or applied once would not fit the sums below.
    for (const uint64_t call_us : {uint64_t{0}, uint64_t{50}, uint64_t{7}}) {
        SCOPED_TRACE(call_us);
        const Result r =
            e2e::run("i2cload", {"0x50", path}, {.scenario = {{"i2c", {{"call_us", call_us}}}}});
        EXPECT_EQ(r.out, clean_run(path, 1000));
        // Selecting the address, writes and reads count as calls; open, close and the waits do
        // not. For 1000 bytes, or 8 blocks, a run without repeats has 1 selection, 13 writes and
        // 15 reads, 29 calls in all.
        const size_t calls = r.events("i2c_slave").size() + r.events("i2c_write").size() +
                             r.events("i2c_read").size();
        const json &t = r.report["time"];
        EXPECT_EQ(t["calls"], calls);
        // The scenario gives microseconds and the report nanoseconds, hence the factor 1000. At 50
        // us, 29 calls come to 1450000 ns.
        EXPECT_EQ(t["call_ns"], calls * call_us * 1000);
        // The board's clock advances by waits, bus time and call time and by nothing else. Time
        // from any other source would make the total larger than this sum.
        EXPECT_EQ(t["total_ns"].get<uint64_t>(), t["wait_ns"].get<uint64_t>() +
                                                     t["wire_ns"].get<uint64_t>() +
                                                     t["call_ns"].get<uint64_t>());
    }
}

// An address that nobody acknowledges ends each transaction after its address byte: 9 bits,
// 90 us at 100 kHz, however long the write or read was meant to be. A transaction that the
// board takes is on the bus whole: the start sequence is its address byte and 8 bytes.
TEST(I2cload, AnAddressNobodyAcknowledgesCostsOnlyItsByte) {
    const std::string path = image_file(1000);
    const Result r = e2e::run("i2cload", {"0x51", path});
    // Writes and reads go into one list because the rule is the same for both. Their order is lost
    // by this, which does no harm as each event is checked by its own start and end.
    std::vector<json> nak = r.events("i2c_write");
    const std::vector<json> reads = r.events("i2c_read");
    nak.insert(nak.end(), reads.begin(), reads.end());
    // Without this the loop would pass on an empty trace and prove nothing.
    ASSERT_FALSE(nak.empty());
    for (const json &e : nak) {
        EXPECT_EQ(e["errno"], "ENXIO") << e.dump();
        EXPECT_EQ(e["t_ns"].get<uint64_t>() - e["start_ns"].get<uint64_t>(), 90000u) << e.dump();
    }
    // The whole time on the wire must be made of these address bytes. One write and three reads,
    // for example, come to 4 times 90000, or 360000 ns.
    EXPECT_EQ(r.report["time"]["wire_ns"], nak.size() * 90000u);

    const Result ok = e2e::run("i2cload", {"0x50", path});
    const std::vector<json> writes = ok.events("i2c_write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0]["len"], 8);
    // Nine bytes at 9 bits each, the ninth bit being the acknowledge, and 10 us per bit: 81 bits,
    // 810000 ns. The 8 in the length does not include the address byte, which is why the factor is
    // 9.
    EXPECT_EQ(writes[0]["t_ns"].get<uint64_t>() - writes[0]["start_ns"].get<uint64_t>(),
              9u * 90000u);
}

// The reported blocks written out as they appear, not derived by the rule the tests share: a
// 61-block image reports blocks 30, 60 and the last.
TEST(I2cload, EveryThirtiethBlockAndTheLastAreReported) {
    // 60 blocks hold 7680 bytes, so the remaining 20 make a 61st, shorter block. That puts the
    // last block right after a multiple of 30, where it must get a report of its own.
    const std::string path = image_file(7700);
    const Result r = e2e::run("i2cload", {"0x50", path});
    // The answer bytes are printed in decimal: 67 is 'C', 6 is ACK and 21 is NAK (0x15). In a good
    // run the first EOT is answered by NAK and the second by ACK. Some lines have no line break or
    // space between their parts, and the comparison holds them to that.
    EXPECT_EQ(r.out, "file_name = " + path +
                         "\n"
                         "Update packet size : 7700\n"
                         "update start!!!\n"
                         "CRC16 ReadBack 67\n"
                         "updatesize = 7700packet number: 61first packet read back: 6\n"
                         "result = 0; index = 30  packetnumber = 61\n"
                         "30 index packet read back: 6\n"
                         "30 index packet send OK!\n"
                         "result = 0; index = 60  packetnumber = 61\n"
                         "60 index packet read back: 6\n"
                         "60 index packet send OK!\n"
                         "result = 0; index = 61  packetnumber = 61\n"
                         "61 index packet read back: 6\n"
                         "61 index packet send OK!\n"
                         "End Flag Send First!!\n"
                         " end read back first data: 21\n"
                         "End Flag Send Second!!\n"
                         " end read back second data: 6\n"
                         "End Packet Send !!!\n"
                         "update result ok!\n");
    EXPECT_EQ(r.report["i2c"]["blocks_accepted"], 61);
}

TEST(I2cload, ImageSizesArriveWholeOnTheBoard) {
    // The sizes stand on both sides of a block's edge: 1 and 128 make one block, 129 makes two.
    // 255 blocks is the largest count whose numbers fit in one byte, and 58368, the limit, makes
    // 456 blocks, so the number on the wire wraps to 0 at block 256.
    const size_t sizes[] = {1, 128, 129, 1000, 255 * 128, 58368};
    for (const size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = image_file(size);
        const Result r = e2e::run("i2cload", {"0x50", path});
        EXPECT_EQ(r.out, clean_run(path, size));
        EXPECT_EQ(r.status, 0);
        const size_t n = blocks_of(size);
        const json &board = r.report["i2c"];
        EXPECT_EQ(board["name"], "Corvanta");
        // The board is told the size after padding, not the size of the file: 1000 bytes are
        // announced as 1024.
        EXPECT_EQ(board["announced_size"], n * 128);
        EXPECT_EQ(board["blocks_accepted"], n);
        EXPECT_EQ(board["repeats"], 0);
        EXPECT_EQ(board["eot_frames"], 2);
        EXPECT_EQ(board["stage"], "complete");
        std::string padded = image_bytes(size);
        // The last block is filled up with zero bytes. The board's image therefore has whole
        // blocks, and the expected bytes must be padded the same way before they are compared.
        padded.resize(n * 128, '\0');
        EXPECT_EQ(board["image_hex"], hex(padded));
        EXPECT_EQ(rules_of(r), "[]");
        EXPECT_EQ(ops(r), clean_ops(n));

        // Block 0, the data blocks, whose numbers on the wire are the low 8 bits of the block
        // index, the two EOT frames and the end block: each frame's first three bytes.
        std::vector<std::string> heads = {"0100ff"};
        // The loop starts at 1 because block 0's head is already in the list. The end block has
        // the same head as block 0, number 0, and is added after the EOT frames.
        for (size_t i = 1; i <= n; ++i) {
            // The third byte of a frame is the complement of the second. The operator ~ works on
            // an int, so the cast back to char is needed to keep the low 8 bits: block 8 gives 08
            // f7, block 256 gives 00 ff and block 257 gives 01 fe.
            const auto number = static_cast<unsigned char>(i & 0xFF);
            heads.push_back(hex({'\x01', static_cast<char>(number), static_cast<char>(~number)}));
        }
        heads.insert(heads.end(), {"048182", "048182", "0100ff"});
        std::vector<std::string> seen;
        for (const std::string &frame : frames(r)) {
            seen.push_back(frame.substr(0, 6));
        }
        // Comparing the whole list checks the number of frames too: n data blocks and four others,
        // without a repeat.
        EXPECT_EQ(seen, heads);
    }
}

TEST(I2cload, FramesOnTheWireForA1000ByteImage) {
    const std::string path = image_file(1000);
    const Result r = e2e::run("i2cload", {"0x50", path});
    ASSERT_EQ(r.out, clean_run(path, 1000));
    const std::vector<std::string> f = frames(r);
    // Block 0, 8 data blocks, two EOT frames and the end block. The test must stop here if the
    // count is wrong, since the lines below index up to f[11].
    ASSERT_EQ(f.size(), 12u);

    // The zero byte is appended as a character, because a literal with a zero inside would be cut
    // off there when it becomes a string. Block 0 holds the name, a zero, the padded size in
    // decimal, and zeros up to 128 bytes.
    std::string data0 = std::string("Corvanta") + '\0' + "1024";
    data0.resize(128, '\0');
    // Three head bytes, 128 data bytes and two check bytes make 133. The check bytes are written
    // out here, so a change in how they are calculated cannot pass by changing both sides.
    EXPECT_EQ(f[0], "0100ff" + hex(data0) + "db8d");

    // Seven full blocks take 896 bytes, so the eighth holds the remaining 104 and 24 zeros.
    std::string last = image_bytes(1000).substr(896);
    last.resize(128, '\0');
    // The comparison stops after the head and the data, 6 and 256 hex digits, and leaves out the
    // two check bytes of this block.
    EXPECT_EQ(f[8].substr(0, 6 + 256), "0108f7" + hex(last));

    // Both EOT frames are the start sequence with its first byte replaced.
    const std::string eot = "04818283848586870" + std::string(125 * 2 - 1, '0');
    // The string has 17 digits and 249 zeros, together 266, the length of a 133-byte frame. The
    // 17th digit is already the first zero of the 125 empty bytes, which is why one is subtracted
    // from their count.
    EXPECT_EQ(f[9], eot);
    EXPECT_EQ(f[10], eot);
    // The end block is block 0 without a name or size: its 128 data bytes are zero, and so are its
    // two check bytes.
    EXPECT_EQ(f[11], "0100ff" + std::string(130 * 2, '0'));
    EXPECT_EQ(r.events("i2c_write")[0]["data"], "8081828384858687");
}

TEST(I2cload, FirstAndLastDeviceAddressesAreTaken) {
    const std::string path = image_file(300);
    // The two ends of the range that the program takes, next to the refused 0x02 and 0x78 of the
    // argument test. The simulated board is moved to the same address, as it would not answer at
    // another one.
    for (const uint32_t address : {0x03U, 0x77U}) {
        SCOPED_TRACE(address);
        // std::to_string gives the decimal words "3" and "119", so this test covers decimal
        // addresses while most others pass "0x50".
        const Result r = e2e::run("i2cload", {std::to_string(address), path},
                                  {.scenario = {{"i2c", {{"address", address}}}}});
        EXPECT_EQ(r.out, clean_run(path, 300));
        // at() throws when no address was selected, where an index into the empty vector would be
        // undefined.
        EXPECT_EQ(r.events("i2c_slave").at(0)["addr"], address);
    }
}

TEST(I2cload, AddressWordsSelectTheSameBoard) {
    const std::string path = image_file(300);
    // The same address in hex and in decimal. The argument test shows that "0X50" with a capital X
    // is not a third way to write it.
    for (const char *word : {"0x50", "80"}) {
        SCOPED_TRACE(word);
        const Result r = e2e::run("i2cload", {word, path});
        EXPECT_EQ(r.out, clean_run(path, 300));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.events("i2c_slave").at(0)["addr"], 0x50);
        EXPECT_EQ(r.report["i2c"]["stage"], "complete");
    }
}

// --- The start handshake ---------------------------------------------------------------------

json failing(const json &faults) {
    return {{"faults", faults}};
}

// The handshake byte decides; when the start sequence's write failed, or no read delivered a
// byte because the reads failed, one line before "CRC16 ReadBack" gives the first failed call's
// reason, so that a bus that refuses every transfer is not taken for a board that never asked.
TEST(I2cload, HandshakeByteDecides) {
    struct Case {
        const char *name;
        json scenario;
        std::string address;
        // The value printed after "CRC16 ReadBack", which is the last byte that any of the three
        // reads delivered, or 0 when none did. 'C' (67) lets the transfer start; any other value
        // ends it.
        int readback;
        std::string line; // before "CRC16 ReadBack"; empty: none
    };
    const std::string start_failed = "Cannot write the start sequence to 0x50 on /dev/i2c-1: ";
    const std::string reads_failed = "Cannot read the handshake from 0x50 on /dev/i2c-1: ";
    // A fault on "transfer" covers writes and reads alike, and the count "rest" makes it last to
    // the end of the run. The start sequence is then the first call to fail, so its line is the
    // one expected.
    const auto every_transfer = [](const char *err) {
        return failing(
            {{{"device", "i2c"}, {"op", "transfer"}, {"count", "rest"}, {"errno", err}}});
    };
    // Later bytes replace earlier ones: 'C', 'C', NAK fails although 'C' came twice, while a 'C'
    // followed by failed or empty reads still counts. When several calls fail with different
    // reasons, the first is reported, so ETIMEDOUT on the write hides the ENXIO on the reads.
    const Case cases[] = {
        {"'A', 'B', 'C'", board_with({{"handshake", {"A", "B", "C"}}}), "0x50", 'C', ""},
        {"'C', 'C', NAK", board_with({{"handshake", {"C", "C", 0x15}}}), "0x50", 0x15, ""},
        {"'C', then two failed reads", board_with({{"handshake", {"C", "fail"}}}), "0x50", 'C', ""},
        {"'C', 'C', then nothing delivered", board_with({{"handshake", {"C", "C", "none"}}}),
         "0x50", 'C', ""},
        {"a board that never answers", board_with({{"handshake", {"none"}}}), "0x50", 0, ""},
        {"reads that fail", board_with({{"handshake", {"fail"}}}), "0x50", 0,
         reads_failed + "Remote I/O error\n"},
        {"a failed read, then nothing delivered", board_with({{"handshake", {"fail", "none"}}}),
         "0x50", 0, reads_failed + "Remote I/O error\n"},
        {"nothing delivered, then a failed read", board_with({{"handshake", {"none", "fail"}}}),
         "0x50", 0, reads_failed + "Remote I/O error\n"},
        {"nothing at the address", nullptr, "0x51", 0,
         "Cannot write the start sequence to 0x51 on /dev/i2c-1: No such device or address\n"},
        {"ENXIO on every write and read", every_transfer("ENXIO"), "0x50", 0,
         start_failed + "No such device or address\n"},
        {"no adapter behind the node", every_transfer("ENODEV"), "0x50", 0,
         start_failed + "No such device\n"},
        {"the first failed call's reason",
         failing({{{"device", "i2c"}, {"op", "write"}, {"errno", "ETIMEDOUT"}},
                  {{"device", "i2c"}, {"op", "read"}, {"count", "rest"}, {"errno", "ENXIO"}}}),
         "0x50", 0, start_failed + "Connection timed out\n"},
        {"the first failed read's reason",
         failing({{{"device", "i2c"}, {"op", "read"}, {"errno", "EIO"}},
                  {{"device", "i2c"},
                   {"op", "read"},
                   {"nth", 2},
                   {"count", "rest"},
                   {"errno", "ENXIO"}}}),
         "0x50", 0, reads_failed + "Input/output error\n"},
        // The board, never started, drives nothing: the reads get the idle bus's 0xFF.
        {"a short start sequence", failing({{{"device", "i2c"}, {"op", "write"}, {"result", 4}}}),
         "0x50", 0xFF, start_failed + "4 of 8 bytes written\n"},
    };
    const std::string path = image_file(200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {c.address, path}, {.scenario = c.scenario});
        EXPECT_EQ(r.status, 0);
        if (c.readback == 'C') {
            EXPECT_EQ(r.out, clean_run(path, 200));
            EXPECT_EQ(r.report["i2c"]["stage"], "complete");
        } else {
            std::string expected = prologue(path, 200, c.readback);
            // The reason belongs directly before the "CRC16 ReadBack" line. Searching from the end
            // finds that line even if the same words stood earlier in the output. For a case
            // without a reason the inserted text is empty and the output stays as it was.
            expected.insert(expected.rfind("CRC16 ReadBack"), c.line);
            EXPECT_EQ(r.out, expected + "update result fail!Fail type 3\n");
            // At most the start sequence was written; nothing follows the three reads.
            EXPECT_LE(writes(r), 1u);
            // The five-second wait and the three reads, with 10 ms between them, take place even
            // when the start sequence could not be written. A failed write does not shorten the
            // handshake.
            EXPECT_EQ(e2e::waits_us(r), (std::vector<uint64_t>{5000000, 10000, 10000}));
            EXPECT_EQ(count(r, "ymodem_frame"), 0u);
        }
    }
}

// When the device cannot be opened or the address not selected, one line says why, and nothing
// is sent: every transfer would go to address 0, the general call that every device takes.
TEST(I2cload, NoDeviceOrNoAddressSendsNothing) {
    struct Case {
        const char *name;
        json scenario;
        std::string line;
    };
    // The first three cases fail at the open and the last two when the address is selected. A
    // device held by another run gets its own sentence instead of a system error text.
    const Case cases[] = {
        {"no bus device",
         {{"i2c", {{"present", false}}}},
         "Cannot open /dev/i2c-1: No such file or directory\n"},
        {"the device refused",
         {{"faults", {{{"device", "i2c"}, {"op", "open"}, {"errno", "EACCES"}}}}},
         "Cannot open /dev/i2c-1: Permission denied\n"},
        {"another run holds the device",
         {{"i2c", {{"held_by_other_run", true}}}},
         "/dev/i2c-1 is busy: another run is using it\n"},
        {"a kernel driver owns the address",
         {{"faults", {{{"device", "i2c"}, {"op", "ioctl"}, {"errno", "EBUSY"}}}}},
         "Cannot select address 0x50 on /dev/i2c-1: Device or resource busy\n"},
        {"the address refused",
         {{"faults", {{{"device", "i2c"}, {"op", "ioctl"}, {"errno", "EINVAL"}}}}},
         "Cannot select address 0x50 on /dev/i2c-1: Invalid argument\n"},
    };
    const std::string path = image_file(200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = c.scenario});
        // The "update start!!!" line is missing here, unlike in a run whose handshake fails: the
        // start was not reached. The readback is still printed, as 0, and the result is the same
        // fail type 3.
        EXPECT_EQ(r.out, "file_name = " + path + "\nUpdate packet size : 200\n" + c.line +
                             "CRC16 ReadBack 0\nupdate result fail!Fail type 3\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(writes(r), 0u);
        EXPECT_EQ(count(r, "i2c_read"), 0u);
        // The five seconds after the start sequence are not spent either, because there was no
        // start sequence.
        EXPECT_TRUE(e2e::waits_us(r).empty());
    }
}

// --- Block 0 ---------------------------------------------------------------------------------

std::string repeat(const std::string &s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += s;
    }
    return out;
}

// Block 0 may be sent ten times. Its answer is read as two bytes: ACK in the first is enough
// whatever the second is, while CAN cancels the transfer just when both bytes are CAN.
TEST(I2cload, HeaderBlockAnswers) {
    struct Case {
        const char *name;
        json rules;
        std::string transfer; // after the prologue
        size_t header_frames;
    };
    const std::string failed_header = "first packet read back error time overrange!!";
    // A read that delivers nothing and a read that fails print different lines. The first gives
    // the error line without a value; the second prints the byte in the buffer, 0. Both use up an
    // attempt. The case with nine NAKs shows that the tenth attempt still counts.
    const Case cases[] = {
        {"NAK ten times",
         {{{"frame", "header"}, {"answer", "NAK"}}},
         repeat("first packet read back: 21\nfirst packet read back data!\n", 10) + failed_header +
             result_fail(1),
         10},
        {"no answer ten times",
         {{{"frame", "header"}, {"answer", "none"}}},
         repeat("first packet read back error!\n", 10) + failed_header + result_fail(1),
         10},
        {"failed reads: the buffer holds 0 from program start",
         {{{"frame", "header"}, {"answer", "fail"}}},
         repeat("first packet read back: 0\nfirst packet read back data!\n", 10) + failed_header +
             result_fail(1),
         10},
        {"CAN CAN",
         {{{"frame", "header"}, {"answer", "CANCAN"}}},
         "first packet read back: 24\n" + result_fail(2),
         1},
        {"CAN and another byte, then ACK",
         {{{"frame", "header"}, {"attempt", 1}, {"answer", {"CAN", "C"}}}},
         "first packet read back: 24\nfirst packet read back data!\n" + header_ok +
             blocks_ok(1, 2, 2) + eots_ok + end_block + result_ok,
         2},
        {"ACK with any second byte",
         {{{"frame", "header"}, {"answer", {"ACK", 0}}}},
         header_ok + blocks_ok(1, 2, 2) + eots_ok + end_block + result_ok,
         1},
        {"NAK nine times, then ACK",
         {{{"frame", "header"}, {"attempt", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"answer", "NAK"}}},
         repeat("first packet read back: 21\nfirst packet read back data!\n", 9) + header_ok +
             blocks_ok(1, 2, 2) + eots_ok + end_block + result_ok,
         10},
    };
    const std::string path = image_file(200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = answers(c.rules)});
        EXPECT_EQ(r.out, prologue(path, 200) + transfer_start(200) + c.transfer);
        EXPECT_EQ(r.status, 0);
        size_t header_frames = 0;
        for (const json &e : r.events("ymodem_frame")) {
            // The frames are told apart by the kind the board gives them, because the end block
            // begins with the same three bytes as block 0 and would be counted too.
            header_frames += e["kind"] == "header" ? 1U : 0U;
        }
        EXPECT_EQ(header_frames, c.header_frames);
        EXPECT_EQ(rules_of(r), "[]");
        // Every transmission of block 0 is followed by half a second before its answer is read.
        const std::vector<std::string> o = ops(r);
        const size_t handshake_ops = 9; // open, slave, w8, sleep, three reads, two waits
        // The iterators below must stay inside the list. With ten transmissions the last group
        // starts at entry 36, so at least 39 entries are needed.
        ASSERT_GE(o.size(), handshake_ops + 3 * c.header_frames);
        for (size_t k = 0; k < c.header_frames; ++k) {
            const auto at = o.begin() + static_cast<long>(handshake_ops + 3 * k);
            EXPECT_EQ(std::vector<std::string>(at, at + 3),
                      (std::vector<std::string>{"w133 01", "usleep 500000", "r2"}));
        }
        // Cases that end in failure are recognised by their expected text. Their writes are the
        // start sequence and the transmissions of block 0, 11 for ten attempts and 2 for CAN CAN.
        if (c.transfer.find("Fail type") != std::string::npos) {
            EXPECT_EQ(writes(r), 1 + c.header_frames) << "nothing is written after the end";
            EXPECT_EQ(o.back(), "close");
        }
    }
}

// --- Data blocks -----------------------------------------------------------------------------

TEST(I2cload, DataBlockAnswers) {
    struct Case {
        const char *name;
        json rules;
        std::string blocks;                // what the data phase prints, and after it
        size_t writes;                     // all writes of a transfer that fails, or `complete`
        std::vector<std::string> tail_ops; // the last operations before the close
    };
    const std::string rest_ok = eots_ok + end_block + result_ok;
    // 0 can serve as a marker because a transfer that fails in the data phase has written at least
    // the start sequence and block 0, so its count cannot be 0.
    const size_t complete = 0;
    // With three blocks just the last one is reported, so answers to block 2 leave no line and
    // answers to block 3 do. The counts are written as a sum: start sequence, block 0, the blocks
    // before, then the attempts. Ten NAKs on block 2 give 1 + 1 + 1 + 10 = 13 writes.
    const Case cases[] = {
        {"NAK ten times on an unreported block",
         {{{"frame", "data"}, {"block", 2}, {"answer", "NAK"}}},
         " NO.2 packet read back error time overrange!!" + result_fail(1),
         1 + 1 + 1 + 10,
         {"w133 01", "usleep 10000", "r1"}},
        {"NAK ten times on the reported block",
         {{{"frame", "data"}, {"block", 3}, {"answer", "NAK"}}},
         report_line(3, 3) + repeat(block_answer(3, 21), 10) +
             " NO.3 packet read back error time overrange!!" + result_fail(1),
         1 + 1 + 2 + 10,
         {"w133 01", "usleep 10000", "r1"}},
        {"nothing delivered ten times",
         {{{"frame", "data"}, {"block", 3}, {"answer", "none"}}},
         report_line(3, 3) + " NO.3 packet read back error time overrange!!" + result_fail(1),
         1 + 1 + 2 + 10,
         {"w133 01", "usleep 10000", "r1"}},
        {"NAK nine times on each block: the limit is per block",
         {{{"frame", "data"}, {"attempt", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"answer", "NAK"}}},
         report_line(3, 3) + repeat(block_answer(3, 21), 9) + block_ok(3) + rest_ok,
         complete,
         {}},
        {"CAN confirmed",
         {{{"frame", "data"}, {"block", 3}, {"answer", "CAN"}}},
         report_line(3, 3) + block_answer(3, 24) + result_fail(2),
         1 + 1 + 3,
         {"w133 01", "usleep 10000", "r1", "usleep 2000", "r1"}},
        {"CAN whose confirming read fails",
         {{{"frame", "data"}, {"block", 2}, {"answer", "CAN"}, {"confirm", "fail"}}},
         result_fail(2),
         1 + 1 + 2,
         {"w133 01", "usleep 10000", "r1", "usleep 2000", "r1"}},
        {"CAN not confirmed twelve times is no failed attempt",
         {{{"frame", "data"},
           {"block", 3},
           {"attempt", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
           {"answer", "CAN"},
           {"confirm", "NAK"}}},
         report_line(3, 3) + repeat(block_answer(3, 24), 12) + block_ok(3) + rest_ok,
         complete,
         {}},
        {"CAN never confirmed: from the tenth on each is a failed attempt",
         {{{"frame", "data"}, {"block", 3}, {"answer", "CAN"}, {"confirm", "NAK"}}},
         report_line(3, 3) + repeat(block_answer(3, 24), 19) +
             " NO.3 packet read back error time overrange!!" + result_fail(1),
         1 + 1 + 2 + 19,
         {"w133 01", "usleep 10000", "r1", "usleep 2000", "r1"}},
        {"CAN with nothing delivered on the confirming read",
         {{{"frame", "data"},
           {"block", 1},
           {"attempt", 1},
           {"answer", "CAN"},
           {"confirm", "none"}}},
         report_line(3, 3) + block_ok(3) + rest_ok,
         complete,
         {}},
        {"a failed read at a block's first attempt finds the cleared 0",
         {{{"frame", "data"}, {"block", 2}, {"attempt", 1}, {"answer", "fail"}}},
         report_line(3, 3) + block_ok(3) + rest_ok,
         complete,
         {}},
        // The confirming read leaves ACK in the answer buffer; the failed read after the next
        // attempt must not take it as that attempt's answer.
        {"a failed read after an unconfirmed CAN finds the cleared 0, not the confirming ACK",
         {{{"frame", "data"}, {"block", 3}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "ACK"}},
          {{"frame", "data"}, {"block", 3}, {"attempt", 2}, {"answer", "fail"}},
          {{"frame", "data"}, {"block", 3}, {"attempt", 3}, {"answer", "NAK"}}},
         report_line(3, 3) + block_answer(3, 24) + block_answer(3, 0) + block_answer(3, 21) +
             block_ok(3) + rest_ok,
         complete,
         {}},
        {"on an unreported block too",
         {{{"frame", "data"}, {"block", 2}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "ACK"}},
          {{"frame", "data"}, {"block", 2}, {"attempt", 2}, {"answer", "fail"}}},
         report_line(3, 3) + block_ok(3) + rest_ok,
         complete,
         {}},
        {"reads that keep failing after a confirming ACK are ten failed attempts",
         {{{"frame", "data"}, {"block", 3}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "ACK"}},
          {{"frame", "data"}, {"block", 3}, {"answer", "fail"}}},
         report_line(3, 3) + block_answer(3, 24) + repeat(block_answer(3, 0), 10) +
             " NO.3 packet read back error time overrange!!" + result_fail(1),
         1 + 1 + 2 + 11,
         {"w133 01", "usleep 10000", "r1"}},
    };
    // The image has 300 bytes: two full blocks and one of 44 bytes, which is padded to 128. It is
    // the smallest number of blocks that gives a first, a middle and a last one.
    const std::string path = image_file(three_blocks);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = answers(c.rules)});
        EXPECT_EQ(r.out, prologue(path, three_blocks) + transfer_start(three_blocks) + header_ok +
                             c.blocks);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(rules_of(r), "[]");
        // The sender's last line and the board's own state are compared with each other, so a
        // transfer that one side takes for finished and the other does not is found even if each
        // looks right alone.
        EXPECT_EQ(r.report["i2c"]["stage"], board_stage_for(r.out));
        const std::vector<std::string> o = ops(r);
        // After a complete transfer the image is checked instead of the number of writes. Repeated
        // blocks must not appear twice in it, so its length is 384 bytes, three blocks, however
        // many attempts were needed.
        if (c.writes == complete) {
            EXPECT_EQ(r.report["i2c"]["stage"], "complete");
            EXPECT_EQ(r.report["i2c"]["blocks_accepted"], 3);
            std::string padded = image_bytes(three_blocks);
            padded.resize(384, '\0');
            EXPECT_EQ(r.report["i2c"]["image_hex"], hex(padded));
        } else {
            EXPECT_EQ(writes(r), c.writes) << "nothing is written after the end";
            ASSERT_GE(o.size(), c.tail_ops.size() + 1);
            // The last entry is the close, so the range ends one before it. For three expected
            // operations it runs from the fourth entry from the end up to the close, and the
            // length test above keeps its start inside the list.
            EXPECT_EQ(std::vector<std::string>(o.end() - 1 - static_cast<long>(c.tail_ops.size()),
                                               o.end() - 1),
                      c.tail_ops);
            EXPECT_EQ(o.back(), "close");
        }
    }
}

// --- The EOT frames and the end block --------------------------------------------------------

TEST(I2cload, EotAndEndBlockAnswers) {
    struct Case {
        const char *name;
        json rules;
        std::string tail; // what is printed after the data phase
        std::vector<std::string> tail_ops;
    };
    const std::string ok_end = end_block + result_ok;
    // The two EOT frames want opposite answers: NAK for the first and ACK for the second, and the
    // other one is a failed attempt. Nineteen unconfirmed CANs end either of them, nine that are
    // free and ten that count. The end block is sent once, and of the answers tried here just CAN
    // spoils the result; NAK, silence or a failed read still end in ok.
    const Case cases[] = {
        {"first EOT answered ACK is a failed attempt",
         {{{"frame", "eot1"}, {"attempt", 1}, {"answer", "ACK"}}},
         eot1_line + eot1_answer(6) + eots_ok + ok_end,
         {}},
        {"first EOT answered ACK ten times",
         {{{"frame", "eot1"}, {"answer", "ACK"}}},
         repeat(eot1_line + eot1_answer(6), 10) + "End Flag Send First Error!!!\n" + result_fail(1),
         {"w133 04", "usleep 10000", "r1"}},
        {"first EOT with nothing delivered ten times",
         {{{"frame", "eot1"}, {"answer", "none"}}},
         repeat(eot1_line, 10) + "End Flag Send First Error!!!\n" + result_fail(1),
         {"w133 04", "usleep 10000", "r1"}},
        {"first EOT read fails: the answer byte was cleared",
         {{{"frame", "eot1"}, {"attempt", 1}, {"answer", "fail"}}},
         eot1_line + eot1_answer(0) + eots_ok + ok_end,
         {}},
        {"first EOT read fails after a confirming NAK: the answer byte was cleared",
         {{{"frame", "eot1"}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "NAK"}},
          {{"frame", "eot1"}, {"attempt", 2}, {"answer", "fail"}}},
         eot1_line + eot1_answer(24) + eot1_line + eot1_answer(0) + eots_ok + ok_end,
         {}},
        {"first EOT reads that keep failing after a confirming NAK",
         {{{"frame", "eot1"}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "NAK"}},
          {{"frame", "eot1"}, {"answer", "fail"}}},
         eot1_line + eot1_answer(24) + repeat(eot1_line + eot1_answer(0), 10) +
             "End Flag Send First Error!!!\n" + result_fail(1),
         {"w133 04", "usleep 10000", "r1"}},
        {"first EOT cancelled: the confirming read waits 10 ms",
         {{{"frame", "eot1"}, {"answer", "CAN"}}},
         eot1_line + eot1_answer(24) + result_fail(2),
         {"w133 04", "usleep 10000", "r1", "usleep 10000", "r1"}},
        {"first EOT cancelled, never confirmed",
         {{{"frame", "eot1"}, {"answer", "CAN"}, {"confirm", "ACK"}}},
         repeat(eot1_line + eot1_answer(24), 19) + "End Flag Send First Error!!!\n" +
             result_fail(1),
         {"w133 04", "usleep 10000", "r1", "usleep 10000", "r1"}},
        {"second EOT answered NAK is a failed attempt",
         {{{"frame", "eot2"}, {"attempt", 1}, {"answer", "NAK"}}},
         eot1_line + eot1_answer(21) + eot2_line + eot2_answer(21) + eot2_line + eot2_answer(6) +
             ok_end,
         {}},
        {"second EOT answered NAK ten times",
         {{{"frame", "eot2"}, {"answer", "NAK"}}},
         eot1_line + eot1_answer(21) + repeat(eot2_line + eot2_answer(21), 10) +
             "End Flag Send Second Error!!!\n" + result_fail(1),
         {"w133 04", "usleep 10000", "r2"}},
        {"second EOT read fails: the answer byte was cleared",
         {{{"frame", "eot2"}, {"attempt", 1}, {"answer", "fail"}}},
         eot1_line + eot1_answer(21) + eot2_line + eot2_answer(0) + eot2_line + eot2_answer(6) +
             ok_end,
         {}},
        {"second EOT read fails after a confirming ACK: the answer byte was cleared",
         {{{"frame", "eot2"}, {"attempt", 1}, {"answer", "CAN"}, {"confirm", "ACK"}},
          {{"frame", "eot2"}, {"attempt", 2}, {"answer", "fail"}}},
         eot1_line + eot1_answer(21) + eot2_line + eot2_answer(24) + eot2_line + eot2_answer(0) +
             eot2_line + eot2_answer(6) + ok_end,
         {}},
        {"second EOT cancelled: the confirming read follows at once",
         {{{"frame", "eot2"}, {"answer", "CAN"}}},
         eot1_line + eot1_answer(21) + eot2_line + eot2_answer(24) + result_fail(2),
         {"w133 04", "usleep 10000", "r2", "r1"}},
        {"second EOT cancelled, never confirmed",
         {{{"frame", "eot2"}, {"answer", "CAN"}, {"confirm", "NAK"}}},
         eot1_line + eot1_answer(21) + repeat(eot2_line + eot2_answer(24), 19) +
             "End Flag Send Second Error!!!\n" + result_fail(1),
         {"w133 04", "usleep 10000", "r2", "r1"}},
        {"end block answered CAN",
         {{{"frame", "end"}, {"answer", "CAN"}}},
         eots_ok + end_block + result_fail(2),
         {"w133 01", "usleep 10000", "r1"}},
        {"end block answered NAK", {{{"frame", "end"}, {"answer", "NAK"}}}, eots_ok + ok_end, {}},
        {"end block not answered", {{{"frame", "end"}, {"answer", "none"}}}, eots_ok + ok_end, {}},
        {"end block read fails", {{{"frame", "end"}, {"answer", "fail"}}}, eots_ok + ok_end, {}},
    };
    const std::string path = image_file(three_blocks);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = answers(c.rules)});
        // Everything up to the last data block is the same in each case, so a case lists just what
        // follows. A difference in the first part therefore points to the data phase and not to
        // the frames under test.
        EXPECT_EQ(r.out, prologue(path, three_blocks) + transfer_start(three_blocks) + header_ok +
                             blocks_ok(1, 3, 3) + c.tail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(rules_of(r), "[]");
        EXPECT_EQ(r.report["i2c"]["stage"], board_stage_for(r.out));
        const std::vector<std::string> o = ops(r);
        ASSERT_GE(o.size(), c.tail_ops.size() + 1);
        // The cases that finish normally have no list of last operations; for them the output, the
        // board's stage and the final close are checked.
        if (!c.tail_ops.empty()) {
            EXPECT_EQ(std::vector<std::string>(o.end() - 1 - static_cast<long>(c.tail_ops.size()),
                                               o.end() - 1),
                      c.tail_ops)
                << "nothing is written after the end";
        }
        EXPECT_EQ(o.back(), "close");
    }
}

// --- Frames whose write fails -----------------------------------------------------------------

json write_fault(uint64_t nth, long result, const std::string &count = "") {
    // "nth" counts writes from 1 and "result" is what the failing write returns: a negative value
    // for an error, a smaller count than asked for a short write.
    json f = {{"device", "i2c"}, {"op", "write"}, {"nth", nth}, {"result", result}};
    // Without a "count" the fault hits one write. The test relies on that when it expects a single
    // "fault write" for such cases.
    if (!count.empty()) {
        f["count"] = count;
    }
    return f;
}

TEST(I2cload, FailedWriteIsAFailedAttemptWithoutAnswer) {
    // A 3-block image: writes are the start sequence, block 0, blocks 1 to 3, the two EOT
    // frames and the end block.
    struct Case {
        const char *name;
        uint64_t write; // which write fails, counted from 1
        std::string count;
        std::string transfer; // what is printed after the handshake
        // 0 stands for the end block, after which there is no wait and no second attempt.
        useconds_t wait_us;   // the phase's wait, which still follows the failed write
        std::string stage;    // where the board's transfer ends
    };
    const std::string blocks = blocks_ok(1, 3, 3);
    // Data block k is write 2 + k, so the last of three is write 5 and block 2 is write 4. The EOT
    // lines are printed before the write, so a lost EOT frame shows its line twice with no answer
    // between. A lost end block cannot be repeated and gives fail type 4.
    const Case cases[] = {
        {"block 0", 2, "",
         "first packet read back error!\n" + header_ok + blocks + eots_ok + end_block + result_ok,
         500000, "complete"},
        {"the last data block", 5, "", header_ok + blocks + eots_ok + end_block + result_ok, 10000,
         "complete"},
        {"the first EOT frame", 6, "",
         header_ok + blocks + eot1_line + eots_ok + end_block + result_ok, 10000, "complete"},
        {"the second EOT frame", 7, "",
         header_ok + blocks + eot1_line + eot1_answer(21) + eot2_line + eot2_line + eot2_answer(6) +
             end_block + result_ok,
         10000, "complete"},
        {"the end block", 8, "", header_ok + blocks + eots_ok + end_block + result_fail(4), 0,
         "end"},
        {"block 2, every attempt", 4, "rest",
         header_ok + " NO.2 packet read back error time overrange!!" + result_fail(1), 10000,
         "data"},
    };
    const std::string path = image_file(three_blocks);
    std::string padded = image_bytes(three_blocks);
    padded.resize(384, '\0');
    for (const Case &c : cases) {
        // An error and a short write of 50 out of 133 bytes must be treated alike, as the board
        // has no whole frame in either case.
        for (const long result : {-1L, 50L}) {
            // The board is set to stay silent or to repeat its former answer if it is read without
            // a frame. The output must be the same for both, since the sender does not read after
            // a failed write; a repeated ACK would otherwise pass for the answer to the lost
            // frame.
            for (const char *missed : {"none", "repeat"}) {
                SCOPED_TRACE(std::string(c.name) + ", write returns " + std::to_string(result) +
                             ", board answers a read after a lost frame with " + missed);
                json scenario = board_with({{"read_without_frame", missed}});
                scenario["faults"] = {write_fault(c.write, result, c.count)};
                const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = scenario});
                EXPECT_EQ(r.out,
                          prologue(path, three_blocks) + transfer_start(three_blocks) + c.transfer);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(rules_of(r), "[]") << "no read follows a failed write";
                EXPECT_EQ(r.report["i2c"]["stage"], c.stage);
                if (c.stage == "complete") {
                    EXPECT_EQ(r.report["i2c"]["image_hex"], hex(padded));
                }
                const std::vector<std::string> o = ops(r);
                size_t failed = 0;
                for (size_t i = 0; i < o.size(); ++i) {
                    if (o[i] != "fault write") {
                        continue;
                    }
                    ++failed;
                    ASSERT_LT(i + 1, o.size());
                    // After the failed end block the next operation is the close, so there is no
                    // third entry to look at and the rest of the loop body is skipped.
                    if (c.wait_us == 0) {
                        EXPECT_EQ(o[i + 1], "close");
                        continue;
                    }
                    ASSERT_LT(i + 2, o.size());
                    EXPECT_EQ(o[i + 1], "usleep " + std::to_string(c.wait_us));
                    // After the wait comes the next frame or, when the attempts are used up, the
                    // close. Neither starts with "r", so the check also holds for the tenth
                    // failure.
                    EXPECT_NE(o[i + 2].substr(0, 1), "r") << "the next attempt, not a read";
                }
                // With "rest" each later write would fail too, so the number of faults is the
                // number of attempts the sender makes before it gives up, ten.
                EXPECT_EQ(failed, c.count.empty() ? 1U : 10U);
            }
        }
    }
}

// --- An image that changes or fails while it is sent -------------------------------------------

TEST(I2cload, ImageThatChangesOrFailsEndsWithFailType4) {
    const std::string path = image_file(three_blocks);
    const std::string changed = path + " changed while it was sent: ";
    const std::string failed = "Reading " + path + " failed after ";
    struct Case {
        const char *name;
        json input;
        std::string transfer; // after block 0's answer
        unsigned blocks;      // accepted by the board
    };
    // The number of bytes sent is a whole number of blocks, not the place of the error: a read
    // that fails at 200 reports 128, one block. Growth is noticed at the last block, so it reports
    // 256. The report line of block 3 comes before its data is read, which is why it precedes the
    // message there.
    const Case cases[] = {
        {"read fails in block 1",
         {{"read_fails_at", 0}},
         failed + "0 of 300 bytes were sent: Input/output error\n",
         0},
        {"read fails in block 2",
         {{"read_fails_at", 200}, {"errno", "EACCES"}},
         failed + "128 of 300 bytes were sent: Permission denied\n",
         1},
        {"the image shrinks in its last block",
         {{"shrinks_at", 290}},
         report_line(3, 3) + changed + "256 of 300 bytes were sent\n",
         2},
        {"the image shrinks at a block's start",
         {{"shrinks_at", 128}},
         changed + "128 of 300 bytes were sent\n",
         1},
        {"the image grows",
         {{"grows_by", 1}},
         report_line(3, 3) + changed + "256 of 300 bytes were sent\n",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = {{"input", c.input}}});
        EXPECT_EQ(r.out, prologue(path, three_blocks) + transfer_start(three_blocks) + header_ok +
                             c.transfer + result_fail(4));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.report["input"]["path"], path);
        const json &board = r.report["i2c"];
        EXPECT_EQ(board["blocks_accepted"], c.blocks);
        // The blocks before the failure are full, so the board holds a plain prefix of the image
        // without padding: two blocks are its first 256 bytes.
        EXPECT_EQ(board["image_hex"], hex(image_bytes(three_blocks).substr(0, c.blocks * 128)));
        // Nothing is sent after the block before the one that could not be read.
        EXPECT_EQ(writes(r), 2 + c.blocks);
        EXPECT_EQ(ops(r).back(), "close");
        EXPECT_EQ(rules_of(r), "[]");
    }
}

// An image of one byte counts it in the singular.
TEST(I2cload, OneByteImageThatGrowsIsCountedInTheSingular) {
    const std::string path = image_file(1);
    const Result r =
        e2e::run("i2cload", {"0x50", path}, {.scenario = {{"input", {{"grows_by", 1}}}}});
    // The number sent is 0 because the single block is also the last one, where the change is
    // noticed before it goes out. The word follows the total, so it is "1 byte" even though 0 were
    // sent.
    EXPECT_NE(r.out.find(path + " changed while it was sent: 0 of 1 byte were sent\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.report["i2c"]["blocks_accepted"], 0);
}

// --- Signals -------------------------------------------------------------------------------

json signal_at(uint64_t transfer, const char *signal) {
    // The number counts writes and reads together, from 1, so that a test can place the signal in
    // a particular frame or in a particular answer.
    return {{"faults",
             {{{"device", "i2c"}, {"op", "transfer"}, {"nth", transfer}, {"signal", signal}}}}};
}

// A stop request (SIGINT, SIGTERM) finishes the frame in flight and reads its answer, then sends
// the YMODEM abort (CAN CAN) in one write and nothing more, says where the run stopped, and ends
// by the signal; a closed console or pipe (SIGHUP, SIGPIPE) stops nothing. Transfers of this
// run: 1 the start sequence, 2 to 4 the handshake reads, then a write and a read for block 0
// (5, 6), blocks 1 to 3 (7 to 12), the EOT frames (13 to 16) and the end block (17, 18).
TEST(I2cload, SignalsAtSeveralPoints) {
    const std::string path = image_file(three_blocks);
    // This is the output up to the handshake's result. The "CRC16 ReadBack" line, which prologue()
    // adds, is missing because a stop during the handshake comes before it is printed.
    const std::string started = "file_name = " + path + "\n" +
                                text("Update packet size : %ld\n", long(three_blocks)) +
                                "update start!!!\n";
    const std::string transfer = prologue(path, three_blocks) + transfer_start(three_blocks);
    const std::string no_image = ": the board holds no complete image\n";
    struct Case {
        const char *name;
        uint64_t transfer;
        std::string before; // printed before the stop line
        std::string stop;   // after "Stopped by SIGxxx"; "" when the run finished
        size_t reads_after; // the answer read of a frame in flight
        unsigned blocks;    // accepted by the board
    };
    // A signal in block 0's write lets its answer be read, so header_ok is printed and the stop is
    // reported at block 1. In block 1's answer the block is already accepted, hence block 2. A
    // signal in the last answer finds nothing left to stop: the output is that of a complete run,
    // but the exit still tells of the signal.
    const Case cases[] = {
        {"the start sequence", 1, started, " during the handshake" + no_image, 0, 0},
        {"a handshake read", 3, started, " during the handshake" + no_image, 0, 0},
        {"block 0's write", 5, transfer + header_ok, " at block 1 of 3" + no_image, 1, 0},
        {"block 1's answer", 8, transfer + header_ok, " at block 2 of 3" + no_image, 0, 1},
        {"the first EOT frame's answer", 14,
         transfer + header_ok + blocks_ok(1, 3, 3) + eot1_line + eot1_answer(21),
         " at the end of the transfer" + no_image, 0, 3},
        {"the end block's answer", 18, clean_run(path, three_blocks), "", 0, 3},
    };
    // The numbers are needed for the exit status, which is 128 plus the signal: 130 for SIGINT and
    // 143 for SIGTERM.
    const std::pair<const char *, int> stops[] = {{"SIGINT", 2}, {"SIGTERM", 15}};
    for (const Case &c : cases) {
        for (const auto &[signal, number] : stops) {
            SCOPED_TRACE(std::string(signal) + " during " + c.name);
            const Result r =
                e2e::run("i2cload", {"0x50", path}, {.scenario = signal_at(c.transfer, signal)});
            EXPECT_EQ(r.out,
                      c.before +
                          (c.stop.empty() ? "" : "Stopped by " + std::string(signal) + c.stop));
            EXPECT_EQ(r.status, 128 + number) << "ended by the signal";
            EXPECT_EQ(r.report["i2c"]["blocks_accepted"], c.blocks);
            EXPECT_EQ(rules_of(r), "[]");
            // After the signalled transfer: the answer of a frame in flight, then one write of
            // the abort, and nothing more.
            ASSERT_EQ(r.events("signal").size(), 1u);
            // Events carry a running number, and the signal's own number marks the point after
            // which writes and reads are collected. The transfer in which the signal came is
            // therefore not in the list.
            const auto signalled = r.events("signal")[0]["n"].get<uint64_t>();
            std::vector<std::string> after;
            for (const json &e : r.trace) {
                const std::string ev = e.value("ev", "");
                if ((ev == "i2c_write" || ev == "i2c_read") && e["n"].get<uint64_t>() > signalled) {
                    after.push_back(ev == "i2c_write" ? "w " + e["data"].get<std::string>() : "r");
                }
            }
            // This builds as many "r" entries as there are answers still to be read, which may be
            // none. The abort must come after them: sent before the answer was read, it would cut
            // into a frame's exchange.
            std::vector<std::string> expected(c.reads_after, "r");
            if (!c.stop.empty()) {
                // 0x18 is CAN, so "1818" is the pair of them in one write. A finished run sends no
                // abort, since the board already has its whole image.
                expected.push_back("w 1818");
                EXPECT_EQ(r.report["i2c"]["stage"], "aborted");
            } else {
                EXPECT_EQ(r.report["i2c"]["stage"], "complete");
            }
            EXPECT_EQ(after, expected);
        }
        // Losing the terminal or the reader of the output must not leave a half-written board, so
        // these runs have to match a run without a signal in output, status and stage.
        for (const char *signal : {"SIGHUP", "SIGPIPE"}) {
            SCOPED_TRACE(std::string(signal) + " during " + c.name);
            const Result r =
                e2e::run("i2cload", {"0x50", path}, {.scenario = signal_at(c.transfer, signal)});
            EXPECT_EQ(r.out, clean_run(path, three_blocks));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.report["i2c"]["stage"], "complete");
        }
    }
}

// A signal that comes during an open that fails ends the run at once, as any stop before the
// first device access does: nothing was sent.
TEST(I2cload, StopDuringAFailedOpen) {
    const std::string path = image_file(three_blocks);
    // The bus device is missing and the signal comes in the same open, so the program has two
    // reasons to end at that moment.
    const json scenario = {{"i2c", {{"present", false}}},
                           {"faults", {{{"device", "i2c"}, {"op", "open"}, {"signal", "SIGINT"}}}}};
    const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = scenario});
    // The stop has priority: neither the file name nor the "Cannot open" line appears, and no fail
    // type is given.
    EXPECT_EQ(r.out, "Stopped by SIGINT: nothing was sent to the board\n");
    EXPECT_EQ(r.status, 128 + 2);
    EXPECT_EQ(count(r, "signal"), 1u);
}

TEST(I2cload, LinesBeforeAKillAreKept) {
    const std::string path = image_file(three_blocks);
    // Transfer 8 is the read of block 1's answer. SIGKILL cannot be caught, so the program has no
    // chance to write out what it still holds in a buffer.
    const Result r = e2e::run("i2cload", {"0x50", path}, {.scenario = signal_at(8, "SIGKILL")});
    EXPECT_EQ(r.status, 128 + 9);
    // Each line must have left the program by the time it was killed. The output ends with block
    // 0's answer because block 1 is not one of the reported blocks.
    EXPECT_EQ(r.out, prologue(path, three_blocks) + transfer_start(three_blocks) + header_ok);
}

// `i2cload ... | head -2`: once the reader has gone, every line fails with EPIPE and SIGPIPE;
// the transfer goes on to the end.
TEST(I2cload, ClosedOutputPipeStopsNothing) {
    const std::string path = image_file(three_blocks);
    // The output cannot be compared when nobody reads it, so --status carries the result, and the
    // image in the board's report shows that the transfer was not cut short.
    const Result r = e2e::run("i2cload", {"--status", "0x50", path}, {.stdout_closed = true});
    EXPECT_EQ(r.status, 0) << "--status: update result ok!";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.report["i2c"]["stage"], "complete");
    std::string padded = image_bytes(three_blocks);
    padded.resize(384, '\0');
    EXPECT_EQ(r.report["i2c"]["image_hex"], hex(padded));
}

} // namespace
