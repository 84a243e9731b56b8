#pragma once
// A context: a named set of documents laid out in one viewport (its dimensions in pixels and its
// density-independent pixel ratio). The layer owns its contexts from CreateContext until RemoveContext
// or Shutdown. Main thread only.
#include "rml/element.h"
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
    // once and drawn again until the layout or text changes.
    void Render();

    Element* GetFocusElement() const { return focus_; }

private:
    friend class ElementDocument;
    friend class Element;

    void DestroyClosedDocuments();

    String name_;
    Vector2i dimensions_;
    float dp_ratio_ = 1.f;
    std::vector<std::unique_ptr<ElementDocument>> documents_;
    Element* focus_ = nullptr;
};

} // namespace Rml
