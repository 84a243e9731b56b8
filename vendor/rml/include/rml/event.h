#pragma once
// Events: what happened, where, and the parameters; listeners per element, event and phase. A
// listener is told (OnDetach) when it is removed or its element goes. Main thread only.
#include "rml/types.h"

#include <map>

namespace Rml {

enum class EventId : std::uint16_t { Invalid = 0, Click, Mousedown, Mouseup, Mousemove, Mouseover, Mouseout, Keydown, Keyup, Textinput, Focus, Blur, Change, Scroll };

EventId EventIdFromType(const String& type);
const char* EventTypeName(EventId id);

enum class EventPhase : std::uint8_t { None, Capture, Target, Bubble };

class Event {
public:
    Event(EventId id, Element* target, std::map<String, long long> parameters)
        : id_(id), target_(target), parameters_(std::move(parameters)) {}

    EventId GetId() const { return id_; }
    String GetType() const { return EventTypeName(id_); }
    Element* GetTargetElement() const { return target_; }
    Element* GetCurrentElement() const { return current_; }
    EventPhase GetPhase() const { return phase_; }
    // Integer parameters ("key_identifier", "ctrl_key", "shift_key", "alt_key", "button", ...).
    template <typename T>
    T GetParameter(const String& name, const T& default_value) const {
        auto it = parameters_.find(name);
        return it == parameters_.end() ? default_value : static_cast<T>(it->second);
    }
    void StopPropagation() { stopped_ = true; }
    bool IsPropagating() const { return !stopped_; }

private:
    friend class Element;
    EventId id_;
    Element* target_;
    Element* current_ = nullptr;
    EventPhase phase_ = EventPhase::None;
    std::map<String, long long> parameters_;
    bool stopped_ = false;
};

class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void ProcessEvent(Event& event) = 0;
    virtual void OnAttach(Element*) {}
    // The listener was removed from `element`, or `element` is going away.
    virtual void OnDetach(Element*) {}
};

} // namespace Rml
