#include "psx/input/glyph_set.h"

#include "tallow/log.h"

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
    if (type >= 4 && type <= 6) {
        return PadFamily::playstation;
    }
    if (type >= 7 && type <= 10) {
        return PadFamily::nintendo;
    }
    return PadFamily::xbox;
}

void GlyphSet::setFamily(PadFamily family, int type) {
    if (family == family_ && type == gamepadType_) {
        return;
    }
    family_ = family;
    gamepadType_ = type;
    ++generation_;
    tallow::info("input", "button prompts show the {} glyphs", padFamilyName(family));
}

} // namespace psx::input
