#pragma once
// Which device family the player used last, so that button prompts can follow it. The host input tells
// it of every key press, gamepad button, strong axis motion and newly opened gamepad; readers notice a
// change through the generation counter. Main thread only.
#include <cstdint>
#include <string_view>

namespace psx::input {

enum class PadFamily : std::uint8_t { keyboard = 0, xbox = 1, playstation = 2, nintendo = 3 };

std::string_view padFamilyName(PadFamily family);
// The family whose prompts suit an SDL gamepad type: PlayStation for types 4 to 6, Nintendo for 7 to
// 10, Xbox for every other.
PadFamily familyOfGamepadType(int type);

class GlyphSet {
public:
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
