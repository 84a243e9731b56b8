/*
 * Ties the menu's listeners, child widgets and element state to C++ lifetimes. A component
 * registers a callback through listen, which gives the element a pointer to a heap object that the
 * component keeps, so the address stays valid while the list grows. Focus and update walk down the
 * child tree from the component they are called on. Text goes through set_text, which escapes it
 * and hands it to set_markup, where the comparison, the write and the count of real writes happen.
 */
#include "ui/component.h"

#include "rml/core.h"
#include "tallow/log.h"
#include "ui/asset_set.h"

namespace psx::ui {
namespace {
std::uint64_t g_markupWrites = 0;
}

ScopedEventListener::ScopedEventListener(Rml::Element* element, Rml::EventId id,
                                         std::function<void(Rml::Event&)> function, bool in_capture_phase)
    : element_(element), id_(id), inCapturePhase_(in_capture_phase), function_(std::move(function)) {
    if (element_) element_->AddEventListener(id_, this, inCapturePhase_);
}

ScopedEventListener::~ScopedEventListener() {
    if (element_) element_->RemoveEventListener(id_, this, inCapturePhase_);
    function_ = nullptr;
}

void ScopedEventListener::ProcessEvent(Rml::Event& event) {
    if (function_) function_(event);
}

// Forgetting the element here is what keeps the destructor from calling RemoveEventListener on an
// element that has already dropped this listener or is being destroyed.
void ScopedEventListener::OnDetach(Rml::Element* element) {
    if (element == element_) element_ = nullptr;
}

// Listeners go before children, so no callback of this component can run while its children are
// half torn down. Both lists empty from the back, newest first.
Component::~Component() {
    while (!listeners_.empty()) listeners_.pop_back();
    while (!children_.empty()) children_.pop_back();
}

void Component::update() {
    for (auto& child : children_) child->update();
}

bool Component::focus() {
    if (disabled()) return false;
    if (element_ && element_->Focus(true)) {
        element_->ScrollIntoView({Rml::ScrollAlignment::Nearest, Rml::ScrollAlignment::Nearest,
                                  Rml::ScrollBehavior::Instant, Rml::ScrollParentage::All});
        return true;
    }
    for (auto& child : children_)
        if (child->focus()) return true;
    return false;
}

bool Component::selected() const {
    return element_ && element_->IsPseudoClassSet("selected");
}

void Component::set_selected(bool on) {
    if (element_ && element_->IsPseudoClassSet("selected") != on) element_->SetPseudoClass("selected", on);
}

bool Component::disabled() const {
    return element_ && element_->IsPseudoClassSet("disabled");
}

// The pseudo-class decides whether anything changes; the attribute follows it. Disabling also
// blurs the element, since focus() would refuse it from then on; enabling does not give the focus
// back.
void Component::set_disabled(bool on) {
    if (!element_ || element_->IsPseudoClassSet("disabled") == on) return;
    if (on) {
        element_->SetAttribute("disabled", "");
        element_->SetPseudoClass("disabled", true);
        element_->Blur();
    } else {
        element_->RemoveAttribute("disabled");
        element_->SetPseudoClass("disabled", false);
    }
}

void Component::listen(Rml::Element* element, Rml::EventId id, std::function<void(Rml::Event&)> function,
                       bool in_capture_phase) {
    Rml::Element* target = element ? element : element_;
    if (!target) return;
    listeners_.push_back(std::make_unique<ScopedEventListener>(target, id, std::move(function), in_capture_phase));
}

bool Component::contains(Rml::Element* element) const {
    for (Rml::Element* e = element; e; e = e->GetParentNode())
        if (e == element_) return element_ != nullptr;
    return false;
}

void set_text(Rml::Element* element, std::string_view text) {
    set_markup(element, rmlTextMarkup(text));
}

// The comparison is with what the element hands back as its inner RML, so callers pass markup
// already escaped. A null element is ignored, which lets widgets write to optional placeholders
// without checking.
void set_markup(Rml::Element* element, const std::string& rml) {
    if (!element) return;
    if (element->GetInnerRML() == rml) return;
    element->SetInnerRML(rml);
    ++g_markupWrites;
    if (tallow::channel_on("rmlui")) {
        const std::string& id = element->GetId();
        tallow::debug("rmlui", "text {} = \"{}\"", id.empty() ? element->GetTagName() : "#" + id,
                      Rml::StringUtilities::DecodeRml(element->GetInnerRML()));
    }
}

std::uint64_t markupWrites() {
    return g_markupWrites;
}

} // namespace psx::ui
