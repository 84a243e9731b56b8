#pragma once
// A context: a named set of documents laid out in one viewport (its dimensions in pixels and its
// density-independent pixel ratio). The layer owns its contexts from CreateContext until RemoveContext
// or Shutdown. Main thread only.
#include "rml/element.h"
#include "rml/input.h"
#include "rml/types.h"

namespace Rml {

class Context {
public:
    Context(String name, Vector2i dimensions);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const String& GetName() const { return name_; }
    void SetDimensions(Vector2i dimensions);
    Vector2i GetDimensions() const { return dimensions_; }
    void SetDensityIndependentPixelRatio(float ratio);
    float GetDensityIndependentPixelRatio() const { return dp_ratio_; }

    // Through the file interface; null (with a warning) when the file cannot be read or parsed.
    ElementDocument* LoadDocument(const String& document_path);
    // `source_url` resolves the document's relative names (linked sheets, image sources).
    ElementDocument* LoadDocumentFromMemory(const String& document_rml, const String& source_url = "[from memory]");
    // Unloaded at the next Update.
    void UnloadDocument(ElementDocument* document);
    void UnloadAllDocuments();
    int GetNumDocuments() const { return static_cast<int>(documents_.size()); }
    ElementDocument* GetDocument(int index) const;
    // The first document whose id (its body's "id" attribute) matches.
    ElementDocument* GetDocument(const String& id) const;

    // Unloads closed documents and brings every document's style and layout up to date.
    void Update();
    // Draws the shown documents, in load order, through the render interface. Geometry is compiled
    // once and drawn again, scrolled or not, until an update restyles the document after a change to
    // it or to the viewport.
    void Render();

    Element* GetFocusElement() const { return focus_; }
    Element* GetHoverElement() const { return hover_; }
    // The element under a point (the document's own element when nothing else), or null.
    Element* ElementAt(Vector2f point) const;

    // Input, in context pixels. Each but ProcessMouseLeave answers false when the context consumed the
    // input.
    bool ProcessMouseMove(int x, int y, int key_modifier_state);
    // Button 0 is the primary one: press and release on one element make a click there.
    bool ProcessMouseButtonDown(int button_index, int key_modifier_state);
    bool ProcessMouseButtonUp(int button_index, int key_modifier_state);
    // Positive scrolls down, in notches.
    bool ProcessMouseWheel(float delta, int key_modifier_state);
    void ProcessMouseLeave();
    // To the focused element (else the top shown document), capture then bubble; when nothing stops
    // it, a text field edits and Tab / Shift+Tab move the focus.
    bool ProcessKeyDown(Input::KeyIdentifier key_identifier, int key_modifier_state);
    bool ProcessKeyUp(Input::KeyIdentifier key_identifier, int key_modifier_state);
    bool ProcessTextInput(const String& text);

private:
    friend class ElementDocument;
    friend class Element;

    void DestroyClosedDocuments();
    ElementDocument* ModalDocument() const;
    ElementDocument* TopDocument() const;
    void SetFocus(Element* element, bool focus_visible);
    void UpdateHover();
    void MoveFocus(bool forward);
    // Drops focus, hover and the pressed element when they lie in `element`'s subtree.
    void ForgetElement(Element* element);

    Element* hover_ = nullptr;
    Element* active_ = nullptr;
    std::vector<Element*> hover_chain_;
    Vector2f mouse_{-1e9f, -1e9f};
    String cursor_;

    String name_;
    Vector2i dimensions_;
    float dp_ratio_ = 1.f;
    std::vector<std::unique_ptr<ElementDocument>> documents_;
    Element* focus_ = nullptr;
};

} // namespace Rml
