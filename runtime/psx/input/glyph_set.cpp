/*
 * Finds the glyph and the colour of a console button by looking up the binding row that carries
 * its mask, then what that row names. On the keyboard the row's scancode picks the glyph. On a
 * gamepad the face buttons go through SDL's label for the pad type, the shoulders, triggers, start
 * and back through a table chosen by the same type. Both answers depend on the family and type
 * that setFamily stores.
 */
#include "psx/input/glyph_set.h"

#include "psx/input/host_input.h"
#include "tallow/log.h"

#include <SDL3/SDL.h>

namespace psx::input {

std::string_view padFamilyName(PadFamily family) {
    switch (family) {
    case PadFamily::xbox: return "xbox";
    case PadFamily::playstation: return "playstation";
    case PadFamily::nintendo: return "nintendo";
    default: return "keyboard";
    }
}

PadFamily familyOfGamepadType(int type) {
    // Read from the table itself, so the type ranges are written down once and the family cannot
    // disagree with the glyphs.
    return familyGlyphs(type).family;
}

const FamilyGlyphs& familyGlyphs(int gamepadType) {
    switch (gamepadType) {
    case SDL_GAMEPAD_TYPE_PS3: return kPlayStation3;
    case SDL_GAMEPAD_TYPE_PS4: return kPlayStation4;
    case SDL_GAMEPAD_TYPE_PS5: return kPlayStation5;
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return kNintendo;
    default: return kXbox;
    }
}

namespace {

// The header quotes these type numbers without including SDL; a renumbering of one of these four
// stops the build.
static_assert(SDL_GAMEPAD_TYPE_PS3 == 4 && SDL_GAMEPAD_TYPE_PS5 == 6 &&
              SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO == 7 && SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR == 10);

// Letters and the digits 1 to 9 have consecutive scancodes, so an offset is enough: P is 19, 15
// past A, and gives U+FF30. The 0 key, 39, falls through to no glyph.
std::optional<char32_t> keyGlyph(std::uint32_t scancode) {
    if (scancode >= 4 && scancode <= 29) return U'\uFF21' + (scancode - 4);  // A to Z, full width
    if (scancode >= 30 && scancode <= 38) return U'\uFF11' + (scancode - 30); // 1 to 9, full width
    switch (scancode) {
    case 40: return U'\u242E';  // Return
    case 79: return U'\u23F5';  // Right arrow
    case 80: return U'\u23F4';  // Left arrow
    case 81: return U'\u23F7';  // Down arrow
    case 82: return U'\u23F6';  // Up arrow
    case 229: return U'\u2450'; // Right Shift
    default: return std::nullopt;
    }
}

std::optional<char32_t> labelGlyph(SDL_GamepadButtonLabel label) {
    switch (label) {
    case SDL_GAMEPAD_BUTTON_LABEL_A: return U'\u21D3';
    case SDL_GAMEPAD_BUTTON_LABEL_B: return U'\u21D2';
    case SDL_GAMEPAD_BUTTON_LABEL_X: return U'\u21D0';
    case SDL_GAMEPAD_BUTTON_LABEL_Y: return U'\u21D1';
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS: return U'\u21E3';
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE: return U'\u21E2';
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE: return U'\u21E0';
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE: return U'\u21E1';
    default: return std::nullopt;
    }
}

template <typename Row, std::size_t N>
const Row* rowOf(const std::array<Row, N>& rows, std::uint16_t button) {
    for (const Row& row : rows) {
        if (row.mask == button) return &row;
    }
    return nullptr;
}

// SDL answers with what is printed at a position: the south button is A on an Xbox pad, B on a
// Switch Pro pad and Cross on a PlayStation pad.
SDL_GamepadButtonLabel labelOf(int gamepadType, int button) {
    return SDL_GetGamepadButtonLabelForType(static_cast<SDL_GamepadType>(gamepadType),
                                            static_cast<SDL_GamepadButton>(button));
}

} // namespace

std::optional<char32_t> GlyphSet::glyph(std::uint16_t button) const {
    if (family_ == PadFamily::keyboard) {
        const KeyBinding* row = rowOf(kKeyboardBindings, button);
        // Only the first key of a binding is shown, though HostInput::poll accepts its second
        // scancode as well.
        return row != nullptr ? keyGlyph(row->scancode) : std::nullopt;
    }
    const GamepadBinding* row = rowOf(kGamepadBindings, button);
    if (row == nullptr) return std::nullopt;
    const FamilyGlyphs& table = familyGlyphs(gamepadType_);
    switch (row->button) {
    case SDL_GAMEPAD_BUTTON_SOUTH:
    case SDL_GAMEPAD_BUTTON_EAST:
    case SDL_GAMEPAD_BUTTON_WEST:
    case SDL_GAMEPAD_BUTTON_NORTH: return labelGlyph(labelOf(gamepadType_, row->button));
    case SDL_GAMEPAD_BUTTON_BACK: return table.back;
    case SDL_GAMEPAD_BUTTON_START: return table.start;
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return table.leftShoulder;
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return table.rightShoulder;
    case SDL_GAMEPAD_BUTTON_LEFT_STICK: return U'\u21BA';
    case SDL_GAMEPAD_BUTTON_RIGHT_STICK: return U'\u21BB';
    case SDL_GAMEPAD_BUTTON_DPAD_UP: return U'\u219F';
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN: return U'\u21A1';
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT: return U'\u219E';
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT: return U'\u21A0';
    default: // an axis row, or a row naming any other button
        return row->axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER ? table.leftTrigger : table.rightTrigger;
    }
}

std::optional<Rgb> GlyphSet::faceColour(std::uint16_t button) const {
    if (family_ != PadFamily::xbox) return std::nullopt;
    const GamepadBinding* row = rowOf(kGamepadBindings, button);
    // A negative button marks an axis row, which has no button to ask SDL a label for.
    if (row == nullptr || row->button < 0) return std::nullopt;
    switch (labelOf(gamepadType_, row->button)) {
    case SDL_GAMEPAD_BUTTON_LABEL_A: return Rgb{0x5C, 0xB8, 0x3C};
    case SDL_GAMEPAD_BUTTON_LABEL_B: return Rgb{0xE0, 0x3C, 0x32};
    case SDL_GAMEPAD_BUTTON_LABEL_X: return Rgb{0x2E, 0x6E, 0xE0};
    case SDL_GAMEPAD_BUTTON_LABEL_Y: return Rgb{0xF0, 0xC0, 0x1E};
    default: return std::nullopt;
    }
}

void GlyphSet::setFamily(PadFamily family, int type) {
    // Input events repeat the same device over and over, and an unchanged pair must not look like
    // a change to readers of the generation. The type counts within a family too: PS4 (5) to PS5
    // (6) stays playstation, but start turns from U+21E8 to U+2208.
    if (family == family_ && type == gamepadType_) {
        return;
    }
    family_ = family;
    gamepadType_ = type;
    ++generation_;
    tallow::info("input", "button prompts show the {} glyphs", padFamilyName(family));
}

} // namespace psx::input
