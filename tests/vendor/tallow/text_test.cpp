/*
 * Tests the text helpers: trimming, number parsing, JSON quoting, hex, URL encoding and counted
 * nouns. The tests share no state, and the longer ones run through a table of cases. Where a
 * function can fail, they check what it leaves behind as well as what it reports.
 */
#include "tallow/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace tallow::text;

TEST(Text, Trim) {
    EXPECT_EQ(trim(" \t \n"), "");
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    EXPECT_EQ(trim(""), "");
}

TEST(Text, FromCharsReal) {
    struct Case {
        const char* text;
        bool ok;
        double value;
        std::size_t consumed;
    };
    // Parsing stops at the first character that does not belong to the number, so `1.5;` gives 1.5
    // with 3 consumed. A leading blank or plus sign is refused, not skipped.
    const Case cases[] = {
        {"1.5;", true, 1.5, 3}, {"-2e3", true, -2000, 4}, {" 1", false, 0, 0}, {"+1", false, 0, 0},
        {"", false, 0, 0},      {"x", false, 0, 0},
    };
    for (const auto& c : cases) {
        // 42 is none of the expected values, so finding it afterwards proves that a failed parse
        // wrote nothing.
        double v = 42;
        const char* first = c.text;
        const char* last = c.text + std::strlen(c.text);
        auto r = from_chars_real(first, last, v);
        if (c.ok) {
            EXPECT_EQ(r.ec, std::errc{}) << c.text;
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(static_cast<std::size_t>(r.ptr - first), c.consumed) << c.text;
        } else {
            EXPECT_EQ(r.ec, std::errc::invalid_argument) << c.text;
            EXPECT_EQ(r.ptr, first);
            EXPECT_EQ(v, 42) << c.text;
        }
    }
    float f = 0;
    const char* t = "0.25";
    EXPECT_EQ(from_chars_real(t, t + 4, f).ec, std::errc{});
    // 0.25 is a power of two and exact in binary, so comparing for equality is sound.
    EXPECT_EQ(f, 0.25f);

    // A number past the type's range is no number either: the value unchanged, nothing consumed.
    for (const char* text : {"1e999", "-1e999"}) {
        double v = 42;
        const auto r = from_chars_real(text, text + std::strlen(text), v);
        EXPECT_EQ(r.ec, std::errc::invalid_argument) << text;
        EXPECT_EQ(r.ptr, text) << text;
        EXPECT_EQ(v, 42) << text;
    }
    float g = 42;
    // 1e39 fits a double but is above the largest float, about 3.4e38, so the range that counts is
    // that of the type asked for.
    const char* big = "1e39";
    EXPECT_EQ(from_chars_real(big, big + 4, g).ec, std::errc::invalid_argument);
    EXPECT_EQ(g, 42.0f);
}

TEST(Text, JsonQuote) {
    EXPECT_EQ(json_quote("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json_quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    // The length of 4 counts each escape in the literal as one byte.
    EXPECT_EQ(json_quote(std::string("x\x01y\x1f", 4)), R"("x\u0001y\u001f")");
    EXPECT_EQ(json_quote("\x7f\xc3\xa9"), "\"\x7f\xc3\xa9\"");
}

// Only the bytes up to 0x1F, the quote and the backslash are escaped: DEL and every byte from 0x80 up are
// copied as they stand, whether or not they make UTF-8.
TEST(Text, JsonQuoteCopiesEveryByteAbove0x1FButQuoteAndBackslash) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    };
    // The NUL case gives its length explicitly, because a string built from the bare literal would
    // end at the first byte and be empty.
    const Case cases[] = {
        {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"a cut sequence", "a\xC3", "\"a\xC3\""},
        {"a lone continuation byte", "\x80z", "\"\x80z\""},
        {"a byte no sequence starts with", "\xFF", "\"\xFF\""},
        {"DEL", "\x7F", "\"\x7F\""},
        {"NUL and the last control byte", std::string("\x00\x1F", 2), "\"\\u0000\\u001f\""},
        {"a blank", " ", "\" \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_quote(c.text), c.json);
    }
}

TEST(Text, HexAndBack) {
    const unsigned char bytes[] = {0x0a, 0xff, 0x00};
    // Output is lower case, while `from_hex` below takes digits of either case.
    EXPECT_EQ(hex(bytes), "0aff00");
    auto decoded = from_hex("0aFF");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (std::vector<unsigned char>{0x0a, 0xff}));
    // Three digits do not make whole bytes, so an odd length is refused even when each digit is
    // valid.
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    // Empty input is a success with no bytes, which callers can tell apart from a failure.
    ASSERT_TRUE(from_hex(""));
    EXPECT_TRUE(from_hex("")->empty());
}

TEST(Text, UrlEncodeAndCounted) {
    // A blank becomes `%20`, not a plus sign, and the slash is encoded too, so the result fits
    // within one path segment.
    EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(url_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(counted(1, "frame"), "1 frame");
    // Zero takes the plural. Without a third argument the plural is the noun with an "s" added.
    EXPECT_EQ(counted(0, "frame"), "0 frames");
    EXPECT_EQ(counted(2, "entry", "entries"), "2 entries");
}

} // namespace
