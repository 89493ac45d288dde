// A bitstream file is outside input: for any bytes, find_bitstream_layout says where the data
// starts, or why the file is refused, as the reference reading over the bytes does, and
// remove_header then leaves the first data byte in hand and the file at the second.
#include "bitstream/bitstream.h"
#include "tests/fuzz/bitstream_reference.h"
#include "tests/fuzz/fuzz_input_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using boardtools::bitstream_check;
using boardtools::bitstream_layout;
using boardtools::data_truncated;
using boardtools::fields_past_end;
using boardtools::layout_found;
using boardtools::unknown_field_key;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_bitstream: %s\n", what);
    std::abort();
}

void check_layout(const uint8_t *data, size_t size) {
    // A real file, as the program opens it: seeks and the end of the file behave as on disk.
    FILE *file = std::fopen(file_holding(data, size), "r");
    if (file == nullptr) {
        fail("the input file does not open");
    }
    const reference::Layout want = reference::layout(data, size);
    bitstream_layout got = {};
    const bitstream_check check = find_bitstream_layout(file, &got);
    if (check != want.check) {
        fail("refusal or acceptance differs from the reference");
    }
    if (got.fields != want.fields) {
        fail("layout kind differs from the reference");
    }
    if ((check == layout_found || check == data_truncated) &&
        got.data_start != static_cast<long>(want.data_start)) {
        fail("data start differs from the reference");
    }
    if ((check == fields_past_end || check == unknown_field_key) &&
        got.bad_offset != static_cast<long>(want.bad_offset)) {
        fail("offset of the bad field differs from the reference");
    }
    if (check == unknown_field_key && got.bad_key != want.bad_key) {
        fail("bad key differs from the reference");
    }
    if (check == data_truncated &&
        (got.declared_length != want.declared_length || got.file_size != static_cast<long>(size))) {
        fail("declared or held length of truncated data differs from the reference");
    }
    if (check == layout_found) {
        uint8_t first = 0;
        if (!remove_header(file, &got, &first)) {
            fail("remove_header fails on a file whose layout was found");
        }
        if (first != data[want.data_start]) {
            fail("remove_header gives another first data byte");
        }
        const int second = std::getc(file);
        const int want_second = want.data_start + 1 < size ? data[want.data_start + 1] : EOF;
        if (second != want_second) {
            fail("remove_header leaves the file elsewhere than at the second data byte");
        }
    }
    std::fclose(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_layout(data, size);
    return 0;
}
