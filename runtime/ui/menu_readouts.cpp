#include "ui/menu_readouts.h"

#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "psx/render/render_state.h"
#include "tallow/log.h"
#include "ui/asset_set.h"

#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_keyboard.h>

#include <cstdio>
#include <optional>

namespace psx::ui {
namespace {

const psx::game::TitleDebugMenu* debugMenuOf(Game* game) {
    return game ? game->runtime.debugMenu() : nullptr;
}

const char* arrowOf(std::uint16_t button) {
    switch (button) {
    case 0x0010: return "\u2191";
    case 0x0020: return "\u2192";
    case 0x0040: return "\u2193";
    case 0x0080: return "\u2190";
    default: return nullptr;
    }
}

// On the keyboard a name says the key that does the button's work: Return selects, Escape closes.
const char* keyboardKeyOf(std::uint16_t button) {
    if (const char* arrow = arrowOf(button)) return arrow;
    switch (button) {
    case 0x4000: return "Enter";
    case 0x2000: return "Esc";
    default: return nullptr;
    }
}

// The key bound to a console button that the menu does not take itself, as SDL names it.
std::string boundKeyName(std::uint16_t button) {
    for (const psx::input::KeyBinding& row : psx::input::kKeyboardBindings)
        if (row.mask == button) return SDL_GetScancodeName(static_cast<SDL_Scancode>(row.scancode));
    return {};
}

const char* faceLabelName(SDL_GamepadButtonLabel label) {
    switch (label) {
    case SDL_GAMEPAD_BUTTON_LABEL_A: return "A";
    case SDL_GAMEPAD_BUTTON_LABEL_B: return "B";
    case SDL_GAMEPAD_BUTTON_LABEL_X: return "X";
    case SDL_GAMEPAD_BUTTON_LABEL_Y: return "Y";
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS: return "Cross";
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE: return "Circle";
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE: return "Square";
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE: return "Triangle";
    default: return nullptr;
    }
}

// The name printed on the gamepad button bound to a console button, in the make the player used last.
std::string gamepadNameOf(std::uint16_t button, const psx::input::GlyphSet& glyphs) {
    if (const char* arrow = arrowOf(button)) return arrow;
    const psx::input::GamepadBinding* row = nullptr;
    for (const psx::input::GamepadBinding& candidate : psx::input::kGamepadBindings)
        if (candidate.mask == button) row = &candidate;
    if (row == nullptr) return {};
    const int type = glyphs.gamepadType();
    struct Names {
        const char *l1, *r1, *l2, *r2, *start, *back, *l3, *r3;
    };
    static constexpr Names kXboxNames{"LB", "RB", "LT", "RT", "Menu", "View", "LS", "RS"};
    static constexpr Names kPlayStationNames{"L1", "R1", "L2", "R2", "Options", "Share", "L3", "R3"};
    static constexpr Names kNintendoNames{"L", "R", "ZL", "ZR", "+", "\u2212", "LS", "RS"};
    const Names& names = glyphs.family() == psx::input::PadFamily::playstation ? kPlayStationNames
                         : glyphs.family() == psx::input::PadFamily::nintendo  ? kNintendoNames
                                                                               : kXboxNames;
    switch (row->button) {
    case SDL_GAMEPAD_BUTTON_SOUTH:
    case SDL_GAMEPAD_BUTTON_EAST:
    case SDL_GAMEPAD_BUTTON_WEST:
    case SDL_GAMEPAD_BUTTON_NORTH: {
        const char* name = faceLabelName(SDL_GetGamepadButtonLabelForType(static_cast<SDL_GamepadType>(type),
                                                                          static_cast<SDL_GamepadButton>(row->button)));
        return name ? name : "";
    }
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return names.l1;
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return names.r1;
    case SDL_GAMEPAD_BUTTON_START: return names.start;
    case SDL_GAMEPAD_BUTTON_BACK: return names.back;
    case SDL_GAMEPAD_BUTTON_LEFT_STICK: return names.l3;
    case SDL_GAMEPAD_BUTTON_RIGHT_STICK: return names.r3;
    default: return row->axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER ? names.l2 : names.r2;
    }
}

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

} // namespace

std::string promptName(std::uint16_t button, const psx::input::GlyphSet* glyphs) {
    if (glyphs == nullptr || glyphs->family() == psx::input::PadFamily::keyboard) {
        if (const char* key = keyboardKeyOf(button)) return key;
        return boundKeyName(button);
    }
    return gamepadNameOf(button, *glyphs);
}

MenuReadouts::MenuReadouts(Rml::Element* root, Game* game) : Component(root), game_(game) {
    Rml::ElementDocument* document = root ? root->GetOwnerDocument() : nullptr;
    if (!document && root) document = dynamic_cast<Rml::ElementDocument*>(root);
    if (!document) return;
    video_ = document->GetElementById("video_readout");
    status_ = document->GetElementById("debug_status");
    bound_ = (video_ ? 1 : 0) + (status_ ? 1 : 0);
    if (!game_) return;
    const psx::game::TitleDebugMenu* menu = debugMenuOf(game_);
    const std::size_t total = menu ? menu->readouts.size() : 0;
    for (std::size_t i = 0; i < total; ++i) {
        if (Rml::Element* e = document->GetElementById("debug_readout_" + std::to_string(i))) {
            titleReadouts_.emplace_back(e, i);
            ++bound_;
        }
    }
    tallow::debug("rmlui", "readouts: video={} status={} title {} of {}", video_ ? "y" : "n", status_ ? "y" : "n",
                  titleReadouts_.size(), total);
}

MenuReadouts::~MenuReadouts() = default;

void MenuReadouts::update() {
    psx::present::VideoStatus status;
    status.scale = 1;
    status.renderWidth = 320;
    status.renderHeight = 240;
    if (game_) status = psx::render::videoStatus(game_->core);
    char text[192];
    std::snprintf(text, sizeof text, "render %dx%d \u00B7 window %dx%d \u00B7 internal %dx", status.renderWidth,
                  status.renderHeight, status.windowWidth, status.windowHeight, status.scale);
    set_text(video_, text);
    if (game_) {
        const psx::game::TitleDebugMenu* menu = debugMenuOf(game_);
        for (const auto& [element, index] : titleReadouts_) {
            if (!menu || index >= menu->readouts.size()) continue;
            const psx::game::DebugReadout& readout = menu->readouts[index];
            std::string line(readout.label);
            line += ": ";
            if (readout.value) line += readout.value(game_->core);
            set_text(element, line);
        }
    }
    Component::update();
}

void MenuReadouts::set_status(const std::string& text) {
    set_text(status_, text);
}

MenuPrompts::MenuPrompts(Rml::Element* root, const psx::input::GlyphSet* glyphs) : Component(root), glyphs_(glyphs) {
    if (!root) return;
    Rml::ElementList elements;
    root->GetElementsByTagName(elements, "glyph");
    for (Rml::Element* e : elements) {
        const std::string name = rmlAttributeText(*e, "button", "");
        const std::uint16_t mask = psx::input::buttonNamed(name);
        if (mask == 0) {
            tallow::error("rmlui", "menu prompt button=\"{}\" names no PSX button; it shows nothing", name);
            continue;
        }
        prompts_.push_back({e, mask});
    }
}

MenuPrompts::~MenuPrompts() = default;

void MenuPrompts::update() {
    if (!glyphs_) return;
    if (drawn_ && glyphs_->generation() == drawnGeneration_) return;
    drawnGeneration_ = glyphs_->generation();
    drawn_ = true;
    // The glyph is a code point of the prompt face, which the style sheet gives these elements.
    for (const Prompt& prompt : prompts_) {
        const std::optional<char32_t> glyph = glyphs_->glyph(prompt.mask);
        set_text(prompt.element, glyph && *glyph != 0 ? utf8(*glyph) : std::string());
    }
}

} // namespace psx::ui
