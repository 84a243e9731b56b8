#pragma once
// Which symbol shows a console button to this player: the key or gamepad button the host bindings map to
// that button, drawn in the style of the device family the player used last (keyboard, Xbox, PlayStation,
// Nintendo). Glyphs are code points of the menu's button-prompt font. The host input tells the set of
// every key press but the full-screen toggle's, gamepad button, strong axis motion and newly opened
// gamepad; readers notice a change through the generation counter. Main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace psx::input {

enum class PadFamily : std::uint8_t { keyboard = 0, xbox = 1, playstation = 2, nintendo = 3 };

std::string_view padFamilyName(PadFamily family);
// The family whose prompts suit an SDL gamepad type: PlayStation for types 4 to 6, Nintendo for 7 to
// 10, Xbox for every other.
PadFamily familyOfGamepadType(int type);

// One family's glyphs of the buttons whose symbol differs between makes of gamepad.
struct FamilyGlyphs {
    PadFamily family;
    char32_t leftShoulder;
    char32_t rightShoulder;
    char32_t leftTrigger;
    char32_t rightTrigger;
    char32_t start;
    char32_t back;
};

inline constexpr FamilyGlyphs kXbox{PadFamily::xbox, U'\u2198', U'\u2199', U'\u2196', U'\u2197', U'\u21FB', U'\u21FA'};
inline constexpr FamilyGlyphs kPlayStation3{PadFamily::playstation, U'\u21B0', U'\u21B1', U'\u21B2', U'\u21B3', U'\u21F8', U'\u21F7'};
inline constexpr FamilyGlyphs kPlayStation4{PadFamily::playstation, U'\u21B0', U'\u21B1', U'\u21B2', U'\u21B3', U'\u21E8', U'\u21E6'};
inline constexpr FamilyGlyphs kPlayStation5{PadFamily::playstation, U'\u21B0', U'\u21B1', U'\u21B2', U'\u21B3', U'\u2208', U'\u2206'};
inline constexpr FamilyGlyphs kNintendo{PadFamily::nintendo, U'\u219C', U'\u219D', U'\u219A', U'\u219B', U'\u21FE', U'\u21FD'};

// The table of an SDL gamepad type: PS3 (4), PS4 (5), PS5 (6), the four Switch types (7 to 10), and the
// Xbox table for every other type, including one SDL cannot tell.
const FamilyGlyphs& familyGlyphs(int gamepadType);

struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

class GlyphSet {
public:
    // The glyph of one console button, given as its mask bit; none for a mask that is not exactly one
    // bit, or a binding without a glyph (L3 and R3 have no key).
    std::optional<char32_t> glyph(std::uint16_t button) const;
    // The Xbox colour of a face button; none in the other families and for buttons without a letter.
    std::optional<Rgb> faceColour(std::uint16_t button) const;

    void noteKeyboard() { setFamily(PadFamily::keyboard, gamepadType_); }
    void noteGamepad(int type) { setFamily(familyOfGamepadType(type), type); }
    void setFamily(PadFamily family, int type);

    PadFamily family() const { return family_; }
    int gamepadType() const { return gamepadType_; }
    std::uint32_t generation() const { return generation_; }

private:
    PadFamily family_ = PadFamily::keyboard;
    int gamepadType_ = 0; // kept when the family turns to keyboard
    std::uint32_t generation_ = 0;
};

} // namespace psx::input
