#pragma once
// The document tree: elements with attributes, classes, pseudo-classes and properties set by code,
// text nodes, and the document that owns a tree, its style sheet and its title. A context owns its
// documents; a document owns its elements. Main thread only.
#include "rml/event.h"
#include "rml/style.h"
#include "rml/types.h"

#include <map>
#include <memory>
#include <utility>

namespace Rml {

class Element {
public:
    explicit Element(const String& tag);
    virtual ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    const String& GetTagName() const { return tag_; }
    const String& GetId() const;
    void SetId(const String& id) { SetAttribute("id", id); }

    // Attributes keep the order in which they were first set.
    void SetAttribute(const String& name, const String& value);
    // Null when absent.
    const String* GetAttribute(const String& name) const;
    String GetAttribute(const String& name, const String& default_value) const;
    bool HasAttribute(const String& name) const { return GetAttribute(name) != nullptr; }
    void RemoveAttribute(const String& name);
    const std::vector<std::pair<String, String>>& GetAttributes() const { return attributes_; }

    // Classes live in the "class" attribute, blank-separated.
    void SetClass(const String& class_name, bool activate);
    bool IsClassSet(const String& class_name) const;
    void SetClassNames(const String& class_names) { SetAttribute("class", class_names); }
    String GetClassNames() const { return GetAttribute("class", ""); }

    void SetPseudoClass(const String& pseudo_class, bool activate);
    bool IsPseudoClassSet(const String& pseudo_class) const;
    const StringList& GetActivePseudoClasses() const { return pseudo_classes_; }

    // A property set by code wins over every rule of the sheet. False when the name or value is refused.
    bool SetProperty(const String& name, const String& value);
    void RemoveProperty(const String& name);
    // The value in effect after the last style update: set by code, from the sheet, inherited, or the
    // default. Null for an unknown name.
    const Property* GetProperty(const String& name) const;
    const Property& GetProperty(PropertyId id) const { return specified_[static_cast<std::size_t>(id)]; }
    const Style::ComputedValues& GetComputedValues() const { return computed_; }

    Element* GetParentNode() const { return parent_; }
    int GetNumChildren() const { return static_cast<int>(children_.size()); }
    Element* GetChild(int index) const;
    Element* GetFirstChild() const { return GetChild(0); }
    Element* GetLastChild() const { return GetChild(GetNumChildren() - 1); }
    bool HasChildNodes() const { return !children_.empty(); }
    Element* AppendChild(ElementPtr element);
    // Before `adjacent`, or at the end when it is not a child.
    Element* InsertBefore(ElementPtr element, Element* adjacent);
    ElementPtr RemoveChild(Element* element);
    ElementDocument* GetOwnerDocument() const { return owner_document_; }
    Context* GetContext() const;

    Element* GetElementById(const String& id);
    // Descendants in document order, the element itself excluded.
    void GetElementsByTagName(ElementList& elements, const String& tag);
    void GetElementsByClassName(ElementList& elements, const String& class_name);
    Element* QuerySelector(const String& selectors);
    void QuerySelectorAll(ElementList& elements, const String& selectors);

    // The children written back as markup; after SetInnerRML of markup in the form the layer writes
    // (double-quoted attributes, escaped text, a style element's text as it stands), the same bytes.
    String GetInnerRML() const;
    void GetInnerRML(String& content) const { content = GetInnerRML(); }
    // Replaces every child with the parsed markup; markup over kMaxMarkupBytes is refused and the
    // children stay.
    void SetInnerRML(const String& rml);

    // Events: listeners per event and phase (capture, or target and bubble). A listener hears OnDetach
    // when it is removed or the element goes.
    void AddEventListener(EventId id, EventListener* listener, bool in_capture_phase = false);
    void AddEventListener(const String& type, EventListener* listener, bool in_capture_phase = false);
    void RemoveEventListener(EventId id, EventListener* listener, bool in_capture_phase = false);
    void RemoveEventListener(const String& type, EventListener* listener, bool in_capture_phase = false);
    // Capture from the document down, then the target, then bubbling up; false when stopped.
    bool DispatchEvent(EventId id, const std::map<String, long long>& parameters = {});
    void Click();

    // Focus: only a displayed, visible, focusable element (input, textarea, button, or `tab-index:
    // auto`) of a shown document, and none outside a shown modal document.
    bool Focus(bool focus_visible = false);
    void Blur();
    bool IsFocusable() const;
    // Scrolls every scrolling ancestor, nearest first, just enough to show the element (at once).
    void ScrollIntoView(ScrollIntoViewOptions options = {});

    // Text nodes are elements with the tag "#text".
    bool IsTextNode() const { return tag_ == "#text"; }

    // Layout after the last update, in context pixels. An element not displayed (display: none, inside
    // one, or content layout passes over: an image's or a text field's children, blank text between
    // flex items) has no box.
    bool IsDisplayed() const { return displayed_; }
    // The border box's top-left corner on screen, every scrolling ancestor's offset applied.
    Vector2f GetAbsoluteOffset() const;
    // The border box's size.
    Vector2f GetBoxSize() const { return box_size_; }
    float GetOffsetWidth() const { return box_size_.x; }
    float GetOffsetHeight() const { return box_size_.y; }
    // Scrolling (elements whose overflow-y is auto, scroll or hidden): the content's height, the height
    // shown inside the borders, and the offset, kept between 0 and their difference.
    float GetScrollTop() const { return scroll_top_; }
    void SetScrollTop(float scroll_top);
    float GetScrollHeight() const { return scroll_height_; }
    float GetClientHeight() const;

    // Gives the compiled geometry back to the render interface (it is compiled again when drawn).
    void ReleaseGeometry();

    // What a text node shows after layout: one run per word (per piece of a broken word), each on one
    // line box; a text field has one run per line of its value.
    struct TextRun {
        String text;
        Vector2f origin; // left end of the baseline, in document pixels before scrolling
        float width = 0.f;
        float line_top = 0.f, line_height = 0.f; // the line box the run sits in
    };
    const std::vector<TextRun>& GetTextRuns() const { return text_runs_; }

protected:
    friend class ElementDocument;
    friend class StyleEngine;
    friend class MarkupParser;
    friend class LayoutEngine;
    friend class Context;
    friend class Renderer;
    friend struct DebuggerAccess;

    struct GeometryPiece {
        CompiledGeometryHandle handle = 0;
        int glyph_page = -1;     // glyph page whose texture it samples, or -1
        TextureHandle texture = 0; // an image's texture, or 0
    };
    void Translate(Vector2f delta); // moves this subtree's layout
    void DetachListeners();
    struct ListenerEntry {
        EventId id;
        EventListener* listener;
        bool capture;
    };
    std::vector<ListenerEntry> listeners_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    void SetOwnerDocumentRecursive(ElementDocument* document);
    void DirtyStyle();
    void WriteRML(String& out) const;

    String tag_;
    std::vector<std::pair<String, String>> attributes_;
    StringList pseudo_classes_;
    std::vector<std::pair<PropertyId, Property>> inline_properties_;
    Element* parent_ = nullptr;
    ElementDocument* owner_document_ = nullptr;
    std::vector<ElementPtr> children_;
    bool self_closing_ = false; // written as <tag/> when it has no children

    std::array<Property, kPropertyCount> specified_{};
    Style::ComputedValues computed_;

    bool displayed_ = false;
    Vector2f layout_origin_; // border box, document pixels before scrolling
    Vector2f box_size_;
    float border_[4] = {0, 0, 0, 0};  // top, right, bottom, left
    float padding_[4] = {0, 0, 0, 0};
    float margin_[4] = {0, 0, 0, 0};  // as laid out, auto margins resolved
    float scroll_top_ = 0.f;
    float scroll_height_ = 0.f;
    bool scrolls_ = false;
    std::vector<TextRun> text_runs_;
    std::vector<GeometryPiece> geometry_;
    bool geometry_valid_ = false;
};

class ElementText : public Element {
public:
    explicit ElementText(String text) : Element("#text"), text_(std::move(text)) {}
    const String& GetText() const { return text_; }
    void SetText(const String& text);

private:
    String text_;
};

// A loaded document. The element itself stands for the body: its children are the body's content.
class ElementDocument : public Element {
public:
    ElementDocument(Context* context, String source_url);
    ~ElementDocument() override;

    Context* GetDocumentContext() const { return context_; }
    const String& GetTitle() const { return title_; }
    void SetTitle(const String& title) { title_ = title; }
    const String& GetSourceURL() const { return source_url_; }
    const StyleSheet& GetStyleSheet() const { return style_sheet_; }

    void Show(ModalFlag modal_flag = ModalFlag::None, FocusFlag focus_flag = FocusFlag::Auto,
              ScrollFlag scroll_flag = ScrollFlag::Auto);
    void Hide();
    // Unloaded by the context at its next update.
    void Close();
    bool IsVisible() const { return visible_; }
    bool IsModal() const { return modal_ && visible_; }

    ElementPtr CreateElement(const String& tag);
    ElementPtr CreateTextNode(const String& text);

    // Recomputes every element's style and the layout when something changed since the last time.
    void UpdateDocument();
    bool IsStyleDirty() const { return style_dirty_; }
    // An image by its source as the document names it: loaded once through the render interface.
    struct Image {
        TextureHandle texture = 0;
        Vector2i dimensions;
    };
    const Image& GetImage(const String& source);

    // A name the document uses (a linked sheet, an image source) resolved against its source address.
    String ResolvePath(const String& relative) const;

private:
    friend class Element;
    friend class Context;
    friend class MarkupParser;

    Context* context_;
    String source_url_;
    String title_;
    StyleSheet style_sheet_;
    bool visible_ = false;
    bool modal_ = false;
    bool closing_ = false;
    bool style_dirty_ = true;
    Vector2i styled_dimensions_{-1, -1};
    float styled_dp_ratio_ = -1.f;
    std::map<String, Image> images_;
};

} // namespace Rml
