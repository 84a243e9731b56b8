/*
 * Connects menu rows to the things they change. A row holds a binding, which supplies its text,
 * says whether it is available and carries out a step; the three kinds here cover enhancement
 * toggles, title settings and actions. Toggles go through the stateless ModRowModel, which finds
 * the key in a table and reads or advances the matching Mods field. After each step the row
 * rewrites its value text, so the menu shows the result at once.
 */
#include "ui/menu_rows.h"

#include "psx/config/config.h"
#include "psx/game/game_runtime.h"
#include "psx/game/mods.h"
#include "rml/core.h"
#include "ui/asset_set.h"

#include <array>

namespace psx::ui {
namespace {

// One toggle: its key, the Mods field it drives and the labels indexed by the field's value. The
// count must equal the number of labels, since it is the only bound on that index; the fallback is
// the label shown for a value outside the range.
struct ToggleRow {
    std::string_view key;
    std::int32_t Mods::*field;
    const char* const* labels;
    int count;
    int fallback;
};

constexpr const char* kAspect[] = {"Vanilla", "16:9", "21:9", "Auto"};
constexpr const char* kWidescreen[] = {"Extend", "Crop"};
constexpr const char* kIres[] = {"Auto", "Vanilla", "X2", "X3", "X4"};
constexpr const char* kOnOff[] = {"Off", "On"};

// The fallback is an index into the labels: 1 means "Vanilla" for ires but "On" for depth.
constexpr std::array<ToggleRow, 5> kToggleRows{{
    {"aspect", &Mods::aspect, kAspect, 4, 0},
    {"widescreen", &Mods::widescreen, kWidescreen, 2, 0},
    {"ires", &Mods::ires, kIres, 5, 1},
    {"fps60", &Mods::fps60, kOnOff, 2, 0},
    {"depth", &Mods::depth, kOnOff, 2, 1},
}};

// Not in the table because its state lives in the configuration, not in a Mods field, so the
// functions below treat it separately.
constexpr std::string_view kFullscreen = "fullscreen";

const ToggleRow* find_toggle(std::string_view key) {
    for (const ToggleRow& row : kToggleRows)
        if (row.key.size() == key.size() && row.key == key) return &row;
    return nullptr;
}

// Without Mods the row is unavailable, supplies no text and ignores steps.
class ModToggleBinding : public RowBinding {
public:
    ModToggleBinding(Mods* mods, std::string key) : mods_(mods), key_(std::move(key)) {}
    bool available() const override { return mods_ && ModRowModel::available(*mods_, key_); }
    bool text(std::string& out) const override { return mods_ && ModRowModel::value_text(*mods_, key_, out); }
    // A toggle advances whichever way it is pushed; the arrows leave it to switch tabs.
    void step(int) override {
        if (mods_) ModRowModel::toggle(*mods_, key_);
    }

private:
    Mods* mods_;
    std::string key_;
};

class TitleSettingBinding : public RowBinding {
public:
    TitleSettingBinding(const psx::game::TitleIntSetting* setting, Mods* mods) : setting_(setting), mods_(mods) {}
    bool text(std::string& out) const override {
        out = setting_->text();
        return true;
    }
    // A setting without a variable still shows its text but ignores steps. Without Mods the new
    // value is set but not saved from here.
    void step(int direction) override {
        const psx::game::TitleIntSetting& s = *setting_;
        if (!s.variable) return;
        const std::int64_t value =
            psx::game::stepOnGrid(s.variable->get(), direction, s.minimum, s.maximum, s.step);
        // The settings layer only: a value pinned by the environment or at run time stays in effect.
        s.variable->set(static_cast<long>(value), tallow::cvar::Layer::file);
        if (mods_) mods_->save();
    }
    bool steps_with_arrows() const override { return true; }

private:
    const psx::game::TitleIntSetting* setting_;
    Mods* mods_;
};

class ActionBinding : public RowBinding {
public:
    ActionBinding(std::function<void()> action, std::function<bool()> enabled)
        : action_(std::move(action)), enabled_(std::move(enabled)) {}
    // An empty condition means the action can always be run.
    bool available() const override { return !enabled_ || enabled_(); }
    void step(int) override {
        if (action_) action_();
    }

private:
    std::function<void()> action_;
    std::function<bool()> enabled_;
};

std::string decodedInner(const Rml::Element* element) {
    return element ? Rml::StringUtilities::DecodeRml(element->GetInnerRML()) : std::string();
}

} // namespace

std::unique_ptr<RowBinding> make_mod_toggle_binding(Mods* mods, std::string key) {
    return std::make_unique<ModToggleBinding>(mods, std::move(key));
}

std::unique_ptr<RowBinding> make_title_setting_binding(const psx::game::TitleIntSetting* setting, Mods* mods) {
    return std::make_unique<TitleSettingBinding>(setting, mods);
}

std::unique_ptr<RowBinding> make_action_binding(std::function<void()> action, std::function<bool()> enabled) {
    return std::make_unique<ActionBinding>(std::move(action), std::move(enabled));
}

bool ModRowModel::knows(std::string_view key) {
    return key == kFullscreen || find_toggle(key) != nullptr;
}

// Keys not named here count as available, even unknown ones, so knows() has to be asked first.
// toggle() repeats these conditions itself, so stepping an unavailable row changes nothing.
bool ModRowModel::available(const Mods& mods, std::string_view key) {
    if (key == "widescreen") return mods.widescreenAvailable;
    if (key == "fps60") return mods.interpolates;
    if (key == "depth") return mods.depthAvailable;
    return true;
}

// An out-of-range value only changes what is shown, not what is stored: an ires of 7 reads
// "Vanilla". Widescreen reads "Crop" only when it is both chosen and available, otherwise
// "Extend". On false the output is left as it was.
bool ModRowModel::value_text(const Mods& mods, std::string_view key, std::string& out) {
    if (key == kFullscreen) {
        out = kOnOff[psx::config::fullscreen() ? 1 : 0];
        return true;
    }
    const ToggleRow* row = find_toggle(key);
    if (!row) return false;
    int index = mods.*(row->field);
    if (index < 0 || index >= row->count) index = row->fallback;
    if (key == "widescreen") index = mods.widescreen == 1 && mods.widescreenAvailable ? 1 : 0;
    out = row->labels[index];
    return true;
}

// Advances to the next label and wraps: ires 4 becomes (4 + 1) % 5 = 0, "Auto". A stored 7 becomes
// 8 % 5 = 3, "X3", while -7 becomes -6 % 5 = -1, which shows the fallback, and then 0. Fullscreen
// returns before the save because it changes no Mods field.
void ModRowModel::toggle(Mods& mods, std::string_view key) {
    if (key == "fps60" && !mods.interpolates) return;
    if (key == "depth" && !mods.depthAvailable) return;
    if (key == kFullscreen) {
        psx::config::setFullscreen(!psx::config::fullscreen());
        return;
    }
    if (key == "widescreen" && !mods.widescreenAvailable) return;
    const ToggleRow* row = find_toggle(key);
    if (!row) return;
    std::int32_t& field = mods.*(row->field);
    // In 64 bits: the largest 32-bit value has no successor there. A value outside the row (the debug
    // console's setires stores any number) moves by the truncating remainder, so a negative one stays
    // negative until it climbs to 0.
    field = static_cast<std::int32_t>((std::int64_t{field} + 1) % row->count);
    mods.save();
}

// The extra one is fullscreen, which knows() accepts although the table lacks it.
int ModRowModel::toggle_count() {
    return static_cast<int>(kToggleRows.size()) + 1;
}

// A null binding makes an inert row that can still be clicked and focused. The listener captures
// this, which holds because the base class owns the listener and components cannot be copied. A
// click goes to the owner's callback, which decides whether to step.
MenuRow::MenuRow(Rml::Element* element, std::unique_ptr<RowBinding> binding, std::function<void(MenuRow&)> on_click)
    : Component(element), binding_(std::move(binding)), onClick_(std::move(on_click)) {
    if (element) value_ = element->QuerySelector("value");
    listen(element, Rml::EventId::Click, [this](Rml::Event&) {
        if (onClick_) onClick_(*this);
    });
}

// The click listener belongs to the base and is still registered here, so the callback is emptied
// before the binding goes.
MenuRow::~MenuRow() {
    onClick_ = nullptr;
    binding_.reset();
}

// When the binding supplies no text, as with an action, the value element keeps what the document
// gave it.
void MenuRow::update() {
    std::string text;
    if (binding_ && binding_->text(text)) set_text(value_, text);
    Component::update();
}

void MenuRow::step(int direction) {
    if (binding_) binding_->step(direction);
    update();
}

// The first non-empty attribute names the row, in the order action, toggle, adjust. The value is
// read back from the element, so the log shows what the menu displays, not what the binding would
// say now.
std::string MenuRow::describe() const {
    Rml::Element* e = element();
    if (!e) return "<no element>";
    std::string kind = "INERT";
    std::string value;
    for (const char* attribute : {"action", "toggle", "adjust"}) {
        std::string text = rmlAttributeText(*e, attribute, "");
        if (!text.empty()) {
            kind = attribute;
            value = std::move(text);
            break;
        }
    }
    const std::string key = decodedInner(e->QuerySelector("key"));
    std::string line = kind + "=\"" + value + "\" \"" + key + "\" = \"" + decodedInner(value_) + "\"";
    if (!binding_) line += "   <-- NO BINDING (inert)";
    return line;
}

} // namespace psx::ui
