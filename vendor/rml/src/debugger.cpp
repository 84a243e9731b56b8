// The visual debugger: its panel is a document of its own, kept out of the context's list so that the
// context's documents, focus and tab order never see it; the context draws it after its documents and
// hands it the pointer input that lands on it.
#include "rml/debugger.h"

#include "internal.h"
#include "markup.h"
#include "style_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>

namespace Rml {

// The layout results the panel reports.
struct DebuggerAccess {
    // Four edges in the order top, right, bottom, left, which is how Inspect indexes them.
    static const float* Border(const Element& e) { return e.border_; }
    static const float* Padding(const Element& e) { return e.padding_; }
    static const float* Margin(const Element& e) { return e.margin_; }
};

namespace {

constexpr const char* kPanelSource = "[debugger]";
// Bounds the markup built for one refresh; past it BuildMarkup cuts the list and adds a closing
// note.
constexpr std::size_t kMaxRows = 2000;
// How many of the newest log lines the panel displays; more are kept for GetLog.
constexpr std::size_t kShownLog = 8;

// BuildMarkup fills title, tree, info and log by id, and BoxLine uses the four box names as
// classes, so renaming any of them here means changing the code too. The body spans the whole
// context, but hit tests use the #panel box alone.
constexpr const char* kPanelRml = R"(<rml><head><style>
body { width: 100%; height: 100%; }
div { display: block; }
#panel { position: absolute; top: 0; right: 0; bottom: 0; width: 40%; padding: 4dp 6dp; overflow-y: auto;
         background-color: #15171de8; border-left: 1dp #6a7080; color: #e4e4ea; font-size: 12dp; }
.heading { color: #9fb4d8; margin-top: 6dp; }
.selected { background-color: #2f4f86; }
.hovered { background-color: #3a3f4c; }
.toggle { color: #f0c060; }
.id { color: #80d0ff; }
.cls { color: #a0e0a0; }
.origin { color: #9a9aa8; }
.margin { color: #f0a030; }
.border { color: #f0e040; }
.padding { color: #50d070; }
.content { color: #4aa0ff; }
</style></head><body><div id="panel"><div id="title"></div><div id="tree"></div><div class="heading">Element</div>
<div id="info"></div><div class="heading">Log</div><div id="log"></div></div></body></rml>)";

// Outline colours, premultiplied and opaque: margin, border, padding, content.
constexpr ColourbPremultiplied kOutline[4] = {{240, 160, 48, 255}, {240, 224, 64, 255}, {80, 208, 112, 255}, {74, 160, 255, 255}};

// One instance serves the whole program. It points at page elements without owning them;
// DebuggerForgetElement clears those pointers as elements go.
struct State {
    bool initialised = false;
    bool visible = false;
    // Set by whatever changes the panel's content and cleared by Refresh; DebuggerPanel rebuilds
    // when it finds it set.
    bool stale = true;
    Context* context = nullptr;
    std::unique_ptr<ElementDocument> panel;
    Element* selected = nullptr;
    // The page element whose tree row is under the pointer, not the row itself. It outranks
    // selected in GetInspected.
    Element* tree_hover = nullptr;
    std::set<const Element*> expanded;  // elements opened by hand or to reveal the selection
    std::set<const Element*> collapsed; // documents closed by hand
    std::vector<Debugger::TreeRow> rows; // what the panel's tree shows, row by row
    std::vector<Element*> row_elements;  // the panel's row elements, parallel to rows
    std::set<const Element*> row_nodes;  // the elements of rows still alive
    std::deque<String> log;
    // The markup last put in each section, kept so that an unchanged section is not parsed again.
    String tree_markup, info_markup, log_markup, title_markup;
    CompiledGeometryHandle outline = 0;
    // The line thickness and the four boxes that outline was compiled for.
    std::vector<float> outline_key;
};

State& state() {
    static State s;
    return s;
}

// Builds tag, id and classes as in a selector: a div with id "menu" and classes "big  red" gives
// "div#menu.big.red". BuildMarkup cuts the label apart again and depends on this order.
String Label(const Element& e) {
    String label = e.GetTagName();
    if (!e.GetId().empty()) label += "#" + e.GetId();
    String classes = e.GetClassNames();
    for (std::size_t i = 0; i < classes.size();) {
        while (i < classes.size() && std::isspace(static_cast<unsigned char>(classes[i]))) ++i;
        std::size_t start = i;
        while (i < classes.size() && !std::isspace(static_cast<unsigned char>(classes[i]))) ++i;
        // Trailing white space ends the loop with an empty piece, which must not add a bare dot.
        if (i > start) label += "." + classes.substr(start, i - start);
    }
    return label;
}

// Text nodes don't count because AddRows gives them no row, so a toggle on their account would
// open nothing.
bool HasChildElements(const Element& e) {
    for (int i = 0; i < e.GetNumChildren(); ++i)
        if (!e.GetChild(i)->IsTextNode()) return true;
    return false;
}

// Whether the element belongs to one of the context's documents (not to the panel).
bool InContext(const Context& context, const Element* element) {
    if (!element) return false;
    const ElementDocument* document = element->GetOwnerDocument();
    for (int i = 0; i < context.GetNumDocuments(); ++i)
        if (context.GetDocument(i) == document) return true;
    return false;
}

// Walks depth first, so a parent's row comes directly before those of its children. Closed
// elements are not descended into, which keeps the list as short as what is open.
void AddRows(Element& e, int depth, std::vector<Debugger::TreeRow>& rows) {
    auto& s = state();
    for (int i = 0; i < e.GetNumChildren(); ++i) {
        Element* child = e.GetChild(i);
        if (child->IsTextNode()) continue;
        Debugger::TreeRow row{child, depth, Label(*child), HasChildElements(*child), s.expanded.count(child) > 0};
        rows.push_back(row);
        if (row.expandable && row.expanded) AddRows(*child, depth + 1, rows);
    }
}

Element* PanelElement(const char* id) { return state().panel ? state().panel->GetElementById(id) : nullptr; }

// Left and top are inside, right and bottom are not, so stacked rows never share a point: with a
// row at y 20 and height 15, y 35 already belongs to the next.
bool Contains(const Element& e, Vector2f p) {
    Vector2f at = e.GetAbsoluteOffset(), size = e.GetBoxSize();
    return p.x >= at.x && p.y >= at.y && p.x < at.x + size.x && p.y < at.y + size.y;
}

// The tree row under a point, as an index into rows; -1 for none.
int RowAt(Vector2f p) {
    // The index is good for rows and row_elements alike, which is why the loop stops at the
    // shorter of the two.
    auto& s = state();
    for (std::size_t i = 0; i < s.row_elements.size() && i < s.rows.size(); ++i)
        if (Contains(*s.row_elements[i], p)) return static_cast<int>(i);
    return -1;
}

// Keeps two decimals: 12.3456 is scaled to 1234.56, rounded to 1235 and shown as 12.35.
String Number(float v) { return fmt::format("{}", std::round(v * 100.f) / 100.f); }

String BoxLine(const char* name, const Debugger::Box& box) {
    return fmt::format("<div><span class=\"{}\">{}</span> {}, {} &#183; {} &#215; {}</div>", name, name,
                       Number(box.position.x), Number(box.position.y), Number(box.size.x), Number(box.size.y));
}

// Works out the whole content as strings first, then replaces the sections whose string differs
// from last time. It needs a context, and rows are taken afresh on each call, even when the markup
// turns out the same.
void BuildMarkup() {
    auto& s = state();
    Context& context = *s.context;
    s.rows = Debugger::GetTree();
    const bool capped = s.rows.size() > kMaxRows;
    if (capped) s.rows.resize(kMaxRows);
    s.row_nodes.clear();
    // Filled after the cut, so it covers listed rows only. Destroyed elements are erased from it,
    // which lets later code check a pointer from rows before following it.
    for (const auto& row : s.rows) s.row_nodes.insert(row.element);
    Element* inspected = Debugger::GetInspected();

    String tree;
    for (const auto& row : s.rows) {
        String classes = "row";
        if (row.element == s.selected) classes += " selected";
        else if (row.element == s.tree_hover) classes += " hovered";
        tree += fmt::format("<div class=\"{}\" depth=\"{}\"><span class=\"toggle\">{}</span> ", classes, row.depth,
                            row.expandable ? (row.expanded ? "-" : "+") : "&#183;");
        // A document's label is its source and state rather than a selector, so it is written
        // whole.
        if (row.depth == 0) {
            tree += StringUtilities::EncodeRml(row.label);
        } else {
            const Element& e = *row.element;
            tree += StringUtilities::EncodeRml(e.GetTagName());
            String rest = row.label.substr(e.GetTagName().size());
            // Length of the id part with its hash, or 0 without an id. For "div#menu.big" the rest
            // is "#menu.big" and dot is 5, which splits it into "#menu" and ".big".
            std::size_t dot = e.GetId().empty() ? 0 : 1 + e.GetId().size();
            if (dot) tree += "<span class=\"id\">" + StringUtilities::EncodeRml(rest.substr(0, dot)) + "</span>";
            if (dot < rest.size()) tree += "<span class=\"cls\">" + StringUtilities::EncodeRml(rest.substr(dot)) + "</span>";
        }
        tree += "</div>";
    }
    if (capped) tree += "<div class=\"origin\">(more rows than the panel lists)</div>";

    String info;
    Debugger::Boxes boxes;
    std::vector<Debugger::PropertyRow> properties;
    if (inspected && Debugger::Inspect(inspected, boxes, properties)) {
        info += "<div>" + StringUtilities::EncodeRml(Label(*inspected)) + "</div>";
        info += BoxLine("margin", boxes.margin) + BoxLine("border", boxes.border) + BoxLine("padding", boxes.padding) +
                BoxLine("content", boxes.content);
        for (const auto& p : properties) {
            // Properties that no rule has set are left out; otherwise the list would name every
            // property for each element.
            if (p.origin == "default") continue;
            info += "<div>" + StringUtilities::EncodeRml(p.name) + ": " + StringUtilities::EncodeRml(p.value);
            // The computed form is added only where it says more, such as the pixels of a dp
            // length.
            if (p.computed != p.value) info += " (" + StringUtilities::EncodeRml(p.computed) + ")";
            info += " <span class=\"origin\">" + StringUtilities::EncodeRml(p.origin) + "</span></div>";
        }
    } else if (inspected) {
        info += "<div>" + StringUtilities::EncodeRml(Label(*inspected)) + " (not displayed)</div>";
    } else {
        info += "<div class=\"origin\">point at an element, or pick one in the tree</div>";
    }

    String log;
    // With 20 lines kept it starts at 12. The test comes before the subtraction because the sizes
    // are unsigned and would wrap with fewer than eight.
    for (std::size_t i = s.log.size() > kShownLog ? s.log.size() - kShownLog : 0; i < s.log.size(); ++i)
        log += "<div>" + StringUtilities::EncodeRml(s.log[i]) + "</div>";

    const String title = "Debugger &#183; " + StringUtilities::EncodeRml(context.GetName());

    // Returns true when the section's markup changed. SetInnerRML then replaces the section's
    // children, so pointers to the old ones must be dropped.
    auto set = [](const char* id, String& kept, const String& markup) {
        if (kept == markup) return false;
        kept = markup;
        if (Element* e = PanelElement(id)) e->SetInnerRML(markup);
        return true;
    };
    set("title", s.title_markup, title);
    set("info", s.info_markup, info);
    set("log", s.log_markup, log);
    // New markup means new row elements, so they are collected again. With the same markup the old
    // ones still match rows by position.
    if (set("tree", s.tree_markup, tree) || s.row_elements.empty()) {
        s.row_elements.clear();
        if (Element* t = PanelElement("tree")) {
            for (int i = 0; i < t->GetNumChildren(); ++i) {
                Element* row = t->GetChild(i);
                // Skips the closing note, which has no depth attribute; counting it would break
                // the pairing with rows.
                if (row->IsTextNode() || !row->HasAttribute("depth")) continue;
                s.row_elements.push_back(row);
                // Twelve dp for each level, so depth 3 is indented by 36dp.
                row->SetProperty("padding-left", std::to_string(12 * std::atoi(row->GetAttribute("depth", "0").c_str())) + "dp");
            }
        }
    }
}

// The handle is forgotten even when no render interface is left to release it, and the emptied key
// makes the next draw compile anew.
void ReleaseOutline() {
    auto& s = state();
    if (s.outline)
        if (RenderInterface* render = detail::core().render) render->ReleaseGeometry(s.outline);
    s.outline = 0;
    s.outline_key.clear();
}

void DropPanel() {
    auto& s = state();
    // Moved out before it is destroyed, so anything that calls back during destruction finds no
    // panel and no rows.
    std::unique_ptr<ElementDocument> gone = std::move(s.panel);
    s.row_elements.clear();
    s.rows.clear();
    s.row_nodes.clear();
    // With these emptied, a new panel's sections all count as changed and get filled.
    s.tree_markup.clear();
    s.info_markup.clear();
    s.log_markup.clear();
    s.title_markup.clear();
    gone.reset();
    ReleaseOutline();
}

// Builds the panel on first need, then brings its content and layout up to date. Hidden or without
// a context it does nothing.
void Refresh() {
    auto& s = state();
    if (!s.visible || !s.context) return;
    if (!s.panel) {
        s.panel = std::make_unique<ElementDocument>(s.context, kPanelSource);
        const String markup = kPanelRml; // the reader keeps a reference to its text
        MarkupParser parser(markup, kPanelSource);
        parser.BuildDocument(*s.panel, detail::files());
        // Shown without focus or modality, so opening the debugger leaves the page's focus alone.
        s.panel->Show(ModalFlag::None, FocusFlag::None);
    }
    BuildMarkup();
    // Layout follows the new content at once because RowAt tests the boxes of the row elements.
    s.panel->UpdateDocument();
    // Cleared last, so notes logged during the rebuild do not trigger another one straight away.
    s.stale = false;
}

} // namespace

namespace Debugger {

// Needs the layer to be initialised first. The panel starts hidden, but log lines are collected
// from here on.
bool Initialise(Context* context) {
    auto& s = state();
    if (!IsInitialised() || !context) return false;
    if (s.initialised) {
        detail::Warn("the debugger is already initialised");
        return false;
    }
    s.initialised = true;
    s.context = context;
    s.visible = false;
    s.stale = true;
    return true;
}

// Everything tied to the old context's elements goes before the pointer changes. The log survives,
// and a visible debugger stays visible unless the new context is null.
bool SetContext(Context* context) {
    auto& s = state();
    if (!s.initialised) return false;
    if (context == s.context) return true;
    DropPanel();
    s.selected = s.tree_hover = nullptr;
    s.expanded.clear();
    s.collapsed.clear();
    s.context = context;
    if (!context) s.visible = false;
    s.stale = true;
    return true;
}

// Showing only records the wish; the panel is built at the next DebuggerUpdate or DebuggerPanel
// call.
void SetVisible(bool visible) {
    auto& s = state();
    if (!s.initialised || !s.context) return;
    if (visible == s.visible) return;
    s.visible = visible;
    s.tree_hover = nullptr;
    // Hidden, it drops the panel, its rows and the outline, so nothing drawn has to follow the page's
    // changes; the selection and the opened nodes stay for the next show.
    if (!visible) DropPanel();
    s.stale = true;
}

bool IsVisible() { return state().initialised && state().visible && state().context; }

// Lists documents at depth 0 and what is open beneath them. Documents are open unless found in
// collapsed, while other elements are closed unless found in expanded. The row limit is not
// applied here.
std::vector<TreeRow> GetTree() {
    auto& s = state();
    std::vector<TreeRow> rows;
    if (!s.initialised || !s.context) return rows;
    for (int i = 0; i < s.context->GetNumDocuments(); ++i) {
        ElementDocument* document = s.context->GetDocument(i);
        String label = "document " + document->GetSourceURL();
        if (!document->GetId().empty()) label += " #" + document->GetId();
        if (!document->IsVisible()) label += " (hidden)";
        TreeRow row{document, 0, label, HasChildElements(*document), s.collapsed.count(document) == 0};
        rows.push_back(row);
        if (row.expandable && row.expanded) AddRows(*document, 1, rows);
    }
    return rows;
}

void SetExpanded(Element* element, bool expanded) {
    auto& s = state();
    if (!s.initialised || !s.context || !InContext(*s.context, element)) return;
    // A document is its own owner document, which is how it is told apart here and in Select.
    if (element == element->GetOwnerDocument()) {
        if (expanded) s.collapsed.erase(element);
        else s.collapsed.insert(element);
    } else {
        if (expanded) s.expanded.insert(element);
        else s.expanded.erase(element);
    }
    s.stale = true;
}

// Null clears the selection and succeeds. A text node, or an element outside the context's
// documents, clears it too but returns false.
bool Select(Element* element) {
    auto& s = state();
    if (!s.initialised || !s.context) return false;
    if (element && (element->IsTextNode() || !InContext(*s.context, element))) {
        s.selected = nullptr;
        s.stale = true;
        return false;
    }
    s.selected = element;
    // Opens each ancestor so that the selected element has a row to be seen in. The element itself
    // is left as it was.
    for (Element* p = element ? element->GetParentNode() : nullptr; p; p = p->GetParentNode()) {
        if (p == p->GetOwnerDocument()) s.collapsed.erase(p);
        else s.expanded.insert(p);
    }
    s.stale = true;
    return true;
}

Element* GetSelected() { return state().selected; }

// A row under the pointer wins over the selection, and the selection over whatever the pointer is
// on in the page, so browsing the tree previews elements without losing the selection.
Element* GetInspected() {
    auto& s = state();
    if (!s.initialised || !s.context) return nullptr;
    if (s.tree_hover) return s.tree_hover;
    if (s.selected) return s.selected;
    Element* hover = s.context->GetHoverElement();
    return InContext(*s.context, hover) ? hover : nullptr;
}

// Both outputs are reset first, so a false result leaves them empty. Text nodes and elements that
// are not displayed give false.
bool Inspect(const Element* element, Boxes& boxes, std::vector<PropertyRow>& properties) {
    properties.clear();
    boxes = {};
    if (!element || element->IsTextNode() || !element->IsDisplayed()) return false;
    const float* b = DebuggerAccess::Border(*element);
    const float* p = DebuggerAccess::Padding(*element);
    const float* m = DebuggerAccess::Margin(*element);
    // Sign 1 shrinks a box by its edges and -1 grows it. A border box at (100, 50) of 200 by 80
    // with borders of 2 gives a padding box at (102, 52) of 196 by 76; margins of 10 give (90, 40)
    // and 220 by 100. Sizes stop at 0 when the edges exceed the box.
    auto inset = [](Box box, const float* edge, float sign) {
        box.position = {box.position.x + sign * edge[3], box.position.y + sign * edge[0]};
        box.size = {std::max(0.f, box.size.x - sign * (edge[1] + edge[3])), std::max(0.f, box.size.y - sign * (edge[0] + edge[2]))};
        return box;
    };
    boxes.border = {element->GetAbsoluteOffset(), element->GetBoxSize()};
    boxes.padding = inset(boxes.border, b, 1.f);
    boxes.content = inset(boxes.padding, p, 1.f);
    boxes.margin = inset(boxes.border, m, -1.f);

    const ElementDocument* document = element->GetOwnerDocument();
    const Context* context = element->GetContext();
    const Vector2i dimensions = context ? context->GetDimensions() : Vector2i{};
    const float ratio = context ? context->GetDensityIndependentPixelRatio() : 1.f;
    // Built for this call alone, to tell which origin each property's value has.
    StyleEngine engine(document->GetStyleSheet(), dimensions, ratio);
    const float font_size = element->GetComputedValues().font_size;
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        const auto id = static_cast<PropertyId>(i);
        const Property& value = element->GetProperty(id);
        PropertyRow row{PropertyName(id), value.ToString(), {}, engine.Origin(*element, id)};
        // Font size is read from the computed values because its em refers to the parent's size,
        // not the element's own. Other lengths are worked out here: 10dp at ratio 1.5 is 15px, and
        // 2em at font size 16 is 32px.
        if (id == PropertyId::FontSize) row.computed = fmt::format("{}px", font_size);
        else if (value.unit == Property::Unit::Dp) row.computed = fmt::format("{}px", detail::ClampLength(value.number * ratio));
        else if (value.unit == Property::Unit::Em) row.computed = fmt::format("{}px", detail::ClampLength(value.number * font_size));
        else row.computed = row.value;
        properties.push_back(std::move(row));
    }
    return true;
}

std::vector<String> GetLog() { return {state().log.begin(), state().log.end()}; }

} // namespace Debugger

namespace detail {

// Keeps the newest kLogLines lines. Log::Message calls this for warnings and errors, so logging
// one from here would recurse; it only marks the panel stale.
void DebuggerNote(const String& line) {
    auto& s = state();
    if (!s.initialised) return;
    s.log.push_back(line);
    while (s.log.size() > Debugger::kLogLines) s.log.pop_front();
    s.stale = true;
}

// Mouse moves would push everything else out of the short log, and events on the panel's own
// elements are not the page's.
void DebuggerNoteEvent(const Element& target, EventId id) {
    if (!state().initialised || id == EventId::Mousemove) return;
    if (state().panel && target.GetOwnerDocument() == state().panel.get()) return;
    DebuggerNote(String(EventTypeName(id)) + " on " + Label(target));
}

// Takes an element out of every pointer and set that could name it. It must still be able to
// report its owner document, which is how the panel's own elements are told apart and skipped.
void DebuggerForgetElement(const Element* element) {
    auto& s = state();
    if (!s.initialised || (s.panel && element->GetOwnerDocument() == s.panel.get())) return;
    if (s.selected == element) s.selected = nullptr;
    if (s.tree_hover == element) s.tree_hover = nullptr;
    s.expanded.erase(element);
    s.collapsed.erase(element);
    // The entry in rows stays until the next rebuild; its absence from row_nodes marks it as dead.
    // Unlisted elements cause no rebuild.
    if (s.row_nodes.erase(element)) s.stale = true;
}

// The debugger stays initialised, with its log, and can be given another context later.
void DebuggerForgetContext(const Context* context) {
    auto& s = state();
    if (!s.initialised || s.context != context) return;
    Debugger::SetContext(nullptr);
}

void DebuggerShutdown() {
    auto& s = state();
    if (!s.initialised) return;
    // Must come before the state is overwritten, or the outline's handle would be lost without
    // being released.
    DropPanel();
    s = State{};
}

// Refreshes whether or not the state is stale, since the page can change without telling the
// debugger.
void DebuggerUpdate(Context& context) {
    if (state().visible && state().context == &context) Refresh();
}

// Null means there is nothing to draw for this context. It catches changes made since the last
// DebuggerUpdate.
ElementDocument* DebuggerPanel(Context& context) {
    auto& s = state();
    if (!s.visible || s.context != &context) return nullptr;
    if (s.stale || !s.panel) Refresh();
    return s.panel.get();
}

void DebuggerDrawOutline(RenderInterface& render) {
    auto& s = state();
    Element* inspected = Debugger::GetInspected();
    Debugger::Boxes boxes;
    std::vector<Debugger::PropertyRow> ignored;
    if (!inspected || !Debugger::Inspect(inspected, boxes, ignored)) return;
    // Line thickness in whole pixels, at least one: ratio 2.5 gives 2 and ratio 0.8 gives 1.
    const float t = std::max(1.f, std::floor(s.context->GetDensityIndependentPixelRatio()));
    const Debugger::Box* order[4] = {&boxes.margin, &boxes.border, &boxes.padding, &boxes.content};
    std::vector<float> key{t};
    for (const auto* box : order) key.insert(key.end(), {box->position.x, box->position.y, box->size.x, box->size.y});
    // The geometry is kept between frames and compiled again when a box or the thickness changes,
    // or when there is no handle yet.
    if (key != s.outline_key || !s.outline) {
        ReleaseOutline();
        std::vector<Vertex> vertices;
        std::vector<int> indices;
        auto quad = [&](float x0, float y0, float x1, float y1, ColourbPremultiplied colour) {
            // Drops strips with no area, such as the sides of a box no taller than its two
            // horizontal lines.
            if (x1 <= x0 || y1 <= y0) return;
            const int base = static_cast<int>(vertices.size());
            vertices.push_back({{x0, y0}, colour, {0, 0}});
            vertices.push_back({{x1, y0}, colour, {1, 0}});
            vertices.push_back({{x1, y1}, colour, {1, 1}});
            vertices.push_back({{x0, y1}, colour, {0, 1}});
            // Corners run clockwise from the top left, and the two triangles share the diagonal
            // from corner 0 to corner 2.
            for (int i : {0, 1, 2, 0, 2, 3}) indices.push_back(base + i);
        };
        // Top and bottom strips take the full width and the sides fit between them, so corners are
        // not drawn twice. For y from 10 to 60 and t 2, the top covers 10 to 12, the bottom 58 to
        // 60 and the sides 12 to 58.
        for (int i = 0; i < 4; ++i) {
            const float x0 = order[i]->position.x, y0 = order[i]->position.y;
            const float x1 = x0 + order[i]->size.x, y1 = y0 + order[i]->size.y;
            quad(x0, y0, x1, std::min(y1, y0 + t), kOutline[i]);
            quad(x0, std::max(y0, y1 - t), x1, y1, kOutline[i]);
            quad(x0, y0 + t, std::min(x1, x0 + t), y1 - t, kOutline[i]);
            quad(std::max(x0, x1 - t), y0 + t, x1, y1 - t, kOutline[i]);
        }
        if (indices.empty()) return;
        s.outline = render.CompileGeometry(Span<const Vertex>(vertices.data(), vertices.size()),
                                           Span<const int>(indices.data(), indices.size()));
        s.outline_key = std::move(key);
    }
    if (s.outline) render.RenderGeometry(s.outline, {0.f, 0.f}, 0);
}

// Tests the panel's last layout and does not refresh it, so before the first build no point is
// owned.
bool DebuggerOwnsPoint(const Context& context, Vector2f point) {
    auto& s = state();
    if (!s.visible || s.context != &context || !s.panel) return false;
    Element* panel = PanelElement("panel");
    return panel && panel->IsDisplayed() && Contains(*panel, point);
}

// Turns a pointer position into the hovered row. Leaving the panel clears the hover, and the panel
// is marked stale only when the hovered element changes.
void DebuggerPointer(const Context& context, Vector2f point) {
    auto& s = state();
    if (!s.visible || s.context != &context) return;
    Element* hover = nullptr;
    if (DebuggerOwnsPoint(context, point)) {
        int row = RowAt(point);
        if (row >= 0) hover = s.rows[static_cast<std::size_t>(row)].element;
        // The row's element may have been destroyed since rows was built. Null is never in the set
        // either, so it stays null.
        if (!s.row_nodes.count(hover)) hover = nullptr;
    }
    if (hover != s.tree_hover) {
        s.tree_hover = hover;
        s.stale = true;
    }
}

void DebuggerClick(const Context& context, Vector2f point) {
    auto& s = state();
    if (!DebuggerOwnsPoint(context, point)) return;
    int index = RowAt(point);
    if (index < 0) return;
    const Debugger::TreeRow row = s.rows[static_cast<std::size_t>(index)];
    if (!s.row_nodes.count(row.element)) return;
    // The toggle is the row's first child. Only x is compared, since RowAt has settled y; the
    // indent to its left counts as the toggle, and so do 4 pixels to its right.
    Element* toggle = s.row_elements[static_cast<std::size_t>(index)]->GetFirstChild();
    bool on_toggle = toggle && !toggle->IsTextNode() &&
                     point.x < toggle->GetAbsoluteOffset().x + toggle->GetBoxSize().x + 4.f;
    // A document row with children opens or closes wherever it is clicked. Other rows do so at the
    // toggle and are selected elsewhere; clicking the selected row again clears the selection.
    if (row.expandable && (on_toggle || row.depth == 0)) Debugger::SetExpanded(row.element, !row.expanded);
    else Debugger::Select(row.element == s.selected ? nullptr : row.element);
    // Rebuilt at once, so the next click is tested against the rows as they now stand.
    Refresh();
}

// Positive pixels move further down the panel. While hidden there is no panel to find, so nothing
// happens.
void DebuggerScroll(const Context& context, float pixels) {
    if (state().context != &context) return;
    if (Element* panel = PanelElement("panel")) panel->SetScrollTop(panel->GetScrollTop() + pixels);
}

} // namespace detail

} // namespace Rml
