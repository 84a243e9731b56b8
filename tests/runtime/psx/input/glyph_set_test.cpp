// The button glyphs of each controller family and make, the Xbox face colours, and when the family turns.
#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using psx::input::GlyphSet;
using psx::input::PadFamily;
using psx::input::Rgb;

// One controller family or make, with the glyph expected for each button mask; nullopt means the
// button must have no glyph. The type is an SDL gamepad type and counts only for pads, so the
// keyboard row leaves it 0.
struct GlyphCase {
    const char* name;
    PadFamily family;
    int type;
    std::vector<std::pair<std::uint16_t, std::optional<char32_t>>> glyphs;
};

TEST(GlyphSet, EachFamilyShowsItsOwnSymbols) {
    constexpr std::optional<char32_t> none;
    // A mask with two bits set, such as 0x0003, must give no glyph even where 0x0001 alone has
    // one, and the empty mask 0x0000 gives none either. The shorter rows check only the buttons
    // they list.
    const GlyphCase cases[] = {
        {"keyboard",
         PadFamily::keyboard,
         0,
         {{0x0010, U'\u23F6'}, {0x0020, U'\u23F5'}, {0x0040, U'\u23F7'}, {0x0080, U'\u23F4'}, {0x0008, U'\u242E'},
          {0x0001, U'\u2450'}, {0x4000, U'\uFF2B'}, {0x2000, U'\uFF2C'}, {0x1000, U'\uFF29'}, {0x8000, U'\uFF2A'},
          {0x0400, U'\uFF31'}, {0x0800, U'\uFF25'}, {0x0100, U'\uFF11'}, {0x0200, U'\uFF13'}, {0x0002, none},
          {0x0004, none}, {0x0003, none}, {0x0000, none}}},
        {"xbox one",
         PadFamily::xbox,
         SDL_GAMEPAD_TYPE_XBOXONE,
         {{0x4000, U'\u21D3'}, {0x2000, U'\u21D2'}, {0x8000, U'\u21D0'}, {0x1000, U'\u21D1'}, {0x0400, U'\u2198'},
          {0x0800, U'\u2199'}, {0x0100, U'\u2196'}, {0x0200, U'\u2197'}, {0x0008, U'\u21FB'}, {0x0001, U'\u21FA'},
          {0x0002, U'\u21BA'}, {0x0004, U'\u21BB'}, {0x0010, U'\u219F'}, {0x0040, U'\u21A1'}, {0x0080, U'\u219E'},
          {0x0020, U'\u21A0'}, {0x0003, none}}},
        {"a type SDL cannot tell uses the Xbox table", PadFamily::xbox, SDL_GAMEPAD_TYPE_UNKNOWN,
         {{0x0400, U'\u2198'}, {0x0008, U'\u21FB'}}},
        {"ps3", PadFamily::playstation, SDL_GAMEPAD_TYPE_PS3,
         {{0x4000, U'\u21E3'}, {0x2000, U'\u21E2'}, {0x8000, U'\u21E0'}, {0x1000, U'\u21E1'}, {0x0400, U'\u21B0'},
          {0x0800, U'\u21B1'}, {0x0100, U'\u21B2'}, {0x0200, U'\u21B3'}, {0x0008, U'\u21F8'}, {0x0001, U'\u21F7'}}},
        {"ps4", PadFamily::playstation, SDL_GAMEPAD_TYPE_PS4, {{0x0008, U'\u21E8'}, {0x0001, U'\u21E6'}, {0x4000, U'\u21E3'}}},
        {"ps5", PadFamily::playstation, SDL_GAMEPAD_TYPE_PS5, {{0x0008, U'\u2208'}, {0x0001, U'\u2206'}, {0x0002, U'\u21BA'}}},
        {"switch pro",
         PadFamily::nintendo,
         SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO,
         {{0x4000, U'\u21D2'}, {0x2000, U'\u21D3'}, {0x8000, U'\u21D1'}, {0x1000, U'\u21D0'}, {0x0400, U'\u219C'},
          {0x0800, U'\u219D'}, {0x0100, U'\u219A'}, {0x0200, U'\u219B'}, {0x0008, U'\u21FE'}, {0x0001, U'\u21FD'}}},
        {"joy-con pair", PadFamily::nintendo, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, {{0x0008, U'\u21FE'}}},
    };
    for (const GlyphCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each row, so a family or type noted by an earlier row cannot carry over.
        GlyphSet set;
        if (c.family == PadFamily::keyboard) {
            set.noteKeyboard();
        } else {
            set.noteGamepad(c.type);
        }
        // The family is worked out from the SDL type alone. SDL_GAMEPAD_TYPE_UNKNOWN must
        // therefore come back as xbox, not keyboard.
        EXPECT_EQ(set.family(), c.family);
        for (const auto& [button, glyph] : c.glyphs)
            EXPECT_EQ(set.glyph(button), glyph) << std::hex << button;
    }
}

// A colour needs both an Xbox pad and a face button. Mask 0x4000 has one on an Xbox One pad but
// none on a PS4 pad or the keyboard, and on the Xbox One pad 0x0100 and 0x0008 have none.
TEST(GlyphSet, XboxFaceColoursOnly) {
    struct Case {
        const char* name;
        bool keyboard;
        int type;
        std::uint16_t button;
        std::optional<Rgb> colour;
    };
    const Case cases[] = {
        {"cross on an xbox one pad", false, SDL_GAMEPAD_TYPE_XBOXONE, 0x4000, Rgb{0x5C, 0xB8, 0x3C}},
        {"circle", false, SDL_GAMEPAD_TYPE_XBOX360, 0x2000, Rgb{0xE0, 0x3C, 0x32}},
        {"square", false, SDL_GAMEPAD_TYPE_XBOXONE, 0x8000, Rgb{0x2E, 0x6E, 0xE0}},
        {"triangle", false, SDL_GAMEPAD_TYPE_XBOXONE, 0x1000, Rgb{0xF0, 0xC0, 0x1E}},
        {"a trigger has none", false, SDL_GAMEPAD_TYPE_XBOXONE, 0x0100, std::nullopt},
        {"start has none", false, SDL_GAMEPAD_TYPE_XBOXONE, 0x0008, std::nullopt},
        {"a ps4 pad has none", false, SDL_GAMEPAD_TYPE_PS4, 0x4000, std::nullopt},
        {"the keyboard has none", true, 0, 0x4000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlyphSet set;
        if (c.keyboard) {
            set.noteKeyboard();
        } else {
            set.noteGamepad(c.type);
        }
        EXPECT_EQ(set.faceColour(c.button), c.colour);
    }
}

// The generation is a counter that moves when the shown glyphs change. PS4 to PS5 stays within one
// family, yet Start goes from U+21E8 to U+2208, so a change of make has to count as well.
TEST(GlyphSet, AChangeOfMakeOrFamilyIsOneGenerationAndOneLine) {
    std::vector<std::string> lines;
    // The sink is handed a string_view, so each line is kept as a string of its own.
    tallow::set_sink([&](tallow::Level, std::string_view line) { lines.emplace_back(line); });
    GlyphSet set;
    set.noteGamepad(SDL_GAMEPAD_TYPE_PS4);
    EXPECT_EQ(set.glyph(0x0008), U'\u21E8');
    // The count is taken after the PS4 pad is noted, so the checks below measure differences and
    // do not depend on where a new set starts counting.
    const std::uint32_t generation = set.generation();
    // Drops what the PS4 pad logged, so that the single line expected below can only come from the
    // PS5 pad.
    lines.clear();
    set.noteGamepad(SDL_GAMEPAD_TYPE_PS5);
    EXPECT_EQ(set.generation(), generation + 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[input] button prompts show the playstation glyphs"), std::string::npos) << lines[0];
    EXPECT_EQ(set.glyph(0x0008), U'\u2208');
    set.noteKeyboard();
    EXPECT_EQ(set.generation(), generation + 2);
    set.noteKeyboard();
    EXPECT_EQ(set.generation(), generation + 2) << "the same family again changes nothing";
    EXPECT_EQ(set.gamepadType(), SDL_GAMEPAD_TYPE_PS5) << "kept while the keyboard is shown";
    tallow::set_sink(nullptr);
    // 9 is outside the families used here; the name lookup must answer such a value with the
    // keyboard's name.
    EXPECT_EQ(psx::input::padFamilyName(static_cast<PadFamily>(9)), "keyboard");
}

} // namespace
