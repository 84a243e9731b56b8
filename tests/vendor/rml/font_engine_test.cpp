// The font engine's UTF-8 reading: each code point the text spells, and U+FFFD for each byte that starts no
// well-formed sequence (an overlong form, a surrogate, a value past U+10FFFF, a lead byte UTF-8 never uses),
// so text that spells a character in a forbidden form never reads as that character.
#include "font_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::uint32_t> codePointsOf(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < text.size();) out.push_back(Rml::detail::NextCodePoint(text, at));
    return out;
}

TEST(RmlFontEngine, NextCodePointReadsWellFormedUtf8AndNothingElse) {
    constexpr std::uint32_t kBad = 0xFFFD;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::uint32_t> codePoints;
    };
    const Case cases[] = {
        {"ascii", "/", {0x2F}},
        {"two bytes, lowest", "\xC2\x80", {0x80}},
        {"two bytes, highest", "\xDF\xBF", {0x7FF}},
        {"three bytes, lowest", "\xE0\xA0\x80", {0x800}},
        {"below the surrogates", "\xED\x9F\xBF", {0xD7FF}},
        {"above the surrogates", "\xEE\x80\x80", {0xE000}},
        {"four bytes, lowest", "\xF0\x90\x80\x80", {0x10000}},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"a lone continuation byte", "\x80" "A", {kBad, 'A'}},
        {"a sequence cut short by the end", "\xE2\x82", {kBad}},
        {"a sequence cut short by a letter", "\xE2\x82" "A", {kBad, 'A'}},
        {"overlong two bytes (C0)", "\xC0\xAF", {kBad, kBad}},
        {"overlong two bytes (C1)", "\xC1\xBF", {kBad, kBad}},
        {"overlong three bytes", "\xE0\x80\xAF", {kBad, kBad, kBad}},
        {"overlong three bytes, highest", "\xE0\x9F\xBF", {kBad, kBad, kBad}},
        {"overlong four bytes", "\xF0\x80\x80\xAF", {kBad, kBad, kBad, kBad}},
        {"overlong four bytes, highest", "\xF0\x8F\xBF\xBF", {kBad, kBad, kBad, kBad}},
        {"a high surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}},
        {"a low surrogate", "\xED\xBF\xBF", {kBad, kBad, kBad}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
        {"lead F5", "\xF5\x80\x80\x80", {kBad, kBad, kBad, kBad}},
        {"lead F8", "\xF8\x81\x81", {kBad, kBad, kBad}},
        {"lead FF", "\xFF" "A", {kBad, 'A'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codePointsOf(c.bytes), c.codePoints);
    }
}

} // namespace
