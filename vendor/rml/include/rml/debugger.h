#pragma once
// The visual debugger: a panel drawn over one context, through the same render interface as its
// documents, after them. It lists the context's documents as an element tree (tag, id, classes; each
// node expands and collapses), outlines the inspected element's content, padding, border and margin
// boxes over the page, lists that element's properties with where each came from, and keeps a short
// log of the events and warnings the layer reported. The inspected element is the tree row under the
// pointer, else the selected one, else the page element under the pointer. The panel takes the pointer
// input that lands on it; everything else reaches the documents as before. Main thread only; Shutdown
// ends it, and a context that goes takes the debugger off it.
#include "rml/types.h"

namespace Rml {
class Context;
class Element;
namespace Debugger {

// Once per bring-up of the layer, over a context: false when the layer is not initialised, the
// context is null, or the debugger is already initialised. It starts hidden.
bool Initialise(Context* context);
// Moves the debugger to another context (null takes it off every context and hides it). False when it
// is not initialised.
bool SetContext(Context* context);
// Shown only while initialised and on a context.
void SetVisible(bool visible);
bool IsVisible();

// What the panel shows, for tools and tests.
struct TreeRow {
    Element* element = nullptr; // a document for the top rows
    int depth = 0;
    String label;               // "tag#id.class.class"; a document: "document <source>", then " #id"
                                // and " (hidden)" where they apply
    bool expandable = false;    // it has child elements
    bool expanded = false;
};
// The rows in document order, a collapsed node's descendants left out. Documents start expanded,
// every other node collapsed; selecting an element expands its ancestors.
std::vector<TreeRow> GetTree();
void SetExpanded(Element* element, bool expanded);

// Null or an element (not a text node) of the debugger's context; false (and nothing selected) for
// anything else.
bool Select(Element* element);
Element* GetSelected();
// The element whose boxes and properties the panel shows, or null.
Element* GetInspected();

struct Box {
    Vector2f position; // top-left on screen, scrolling applied
    Vector2f size;
};
struct Boxes {
    Box content, padding, border, margin;
};
struct PropertyRow {
    String name;
    String value;    // as written: "2em", "#ff0000", "auto"
    String computed; // in pixels where the layer resolves it ("32px"), else the value again
    String origin;   // "code", the selector of the rule that set it, "inherited" or "default"
};
// The element's four boxes after the last update, and each of its properties; false for a null
// element, a text node or one not displayed.
bool Inspect(const Element* element, Boxes& boxes, std::vector<PropertyRow>& properties);

// The last events dispatched (pointer motion left out) and warnings and errors logged, oldest first.
inline constexpr std::size_t kLogLines = 32;
std::vector<String> GetLog();

} // namespace Debugger
} // namespace Rml
