// What the firmware board on the I2C bus received, and whether its image is the file that the
// program which sent the start sequence read, padded with zeros to the size block 0 announced.
#include "sim/launcher/summary.h"

#include <cstdio>

namespace boardsim {

namespace {

// Each pair of hex digits gives one byte, so "0aff" becomes 10 and 255. Testing i + 1 leaves out
// an odd last digit and makes empty text an empty image. A pair such as "zz" makes std::stoul
// throw, and nothing here catches it.
std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The file is read only as far as the announced size, and one byte past it.
void print_image_check(const nlohmann::json &report, const nlohmann::json &i2c) {
    const std::vector<uint8_t> image = from_hex(i2c["image_hex"].get<std::string>());
    const std::string path = input_of(report, i2c["program"]);
    // input_of also gives "" when the report's program is null or out of range, so without a file
    // to compare with only the image's size is printed.
    if (path.empty()) {
        std::printf("I2C board: image of %zu bytes\n", image.size());
        return;
    }
    const uint64_t announced = i2c["announced_size"].get<uint64_t>();
    std::string bytes;
    // The extra byte is what shows that a file is too long. With 1000 announced, a file of 5000
    // bytes gives 1001 here and fails the next check, while one of exactly 1000 gives 1000 and is
    // compared.
    if (!read_prefix(path, announced + 1, bytes)) {
        std::printf("I2C board: image of %zu bytes; %s cannot be read to compare\n", image.size(),
                    path.c_str());
        return;
    }
    // Past the check below this is the length of the whole file, not just of the part read, so the
    // later messages can print it as such.
    const size_t file_size = bytes.size();
    if (announced < file_size) {
        std::printf("I2C board: image of %zu bytes; the announced size %llu is less than the "
                    "bytes of %s\n",
                    image.size(), static_cast<unsigned long long>(announced), path.c_str());
        return;
    }
    std::vector<uint8_t> expected(bytes.begin(), bytes.end());
    // This can only lengthen the data, because a file longer than announced has returned above. A
    // file of 1000 bytes announced as 1024 gains 24 zeros.
    expected.resize(announced, 0);
    // Vector equality covers the length too, so an image that stops early differs even when all
    // its bytes match.
    if (image == expected) {
        std::printf("I2C board: image equals %s (%zu bytes) padded with zeros to %llu bytes\n",
                    path.c_str(), file_size, static_cast<unsigned long long>(announced));
        return;
    }
    // When one is the beginning of the other, the loop stops where the shorter ends: an image of
    // 896 matching bytes against 1024 expected reports byte 896.
    size_t at = 0;
    while (at < image.size() && at < expected.size() && image[at] == expected[at]) {
        ++at;
    }
    std::printf("I2C board: image of %zu bytes differs from %s (%zu bytes) padded with zeros to "
                "%llu bytes, first at byte %zu\n",
                image.size(), path.c_str(), file_size, static_cast<unsigned long long>(announced),
                at);
}

// "2 writes and 1 read", "1 write", "" for none.
std::string messages_text(uint64_t writes, uint64_t reads) {
    const auto count = [](uint64_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = writes > 0 ? count(writes, "write", "writes") : "";
    if (reads > 0) {
        // The joining word appears only after a write count, so no writes and 2 reads give "2
        // reads".
        text += (text.empty() ? "" : " and ") + count(reads, "read", "reads");
    }
    return text;
}

} // namespace

// The checks go from the outermost stage of a transfer inwards, and each return keeps the later
// lines from reading values that a transfer which got no further may not have.
void print_i2c_summary(const nlohmann::json &report) {
    if (!report.contains("i2c") || !report["i2c"].contains("stage")) {
        return;
    }
    const nlohmann::json &i2c = report["i2c"];
    // What an SMBus tool, say, sent before any start sequence: each message a broken rule, none
    // of them a step of the loader's.
    const nlohmann::json none = nlohmann::json::object();
    // An absent pre_start is read as an empty object, so both counts fall back to 0 and taken
    // stays empty, which the branches below test.
    const nlohmann::json &before = i2c.contains("pre_start") ? i2c["pre_start"] : none;
    const std::string taken =
        messages_text(before.value("writes", uint64_t{0}), before.value("reads", uint64_t{0}));
    if (!i2c["start_sequence"].get<bool>()) {
        if (!taken.empty()) {
            std::printf("I2C board: received no start sequence; %s before it, each a broken rule, "
                        "left the loader waiting for one\n",
                        taken.c_str());
        } else if (on_board(report, "i2cload")) {
            // With no traffic at all, the missing start is worth a line only if the loader program
            // was on the board; otherwise nothing is printed.
            std::printf("I2C board: received no start sequence\n");
        }
        return;
    }
    if (!taken.empty()) {
        std::printf("I2C board: %s before the start sequence, each a broken rule, left the loader "
                    "waiting for it\n",
                    taken.c_str());
    }
    std::printf("I2C board: start sequence received, then %llu handshake reads\n",
                static_cast<unsigned long long>(i2c["handshake_reads"].get<uint64_t>()));
    if (i2c["frames"].get<uint64_t>() == 0) {
        std::printf("I2C board: no YMODEM frame received\n");
        return;
    }
    // This must come before the size is read as a number, here and in print_image_check, since
    // get<uint64_t>() throws on null.
    if (i2c["announced_size"].is_null()) {
        std::printf("I2C board: no valid block 0 received (%llu frames)\n",
                    static_cast<unsigned long long>(i2c["frames"].get<uint64_t>()));
        return;
    }
    std::printf("I2C board: file \"%s\", announced size %llu bytes (%llu blocks)\n",
                escaped(i2c["name"].get<std::string>()).c_str(),
                static_cast<unsigned long long>(i2c["announced_size"].get<uint64_t>()),
                static_cast<unsigned long long>(i2c["blocks_expected"].get<uint64_t>()));
    // Any stage other than the four named below prints as "not finished".
    std::printf("I2C board: blocks accepted %llu of %llu, repeats %llu, EOT frames %llu, end "
                "block %s; transfer %s\n",
                static_cast<unsigned long long>(i2c["blocks_accepted"].get<uint64_t>()),
                static_cast<unsigned long long>(i2c["blocks_expected"].get<uint64_t>()),
                static_cast<unsigned long long>(i2c["repeats"].get<uint64_t>()),
                static_cast<unsigned long long>(i2c["eot_frames"].get<uint64_t>()),
                i2c["end_block"].get<bool>() ? "received" : "not received",
                i2c["stage"].get<std::string>() == "complete"    ? "complete"
                : i2c["stage"].get<std::string>() == "cancelled" ? "cancelled by the board"
                : i2c["stage"].get<std::string>() == "failed"    ? "failed (10 failed attempts)"
                : i2c["stage"].get<std::string>() == "aborted"   ? "aborted by the sender"
                                                                 : "not finished");
    // Reached whatever the stage, once block 0 was valid, so a cancelled or unfinished transfer
    // has its partial image compared too.
    print_image_check(report, i2c);
}

} // namespace boardsim
