// The element tree, documents and contexts.
#include "internal.h"
#include "markup.h"
#include "style_engine.h"
#include "rml/form_control.h"
#include "layout.h"

#include <algorithm>

namespace Rml {

namespace detail {
// Tags other than the two form controls, unknown ones included, become a plain Element, so this
// does not fail on a strange tag.
ElementPtr InstanceElement(const String& tag) {
    if (tag == "input") return std::make_unique<ElementFormControlInput>(tag);
    if (tag == "textarea") return std::make_unique<ElementFormControlTextArea>(tag);
    return std::make_unique<Element>(tag);
}
} // namespace detail

namespace {

// GetId returns a reference, so an element without an id needs a string that outlives the call.
// This one serves them all.
const String kEmpty;

// Runs of blanks count as one separator and blanks at either end yield nothing, so "  a  b " gives
// "a" and "b". Text made only of blanks gives an empty list.
StringList SplitBlanks(const String& text) {
    StringList out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

} // namespace

Element::Element(const String& tag) : tag_(tag) { StyleEngine::ResetToDefaults(*this); }

// The order matters. The alive flag drops first, so holders of a weak copy see the element as gone
// while its listeners are told. The children are then removed from the back while parent_ in each
// of them still points to a standing object, and the geometry goes last.
Element::~Element() {
    detail::DebuggerForgetElement(this);
    *alive_ = false;
    DetachListeners();
    // Children go (and their listeners hear it) while their parent still stands.
    while (!children_.empty()) children_.pop_back();
    ReleaseGeometry();
}

const String& Element::GetId() const {
    const String* id = GetAttribute("id");
    return id ? *id : kEmpty;
}

// Attributes keep their insertion order and a name occurs once. Writing the value already held
// returns before DirtyStyle, so repeated identical calls cost no restyle.
void Element::SetAttribute(const String& name, const String& value) {
    for (auto& [k, v] : attributes_)
        if (k == name) {
            if (v == value) return;
            v = value;
            DirtyStyle();
            return;
        }
    attributes_.emplace_back(name, value);
    DirtyStyle();
}

// The pointer leads into attributes_ and may dangle after the next SetAttribute or
// RemoveAttribute. Copy the string if it must live longer.
const String* Element::GetAttribute(const String& name) const {
    for (const auto& [k, v] : attributes_)
        if (k == name) return &v;
    return nullptr;
}

String Element::GetAttribute(const String& name, const String& default_value) const {
    const String* value = GetAttribute(name);
    return value ? *value : default_value;
}

void Element::RemoveAttribute(const String& name) {
    auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](auto& kv) { return kv.first == name; });
    if (it == attributes_.end()) return;
    attributes_.erase(it);
    DirtyStyle();
}

// The class list lives in the "class" attribute, so it is split, edited and joined again. Going
// through SetAttribute or RemoveAttribute also marks the style dirty. With "a b", activating "c"
// stores "a b c"; taking away the last class removes the attribute altogether.
void Element::SetClass(const String& class_name, bool activate) {
    StringList classes = SplitBlanks(GetClassNames());
    auto it = std::find(classes.begin(), classes.end(), class_name);
    // Nothing to do when presence already equals the wish. Past this point, a false activate also
    // guarantees that the iterator is valid for erase.
    if ((it != classes.end()) == activate) return;
    if (activate) classes.push_back(class_name);
    else classes.erase(it);
    String joined;
    for (const auto& c : classes) joined += (joined.empty() ? "" : " ") + c;
    if (classes.empty()) RemoveAttribute("class");
    else SetAttribute("class", joined);
}

bool Element::IsClassSet(const String& class_name) const {
    const String* names = GetAttribute("class");
    if (!names) return false;
    for (const auto& c : SplitBlanks(*names))
        if (c == class_name) return true;
    return false;
}

// A change of state marks the document dirty and a repeated call does not. UpdateHover and
// SetFocus rely on this when they set the same class again.
void Element::SetPseudoClass(const String& pseudo_class, bool activate) {
    auto it = std::find(pseudo_classes_.begin(), pseudo_classes_.end(), pseudo_class);
    if ((it != pseudo_classes_.end()) == activate) return;
    if (activate) pseudo_classes_.push_back(pseudo_class);
    else pseudo_classes_.erase(it);
    DirtyStyle();
}

bool Element::IsPseudoClassSet(const String& pseudo_class) const {
    return std::find(pseudo_classes_.begin(), pseudo_classes_.end(), pseudo_class) != pseudo_classes_.end();
}

// One declaration may parse into several longhands, and each replaces or joins the inline entry
// with its id. If parsing fails, nothing is changed or marked dirty, and the warning is keyed by
// name and value so that the same bad pair is not reported over and over.
bool Element::SetProperty(const String& name, const String& value) {
    std::vector<std::pair<PropertyId, Property>> parsed;
    String error;
    if (!ParsePropertyDeclaration(name, value, parsed, error)) {
        detail::WarnOnce("set:" + name + ":" + value, error);
        return false;
    }
    for (auto& declared : parsed) {
        const PropertyId id = declared.first;
        auto it = std::find_if(inline_properties_.begin(), inline_properties_.end(),
                               [&](auto& p) { return p.first == id; });
        if (it != inline_properties_.end()) it->second = declared.second;
        else inline_properties_.emplace_back(id, declared.second);
    }
    DirtyStyle();
    return true;
}

void Element::RemoveProperty(const String& name) {
    std::vector<PropertyId> ids;
    if (auto id = PropertyIdFromName(name)) {
        ids.push_back(*id);
    } else {
        // A box shorthand takes its four longhands with it.
        std::vector<std::pair<PropertyId, Property>> parsed;
        String error;
        // The "0" is thrown away, because the parser is called only to learn which longhand ids
        // the name expands to. A name it rejects leaves ids empty, so the erase below removes
        // nothing.
        if (ParsePropertyDeclaration(name, "0", parsed, error))
            for (auto& [longhand, value] : parsed) ids.push_back(longhand);
    }
    std::erase_if(inline_properties_,
                  [&](auto& p) { return std::find(ids.begin(), ids.end(), p.first) != ids.end(); });
    DirtyStyle();
}

// Reads specified_, whereas SetProperty writes inline_properties_ and flags the document. A value
// just set is therefore not visible here straight away. An unknown name gives nullptr.
const Property* Element::GetProperty(const String& name) const {
    auto id = PropertyIdFromName(name);
    return id ? &specified_[static_cast<std::size_t>(*id)] : nullptr;
}

Element* Element::GetChild(int index) const {
    if (index < 0 || index >= GetNumChildren()) return nullptr;
    return children_[static_cast<std::size_t>(index)].get();
}

Element* Element::AppendChild(ElementPtr element) { return InsertBefore(std::move(element), nullptr); }

// Takes ownership and returns the raw pointer, which stays valid while the element remains in the
// tree. The whole inserted subtree takes over this element's document, since its members find
// their context and report dirty styles through it.
Element* Element::InsertBefore(ElementPtr element, Element* adjacent) {
    if (!element) return nullptr;
    Element* raw = element.get();
    raw->parent_ = this;
    raw->SetOwnerDocumentRecursive(owner_document_);
    // A null adjacent, or one that is not a direct child, matches nothing. The iterator is then
    // end() and the element is appended, which is how AppendChild works.
    auto it = std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.get() == adjacent; });
    children_.insert(it, std::move(element));
    DirtyStyle();
    return raw;
}

// Hands ownership back to the caller, so dropping the result destroys the subtree. An element that
// is not a direct child gives nullptr and leaves the tree alone. Afterwards the subtree has no
// document, so its DirtyStyle calls do nothing until it is inserted again.
ElementPtr Element::RemoveChild(Element* element) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.get() == element; });
    if (it == children_.end()) return nullptr;
    ElementPtr out = std::move(*it);
    children_.erase(it);
    // Focus and hover cannot stay on an element that has left the document.
    if (Context* context = GetContext()) context->ForgetElement(out.get());
    DirtyStyle();
    out->parent_ = nullptr;
    out->SetOwnerDocumentRecursive(nullptr);
    return out;
}

void Element::SetOwnerDocumentRecursive(ElementDocument* document) {
    owner_document_ = document;
    for (auto& child : children_) child->SetOwnerDocumentRecursive(document);
}

Context* Element::GetContext() const { return owner_document_ ? owner_document_->GetDocumentContext() : nullptr; }

// Only sets a flag. The work waits for UpdateDocument, so many changes between two updates cost
// one restyle.
void Element::DirtyStyle() {
    if (owner_document_) owner_document_->style_dirty_ = true;
}

namespace {

// Walks depth first with a parent before its children, which gives document order. The root itself
// is not tested.
template <typename Pred>
void CollectDescendants(Element& root, ElementList& out, Pred&& pred) {
    for (int i = 0; i < root.GetNumChildren(); ++i) {
        Element* child = root.GetChild(i);
        if (pred(*child)) out.push_back(child);
        CollectDescendants(*child, out, pred);
    }
}

} // namespace

Element* Element::GetElementById(const String& id) {
    if (id.empty()) return nullptr;
    ElementList found;
    // Testing found.empty() first keeps later elements with the same id out of the list, so the
    // first in document order wins. The walk still visits the rest of the tree.
    CollectDescendants(*this, found, [&](Element& e) { return found.empty() && e.GetId() == id; });
    return found.empty() ? nullptr : found.front();
}

void Element::GetElementsByTagName(ElementList& elements, const String& tag) {
    elements.clear();
    CollectDescendants(*this, elements, [&](Element& e) { return e.GetTagName() == tag; });
}

void Element::GetElementsByClassName(ElementList& elements, const String& class_name) {
    elements.clear();
    CollectDescendants(*this, elements, [&](Element& e) { return e.IsClassSet(class_name); });
}

Element* Element::QuerySelector(const String& selectors) {
    ElementList found;
    QuerySelectorAll(found, selectors);
    return found.empty() ? nullptr : found.front();
}

// The list is emptied before parsing, so a selector that cannot be read leaves it empty instead of
// holding old results. An element is added once even if several selectors in the list match it.
void Element::QuerySelectorAll(ElementList& elements, const String& selectors) {
    elements.clear();
    std::vector<Selector> list;
    if (!ParseSelectorList(selectors, list)) {
        detail::WarnOnce("query:" + selectors, "the selector '" + selectors + "' is not one the layer reads");
        return;
    }
    CollectDescendants(*this, elements, [&](Element& e) {
        if (e.IsTextNode()) return false;
        for (const auto& s : list)
            if (s.Matches(e)) return true;
        return false;
    });
}

void ElementText::SetText(const String& text) {
    if (text == text_) return;
    text_ = text;
    DirtyStyle();
}

ElementDocument::ElementDocument(Context* context, String source_url)
    : Element("body"), context_(context), source_url_(std::move(source_url)) {
    // A document is its own owner. Without this, DirtyStyle and GetContext would do nothing on the
    // document, and children inserted into it would inherit a null owner.
    owner_document_ = this;
}

ElementDocument::~ElementDocument() {
    // Listeners and children go first, while the document they name still exists.
    *alive_ = false;
    // ~Element repeats these steps later, but by then the members of ElementDocument are gone.
    // Emptying both lists here leaves the base destructor nothing to tell or destroy.
    DetachListeners();
    while (!children_.empty()) children_.pop_back();
    if (RenderInterface* render = detail::core().render)
        for (auto& [source, image] : images_)
            if (image.texture) render->ReleaseTexture(image.texture);
}

void ElementDocument::Show(ModalFlag modal_flag, FocusFlag focus_flag, ScrollFlag) {
    visible_ = true;
    // The remaining flag value changes nothing, so a document shown again can keep the modal state
    // it had.
    if (modal_flag == ModalFlag::Modal) modal_ = true;
    else if (modal_flag == ModalFlag::None) modal_ = false;
    DirtyStyle();
    // Focus held outside the document is dropped (focus inside it stays); None and Keep leave focus alone.
    if (!context_ || focus_flag == FocusFlag::None || focus_flag == FocusFlag::Keep) return;
    if (context_->focus_ && context_->focus_->GetOwnerDocument() != this) context_->SetFocus(nullptr, false);
}

// Clears the context's focus, hover and press pointers if they lie in this document, so input
// stops going to something that is hidden.
void ElementDocument::Hide() {
    visible_ = false;
    if (context_) context_->ForgetElement(this);
}

void ElementDocument::Close() {
    if (context_) context_->UnloadDocument(this);
}

ElementPtr ElementDocument::CreateElement(const String& tag) { return detail::InstanceElement(tag); }

ElementPtr ElementDocument::CreateTextNode(const String& text) { return std::make_unique<ElementText>(text); }

String ElementDocument::ResolvePath(const String& relative) const { return detail::JoinPath(source_url_, relative); }

void ElementDocument::UpdateDocument() {
    Vector2i dims = context_ ? context_->GetDimensions() : Vector2i{0, 0};
    float ratio = context_ ? context_->GetDensityIndependentPixelRatio() : 1.f;
    // A resize or a new pixel ratio does not set style_dirty_; comparing with the values of the
    // last pass catches both. A document without a context is laid out at 0 by 0 with a ratio of
    // 1.
    if (!style_dirty_ && dims == styled_dimensions_ && ratio == styled_dp_ratio_) return;
    StyleEngine engine(style_sheet_, dims, ratio);
    // Layout follows styling because it works on the styled tree, and the old geometry is dropped
    // once the boxes have changed. The dirty flag is cleared last, so a DirtyStyle call made
    // during these steps does not ask for another pass.
    engine.Apply(*this);
    LayoutEngine(*this, {static_cast<float>(dims.x), static_cast<float>(dims.y)}).Run();
    detail::InvalidateGeometry(*this);
    styled_dimensions_ = dims;
    styled_dp_ratio_ = ratio;
    style_dirty_ = false;
}

Context::Context(String name, Vector2i dimensions) : name_(std::move(name)), dimensions_(dimensions) {}

Context::~Context() {
    detail::DebuggerForgetContext(this);
    // The pointers are cleared before the documents are destroyed, so listeners that hear of the
    // end do not find a context that still names dying elements.
    focus_ = hover_ = active_ = nullptr;
    hover_chain_.clear();
    while (!documents_.empty()) documents_.pop_back();
}

void Context::SetDimensions(Vector2i dimensions) { dimensions_ = dimensions; }

void Context::SetDensityIndependentPixelRatio(float ratio) {
    // The comparison also turns away NaN. A refused ratio leaves the old one in force.
    if (ratio > 0.f && ratio <= detail::kMaxLength) dp_ratio_ = ratio;
}

ElementDocument* Context::LoadDocument(const String& document_path) {
    String text;
    if (!detail::files().LoadFile(document_path, text)) {
        detail::Warn("the document " + document_path + " could not be read");
        return nullptr;
    }
    return LoadDocumentFromMemory(text, document_path);
}

// The context owns the document and the caller gets a plain pointer. The document joins the list
// only after it has been built, styled and laid out, so a failed load leaves the context as it
// was.
ElementDocument* Context::LoadDocumentFromMemory(const String& document_rml, const String& source_url) {
    if (document_rml.size() > kMaxMarkupBytes) {
        detail::Warn("the document " + source_url + " of " + std::to_string(document_rml.size()) +
                     " bytes is refused: the limit is " + std::to_string(kMaxMarkupBytes));
        return nullptr;
    }
    auto document = std::make_unique<ElementDocument>(this, source_url);
    MarkupParser parser(document_rml, source_url);
    if (!parser.BuildDocument(*document, detail::files())) return nullptr;
    document->UpdateDocument();
    documents_.push_back(std::move(document));
    return documents_.back().get();
}

// Only marks the document and hides it; DestroyClosedDocuments frees it later. A listener inside
// the document can therefore close it and still return into living objects. Until then it stays in
// documents_, which is why the searches for input skip closing documents.
void Context::UnloadDocument(ElementDocument* document) {
    if (!document) return;
    for (auto& d : documents_)
        if (d.get() == document) {
            document->closing_ = true;
            document->Hide();
        }
}

// Unlike UnloadDocument this frees the documents before it returns, so pointers to them and their
// elements are dead afterwards.
void Context::UnloadAllDocuments() {
    for (auto& d : documents_) UnloadDocument(d.get());
    DestroyClosedDocuments();
}

ElementDocument* Context::GetDocument(int index) const {
    if (index < 0 || index >= GetNumDocuments()) return nullptr;
    return documents_[static_cast<std::size_t>(index)].get();
}

ElementDocument* Context::GetDocument(const String& id) const {
    for (auto& d : documents_)
        if (d->GetId() == id) return d.get();
    return nullptr;
}

void Context::DestroyClosedDocuments() {
    for (std::size_t i = 0; i < documents_.size();) {
        if (documents_[i]->closing_) {
            // The document leaves the list before it is destroyed, so code run by its destructor
            // does not find it there. The index stays put after the erase because the next
            // document has moved into that slot.
            std::unique_ptr<ElementDocument> gone = std::move(documents_[i]);
            documents_.erase(documents_.begin() + static_cast<long>(i));
            gone.reset();
        } else {
            ++i;
        }
    }
}

// Closed documents go first, so no styling or layout is spent on them.
void Context::Update() {
    DestroyClosedDocuments();
    for (auto& d : documents_) d->UpdateDocument();
    detail::DebuggerUpdate(*this);
}

} // namespace Rml
