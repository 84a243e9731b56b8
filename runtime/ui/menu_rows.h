#pragma once
// A row of the overlay menu (one `select-button` element, its `key` naming it and its `value` showing
// its value) and the bindings that decide what it does: an enhancement toggle of the Game's presentation
// settings, one of the title's integer settings, or an action (the title's debug rows bind through
// title_debug_rows.h). Main thread only.
#include "ui/component.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct Mods;

namespace psx::game {
struct TitleIntSetting;
}

namespace psx::ui {

class RowBinding {
public:
    virtual ~RowBinding() = default;
    // False makes the pane hide the row for the life of the menu.
    virtual bool available() const { return true; }
    // True when `out` now holds the row's value text.
    virtual bool text(std::string& out) const {
        (void)out;
        return false;
    }
    virtual void step(int direction) = 0;
    // Left and right adjust this row; otherwise they switch tabs while it has focus.
    virtual bool steps_with_arrows() const { return false; }
};

std::unique_ptr<RowBinding> make_mod_toggle_binding(Mods* mods, std::string key);
std::unique_ptr<RowBinding> make_title_setting_binding(const psx::game::TitleIntSetting* setting, Mods* mods);
std::unique_ptr<RowBinding> make_action_binding(std::function<void()> action, std::function<bool()> enabled);

// The enhancement toggles: the five presentation fields of Mods and the full-screen launch setting.
class ModRowModel {
public:
    static bool knows(std::string_view key);
    static bool available(const Mods& mods, std::string_view key);
    static bool value_text(const Mods& mods, std::string_view key, std::string& out);
    // Advances the value to the next one (the last wraps to the first) and saves the settings;
    // "fullscreen" flips the launch setting. A row that is not available, or a key no row has, is left
    // as it is; a value outside its row moves by the truncating remainder.
    static void toggle(Mods& mods, std::string_view key);
    static int toggle_count();
};

class MenuRow : public Component {
public:
    MenuRow(Rml::Element* element, std::unique_ptr<RowBinding> binding, std::function<void(MenuRow&)> on_click);
    ~MenuRow() override;

    // Writes the binding's value text into the value element, then updates the children.
    void update() override;
    // Steps the binding, then shows the new value at once.
    void step(int direction);
    // One line for the menu dump.
    std::string describe() const;

    RowBinding* binding() const { return binding_.get(); }
    Rml::Element* valueElement() const { return value_; }

private:
    std::unique_ptr<RowBinding> binding_;
    std::function<void(MenuRow&)> onClick_;
    Rml::Element* value_ = nullptr;
};

} // namespace psx::ui
