#pragma once
// The base of every menu widget: one document-layer element (borrowed from its document), the child
// components it owns and the event listeners it registered, with a uniform way to update, focus, select
// and disable parts of the menu. Listeners remove themselves when they go, unless the layer already let
// go of them. Also the two writers that change an element's content only when it differs. Main thread
// only.
#include "rml/element.h"
#include "rml/event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::ui {

class ScopedEventListener : public Rml::EventListener {
public:
    ScopedEventListener(Rml::Element* element, Rml::EventId id, std::function<void(Rml::Event&)> function,
                        bool in_capture_phase);
    ~ScopedEventListener() override;
    ScopedEventListener(const ScopedEventListener&) = delete;
    ScopedEventListener& operator=(const ScopedEventListener&) = delete;

    void ProcessEvent(Rml::Event& event) override;
    void OnDetach(Rml::Element* element) override;

    Rml::Element* element() const { return element_; }

private:
    Rml::Element* element_;
    Rml::EventId id_;
    bool inCapturePhase_;
    std::function<void(Rml::Event&)> function_;
};

class Component {
public:
    explicit Component(Rml::Element* element) : element_(element) {}
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // Updates the children in order.
    virtual void update();
    // Focuses the element (scrolled into view), else the first child that takes focus; never a
    // disabled component.
    virtual bool focus();
    virtual bool selected() const;
    virtual void set_selected(bool on);
    virtual bool disabled() const;
    virtual void set_disabled(bool on);

    template <typename T, typename... Args>
    T& adopt(Rml::Element* element, Args&&... args) {
        auto child = std::make_unique<T>(element, std::forward<Args>(args)...);
        T& ref = *child;
        children_.push_back(std::move(child));
        return ref;
    }

    // A listener on the element (the component's own when null); nothing when both are null.
    void listen(Rml::Element* element, Rml::EventId id, std::function<void(Rml::Event&)> function,
                bool in_capture_phase = false);
    // The element is the component's own or lies inside it.
    bool contains(Rml::Element* element) const;

    Rml::Element* element() const { return element_; }
    const std::vector<std::unique_ptr<Component>>& children() const { return children_; }
    std::size_t listenerCount() const { return listeners_.size(); }

private:
    Rml::Element* element_;
    std::vector<std::unique_ptr<Component>> children_;
    std::vector<std::unique_ptr<ScopedEventListener>> listeners_;
};

// Plain text, escaped; written only when it differs.
void set_text(Rml::Element* element, std::string_view text);
// Markup, written only when it differs from the element's inner RML: an unchanged text costs no relayout.
void set_markup(Rml::Element* element, const std::string& rml);

// How many times the writers above really replaced an element's content (for tests and the menu
// benchmark's per-frame figure).
std::uint64_t markupWrites();

} // namespace psx::ui
