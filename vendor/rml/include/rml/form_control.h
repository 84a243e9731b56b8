#pragma once
// Text fields: `input` of type text or password, and `textarea`. A field keeps its value and a caret
// (in bytes, always on a code point boundary); typing, caret keys, backspace, delete, Return (a line
// break in a textarea) and Ctrl+V paste edit it, with `maxlength` counted in code points. Selection is
// not supported. A value wider than the field does not spill out of it: the text is drawn only inside
// the field's padding box and scrolls sideways just enough to keep the caret in view. Main thread only.
#include "rml/element.h"

namespace Rml {

class ElementFormControl : public Element {
public:
    using Element::Element;
    virtual String GetValue() const { return GetAttribute("value", ""); }
    virtual void SetValue(const String& value) { SetAttribute("value", value); }
};

class ElementFormControlInput : public ElementFormControl {
public:
    using ElementFormControl::ElementFormControl;
    String GetValue() const override;
    void SetValue(const String& value) override;
    // Text and password inputs edit text; other types are inert here.
    bool IsTextField() const;
    bool IsPassword() const;

    // What the field shows, line by line (bullets for a password).
    StringList DisplayLines() const;
    std::size_t GetCaret() const { return caret_; }
    // The caret's line among DisplayLines(), and what that line shows before the caret.
    String CaretLinePrefix(std::size_t& line) const;
    // How far the text is scrolled to the left, in pixels, after the last layout.
    float GetScrollLeft() const { return scroll_left_; }

    // Editing, as the context's default actions call it. True when the key was taken.
    bool EditKey(int key_identifier, int modifiers);
    void InsertText(const String& text);

protected:
    virtual bool Multiline() const { return false; }
    std::size_t MaxLength() const;

    friend class LayoutEngine;

    String value_;
    bool value_set_ = false;
    std::size_t caret_ = 0;
    float scroll_left_ = 0.f;
};

class ElementFormControlTextArea : public ElementFormControlInput {
public:
    using ElementFormControlInput::ElementFormControlInput;
    String GetValue() const override;

protected:
    bool Multiline() const override { return true; }
};

// The text field an element is, or null.
ElementFormControlInput* AsTextField(Element* element);

} // namespace Rml
