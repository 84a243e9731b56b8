// Command lines split at the four whitespace bytes, the typed readings of a word, and pad button names.
#include "psx/debug/command_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using psx::debug::CommandArgs;

// Vertical tab and form feed count as ordinary characters here, so "a\vb\fc d" is two words, not
// four.
TEST(CommandArgs, SplitsAtBlanksTabsLineFeedsAndCarriageReturnsOnly) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
        std::string rest1;
    };
    // rest1 is the text from the second word on: blanks and tabs between words survive, the
    // trailing run is dropped. "cvar NAME two  words  " gives "NAME two  words" with both inner
    // blanks. A line with no second word gives an empty rest.
    const Case cases[] = {
        {"  r   80010000\t16\r\n", {"r", "80010000", "16"}, "80010000\t16"},
        {"", {}, ""},
        {" \t\r\n", {}, ""},
        {"cvar NAME two  words  ", {"cvar", "NAME", "two", "words"}, "NAME two  words"},
        {"a\vb\fc d", {"a\vb\fc", "d"}, "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        const CommandArgs args(text);
        // Overwriting at the same length reuses the string's buffer, so an object that merely
        // pointed into it would now read '#' characters.
        text.assign(text.size(), '#'); // the object keeps its own copy
        // A wrong count ends the whole test here, before the loop compares words that may not
        // exist.
        ASSERT_EQ(args.size(), c.words.size());
        for (std::size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(args.word(i), c.words[i]);
        EXPECT_EQ(args.rest(1), c.rest1);
    }
}

// The line has words 0 and 1 only, so index 5 lies well past the end, not just one beyond it.
TEST(CommandArgs, AMissingWordIsEmptyAndHasNoValue) {
    const CommandArgs args("r 10");
    EXPECT_EQ(args.word(5), "");
    EXPECT_EQ(args.rest(5), "");
    EXPECT_FALSE(args.hex(5));
    EXPECT_FALSE(args.number(5));
    EXPECT_FALSE(args.integer(5));
    EXPECT_FALSE(args.decimal(5));
}

enum class Reading { hex, number, integer, decimal };

// A double holds each 32-bit signed or unsigned value exactly, so one column serves all four
// readings. nullopt means the word must be refused.
struct ReadingCase {
    Reading reading;
    const char* word;
    std::optional<double> value;
};

class CommandArgsReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(CommandArgsReading, AcceptsOrRefusesTheWholeWord) {
    const ReadingCase& c = GetParam();
    // The leading verb takes index 0, which puts the word under test at index 1.
    const CommandArgs args(std::string("verb ") + c.word);
    std::optional<double> got;
    switch (c.reading) {
    case Reading::hex:
        if (auto v = args.hex(1)) got = *v;
        break;
    case Reading::number:
        if (auto v = args.number(1)) got = *v;
        break;
    case Reading::integer:
        if (auto v = args.integer(1)) got = *v;
        break;
    case Reading::decimal:
        if (auto v = args.decimal(1)) got = *v;
        break;
    }
    EXPECT_EQ(got, c.value) << c.word;
}

// The integer rows sit on both sides of the 32-bit limits: 4294967295 is a number, 4294967296 is
// refused. Only hex takes a 0x prefix, and it needs a digit after it. integer takes a minus but no
// plus, and reads "007" as 7.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandArgsReading,
    ::testing::Values(ReadingCase{Reading::hex, "0x1F", 0x1F}, ReadingCase{Reading::hex, "1f", 0x1F},
                      ReadingCase{Reading::hex, "FFFFFFFF", 4294967295.0}, ReadingCase{Reading::hex, "0X10", 16},
                      ReadingCase{Reading::hex, "0x", std::nullopt},
                      ReadingCase{Reading::hex, "100000000", std::nullopt},
                      ReadingCase{Reading::hex, "1g", std::nullopt}, ReadingCase{Reading::hex, "-1", std::nullopt},
                      ReadingCase{Reading::number, "4294967295", 4294967295.0},
                      ReadingCase{Reading::number, "0x10", std::nullopt},
                      ReadingCase{Reading::number, "+5", std::nullopt},
                      ReadingCase{Reading::number, "4294967296", std::nullopt},
                      ReadingCase{Reading::integer, "-2147483648", -2147483648.0},
                      ReadingCase{Reading::integer, "007", 7}, ReadingCase{Reading::integer, "+1", std::nullopt},
                      ReadingCase{Reading::integer, "-", std::nullopt},
                      ReadingCase{Reading::integer, "2147483648", std::nullopt},
                      ReadingCase{Reading::decimal, "1.5", 1.5}, ReadingCase{Reading::decimal, "-2", -2},
                      ReadingCase{Reading::decimal, "1e3", 1000}, ReadingCase{Reading::decimal, "1.5x", std::nullopt},
                      ReadingCase{Reading::decimal, "inf", std::nullopt},
                      ReadingCase{Reading::decimal, "nan", std::nullopt}));

TEST(PadButtonBit, NamesThenHexadecimalThenZero) {
    struct Case {
        const char* name;
        std::uint16_t bit;
    };
    // Names match in lower case only: "Cross" is no name and no hexadecimal, hence 0. "0x12345"
    // keeps its low 16 bits, 0x2345.
    const Case cases[] = {{"cross", 0x4000}, {"x", 0x4000}, {"start", 0x0008}, {"select", 0x0001},
                          {"sq", 0x8000},    {"20", 0x0020}, {"0x12345", 0x2345}, {"Cross", 0},
                          {"jump", 0},       {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(psx::debug::padButtonBit(c.name), c.bit) << c.name;
}

} // namespace
