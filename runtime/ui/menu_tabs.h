#pragma once
// The overlay menu's row of tabs over a stack of panes: the tab bar keeps the selected index (wrapping at
// both ends) and tells the document; a pane asks the document's row builder for a binding per
// `select-button`, hides the rows whose binding is not available and makes a row of every other one.
// Main thread only.
#include "ui/component.h"
#include "ui/menu_rows.h"

#include <functional>
#include <memory>
#include <vector>

namespace psx::ui {

// The document's side of building rows.
class RowBuilder {
public:
    virtual ~RowBuilder() = default;
    // Empty for a row that stays inert.
    virtual std::unique_ptr<RowBinding> bind_row(Rml::Element* element) = 0;
    virtual void on_row_clicked(MenuRow& row) = 0;
};

class MenuTab : public Component {
public:
    MenuTab(Rml::Element* element, std::function<void()> on_click);
    ~MenuTab() override;

private:
    std::function<void()> onClick_;
};

class MenuTabBar : public Component {
public:
    MenuTabBar(Rml::Element* root, std::function<void(int)> on_select);
    ~MenuTabBar() override;

    // Selects the tab at the index taken modulo the tab count and tells the callback; nothing without
    // tabs.
    void select(int index);
    int selected_index() const { return selected_; }
    int tab_count() const { return static_cast<int>(tabs_.size()); }
    const std::vector<MenuTab*>& tabs() const { return tabs_; }

private:
    std::vector<MenuTab*> tabs_;
    std::function<void(int)> onSelect_;
    int selected_ = 0;
};

class MenuPane : public Component {
public:
    MenuPane(Rml::Element* element, RowBuilder& builder);
    ~MenuPane() override;

    // Updates the rows only while the pane is shown.
    void update() override;
    void set_shown(bool shown);
    bool shown() const;
    bool focus_first_row();
    MenuRow* row_containing(Rml::Element* element) const;
    const std::vector<MenuRow*>& rows() const { return rows_; }
    int row_count() const { return static_cast<int>(rows_.size()); }

private:
    std::vector<MenuRow*> rows_;
};

} // namespace psx::ui
