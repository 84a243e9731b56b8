/*
 * Turns elements already in the document into clickable tabs and panes of rows. A tab click runs
 * through select, which moves the mark and then calls the bar's callback; a row click goes to the
 * builder that supplied the bindings.
 */
#include "ui/menu_tabs.h"

namespace psx::ui {

MenuTab::MenuTab(Rml::Element* element, std::function<void()> on_click)
    : Component(element), onClick_(std::move(on_click)) {
    listen(element, Rml::EventId::Click, [this](Rml::Event&) {
        if (onClick_) onClick_();
    });
}

MenuTab::~MenuTab() = default;

MenuTabBar::MenuTabBar(Rml::Element* root, std::function<void(int)> on_select)
    : Component(root), onSelect_(std::move(on_select)) {
    if (!root) return;
    Rml::ElementList elements;
    root->GetElementsByTagName(elements, "tab");
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const int index = static_cast<int>(i);
        // The index is captured by value, so each tab keeps its own position. This constructor
        // marks no tab: that waits for the first select, though selected_index already reads 0.
        tabs_.push_back(&adopt<MenuTab>(elements[i], [this, index] { select(index); }));
    }
}

MenuTabBar::~MenuTabBar() = default;

void MenuTabBar::select(int index) {
    const int n = tab_count();
    if (n == 0) return;
    // The remainder keeps the sign of the index, hence the added n: with 4 tabs, -1 gives -1, then
    // 3, and 4 gives 0.
    selected_ = ((index % n) + n) % n;
    for (int i = 0; i < n; ++i) tabs_[static_cast<std::size_t>(i)]->set_selected(i == selected_);
    if (onSelect_) onSelect_(selected_);
}

MenuPane::MenuPane(Rml::Element* element, RowBuilder& builder) : Component(element) {
    if (!element) return;
    Rml::ElementList elements;
    element->GetElementsByTagName(elements, "select-button");
    for (Rml::Element* row : elements) {
        std::unique_ptr<RowBinding> binding = builder.bind_row(row);
        if (binding && !binding->available()) {
            row->SetProperty("display", "none");
            continue;
        }
        // A row without a binding is still kept, while a hidden one never enters rows_. The
        // builder is held by reference and must outlive these rows.
        rows_.push_back(&adopt<MenuRow>(row, std::move(binding), [&builder](MenuRow& r) { builder.on_row_clicked(r); }));
    }
}

MenuPane::~MenuPane() = default;

void MenuPane::update() {
    if (shown()) Component::update();
}

bool MenuPane::shown() const {
    return element() && element()->IsPseudoClassSet("shown");
}

void MenuPane::set_shown(bool on) {
    if (element() && shown() != on) element()->SetPseudoClass("shown", on);
}

bool MenuPane::focus_first_row() {
    for (MenuRow* row : rows_)
        if (row->focus()) return true;
    return false;
}

MenuRow* MenuPane::row_containing(Rml::Element* element) const {
    if (!element) return nullptr;
    for (MenuRow* row : rows_)
        if (row->contains(element)) return row;
    return nullptr;
}

} // namespace psx::ui
