#pragma once
// Live text of the overlay menu: the video readout (render size, window size, internal scale), the debug
// status line, the title's debug readouts, and the button prompts drawn with the glyph of each console
// button for the controller family in use. Main thread only.
#include "ui/component.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Game;

namespace psx::input {
class GlyphSet;
}

namespace psx::ui {

class MenuReadouts : public Component {
public:
    MenuReadouts(Rml::Element* root, Game* game);
    ~MenuReadouts() override;

    void update() override;
    void set_status(const std::string& text);
    int bound_count() const { return bound_; }

private:
    Game* game_;
    Rml::Element* video_ = nullptr;
    Rml::Element* status_ = nullptr;
    std::vector<std::pair<Rml::Element*, std::size_t>> titleReadouts_;
    int bound_ = 0;
};

class MenuPrompts : public Component {
public:
    struct Prompt {
        Rml::Element* element;
        std::uint16_t mask;
    };

    MenuPrompts(Rml::Element* root, const psx::input::GlyphSet* glyphs);
    ~MenuPrompts() override;

    // Redraws every prompt once per glyph-set generation, with the UTF-8 of the button's glyph (a code
    // point of the prompt face); nothing without a glyph set.
    void update() override;
    const std::vector<Prompt>& prompts() const { return prompts_; }

private:
    const psx::input::GlyphSet* glyphs_;
    std::vector<Prompt> prompts_;
    std::uint32_t drawnGeneration_ = 0;
    bool drawn_ = false;
};

} // namespace psx::ui
