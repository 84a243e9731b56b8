/*
 * Refreshes the menu's changing text. The constructors look up their elements once and keep
 * borrowed pointers, so the document must outlive them and the title's readout elements must exist
 * beforehand. Each update then rebuilds the lines and leaves it to set_text to skip those that did
 * not change. Prompts are redrawn only when the glyph set reports a new generation.
 */
#include "ui/menu_readouts.h"

#include "psx/game/game.h"
#include "psx/game/title_debug_menu.h"
#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "psx/render/render_state.h"
#include "tallow/log.h"
#include "ui/asset_set.h"

#include <cstdio>
#include <optional>

namespace psx::ui {
namespace {

const psx::game::TitleDebugMenu* debugMenuOf(Game* game) {
    return game ? game->runtime.debugMenu() : nullptr;
}

// Encodes one code point in one to four bytes: a lead byte that tells the length, then six bits
// per following byte. U+00B7 becomes C2 B7, and U+E001 becomes EE 80 81.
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

MenuReadouts::MenuReadouts(Rml::Element* root, Game* game) : Component(root), game_(game) {
    Rml::ElementDocument* document = root ? root->GetOwnerDocument() : nullptr;
    if (!document) return;
    video_ = document->GetElementById("video_readout");
    status_ = document->GetElementById("debug_status");
    bound_ = (video_ ? 1 : 0) + (status_ ? 1 : 0);
    if (!game_) return;
    const psx::game::TitleDebugMenu* menu = debugMenuOf(game_);
    const std::size_t total = menu ? menu->readouts.size() : 0;
    // The menu index is stored beside the element because the document may lack some: with three
    // readouts and no element for 1, the list holds 0 and 2, and each still shows its own value.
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
    // These figures stand in when there is no game; with one, the whole status is replaced.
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
            // The debug menu is fetched anew on each update, so an index taken at construction is
            // checked again; a readout that is gone keeps its last text.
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
        // A zero mask means the name is unknown. The element is left out of the list, so update
        // never touches it.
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
    // The flag is needed because the remembered generation starts at 0: a glyph set still at
    // generation 0 would otherwise look already drawn.
    if (drawn_ && glyphs_->generation() == drawnGeneration_) return;
    drawnGeneration_ = glyphs_->generation();
    drawn_ = true;
    // The glyph is a code point of the prompt face, which the style sheet gives these elements.
    for (const Prompt& prompt : prompts_) {
        // A button without a glyph, or with code point 0, gets empty text, which clears the glyph
        // of the previous generation.
        const std::optional<char32_t> glyph = glyphs_->glyph(prompt.mask);
        set_text(prompt.element, glyph && *glyph != 0 ? utf8(*glyph) : std::string());
    }
}

} // namespace psx::ui
