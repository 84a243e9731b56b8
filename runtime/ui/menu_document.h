#pragma once
// The loaded "menu.rml" made into a working menu: tabs paired with panes, rows bound to enhancement
// toggles, title settings, actions and the title's debug verbs, live readouts and button prompts. It
// generates the rows of the title's integer settings and of its debug menu (with the About lines) into the
// document's placeholders, answers keyboard and pad navigation, runs the menu's actions and writes the
// whole menu to the log on request. Made by the overlay once per Game,
// right after the document loads; starts hidden. Main thread only.
#include "ui/component.h"
#include "ui/menu_tabs.h"
#include "ui/title_debug_rows.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Game;

namespace Rml {
class Context;
class ElementDocument;
} // namespace Rml

namespace psx::game {
struct TitleIntSetting;
}

namespace psx::ui {

class MenuReadouts;

class MenuDocument : public Component, public RowBuilder {
public:
    MenuDocument(Rml::Context* context, Rml::ElementDocument* document, Game* game);
    ~MenuDocument() override;

    void show();
    void hide();
    bool visible() const { return visible_; }
    // Updates the children only while shown.
    void update() override;

    void on_tab_selected(int index);
    // SDL keycodes; false while hidden or for keys the menu does not take.
    bool handle_key(unsigned keycode);
    // One console button bit; false while hidden or for buttons the menu does not take.
    bool handle_button(unsigned short mask);
    // Steps the focused row when it steps with the arrows, else moves to the neighbouring tab (wrapping).
    void step_sideways(int direction);
    MenuRow* focused_row() const;
    void focus_step(int direction);
    void activate_focused(int direction);
    void run_action(const std::string& action);

    std::unique_ptr<RowBinding> bind_row(Rml::Element* element) override;
    void on_row_clicked(MenuRow& row) override;
    void add_title_setting_rows();
    const psx::game::TitleIntSetting* find_title_setting(std::string_view name) const;

    int row_count() const;
    int tab_count() const { return tabBar_ ? tabBar_->tab_count() : 0; }
    int unrecognised_rows() const { return unrecognised_; }
    void dump() const;

    MenuTabBar* tab_bar() const { return tabBar_; }
    MenuReadouts* readouts() const { return readouts_; }
    const std::vector<MenuPane*>& panes() const { return panes_; }
    TitleDebugRows& debug_rows() { return debugRows_; }

private:
    Rml::Context* context_;
    Rml::ElementDocument* document_;
    Game* game_;
    TitleDebugRows debugRows_;
    MenuTabBar* tabBar_ = nullptr;
    MenuReadouts* readouts_ = nullptr;
    std::vector<MenuPane*> panes_;
    bool visible_ = false;
    int unrecognised_ = 0;
};

} // namespace psx::ui
