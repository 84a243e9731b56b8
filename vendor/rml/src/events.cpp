// Events, focus, hover, clicks, the keyboard's default actions and text fields.
#include "font_engine.h"
#include "internal.h"
#include "rml/form_control.h"
#include "rml/input.h"

#include <algorithm>
#include <cmath>

namespace Rml {

namespace {

// The position in this table is the number of the EventId, because both lookups below cast between
// the two: "click" at index 1 is EventId 1. A new name must go where its enumerator stands.
constexpr const char* kEventNames[] = {"",        "click",   "mousedown", "mouseup",   "mousemove", "mouseover", "mouseout",
                                       "keydown", "keyup",   "textinput", "focus",     "blur",      "change",    "scroll"};

} // namespace

EventId EventIdFromType(const String& type) {
    // Starts at 1 so that an empty type does not match the empty first name. Unknown types come
    // back as Invalid, which AddEventListener ignores without a word.
    for (std::size_t i = 1; i < std::size(kEventNames); ++i)
        if (type == kEventNames[i]) return static_cast<EventId>(i);
    return EventId::Invalid;
}

const char* EventTypeName(EventId id) {
    auto i = static_cast<std::size_t>(id);
    return i < std::size(kEventNames) ? kEventNames[i] : "";
}

// The element stores the bare pointer and does not own the listener. The same registration may be
// added twice; it is then called twice and needs two removals.
void Element::AddEventListener(EventId id, EventListener* listener, bool in_capture_phase) {
    if (!listener || id == EventId::Invalid) return;
    listeners_.push_back({id, listener, in_capture_phase});
    listener->OnAttach(this);
}

void Element::AddEventListener(const String& type, EventListener* listener, bool in_capture_phase) {
    AddEventListener(EventIdFromType(type), listener, in_capture_phase);
}

// Event, listener and phase must all match what was registered, and one match is removed per call.
// The entry is erased before OnDetach, and the listener is not touched after that call.
void Element::RemoveEventListener(EventId id, EventListener* listener, bool in_capture_phase) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& l) {
        return l.id == id && l.listener == listener && l.capture == in_capture_phase;
    });
    if (it == listeners_.end()) return;
    listeners_.erase(it);
    listener->OnDetach(this);
}

void Element::RemoveEventListener(const String& type, EventListener* listener, bool in_capture_phase) {
    RemoveEventListener(EventIdFromType(type), listener, in_capture_phase);
}

void Element::DetachListeners() {
    // Each registration hears once that its element is going (a listener added for two events hears it
    // twice); it may not come back to this element.
    std::vector<ListenerEntry> gone;
    // With the list swapped out, a listener that calls RemoveEventListener from OnDetach finds no
    // entry, so it is neither told twice nor able to upset this loop.
    gone.swap(listeners_);
    for (auto& l : gone) l.listener->OnDetach(this);
}

// Runs the listeners from the root down to the parent, then on the element itself, then back up to
// the root. The result is false if a listener stopped the event, which the key and text handlers
// take as a sign to skip their default action.
bool Element::DispatchEvent(EventId id, const std::map<String, long long>& parameters) {
    detail::DebuggerNoteEvent(*this, id);
    Event event(id, this, parameters);
    std::vector<std::pair<Element*, std::weak_ptr<bool>>> path;
    // The route is fixed before the first listener runs, so moving an element in the middle of a
    // dispatch does not change who is visited.
    for (Element* e = this; e; e = e->parent_) path.emplace_back(e, e->alive_);
    auto call = [&](Element* e, const std::weak_ptr<bool>& alive, bool capture_phase, bool target) {
        std::vector<ListenerEntry> snapshot = e->listeners_;
        for (const auto& l : snapshot) {
            if (!event.IsPropagating()) return;
            auto token = alive.lock();
            if (!token || !*token) return;
            // On the target the capture flag is ignored, and both kinds of listener run in the
            // order in which they were added.
            if (l.id != id || (!target && l.capture != capture_phase)) continue;
            // A listener removed by an earlier one is not called.
            bool still = std::any_of(e->listeners_.begin(), e->listeners_.end(), [&](const ListenerEntry& now) {
                return now.listener == l.listener && now.id == l.id && now.capture == l.capture;
            });
            if (!still) continue;
            event.current_ = e;
            l.listener->ProcessEvent(event);
        }
    };
    event.phase_ = EventPhase::Capture;
    // The index drops before the body runs, so a path of three visits 2 and then 1 and leaves 0,
    // the target, for the next step. A path of one skips the loop.
    for (std::size_t i = path.size(); i-- > 1 && event.IsPropagating();) call(path[i].first, path[i].second, true, false);
    if (event.IsPropagating()) {
        event.phase_ = EventPhase::Target;
        call(path[0].first, path[0].second, true, true);
    }
    event.phase_ = EventPhase::Bubble;
    for (std::size_t i = 1; i < path.size() && event.IsPropagating(); ++i) call(path[i].first, path[i].second, false, false);
    return event.IsPropagating();
}

// A hidden ancestor rules out everything below it, so the whole parent chain is checked, whereas
// "disabled" counts only on the element itself. A tab index of Auto makes any tag focusable;
// otherwise only buttons, text areas and inputs not of type "hidden" qualify.
bool Element::IsFocusable() const {
    if (IsTextNode() || !displayed_ || HasAttribute("disabled")) return false;
    for (const Element* e = this; e; e = e->parent_)
        if (!e->displayed_) return false;
    if (computed_.visibility != Style::Visibility::Visible) return false;
    if (computed_.tab_index == Style::TabIndex::Auto) return true;
    if (tag_ == "button" || tag_ == "textarea") return true;
    if (tag_ == "input") {
        String type = GetAttribute("type", "text");
        return type != "hidden";
    }
    return false;
}

// Refuses without changing anything if the element cannot take focus, its document is hidden, or
// another document is modal. True means the request went through, though a focus or blur listener
// may have moved the focus again by then.
bool Element::Focus(bool focus_visible) {
    Context* context = GetContext();
    if (!context || !IsFocusable()) return false;
    if (!owner_document_->IsVisible()) return false;
    ElementDocument* modal = context->ModalDocument();
    if (modal && modal != owner_document_) return false;
    context->SetFocus(this, focus_visible);
    return true;
}

void Element::Blur() {
    Context* context = GetContext();
    if (context && context->focus_ == this) context->SetFocus(nullptr, false);
}

void Element::Click() { DispatchEvent(EventId::Click, {{"button", 0}}); }

void Element::ScrollIntoView(ScrollIntoViewOptions) {
    // Nearest alignment, at once, in every scrolling ancestor from the nearest outwards.
    for (Element* p = parent_; p; p = p->parent_) {
        if (!p->scrolls_) continue;
        // Read again for each ancestor, since scrolling an inner one may have moved this element.
        float top = GetAbsoluteOffset().y, bottom = top + box_size_.y;
        float client_top = p->GetAbsoluteOffset().y + p->border_[0];
        float client_bottom = client_top + p->GetClientHeight();
        // An element above the view, or taller than it, is aligned by its top. With the view
        // starting at 100, the element at 80 and a scroll of 50, the new scroll is 30. If it only
        // sticks out below, say to 330 in a view ending at 300, the scroll grows by 30.
        if (top < client_top || box_size_.y > client_bottom - client_top) p->SetScrollTop(p->scroll_top_ - (client_top - top));
        else if (bottom > client_bottom) p->SetScrollTop(p->scroll_top_ + (bottom - client_bottom));
    }
}

// Searches from the back, so of several modal documents the one loaded last wins.
ElementDocument* Context::ModalDocument() const {
    for (auto it = documents_.rbegin(); it != documents_.rend(); ++it)
        if ((*it)->IsModal() && !(*it)->closing_) return it->get();
    return nullptr;
}

// A modal document comes before the others, so keys pressed without a focus go to it as well.
ElementDocument* Context::TopDocument() const {
    if (ElementDocument* modal = ModalDocument()) return modal;
    for (auto it = documents_.rbegin(); it != documents_.rend(); ++it)
        if ((*it)->IsVisible() && !(*it)->closing_) return it->get();
    return nullptr;
}

void Context::SetFocus(Element* element, bool focus_visible) {
    // Focusing the same element again sends no events. Only "focus-visible" is brought up to date,
    // for example when a click lands on something reached by Tab.
    if (element == focus_) {
        if (element) element->SetPseudoClass("focus-visible", focus_visible);
        return;
    }
    Element* old = focus_;
    // Set before Blur goes out, so a listener asking for the focus sees the new holder. The
    // keyboard is closed before that event too; otherwise a blur listener that focuses another
    // text field would have its keyboard shut again.
    focus_ = element;
    if (old) {
        std::weak_ptr<bool> alive = old->alive_;
        old->SetPseudoClass("focus", false);
        old->SetPseudoClass("focus-visible", false);
        if (AsTextField(old)) detail::system().DeactivateKeyboard();
        old->DispatchEvent(EventId::Blur);
    }
    // A blur listener may have moved the focus or removed the new element, in which case focus_ no
    // longer equals element and the rest must not run.
    if (element && focus_ == element) {
        element->SetPseudoClass("focus", true);
        element->SetPseudoClass("focus-visible", focus_visible);
        if (AsTextField(element)) {
            Vector2f at = element->GetAbsoluteOffset();
            detail::system().ActivateKeyboard(at, element->computed_.font_size);
        }
        element->DispatchEvent(EventId::Focus);
    }
}

namespace {

// The left and top edges belong to the box, the right and bottom ones do not. A box at 10 with a
// width of 20 holds 10 but not 30, so two touching boxes do not both claim a point.
bool Inside(const Element& e, Vector2f p) {
    Vector2f at = e.GetAbsoluteOffset(), size = e.GetBoxSize();
    return p.x >= at.x && p.y >= at.y && p.x < at.x + size.x && p.y < at.y + size.y;
}

} // namespace

// Children are searched from last to first and before their parent, so what comes later in the
// tree wins. A child may be hit outside its parent's box unless the parent scrolls, and a parent
// that is not visible can still have a child that is.
Element* Context::ElementAt(Vector2f point) const {
    auto search = [&](auto& self, Element* e) -> Element* {
        if (!e->IsDisplayed()) return nullptr;
        if (e->scrolls_ && !Inside(*e, point)) return nullptr;
        for (int i = e->GetNumChildren(); i-- > 0;) {
            Element* child = e->GetChild(i);
            if (child->IsTextNode()) {
                // A text node is not returned itself. The element around it is, so callers get
                // something that can carry styles and focus.
                if (child->IsDisplayed() && Inside(*child, point) && e->computed_.visibility == Style::Visibility::Visible) return e;
                continue;
            }
            if (Element* hit = self(self, child)) return hit;
        }
        if (e->computed_.visibility == Style::Visibility::Visible && Inside(*e, point)) return e;
        return nullptr;
    };
    if (ElementDocument* modal = ModalDocument()) {
        Element* hit = search(search, modal);
        // With a modal document open, a point that hits nothing still yields that document. The
        // documents behind it get no pointer input.
        return hit ? hit : modal;
    }
    for (auto it = documents_.rbegin(); it != documents_.rend(); ++it) {
        if (!(*it)->IsVisible() || (*it)->closing_) continue;
        if (Element* hit = search(search, it->get())) return hit;
    }
    return nullptr;
}

// Hovering covers the target and all its ancestors. Comparing the old chain with the new one takes
// the class only from elements that were left, so those in both chains are not marked dirty. The
// system is told of a cursor only when its name changes.
void Context::UpdateHover() {
    // What lies under the debugger's panel is not hovered.
    Element* target = detail::DebuggerOwnsPoint(*this, mouse_) ? nullptr : ElementAt(mouse_);
    std::vector<Element*> chain;
    for (Element* e = target; e; e = e->parent_) chain.push_back(e);
    for (Element* e : hover_chain_)
        if (std::find(chain.begin(), chain.end(), e) == chain.end()) e->SetPseudoClass("hover", false);
    for (Element* e : chain) e->SetPseudoClass("hover", true);
    hover_chain_ = chain;
    hover_ = target;
    String cursor = target ? target->computed_.cursor : String();
    if (cursor != cursor_) {
        cursor_ = cursor;
        detail::system().SetMouseCursor(cursor);
    }
}

// Must run before an element is destroyed or hidden, since the context keeps bare pointers. It
// clears those that name the element or anything below it: removing a panel also drops the focus
// from an input inside. No Blur event is sent.
void Context::ForgetElement(Element* element) {
    auto inside = [&](Element* e) {
        for (; e; e = e->parent_)
            if (e == element) return true;
        return false;
    };
    if (inside(focus_)) {
        if (AsTextField(focus_)) detail::system().DeactivateKeyboard();
        focus_ = nullptr;
    }
    if (inside(hover_)) hover_ = nullptr;
    if (inside(active_)) active_ = nullptr;
    std::erase_if(hover_chain_, inside);
}

// As in the other input handlers, true means the interface had no use for the input and the
// application may take it.
bool Context::ProcessMouseMove(int x, int y, int) {
    mouse_ = {static_cast<float>(x), static_cast<float>(y)};
    UpdateHover();
    detail::DebuggerPointer(*this, mouse_);
    if (hover_) hover_->DispatchEvent(EventId::Mousemove, {{"mouse_x", x}, {"mouse_y", y}});
    return hover_ == nullptr && !detail::DebuggerOwnsPoint(*this, mouse_);
}

void Context::ProcessMouseLeave() {
    // Moves the stored pointer far away from ordinary layouts, so that later UpdateHover calls do
    // not keep using the last real position.
    mouse_ = {-1e9f, -1e9f};
    UpdateHover();
    detail::DebuggerPointer(*this, mouse_);
}

bool Context::ProcessMouseButtonDown(int button, int) {
    if (detail::DebuggerOwnsPoint(*this, mouse_)) {
        if (button == 0) detail::DebuggerClick(*this, mouse_);
        return false;
    }
    // Layout or scrolling may have moved things since the last mouse move, so the target is looked
    // up afresh.
    UpdateHover();
    Element* target = hover_;
    if (!target) return true;
    if (button == 0) {
        active_ = target;
        // Pressing on something that cannot hold the focus, such as a label inside a button,
        // focuses the nearest ancestor that can. If there is none, the focus is dropped.
        Element* focusable = target;
        while (focusable && !focusable->IsFocusable()) focusable = focusable->parent_;
        if (focusable) focusable->Focus(false);
        else if (focus_) SetFocus(nullptr, false);
    }
    // Reads hover_ again instead of target, because the focus and blur listeners may have removed
    // the element, which clears hover_.
    if (hover_) hover_->DispatchEvent(EventId::Mousedown, {{"button", button}});
    return false;
}

bool Context::ProcessMouseButtonUp(int button, int) {
    if (detail::DebuggerOwnsPoint(*this, mouse_)) {
        if (button == 0) active_ = nullptr;
        return false;
    }
    UpdateHover();
    Element* target = hover_;
    if (!target) {
        if (button == 0) active_ = nullptr;
        return true;
    }
    // A mouseup listener may destroy the target, so the flag is checked before the pointer is used
    // for the click.
    std::weak_ptr<bool> alive = target->alive_;
    target->DispatchEvent(EventId::Mouseup, {{"button", button}});
    if (button == 0) {
        // A click needs press and release on the same element: pressing one and letting go over
        // another clicks neither. active_ is cleared before Click, so its listeners see no press
        // in progress.
        Element* pressed = active_;
        active_ = nullptr;
        auto token = alive.lock();
        if (token && *token && pressed == target) target->Click();
    }
    return false;
}

bool Context::ProcessMouseWheel(float delta, int) {
    if (detail::DebuggerOwnsPoint(*this, mouse_)) {
        detail::DebuggerScroll(*this, delta * 40.f * dp_ratio_);
        return false;
    }
    UpdateHover();
    for (Element* e = hover_; e; e = e->parent_) {
        // A scrolling element whose content fits is passed over, so the wheel reaches the next one
        // outwards. The first that overflows takes the wheel, even if it already stands at its
        // end.
        if (!e->scrolls_ || e->GetScrollHeight() <= e->GetClientHeight()) continue;
        // One unit of delta moves 40 units times the pixel ratio, so a delta of 2 at a ratio of
        // 1.5 moves 120.
        e->SetScrollTop(e->GetScrollTop() + delta * 40.f * dp_ratio_);
        // The content has moved under a resting pointer, so the hovered element may be another one
        // now.
        UpdateHover();
        return false;
    }
    return true;
}

// The order is document order within one document, so Tab does not leave the document that holds
// the focus. The list is built anew on each call, since any change of style or attributes can
// alter it.
void Context::MoveFocus(bool forward) {
    ElementDocument* root = focus_ ? focus_->GetOwnerDocument() : TopDocument();
    if (!root) return;
    ElementList all;
    auto collect = [&](auto& self, Element* e) -> void {
        for (int i = 0; i < e->GetNumChildren(); ++i) {
            Element* c = e->GetChild(i);
            if (c->IsFocusable()) all.push_back(c);
            self(self, c);
        }
    };
    collect(collect, root);
    if (all.empty()) return;
    auto it = std::find(all.begin(), all.end(), focus_);
    std::size_t next;
    // Without a focus, or with one that can no longer be focused, the walk starts at the first
    // element going forward and at the last going back.
    if (it == all.end()) next = forward ? 0 : all.size() - 1;
    else {
        std::size_t at = static_cast<std::size_t>(it - all.begin());
        // Wraps at both ends. With three elements, going back from 0 gives (0 + 3 - 1) % 3 = 2.
        // Adding the size first keeps the unsigned value from dropping below zero.
        next = forward ? (at + 1) % all.size() : (at + all.size() - 1) % all.size();
    }
    if (all[next]->Focus(true)) all[next]->ScrollIntoView();
}

// The listeners come first, then the focused text field, then Tab. Each stage that uses the key
// ends the chain with false. Without a focus the event goes to the top document, so its listeners
// still hear keys.
bool Context::ProcessKeyDown(Input::KeyIdentifier key, int modifiers) {
    Element* target = focus_ ? focus_ : TopDocument();
    if (!target) return true;
    std::map<String, long long> parameters{{"key_identifier", key},
                                           {"ctrl_key", (modifiers & Input::KM_CTRL) ? 1 : 0},
                                           {"shift_key", (modifiers & Input::KM_SHIFT) ? 1 : 0},
                                           {"alt_key", (modifiers & Input::KM_ALT) ? 1 : 0},
                                           {"meta_key", (modifiers & Input::KM_META) ? 1 : 0}};
    if (!target->DispatchEvent(EventId::Keydown, parameters)) return false;
    // Looks at focus_ again because a keydown listener may have moved it; the edit then goes to
    // the new field. EditKey does not use Tab, so Tab leaves a text area too.
    if (ElementFormControlInput* field = AsTextField(focus_)) {
        if (field->EditKey(key, modifiers)) return false;
    }
    if (key == Input::KI_TAB) {
        MoveFocus(!(modifiers & Input::KM_SHIFT));
        return false;
    }
    return true;
}

bool Context::ProcessKeyUp(Input::KeyIdentifier key, int modifiers) {
    Element* target = focus_ ? focus_ : TopDocument();
    if (!target) return true;
    return target->DispatchEvent(EventId::Keyup, {{"key_identifier", key}, {"ctrl_key", (modifiers & Input::KM_CTRL) ? 1 : 0}});
}

// Textinput goes out before the text is inserted and does not carry it. A listener that stops the
// event keeps the text out, and the input still counts as used.
bool Context::ProcessTextInput(const String& text) {
    ElementFormControlInput* field = AsTextField(focus_);
    if (!field) return true;
    if (!field->DispatchEvent(EventId::Textinput)) return false;
    field->InsertText(text);
    return false;
}

// ---- text fields ----

namespace {

// Counts characters rather than bytes, so "é" in UTF-8 is one although it takes two. Limits and
// bullets are measured this way.
std::size_t CodePoints(const String& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) detail::NextCodePoint(text, at);
    return n;
}

// Steps back one byte, then on over UTF-8 continuation bytes, which have the form 10xxxxxx. In
// "aé", three bytes long, going back from 3 passes 2 and stops at 1, so the caret does not land
// inside a character.
std::size_t PreviousBoundary(const String& text, std::size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::size_t NextBoundary(const String& text, std::size_t at) {
    if (at >= text.size()) return text.size();
    detail::NextCodePoint(text, at);
    return at;
}

} // namespace

// Accepts null, since dynamic_cast passes it through, so callers hand in focus_ unchecked. Inputs
// of other types, such as a checkbox, give nullptr and get no editing or keyboard.
ElementFormControlInput* AsTextField(Element* element) {
    auto* field = dynamic_cast<ElementFormControlInput*>(element);
    return field && field->IsTextField() ? field : nullptr;
}

bool ElementFormControlInput::IsTextField() const {
    if (tag_ == "textarea") return true;
    String type = GetAttribute("type", "text");
    return type == "text" || type == "password";
}

bool ElementFormControlInput::IsPassword() const { return tag_ == "input" && GetAttribute("type", "text") == "password"; }

// The attribute supplies the value until the field is first set or edited. From then on value_
// rules, and later changes to the attribute are not seen here.
String ElementFormControlInput::GetValue() const { return value_set_ ? value_ : GetAttribute("value", ""); }

// Before the first edit the value is the text between the tags, joined from the direct text
// children only.
String ElementFormControlTextArea::GetValue() const {
    if (value_set_) return value_;
    String text;
    for (int i = 0; i < GetNumChildren(); ++i)
        if (auto* t = dynamic_cast<const ElementText*>(GetChild(i))) text += t->GetText();
    return text;
}

// Puts the caret at the end and sends no Change event, unlike typing. The limit cuts between
// characters: with a maxlength of 2, "éab" keeps three bytes, "éa".
void ElementFormControlInput::SetValue(const String& value) {
    String v = value;
    if (!Multiline()) std::erase(v, '\n');
    std::size_t limit = MaxLength();
    if (limit) {
        std::size_t at = 0, n = 0;
        while (at < v.size() && n < limit) {
            detail::NextCodePoint(v, at);
            ++n;
        }
        v.resize(at);
    }
    value_ = v;
    value_set_ = true;
    caret_ = value_.size();
    DirtyStyle();
}

// Zero means no limit. A missing, negative or partly numeric value such as "10px" gives zero as
// well.
std::size_t ElementFormControlInput::MaxLength() const {
    const String* text = GetAttribute("maxlength");
    if (!text) return 0;
    char* end = nullptr;
    long n = std::strtol(text->c_str(), &end, 10);
    return n > 0 && end && *end == '\0' ? static_cast<std::size_t>(n) : 0;
}

// Typing, pasting and Return all come through here, so they share one filter and one limit. The
// text goes in at the caret, which then moves behind it, and Change follows once both are up to
// date.
void ElementFormControlInput::InsertText(const String& text) {
    if (!value_set_) {
        value_ = GetValue();
        value_set_ = true;
        caret_ = std::min(caret_, value_.size());
    }
    String insert;
    for (char c : text)
        if (c != '\r' && (c != '\n' || Multiline()) && (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t'))
            insert += c;
    std::size_t limit = MaxLength();
    if (limit) {
        // A value taken from the markup may already exceed the limit, and the unsigned subtraction
        // would then wrap, so room becomes 0. With a limit of 5 and 3 characters present, the
        // first 2 of the new text are kept.
        std::size_t room = limit > CodePoints(value_) ? limit - CodePoints(value_) : 0;
        std::size_t at = 0, n = 0;
        while (at < insert.size() && n < room) {
            detail::NextCodePoint(insert, at);
            ++n;
        }
        insert.resize(at);
    }
    // If nothing is left after filtering and cutting, there is no Change event.
    if (insert.empty()) return;
    value_.insert(caret_, insert);
    caret_ += insert.size();
    DirtyStyle();
    DispatchEvent(EventId::Change);
}

// True means the field used the key; false lets the caller go on with Tab or pass the key to the
// application. Caret positions are byte offsets, kept on character boundaries by the two boundary
// helpers.
bool ElementFormControlInput::EditKey(int key, int modifiers) {
    if (!value_set_) {
        value_ = GetValue();
        value_set_ = true;
        caret_ = value_.size();
    }
    const bool ctrl = modifiers & Input::KM_CTRL;
    switch (key) {
    case Input::KI_LEFT: caret_ = PreviousBoundary(value_, caret_); break;
    case Input::KI_RIGHT: caret_ = NextBoundary(value_, caret_); break;
    case Input::KI_HOME: {
        // Searches from the byte before the caret, since the caret may stand on the newline that
        // ends its own line. In "ab\ncd" with the caret at 4 the newline is found at 2, and the
        // caret goes to 3. A caret at 0 stays there even if the text begins with a newline.
        std::size_t line = Multiline() ? value_.rfind('\n', caret_ == 0 ? 0 : caret_ - 1) : String::npos;
        caret_ = line == String::npos || caret_ == 0 ? 0 : line + 1;
        break;
    }
    case Input::KI_END: {
        // Stops in front of the newline, so from 0 in "ab\ncd" the caret goes to 2. A second press
        // stays there.
        std::size_t line = Multiline() ? value_.find('\n', caret_) : String::npos;
        caret_ = line == String::npos ? value_.size() : line;
        break;
    }
    case Input::KI_BACK: {
        // With nothing to delete the key still counts as used, but no Change is sent.
        if (caret_ == 0) return true;
        std::size_t from = PreviousBoundary(value_, caret_);
        value_.erase(from, caret_ - from);
        caret_ = from;
        DispatchEvent(EventId::Change);
        break;
    }
    case Input::KI_DELETE: {
        if (caret_ >= value_.size()) return true;
        value_.erase(caret_, NextBoundary(value_, caret_) - caret_);
        DispatchEvent(EventId::Change);
        break;
    }
    case Input::KI_RETURN:
    case Input::KI_NUMPADENTER:
        // A single-line field leaves Return to the application. In a text area InsertText marks
        // the style and sends Change itself, hence the direct return.
        if (!Multiline()) return false;
        InsertText("\n");
        return true;
    case Input::KI_V:
        // A plain V is not an edit here; the letter arrives through ProcessTextInput.
        if (!ctrl) return false;
        {
            String clip;
            detail::system().GetClipboardText(clip);
            InsertText(clip);
        }
        return true;
    default: return false;
    }
    // A mere caret move needs this as well, because UpdateDocument would otherwise return early
    // and keep the old geometry.
    DirtyStyle();
    return true;
}

// Gives the text between the start of the caret's line and the caret, and sets line to the
// zero-based line number. For "ab\ncd" with the caret at 4 the line is 1 and the result "c". The
// caret is capped first, as the value may have become shorter while it came from the markup.
String ElementFormControlInput::CaretLinePrefix(std::size_t& line) const {
    const String value = GetValue();
    const std::size_t caret = std::min(caret_, value.size());
    line = static_cast<std::size_t>(std::count(value.begin(), value.begin() + static_cast<long>(caret), '\n'));
    std::size_t start = value.rfind('\n', caret == 0 ? 0 : caret - 1);
    start = (start == String::npos || caret == 0 || line == 0) ? 0 : start + 1;
    String prefix = value.substr(start, caret - start);
    // One bullet per character, as in DisplayLines, so that the prefix measures the same as the
    // line shown.
    if (IsPassword()) {
        std::size_t n = 0;
        for (std::size_t at = 0; at < prefix.size(); ++n) detail::NextCodePoint(prefix, at);
        prefix.clear();
        for (std::size_t i = 0; i < n; ++i) prefix += "\xe2\x80\xa2";
    }
    return prefix;
}

// Gives at least one line, an empty one for an empty value, and a trailing newline adds an empty
// last line: "a\n" gives "a" and "". The line number from CaretLinePrefix is therefore a valid
// index here.
StringList ElementFormControlInput::DisplayLines() const {
    String value = GetValue();
    if (IsPassword()) {
        String bullets;
        for (std::size_t i = 0, n = CodePoints(value); i < n; ++i) bullets += "\xe2\x80\xa2";
        value = bullets;
    }
    StringList lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = value.find('\n', start);
        lines.push_back(value.substr(start, nl == String::npos ? String::npos : nl - start));
        if (nl == String::npos) break;
        start = nl + 1;
    }
    return lines;
}

} // namespace Rml
