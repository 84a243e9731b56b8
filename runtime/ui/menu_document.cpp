/*
 * Turns a loaded document into a menu and routes input through it. Construction writes the
 * generated rows, adopts readouts, prompts, tab bar and panes as children, then selects the first
 * tab and hides the document. The panes receive this object as their row builder, so a row's
 * attributes come to bind_row and its clicks to on_row_clicked. Keys and pad buttons end in the
 * same few moves: step the focused row, change tab, or move the focus. The focused row is looked
 * up from the context each time, never remembered.
 */
#include "ui/menu_document.h"

#include "psx/config/config.h"
#include "psx/game/game.h"
#include "psx/input/host_input.h"
#include "rml/core.h"
#include "tallow/log.h"
#include "ui/asset_set.h"
#include "ui/menu_readouts.h"

#include <SDL3/SDL_keycode.h>

#include <cstdlib>

namespace psx::ui {
namespace {

constexpr const char* kMenuDocumentChannel = "rmlui";

// A text shorter than the prefix is no special case: substr clamps the length, and the shorter
// piece compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

MenuDocument::MenuDocument(Rml::Context* context, Rml::ElementDocument* document, Game* game)
    : Component(document), context_(context), document_(document), game_(game),
      debugRows_(game, [this](const std::string& text) {
          if (readouts_) readouts_->set_status(text);
      }) {
    if (!document_) return;
    // The generated rows have to be in the document before the panes are adopted below, and the
    // title's debug markup before MenuReadouts looks up its elements by id.
    add_title_setting_rows();
    if (Rml::Element* holder = document_->GetElementById("title_debug")) set_markup(holder, debugRows_.debugMarkup());
    if (Rml::Element* holder = document_->GetElementById("about")) set_markup(holder, debugRows_.aboutMarkup());
    readouts_ = &adopt<MenuReadouts>(document_, game_);
    adopt<MenuPrompts>(document_, game_ && game_->pad.hostInput ? &game_->pad.hostInput->glyphs() : nullptr);
    if (Rml::Element* root = document_->QuerySelector("tab-bar"))
        tabBar_ = &adopt<MenuTabBar>(root, [this](int index) { on_tab_selected(index); });
    Rml::ElementList paneElements;
    document_->GetElementsByTagName(paneElements, "pane");
    for (Rml::Element* pane : paneElements) panes_.push_back(&adopt<MenuPane>(pane, static_cast<RowBuilder&>(*this)));

    const int tabs = tab_count();
    const int panes = static_cast<int>(panes_.size());
    // Tabs and panes pair by index alone. With 6 tabs and 5 panes, one tab has no pane and the
    // error says 1. A document without a tab bar is not reported here.
    if (tabBar_ && tabs != panes)
        tallow::error(kMenuDocumentChannel, "menu document mismatch: {} <tab> vs {} <pane>; {} of them pair with nothing", tabs,
                      panes, tabs > panes ? tabs - panes : panes - tabs);
    tallow::info(kMenuDocumentChannel, "menu built: {} tabs, {} panes, {} rows, {} readouts{}", tabs, panes, row_count(),
                 readouts_->bound_count(), unrecognised_ > 0 ? ", with the unrecognised rows reported above" : "");
    // Selecting comes after the pane list is complete, because on_tab_selected walks it.
    if (tabBar_) tabBar_->select(0);
    document_->Hide();
}

// The list only borrows the panes; the base class owns them as children and destroys them after
// this body, so the pointers are dropped first.
MenuDocument::~MenuDocument() {
    panes_.clear();
}

// The context is updated between showing and selecting so that styles and layout are current when
// the selection moves the focus. The tab selected before is selected again, so the menu reopens
// where it was left.
void MenuDocument::show() {
    if (!document_) return;
    visible_ = true;
    document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::Auto, Rml::ScrollFlag::Auto);
    if (context_) context_->Update();
    if (tabBar_) tabBar_->select(tabBar_->selected_index());
}

// Takes the focus from whatever element the context has focused, so that no row keeps it behind a
// hidden menu.
void MenuDocument::hide() {
    if (!document_) return;
    visible_ = false;
    if (context_)
        if (Rml::Element* focused = context_->GetFocusElement()) focused->Blur();
    document_->Hide();
}

void MenuDocument::update() {
    if (visible_) Component::update();
}

// The order matters: the pane is switched, its rows get their current text, the context lays them
// out, and only then does the first row take focus. An index outside the list hides every pane and
// focuses nothing.
void MenuDocument::on_tab_selected(int index) {
    if (!document_) return;
    for (std::size_t i = 0; i < panes_.size(); ++i) panes_[i]->set_shown(static_cast<int>(i) == index);
    // The base update is called directly because this class's own does nothing while hidden, and
    // the constructor selects a tab before the menu is ever shown.
    Component::update();
    if (context_) context_->Update();
    if (index >= 0 && index < static_cast<int>(panes_.size())) panes_[static_cast<std::size_t>(index)]->focus_first_row();
}

// True means the key belongs to the menu, not that something changed: it is also returned when no
// row has the focus to activate.
bool MenuDocument::handle_key(unsigned keycode) {
    if (!visible_) return false;
    switch (keycode) {
    case SDLK_RIGHT: step_sideways(1); return true;
    case SDLK_LEFT: step_sideways(-1); return true;
    case SDLK_DOWN: focus_step(1); return true;
    case SDLK_UP: focus_step(-1); return true;
    case SDLK_RETURN:
    case SDLK_SPACE:
    case SDLK_KP_ENTER: activate_focused(1); return true;
    default: return false;
    }
}

// The whole mask is compared, so two buttons in one call, such as 0x0010 with 0x0040 (0x0050),
// match no case and return false.
bool MenuDocument::handle_button(unsigned short mask) {
    if (!visible_) return false;
    switch (mask) {
    case 0x0010: focus_step(-1); return true;
    case 0x0040: focus_step(1); return true;
    case 0x0020: step_sideways(1); return true;
    case 0x0080: step_sideways(-1); return true;
    case 0x4000: activate_focused(1); return true;
    case 0x2000: hide(); return true;
    default: return false;
    }
}

// The tab index is passed on unwrapped: a step left from tab 0 asks the tab bar for -1, and
// wrapping is left to it.
void MenuDocument::step_sideways(int direction) {
    MenuRow* row = focused_row();
    if (row && row->binding() && row->binding()->steps_with_arrows()) {
        row->step(direction);
        return;
    }
    // A toggle, an action, an inert row or no row at all: the arrows move between tabs.
    if (tabBar_) tabBar_->select(tabBar_->selected_index() + direction);
}

// The focused element may lie inside a row, so each pane is asked which of its rows contains it.
// Null covers no context, no focus and focus outside the rows.
MenuRow* MenuDocument::focused_row() const {
    if (!context_) return nullptr;
    Rml::Element* focused = context_->GetFocusElement();
    if (!focused) return nullptr;
    for (MenuPane* pane : panes_)
        if (MenuRow* row = pane->row_containing(focused)) return row;
    return nullptr;
}

// Moves the focus by feeding the library a Tab press, with Shift for backwards, so its own tab
// order picks the next element. The release carries the same modifiers to complete the keystroke.
void MenuDocument::focus_step(int direction) {
    if (!context_) return;
    const int modifiers = direction < 0 ? Rml::Input::KM_SHIFT : 0;
    context_->ProcessKeyDown(Rml::Input::KI_TAB, modifiers);
    context_->ProcessKeyUp(Rml::Input::KI_TAB, modifiers);
    if (Rml::Element* focused = context_->GetFocusElement())
        focused->ScrollIntoView({Rml::ScrollAlignment::Nearest, Rml::ScrollAlignment::Nearest,
                                 Rml::ScrollBehavior::Instant, Rml::ScrollParentage::All});
}

void MenuDocument::activate_focused(int direction) {
    if (MenuRow* row = focused_row()) row->step(direction);
}

// Returning to the selector only raises a flag for the run to act on, and only when a selector
// hosts it; the menu hides in either case.
void MenuDocument::run_action(const std::string& action) {
    if (action == "close") {
        hide();
    } else if (action == "return_to_selector") {
        hide();
        if (game_ && game_->run.selectorHosted) game_->run.returnRequested = true;
    } else if (action == "quit") {
        tallow::info(kMenuDocumentChannel, "quit from menu");
        // At once: no end code, no run-end report, no teardown of the Game. Nothing the player owns waits
        // for a teardown: card frames and settings are on disk as each is written, and exit flushes the
        // log.
        std::exit(0);
    } else {
        tallow::error(kMenuDocumentChannel, "menu row action=\"{}\" is unrecognised; the button does nothing", action);
    }
}

// Picks the binding from the row's attributes: action wins over toggle, and toggle over adjust.
// The debug prefix is tested before that, on action or, if that is empty, on adjust, so an adjust
// starting with "debug:" is taken even when a toggle is present. An empty result leaves the row
// inert, and each one for a real element raises the unrecognised count.
std::unique_ptr<RowBinding> MenuDocument::bind_row(Rml::Element* element) {
    if (!element) return {};
    const std::string action = rmlAttributeText(*element, "action", "");
    const std::string toggle = rmlAttributeText(*element, "toggle", "");
    const std::string adjust = rmlAttributeText(*element, "adjust", "");
    const std::string spec = !action.empty() ? action : adjust;
    if (startsWith(spec, "debug:")) {
        if (std::unique_ptr<RowBinding> binding = debugRows_.bind(spec)) return binding;
        ++unrecognised_;
        tallow::error(kMenuDocumentChannel, "menu row \"{}\" names no verb or parameter of the title's debug menu", spec);
        return {};
    }
    if (!action.empty()) {
        std::function<bool()> enabled;
        // The condition is a function rather than a value taken now, so the row's availability
        // follows the flag whenever it is asked.
        if (action == "return_to_selector") enabled = [this] { return game_ && game_->run.selectorHosted; };
        else enabled = [] { return true; };
        return make_action_binding([this, action] { run_action(action); }, std::move(enabled));
    }
    if (!toggle.empty()) {
        if (ModRowModel::knows(toggle)) return make_mod_toggle_binding(game_ ? &game_->mods : nullptr, toggle);
        ++unrecognised_;
        tallow::error(kMenuDocumentChannel, "menu row toggle=\"{}\" is unrecognised and inert ({} toggles exist)", toggle,
                      ModRowModel::toggle_count());
        return {};
    }
    if (!adjust.empty()) {
        // The prefix is 6 characters long, so "title:foo" looks up the key "foo". An unknown key
        // falls through to the error below.
        if (startsWith(adjust, "title:"))
            if (const psx::game::TitleIntSetting* setting = find_title_setting(std::string_view(adjust).substr(6)))
                return make_title_setting_binding(setting, game_ ? &game_->mods : nullptr);
        ++unrecognised_;
        tallow::error(kMenuDocumentChannel, "menu row adjust=\"{}\" is unrecognised and inert", adjust);
        return {};
    }
    ++unrecognised_;
    tallow::error(kMenuDocumentChannel, "menu row has no action/toggle/adjust attribute; it is focusable but inert");
    return {};
}

// A click counts as a forward step, just like Enter on the focused row.
void MenuDocument::on_row_clicked(MenuRow& row) {
    row.focus();
    row.step(1);
}

// Each setting becomes a row whose adjust attribute bind_row later resolves: key "foo" is written
// as "title:foo". Without settings the placeholder stays untouched, so no bare heading appears. A
// null label gives an empty name.
void MenuDocument::add_title_setting_rows() {
    Rml::Element* holder = document_ ? document_->GetElementById("title_settings") : nullptr;
    if (!holder || !game_) return;
    const auto settings = game_->runtime.titleIntSettings();
    if (settings.empty()) return;
    std::string markup = "<div class=\"section-heading spaced\">Enhancements</div>";
    for (const psx::game::TitleIntSetting& setting : settings) {
        markup += "<select-button adjust=\"title:";
        markup += setting.key ? setting.key : "";
        markup += "\"><key>";
        markup += rmlTextMarkup(setting.label ? setting.label : "");
        markup += "</key><value></value></select-button>";
    }
    set_markup(holder, markup);
}

// The result points at the runtime's own setting and is kept by the row's binding, so the settings
// must stay in place as long as the menu's rows exist. Settings with a null key never match.
const psx::game::TitleIntSetting* MenuDocument::find_title_setting(std::string_view name) const {
    if (!game_) return nullptr;
    for (const psx::game::TitleIntSetting& setting : game_->runtime.titleIntSettings())
        if (setting.key && std::string_view(setting.key) == name) return &setting;
    return nullptr;
}

int MenuDocument::row_count() const {
    int n = 0;
    for (const MenuPane* pane : panes_) n += pane->row_count();
    return n;
}

// The selected mark comes from the tab bar and the shown mark from the pane itself, so the log
// reveals when the two disagree.
void MenuDocument::dump() const {
    tallow::info(kMenuDocumentChannel, "MENU: {} tabs, {} panes, {} rows, {} readouts, {} unrecognised row(s)", tab_count(),
                 panes_.size(), row_count(), readouts_ ? readouts_->bound_count() : 0, unrecognised_);
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        const MenuPane* pane = panes_[i];
        const bool selected = tabBar_ && tabBar_->selected_index() == static_cast<int>(i);
        tallow::info(kMenuDocumentChannel, "  pane {}{}{}: {} row(s)", i, selected ? " [SELECTED]" : "",
                     pane->shown() ? " [shown]" : "", pane->row_count());
        for (const MenuRow* row : pane->rows()) tallow::info(kMenuDocumentChannel, "    {}", row->describe());
    }
}

} // namespace psx::ui
