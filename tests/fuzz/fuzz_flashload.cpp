// A bitstream file is outside input, given with --force (random bytes seldom hold a sync word;
// fuzz_bitstream judges that refusal). For any file flashload ends, and
// - a file it accepts reaches the target's flash exactly as its data, from the data start to
//   the end of the file, padded with zeros to whole 256-byte packets (one more packet than the
//   data fill whole), and only then does it print "Update finish!" and return 0;
// - a file it refuses touches no register: not one ioctl reaches the SPI device.
// Where the data start is comes from the reference reading of the layout, not the program's.

#include "flashload/run.h"
#include "sim/core/fnv.h"
#include "tests/fuzz/bitstream_reference.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/fuzz/inprocess.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using boardtools::flashload_run;
using boardtools::layout_found;
using boardtools::no_sync_word;

namespace flashload_fuzz {

using inprocess::json;

// The packet size and count are this fuzzer's own, on purpose: an independent check of
// bitstream_packets, not a use of it.
constexpr size_t packet_bytes = 256;
constexpr size_t dot_packets = 200;
constexpr size_t line_packets = 4000;
constexpr int refused_status = -2;
// The erase wait and the start, and one ready read and 64 word writes per packet, with room.
constexpr uint64_t fixed_device_ops = 1000;
constexpr uint64_t device_ops_per_packet = 100;

[[noreturn]] void fail(const std::string &what, const inprocess::Outcome &o) {
    std::fprintf(stderr, "fuzz_flashload: %s\n--- flashload printed:\n%s\n--- board:\n%s\n",
                 what.c_str(), o.out.c_str(), o.report["flash"].dump().c_str());
    std::abort();
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What follows the header removal for a run of this many packets.
std::string progress(size_t packets) {
    std::string text;
    if (packets > 1) {
        text = "Packet 1 finish!\n";
        for (size_t count = 2; count < packets; ++count) {
            if (count % dot_packets == 0) {
                text += '.';
            }
            if (count % line_packets == 0) {
                text += "Packet " + std::to_string(count) + " finish!\n";
            }
        }
        text += "Packet " + std::to_string(packets) + " finish!\n";
    }
    return text + "Update finish!\n";
}

std::string fnv1a64_hex(const uint8_t *data, size_t n, size_t padded) {
    uint64_t hash = boardsim::fnv1a64_empty;
    for (size_t i = 0; i < padded; ++i) {
        hash = boardsim::fnv1a64_add(hash, i < n ? data[i] : 0);
    }
    return boardsim::fnv1a64_text(hash);
}

void check(const uint8_t *data, size_t size) {
    const reference::Layout want = reference::layout(data, size);
    const char *path = file_holding(data, size);
    const uint64_t limit = fixed_device_ops + device_ops_per_packet * (size / packet_bytes + 1);
    const inprocess::Outcome o = inprocess::run(
        flashload_run, {"flashload", "--force", "1", "0x400000", path}, json::object(), limit);
    const json &flash = o.report["flash"]["1"];
    if (!o.report["rules"].empty()) {
        fail("a rule of the bus or the flash broken: " + o.report["rules"].dump(), o);
    }

    // --force: data without a sync word are taken; random bytes seldom hold one.
    if (want.check != layout_found && want.check != no_sync_word) {
        if (o.status != refused_status) {
            fail("a file the reference refuses, and status " + std::to_string(o.status), o);
        }
        if (o.spi_ioctls != 0 || flash["started"] != false) {
            fail("a refused file reached the SPI device", o);
        }
        if (o.out.find("Update finish!") != std::string::npos) {
            fail("a refused file reported as written", o);
        }
        return;
    }

    const size_t length = size - want.data_start;
    const size_t packets = length / packet_bytes + 1;
    if (o.status != 0 || !ends_with(o.out, "Header removed!\n" + progress(packets))) {
        fail("an accepted file, and status " + std::to_string(o.status) +
                 " or progress other than for " + std::to_string(packets) + " packets",
             o);
    }
    const std::string hash = fnv1a64_hex(data + want.data_start, length, packets * packet_bytes);
    if (flash["started"] != true || flash["erased"] != true || flash["ended"] != true ||
        flash["packets"] != packets || flash["image_size"] != packets * packet_bytes ||
        flash["image_fnv1a64"] != hash) {
        fail("\"Update finish!\", but the flash holds other bytes than the file's data, padded to "
             "whole packets",
             o);
    }
}

} // namespace flashload_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flashload_fuzz::check(data, size);
    return 0;
}
