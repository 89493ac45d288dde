// JSON text as the trace and the report write it: byte for byte what nlohmann's dump gives for
// valid text, and every byte outside valid UTF-8 as \u00XX instead of an exception.
#include "sim/core/json_text.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(JsonText, ValidTextIsLaidOutAsDumpLaysItOut) {
    const json cases[] = {
        json::object(),
        json::array(),
        json{{"a", 1}, {"b", {1, 2.5, -3}}, {"c", json::object()}, {"d", json::array()}},
        json{{"name", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}, {"t", true}, {"n", nullptr}},
        json{{"ctl", std::string("\x01\"\\\b\f\n\r\t\x1f\x7f", 11)}, {"x", 0.1}},
        json{{"k\xc3\xa9y", json{{"inner", json::array({json::object(), "s"})}}}},
    };
    for (const json &j : cases) {
        EXPECT_EQ(boardsim::json_text(j), j.dump());
        EXPECT_EQ(boardsim::json_text(j, 2), j.dump(2));
    }
}

TEST(JsonText, BytesOutsideUtf8AreEscapedOneByOne) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"design\xe9.bit", "design\\u00e9.bit"},              // Latin-1
        {"a\xc3", "a\\u00c3"},                                // cut at the end
        {"\xe2\x82z", "\\u00e2\\u0082z"},                     // cut before a plain byte
        {"\xc0\xaf", "\\u00c0\\u00af"},                       // overlong
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},            // a surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"}, // past U+10FFFF
        {"\xff\xc3\xa9", "\\u00ff\xc3\xa9"},                  // a valid sequence after a stray byte
    };
    for (const auto &c : cases) {
        EXPECT_EQ(boardsim::json_text(json{{"p", c.in}}), "{\"p\":\"" + c.out + "\"}") << c.out;
        EXPECT_EQ(boardsim::json_text(json{{c.in, 1}}), "{\"" + c.out + "\":1}") << c.out;
        // What is written is JSON that any reader takes.
        EXPECT_TRUE(json::accept(boardsim::json_text(json{{"p", c.in}}, 2)));
    }
}

} // namespace
