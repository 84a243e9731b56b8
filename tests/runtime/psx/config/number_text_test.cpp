/*
 * Pins down how strictly text becomes numbers. The single-number parsers accept a text only as a
 * whole, without blanks or a plus sign, and give nullopt on overflow instead of a clamped value.
 * The list functions are looser: they drop empty items, and blanks before a number are allowed.
 */
#include "psx/config/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace psx::config;

TEST(NumberText, Unsigned) {
    struct Case {
        const char* text;
        int base;
        std::optional<std::uint64_t> expected64;
        std::optional<std::uint32_t> expected32;
    };
    // Base 0 chooses by prefix: 0X1f is hex, 010 is octal 8, and 08 fails because 8 is not an
    // octal digit. Base 16 takes the 0x prefix or does without it, but base 10 rejects it, and a
    // bare 0x has no digits. The largest base gives zz = 35 * 36 + 35 = 1295. 4294967296 is 2^32,
    // so only the 64-bit parser accepts it.
    const Case cases[] = {
        {"0x", 16, std::nullopt, std::nullopt},
        {"0x0", 16, 0, 0},
        {"0X1f", 0, 31, 31},
        {"1f", 16, 31, 31},
        {"010", 0, 8, 8},
        {"08", 0, std::nullopt, std::nullopt},
        {"0", 0, 0, 0},
        {"10", 0, 10, 10},
        {"0x10", 10, std::nullopt, std::nullopt},
        {"4294967295", 10, 4294967295u, 4294967295u},
        {"4294967296", 10, 4294967296u, std::nullopt},
        {"18446744073709551616", 10, std::nullopt, std::nullopt},
        {"", 10, std::nullopt, std::nullopt},
        {" 5", 10, std::nullopt, std::nullopt},
        {"5 ", 10, std::nullopt, std::nullopt},
        {"+5", 10, std::nullopt, std::nullopt},
        {"-5", 10, std::nullopt, std::nullopt},
        {"zz", 36, 1295, 1295},
        {"101", 2, 5, 5},
        // Bases beyond 2 to 36 (other than 0) have no digits to convert with: refused, never converted.
        {"1", 1, std::nullopt, std::nullopt},
        {"1", 37, std::nullopt, std::nullopt},
        {"1", -16, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUnsigned64(c.text, c.base), c.expected64) << c.text << " base " << c.base;
        EXPECT_EQ(parseUnsigned(c.text, c.base), c.expected32) << c.text << " base " << c.base;
    }
}

TEST(NumberText, Signed) {
    // The smallest value has a magnitude of 2^63, one more than the largest positive value, so the
    // limit depends on the sign: the same digits without the minus are refused below.
    EXPECT_EQ(parseSigned("-9223372036854775808", 10), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseSigned("9223372036854775807", 10), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parseSigned("9223372036854775808", 10), std::nullopt);
    EXPECT_EQ(parseSigned("-", 10), std::nullopt);
    // The sign comes before the prefix, and base 0 still recognises hex after it.
    EXPECT_EQ(parseSigned("-0x10", 0), -16);
    EXPECT_EQ(parseSigned("+1", 10), std::nullopt);

    EXPECT_EQ(parseInt("+5"), std::nullopt);
    EXPECT_EQ(parseInt(" 5"), std::nullopt);
    EXPECT_EQ(parseInt("5 "), std::nullopt);
    // This is 2^31, one past the largest 32-bit value; it is refused, not wrapped to a negative
    // number.
    EXPECT_EQ(parseInt("2147483648"), std::nullopt);
    EXPECT_EQ(parseInt("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(parseInt("007"), 7);
    EXPECT_EQ(parseInt(""), std::nullopt);
}

TEST(NumberText, Float) {
    EXPECT_EQ(parseFloat("1.5"), 1.5f);
    EXPECT_EQ(parseFloat("-2"), -2.0f);
    EXPECT_EQ(parseFloat(" 1.5"), std::nullopt);
    EXPECT_EQ(parseFloat("1.5x"), std::nullopt);
    // Beyond the largest float, about 3.4e38, the result is nullopt and not infinity.
    EXPECT_EQ(parseFloat("1e39"), std::nullopt);
    EXPECT_EQ(parseFloat(""), std::nullopt);
}

TEST(NumberText, PairsAndLists) {
    using P = std::pair<std::uint32_t, std::uint32_t>;
    // The braces give the separator and the base used for both halves.
    EXPECT_EQ(parsePair("0x100,0x1FF", {',', 16}), P(0x100, 0x1FF));
    EXPECT_EQ(parsePair("100,1FF", {',', 16}), P(0x100, 0x1FF));
    EXPECT_EQ(parsePair("640x480", {'x', 10}), P(640, 480));
    // The separator is matched by exact case, so a capital X does not split the text.
    EXPECT_EQ(parsePair("640X480", {'x', 10}), std::nullopt);
    EXPECT_EQ(parsePair(",5", {',', 10}), std::nullopt);
    EXPECT_EQ(parsePair("5,", {',', 10}), std::nullopt);
    EXPECT_EQ(parsePair("5", {',', 10}), std::nullopt);

    using V = std::vector<std::string_view>;
    EXPECT_EQ(splitList(",,a,,b,", ","), (V{"a", "b"}));
    EXPECT_EQ(splitList("", ","), V{});
    EXPECT_EQ(splitList("a b", ""), V{"a b"});

    using U = std::vector<std::uint32_t>;
    EXPECT_EQ(parseUnsignedList("", 10), U{});
    EXPECT_EQ(parseUnsignedList("1,,2", 10), (U{1, 2}));
    // One bad item refuses the whole list, so a caller does not receive a shortened one.
    EXPECT_EQ(parseUnsignedList("1,x", 10), std::nullopt);
    // Blanks and tabs before an item are skipped, although parseUnsigned refuses " 5". With base 0
    // each item picks its own base: hex 16, decimal 8 and octal 8.
    EXPECT_EQ(parseUnsignedList("0x10, 8,\t010", 0), (U{16, 8, 8}));
}

} // namespace
