/*
 * Computes the place and size of each element in a document and the text runs the renderer draws.
 * Run resets the tree, then LayoutBlock sizes a box and hands its content to LayoutFlow,
 * LayoutFlex or LayoutField, which call back into LayoutBlock for nested boxes. Boxes whose
 * position depends on their size are laid out at the origin and moved with Translate. Absolutely
 * positioned boxes are collected on the absolutes_ stack and placed once their containing block
 * has its size. Text runs are appended, so a subtree must go through Hide before it is laid out
 * again.
 */
#include "layout.h"

#include "font_engine.h"
#include "internal.h"
#include "rml/form_control.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Rml {

namespace {

using L = Style::LengthPercentageAuto;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of blanks collapse, and blanks at either end give no empty word: "  a  bc " yields "a" and
// "bc".
StringList WordsOf(const String& text) {
    StringList words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) ++i;
        std::size_t s = i;
        while (i < text.size() && !IsSpace(text[i])) ++i;
        if (i > s) words.push_back(text.substr(s, i - s));
    }
    return words;
}

// Without a loaded face, `face` is null and the metrics stay zero; users of this test `face`
// before measuring.
struct TextFont {
    detail::FontFace* face = nullptr;
    int px = 0;
    detail::FontMetrics metrics;
};

TextFont FontOf(const Element& e) {
    TextFont f;
    const auto& c = e.GetComputedValues();
    f.face = detail::fonts().Select(c.font_family, static_cast<int>(c.font_weight));
    if (!f.face) return f;
    // Rounds to whole pixels, as glyphs are cached by integer size: 15.6 becomes 16. The floor of
    // 1 matters because the font engine returns empty metrics and glyphs for size 0.
    f.px = std::max(1, static_cast<int>(std::lround(c.font_size)));
    f.metrics = detail::fonts().Metrics(f.face, f.px);
    return f;
}

// overflow-wrap: break-word cuts a word no line holds where its glyphs' advances fill the line (they add
// up, as TextWidth measures them), at code point boundaries as the renderer decodes them. Every piece
// holds at least one code point, so a line narrower than one glyph still moves on. Each piece is handed
// over as its offset, length and width in the word, for the caller to copy out its bytes alone.
template <typename Piece>
void ForEachPiece(const String& word, const TextFont& f, float width, Piece&& piece) {
    std::size_t start = 0, at = 0;
    float piece_width = 0.f;
    while (at < word.size()) {
        std::size_t next = at;
        const float advance = detail::fonts().GetGlyph(f.face, f.px, detail::NextCodePoint(word, next)).advance;
        // With a width of 25 and advances of 10, the third glyph would reach 30, so a piece of 20
        // is handed over and the third glyph starts the next. The `at > start` test is what keeps
        // a piece from being empty.
        if (at > start && piece_width + advance > width) {
            piece(start, at - start, piece_width);
            start = at;
            piece_width = 0.f;
        }
        piece_width += advance;
        at = next;
    }
    // What is left after the last cut is handed over here, so a word that fits comes out as a
    // single piece.
    piece(start, word.size() - start, piece_width);
}

bool IsInlineLevel(const Element& e) {
    auto d = e.GetComputedValues().display;
    return e.IsTextNode() || d == Style::Display::Inline || d == Style::Display::InlineBlock;
}

bool IsAbsolute(const Element& e) {
    return !e.IsTextNode() && e.GetComputedValues().position == Style::Position::Absolute;
}

// These are laid out as boxes of their own even when their display is inline.
bool IsReplaced(const Element& e) {
    return e.GetTagName() == "img" || e.GetTagName() == "input" || e.GetTagName() == "textarea";
}

// An empty text node counts as whitespace too.
bool IsWhitespaceText(const Element& e) {
    if (!e.IsTextNode()) return false;
    const String& t = static_cast<const ElementText&>(e).GetText();
    return std::all_of(t.begin(), t.end(), IsSpace);
}

// Gives -1 for a value with no definite size: auto, none, or a percentage of an unknown (negative)
// base. So 50% of 300 is 150, but 50% of -1 is -1. A length may itself be negative, so callers
// that allow negative values must look at the type instead.
float Definite(const L& value, float base) {
    if (value.type == L::Length) return value.value;
    if (value.type == L::Percentage && base >= 0.f) return detail::ClampLength(value.value * base / 100.f);
    return -1.f;
}

} // namespace

LayoutEngine::LayoutEngine(ElementDocument& document, Vector2f viewport) : document_(document), viewport_(viewport) {}

// Resets the whole subtree. Clearing the runs is essential before a second layout, which would
// otherwise add its runs to the old ones.
void LayoutEngine::Hide(Element& e) {
    e.displayed_ = false;
    e.text_runs_.clear();
    e.box_size_ = {};
    for (float& m : e.margin_) m = 0.f;
    for (auto& child : e.children_) Hide(*child);
}

// Origins and runs are stored in document coordinates, not relative to the parent, so moving a box
// means moving its whole subtree.
void Element::Translate(Vector2f delta) {
    layout_origin_ = layout_origin_ + delta;
    for (auto& run : text_runs_) {
        run.origin = run.origin + delta;
        run.line_top += delta.y;
    }
    for (auto& child : children_) child->Translate(delta);
}

void LayoutEngine::Run() {
    // Everything starts hidden, and layout shows again what it reaches.
    Hide(document_);
    absolutes_.clear();
    LayoutBlock(document_, {0.f, 0.f}, viewport_.x, viewport_.y);
    // Comes last because it clamps final positions; later Translate calls could carry them out of
    // range again.
    HoldInRange(document_);
}

// Sizes, borders and scroll heights are also kept from going negative, while positions, padding
// and margins keep their sign.
void LayoutEngine::HoldInRange(Element& e) {
    using detail::ClampCoordinate;
    auto point = [](Vector2f p) { return Vector2f{ClampCoordinate(p.x), ClampCoordinate(p.y)}; };
    e.layout_origin_ = point(e.layout_origin_);
    e.box_size_ = {std::max(0.f, ClampCoordinate(e.box_size_.x)), std::max(0.f, ClampCoordinate(e.box_size_.y))};
    for (float& b : e.border_) b = std::max(0.f, ClampCoordinate(b));
    for (float& p : e.padding_) p = ClampCoordinate(p);
    for (float& m : e.margin_) m = ClampCoordinate(m);
    e.scroll_height_ = std::max(0.f, ClampCoordinate(e.scroll_height_));
    // Sets the offset again through its clamp, now that the box size, borders and scroll height it
    // depends on are final.
    e.SetScrollTop(e.scroll_top_);
    for (auto& run : e.text_runs_) {
        run.origin = point(run.origin);
        run.width = std::max(0.f, ClampCoordinate(run.width));
        run.line_top = ClampCoordinate(run.line_top);
        run.line_height = std::max(0.f, ClampCoordinate(run.line_height));
    }
    for (auto& child : e.children_) HoldInRange(*child);
}

// Percentages on all four sides resolve against the containing block's width, the top and bottom
// ones included. Auto margins count as 0 here and are only flagged, left and right, for
// LayoutBlock to share out the free space.
LayoutEngine::Box LayoutEngine::Edges_(const Element& e, float cb_width) const {
    const auto& c = e.GetComputedValues();
    Box b;
    auto res = [&](const L& v) {
        return v.type == L::Auto || v.type == L::None ? 0.f : detail::ClampLength(v.Resolve(std::max(cb_width, 0.f)));
    };
    b.margin = {res(c.margin_top), res(c.margin_right), res(c.margin_bottom), res(c.margin_left)};
    b.auto_left = c.margin_left.type == L::Auto;
    b.auto_right = c.margin_right.type == L::Auto;
    b.border = {c.border_top_width, c.border_right_width, c.border_bottom_width, c.border_left_width};
    b.padding = {res(c.padding_top), res(c.padding_right), res(c.padding_bottom), res(c.padding_left)};
    return b;
}

// An image without a source takes no space of its own.
Vector2f LayoutEngine::ImageSize(Element& e) {
    const String* src = e.GetAttribute("src");
    if (!src || src->empty()) return {};
    Vector2i d = document_.GetImage(*src).dimensions;
    return {static_cast<float>(d.x), static_cast<float>(d.y)};
}

// The width the element would take if no line were ever broken. For a box this is the border-box
// width, without margins; for text it is the words joined by single spaces.
float LayoutEngine::MaxContentWidth(Element& e) {
    if (e.IsTextNode()) {
        TextFont f = FontOf(e);
        if (!f.face) return 0.f;
        const String& t = static_cast<ElementText&>(e).GetText();
        StringList words = WordsOf(t);
        float space = detail::fonts().TextWidth(f.face, f.px, " ");
        float w = 0.f;
        for (std::size_t i = 0; i < words.size(); ++i) w += (i ? space : 0.f) + detail::fonts().TextWidth(f.face, f.px, words[i]);
        return w;
    }
    const auto& c = e.GetComputedValues();
    if (c.display == Style::Display::None) return 0.f;
    // The containing width is not known yet, so percentage padding counts as 0.
    Box b = Edges_(e, 0.f);
    float bp = b.border.Horizontal() + b.padding.Horizontal();
    float content;
    // `content` is a content-box width until the return adds the edges back: a border-box width of
    // 100 with edges of 20 gives 80 here and 100 in the end. A percentage width is treated like
    // auto, and an auto text field gets ten times its font size, 160 at 16 pixels.
    if (c.width.type == L::Length) content = c.box_sizing == Style::BoxSizing::BorderBox ? c.width.value - bp : c.width.value;
    else if (e.GetTagName() == "img") content = ImageSize(e).x;
    else if (AsTextField(&e)) content = 10.f * c.font_size;
    else content = MaxContentOfChildren(e);
    if (c.max_width.type == L::Length) {
        float limit = c.box_sizing == Style::BoxSizing::BorderBox ? c.max_width.value - bp : c.max_width.value;
        content = std::min(content, limit);
    }
    // However small the content, the box is never narrower than its borders and padding.
    return std::max(0.f, content) + bp;
}

// Inline-level neighbours add up as one unbroken line, while a block ends that line and competes
// with it for the widest. Text of 40 next to an inline of 30, followed by a block of 50, gives 70.
float LayoutEngine::MaxContentOfChildren(Element& e) {
    const auto& c = e.GetComputedValues();
    // In a flex row every child stands on the same line, blocks included, so all widths add up.
    bool flex_row = c.display == Style::Display::Flex && c.flex_direction == Style::FlexDirection::Row;
    float widest = 0.f, run = 0.f;
    for (auto& child : e.children_) {
        if (IsAbsolute(*child) || (!child->IsTextNode() && child->computed_.display == Style::Display::None)) continue;
        if (flex_row && IsWhitespaceText(*child)) continue;
        float w;
        if (child->IsTextNode()) {
            w = MaxContentWidth(*child);
            // A blank this text starts with parts it from what precedes it on the line.
            const String& t = static_cast<ElementText&>(*child).GetText();
            TextFont f = FontOf(*child);
            // MaxContentWidth drops leading blanks, so the space is added back here, but only when
            // something precedes it on the line.
            if (f.face && !t.empty() && IsSpace(t.front()) && run > 0.f) w += detail::fonts().TextWidth(f.face, f.px, " ");
        } else if (child->computed_.display == Style::Display::Inline && !IsReplaced(*child)) {
            // An inline element contributes its children alone, as LayoutFlow gives it no margin,
            // border or padding either.
            w = MaxContentOfChildren(*child);
        } else {
            Box b = Edges_(*child, 0.f);
            w = MaxContentWidth(*child) + b.margin.Horizontal();
        }
        if (flex_row || IsInlineLevel(*child)) {
            run += w;
        } else {
            widest = std::max(widest, run);
            run = 0.f;
            widest = std::max(widest, w);
        }
    }
    return std::max(widest, run);
}

// Places the margin box's top left corner at `pos` and returns the margin box's height, which lets
// callers stack boxes by adding results. The forced sizes are border-box sizes, and a negative one
// means not forced. A negative `cb_height` means the containing height is unknown, which makes
// percentage heights behave as auto.
float LayoutEngine::LayoutBlock(Element& e, Vector2f pos, float cb_width, float cb_height, float forced_width,
                                float forced_height) {
    e.displayed_ = true;
    const auto& c = e.computed_;
    Box b = Edges_(e, cb_width);
    const bool border_box = c.box_sizing == Style::BoxSizing::BorderBox;
    const float bph = b.border.Horizontal() + b.padding.Horizontal();
    const float bpv = b.border.Vertical() + b.padding.Vertical();
    const bool image = e.GetTagName() == "img";
    ElementFormControlInput* field = AsTextField(&e);
    const Vector2f intrinsic = image ? ImageSize(e) : Vector2f{};

    float content_w;
    bool width_auto = false;
    if (forced_width >= 0.f) {
        content_w = forced_width - bph;
    } else if (c.width.type == L::Auto || c.width.type == L::None) {
        width_auto = true;
        // An auto width fills the containing block after margins and edges, except for an image,
        // which takes its natural width.
        content_w = image ? intrinsic.x : cb_width - b.margin.Horizontal() - bph;
    } else {
        float w = detail::ClampLength(c.width.Resolve(cb_width));
        content_w = border_box ? w - bph : w;
    }
    if (c.max_width.type != L::None && c.max_width.type != L::Auto) {
        float mw = detail::ClampLength(c.max_width.Resolve(cb_width));
        // The limit applies to a forced width as well.
        content_w = std::min(content_w, border_box ? mw - bph : mw);
    }
    content_w = std::max(0.f, content_w);
    const float border_w = content_w + bph;
    // Auto margins matter only where the box can be narrower than its container: not when the
    // width is forced, nor when it simply fills the line. A box of 200 in 400 with both margins
    // auto gets 100 on each side. An auto left margin alone takes all the space and pushes the box
    // right.
    if (forced_width < 0.f && !(width_auto && !image && c.max_width.type == L::None)) {
        float free = cb_width - border_w;
        if (b.auto_left && b.auto_right) {
            b.margin.left = b.margin.right = std::max(0.f, free / 2.f);
        } else if (b.auto_left) {
            b.margin.left = std::max(0.f, free - b.margin.right);
        }
    }

    float content_h = -1.f;
    if (forced_height >= 0.f) {
        content_h = forced_height - bpv;
    } else {
        float h = Definite(c.height, cb_height);
        if (h >= 0.f) content_h = border_box ? h - bpv : h;
    }
    // Without a height the image keeps its proportions: a 200 by 100 image shown 50 wide becomes
    // 25 high. The test avoids dividing by a zero width.
    if (image && content_h < 0.f) content_h = intrinsic.x > 0.f ? content_w * intrinsic.y / intrinsic.x : intrinsic.y;
    if (content_h >= 0.f) content_h = std::max(0.f, content_h);

    e.layout_origin_ = {pos.x + b.margin.left, pos.y + b.margin.top};
    e.border_[0] = b.border.top, e.border_[1] = b.border.right, e.border_[2] = b.border.bottom, e.border_[3] = b.border.left;
    e.padding_[0] = b.padding.top, e.padding_[1] = b.padding.right, e.padding_[2] = b.padding.bottom,
    e.padding_[3] = b.padding.left;
    e.margin_[0] = b.margin.top, e.margin_[1] = b.margin.right, e.margin_[2] = b.margin.bottom, e.margin_[3] = b.margin.left;
    const Vector2f content_origin{e.layout_origin_.x + b.border.left + b.padding.left,
                                  e.layout_origin_.y + b.border.top + b.padding.top};

    const bool contains_absolutes = c.position != Style::Position::Static || &e == &document_;
    // Opens a list for the absolutely positioned descendants whose nearest positioned ancestor is
    // this element. The document opens one whatever its position, so the stack is never empty
    // during its layout.
    if (contains_absolutes) absolutes_.emplace_back();
    float flow_h = 0.f;
    if (field) {
        flow_h = LayoutField(*field, content_origin, content_w);
    } else if (!image) {
        flow_h = c.display == Style::Display::Flex ? LayoutFlex(e, content_origin, content_w, content_h)
                                                   : LayoutFlow(e, content_origin, content_w, content_h);
    }
    // A definite height wins over the content's; overflowing content shows up only in the scroll
    // height.
    const float used_h = content_h >= 0.f ? content_h : flow_h;
    e.box_size_ = {border_w, used_h + bpv};
    e.scrolls_ = c.overflow_y != Style::Overflow::Visible;
    // Padding is included because the client height it is compared with includes it too.
    e.scroll_height_ = flow_h + b.padding.Vertical();
    // Must follow the box size, borders and scroll height, which set the limit. It pulls the old
    // offset back if the content has shrunk.
    e.SetScrollTop(e.scroll_top_);
    if (contains_absolutes) {
        // Taken off the stack before any of these boxes is laid out, since each one opens a list
        // of its own there.
        std::vector<Element*> list = std::move(absolutes_.back());
        absolutes_.pop_back();
        // The containing block is the padding box, whose height is known only now that the flow
        // content is measured.
        Vector2f cb_origin{e.layout_origin_.x + b.border.left, e.layout_origin_.y + b.border.top};
        Vector2f cb_size{border_w - b.border.Horizontal(), e.box_size_.y - b.border.Vertical()};
        // A box inside a flex item that was laid out again to stretch it was collected once per layout;
        // laying it out twice would keep a second, displaced copy of its text.
        std::unordered_set<Element*> placed;
        for (Element* a : list)
            if (placed.insert(a).second) LayoutAbsolute(*a, cb_origin, cb_size);
    }
    return e.box_size_.y + b.margin.Vertical();
}

// Works in two steps: lays the box out at the origin, then moves it, because an offset from the
// right or bottom needs the finished size.
void LayoutEngine::LayoutAbsolute(Element& e, Vector2f cb_origin, Vector2f cb_size) {
    const auto& c = e.computed_;
    Box b = Edges_(e, cb_size.x);
    float l = Definite(c.left, cb_size.x), r = Definite(c.right, cb_size.x);
    float t = Definite(c.top, cb_size.y), bo = Definite(c.bottom, cb_size.y);
    // Decided by type, since -1 from Definite could also be a real negative offset.
    const bool has_l = c.left.type == L::Length || c.left.type == L::Percentage;
    const bool has_r = c.right.type == L::Length || c.right.type == L::Percentage;
    const bool has_t = c.top.type == L::Length || c.top.type == L::Percentage;
    const bool has_b = c.bottom.type == L::Length || c.bottom.type == L::Percentage;
    float forced_w = -1.f, forced_h = -1.f;
    if (c.width.type == L::Auto) {
        // With both sides given, an auto width spans the gap: 300 wide with left 10, right 20 and
        // no margins gives 270. Otherwise the box shrinks to its content, up to the room
        // available.
        if (has_l && has_r) forced_w = std::max(0.f, cb_size.x - l - r - b.margin.Horizontal());
        else forced_w = std::min(MaxContentWidth(e), std::max(0.f, cb_size.x - b.margin.Horizontal()));
    }
    if (c.height.type == L::Auto && has_t && has_b) forced_h = std::max(0.f, cb_size.y - t - bo - b.margin.Vertical());
    float margin_h = LayoutBlock(e, {0.f, 0.f}, cb_size.x, cb_size.y, forced_w, forced_h);
    float outer_w = e.box_size_.x + b.margin.Horizontal();
    // Left wins over right, and top over bottom. With neither, the box goes to the containing
    // block's corner. The offsets refer to the margin edge, since LayoutBlock has already added
    // the margins.
    float x = has_l ? l : has_r ? cb_size.x - r - outer_w : 0.f;
    float y = has_t ? t : has_b ? cb_size.y - bo - margin_h : 0.f;
    e.Translate({cb_origin.x + x, cb_origin.y + y});
}

namespace {

// The smallest unit a line is built from: a word, a piece of a broken word, or a whole box. `x`
// counts from the line's left edge.
struct Atom {
    Element* owner = nullptr; // the text node of a word, or the box
    bool box = false;
    String text;
    float width = 0.f;
    float space_before = 0.f;
    TextFont font;
    float height = 0.f;       // a box's margin box height
    float margin_left = 0.f;
    bool break_before = false; // a piece of a broken word: it starts a line unless it is the line's first
    std::vector<Element*> inline_parents;
    float x = 0.f;
};

} // namespace

// Lays out mixed inline and block content and returns its height. `collect` turns inline content
// into a flat list of atoms across element borders, and `flush` breaks that list into lines
// whenever a block or the end is reached.
float LayoutEngine::LayoutFlow(Element& e, Vector2f origin, float width, float height) {
    float y = 0.f;
    std::vector<Atom> atoms;
    // Tells whether a blank separates the next atom from the one before. It outlives a single text
    // node, so a word split between two elements without a blank stays together.
    bool pending_space = false;
    std::vector<Element*> parents;
    // Kept for text nodes and inline elements, which can spread over several lines and so have no
    // box until all are placed.
    std::map<Element*, std::pair<Vector2f, Vector2f>> inline_bounds; // min corner, max corner

    auto collect = [&](auto& self, Element& node) -> void {
        if (node.IsTextNode()) {
            node.displayed_ = true;
            TextFont f = FontOf(node);
            const String& t = static_cast<ElementText&>(node).GetText();
            if (!t.empty() && IsSpace(t.front())) pending_space = true;
            float space = f.face ? detail::fonts().TextWidth(f.face, f.px, " ") : 0.f;
            const bool break_word = node.computed_.overflow_wrap == Style::OverflowWrap::BreakWord;
            StringList words = WordsOf(t);
            for (auto& word : words) {
                Atom a;
                a.owner = &node;
                a.font = f;
                a.width = f.face ? detail::fonts().TextWidth(f.face, f.px, word) : 0.f;
                // The blank is as wide as a space in this node's font, and is dropped if the atom
                // begins a line.
                a.space_before = pending_space ? space : 0.f;
                a.inline_parents = parents;
                pending_space = true;
                if (!break_word || !f.face || a.width <= width) {
                    a.text = std::move(word);
                    atoms.push_back(std::move(a));
                    continue;
                }
                // As CSS's break-word: only a word no line holds is broken, and it starts on a line of
                // its own; its last piece may share its line with the words after it. `a` holds no text
                // here, so each piece holds its own bytes only and a long word costs memory in
                // proportion to its length.
                bool first = true;
                ForEachPiece(word, f, width, [&](std::size_t start, std::size_t length, float piece_width) {
                    // Each piece copies everything but the text, so it keeps the owner, font and
                    // inline parents of the word.
                    Atom piece = a;
                    piece.text.assign(word, start, length);
                    piece.width = piece_width;
                    // Only the first piece can follow a blank; the others continue the same word.
                    if (!first) piece.space_before = 0.f;
                    piece.break_before = true;
                    atoms.push_back(std::move(piece));
                    first = false;
                });
            }
            // Text ending in a letter attaches to whatever comes next. A node of blanks alone
            // leaves the flag set, so it still separates its neighbours.
            if (!t.empty() && !IsSpace(t.back()) && !words.empty()) pending_space = false;
            return;
        }
        const auto& c = node.computed_;
        if (c.display == Style::Display::None) {
            Hide(node);
            return;
        }
        if (IsAbsolute(node)) {
            // Takes no space on the line; the nearest positioned ancestor places it later.
            if (!absolutes_.empty()) absolutes_.back().push_back(&node);
            return;
        }
        if (c.display == Style::Display::Inline && !IsReplaced(node)) {
            node.displayed_ = true;
            // Each atom records the inline elements open around it, so that their bounds can be
            // grown once the atom has a position.
            parents.push_back(&node);
            for (auto& child : node.children_) self(self, *child);
            parents.pop_back();
            return;
        }
        // An atomic box: inline-block, an image, a text field, or a block met inside inline content.
        Box b = Edges_(node, width);
        float forced = -1.f;
        // An auto width shrinks to the content here, up to the line's width, instead of filling it
        // as a block would.
        if (c.width.type == L::Auto && node.GetTagName() != "img" && !AsTextField(&node))
            forced = std::min(MaxContentWidth(node), std::max(0.f, width - b.margin.Horizontal()));
        Atom a;
        a.owner = &node;
        a.box = true;
        // Laid out at the origin because its line is not known yet; `flush` moves it into place.
        a.height = LayoutBlock(node, {0.f, 0.f}, width, height, forced);
        a.width = node.box_size_.x + b.margin.Horizontal();
        a.margin_left = 0.f;
        a.font = FontOf(node);
        a.space_before = pending_space && a.font.face ? detail::fonts().TextWidth(a.font.face, a.font.px, " ") : 0.f;
        a.inline_parents = parents;
        atoms.push_back(std::move(a));
        pending_space = false;
    };

    auto flush = [&] {
        if (atoms.empty()) return;
        std::size_t begin = 0;
        while (begin < atoms.size()) {
            // Fill one line.
            std::size_t end = begin;
            float x = 0.f;
            while (end < atoms.size()) {
                Atom& a = atoms[end];
                // A blank at the start of a line has no width.
                float sp = end == begin ? 0.f : a.space_before;
                // With a width of 100 and a blank of 5, words of 60 and 30 reach 95, and a word of
                // 20 would reach 120, so it starts the next line. The first atom is accepted
                // whatever its width, which keeps the loop moving.
                if (end > begin && (a.break_before || x + sp + a.width > width)) break;
                a.x = x + sp;
                x = a.x + a.width;
                ++end;
            }
            float ascent = 0.f, descent = 0.f, text_h = 0.f, box_h = 0.f;
            for (std::size_t i = begin; i < end; ++i) {
                const Atom& a = atoms[i];
                if (a.box) {
                    box_h = std::max(box_h, a.height);
                } else if (a.font.face) {
                    ascent = std::max(ascent, a.font.metrics.ascent);
                    descent = std::max(descent, a.font.metrics.descent);
                    text_h = std::max(text_h, a.font.metrics.line_height);
                }
            }
            text_h = std::max(text_h, ascent + descent);
            const float line_h = std::max(text_h, box_h);
            const float line_top = origin.y + y;
            // Centres the text within its own height: with a line height of 20, ascent 12 and
            // descent 4, the baseline lies 2 + 12 = 14 below the top. A taller box makes the line
            // higher without moving the text down.
            const float baseline = line_top + (text_h - ascent - descent) / 2.f + ascent;
            for (std::size_t i = begin; i < end; ++i) {
                Atom& a = atoms[i];
                Vector2f lo, hi;
                if (a.box) {
                    // Boxes align with the top of the line, not with the baseline. Their left
                    // margin is already in the origin LayoutBlock gave them.
                    a.owner->Translate({origin.x + a.x, line_top});
                    lo = a.owner->layout_origin_;
                    hi = lo + a.owner->box_size_;
                } else {
                    lo = {origin.x + a.x, line_top};
                    hi = {origin.x + a.x + a.width, line_top + line_h};
                    // The text is moved out of the atom, which is not read for it again; its width
                    // is still needed.
                    a.owner->text_runs_.push_back({std::move(a.text), {lo.x, baseline}, a.width, line_top, line_h});
                }
                auto grow = [&](Element* p) {
                    auto it = inline_bounds.find(p);
                    if (it == inline_bounds.end()) {
                        inline_bounds[p] = {lo, hi};
                    } else {
                        it->second.first = {std::min(it->second.first.x, lo.x), std::min(it->second.first.y, lo.y)};
                        it->second.second = {std::max(it->second.second.x, hi.x), std::max(it->second.second.y, hi.y)};
                    }
                };
                // A box has its own geometry from LayoutBlock, so only its inline parents grow. A
                // text node takes its bounds from its words.
                if (!a.box) grow(a.owner);
                for (Element* p : a.inline_parents) grow(p);
            }
            y += line_h;
            begin = end;
        }
        atoms.clear();
        pending_space = false;
    };

    for (auto& child : e.children_) {
        Element& node = *child;
        // Elements with display none go through `collect` as well, which hides them without ending
        // the line.
        if (node.IsTextNode() || (IsInlineLevel(node) && !IsAbsolute(node)) || node.computed_.display == Style::Display::None) {
            collect(collect, node);
            continue;
        }
        if (IsAbsolute(node)) {
            if (!absolutes_.empty()) absolutes_.back().push_back(&node);
            continue;
        }
        // The inline content before a block has to be placed first, since it moves `y` down to
        // where the block starts.
        flush();
        // The result includes both vertical margins, so margins of neighbouring blocks add up and
        // do not collapse.
        y += LayoutBlock(node, {origin.x, origin.y + y}, width, height);
    }
    flush();
    // Inline boxes and text nodes take the union of what they hold.
    for (auto& [node, bounds] : inline_bounds) {
        node->layout_origin_ = bounds.first;
        node->box_size_ = bounds.second - bounds.first;
    }
    return y;
}

// A column stacks its items and returns early. A row first finds each item's width, then splits
// the items into lines, and for each line measures heights, stretches and finally positions. Items
// are not grown or shrunk to fit the line.
float LayoutEngine::LayoutFlex(Element& e, Vector2f origin, float width, float height) {
    const auto& c = e.computed_;
    std::vector<Element*> items;
    for (auto& child : e.children_) {
        // Blanks between the items in the markup must not become items themselves.
        if (IsWhitespaceText(*child)) {
            child->displayed_ = false;
            continue;
        }
        if (!child->IsTextNode() && child->computed_.display == Style::Display::None) {
            Hide(*child);
            continue;
        }
        if (IsAbsolute(*child)) {
            if (!absolutes_.empty()) absolutes_.back().push_back(child.get());
            continue;
        }
        items.push_back(child.get());
    }
    if (c.flex_direction == Style::FlexDirection::Column) {
        float y = 0.f;
        for (Element* item : items) {
            if (item->IsTextNode()) {
                float w = MaxContentWidth(*item);
                y += LayoutFlowText(*item, {origin.x, origin.y + y}, std::min(w, width));
            } else {
                y += LayoutBlock(*item, {origin.x, origin.y + y}, width, height);
            }
        }
        return y;
    }
    struct Item {
        Element* e;
        float border_w = 0.f; // the forced border-box width (a text item: its width)
        float outer_w = 0.f;
        float outer_h = 0.f;
        Box box;
    };
    std::vector<Item> row;
    for (Element* item : items) {
        Item it{item};
        if (item->IsTextNode()) {
            it.border_w = std::min(MaxContentWidth(*item), width);
            it.outer_w = it.border_w;
        } else {
            const auto& ic = item->computed_;
            it.box = Edges_(*item, width);
            float bp = it.box.border.Horizontal() + it.box.padding.Horizontal();
            if (ic.width.type == L::Length || ic.width.type == L::Percentage) {
                float w = detail::ClampLength(ic.width.Resolve(width));
                it.border_w = ic.box_sizing == Style::BoxSizing::BorderBox ? w : w + bp;
            } else {
                // Already a border-box width, like the other branch's result, so no edges are
                // added.
                it.border_w = MaxContentWidth(*item);
            }
            if (ic.max_width.type == L::Length || ic.max_width.type == L::Percentage) {
                float mw = detail::ClampLength(ic.max_width.Resolve(width));
                it.border_w = std::min(it.border_w, ic.box_sizing == Style::BoxSizing::BorderBox ? mw : mw + bp);
            }
            // A border-box width or limit smaller than the edges still leaves room for them.
            it.border_w = std::max(it.border_w, bp);
            it.outer_w = it.border_w + it.box.margin.Horizontal();
        }
        row.push_back(it);
    }
    float y = 0.f;
    std::size_t begin = 0;
    while (begin < row.size()) {
        std::size_t end = begin;
        float used = 0.f;
        while (end < row.size()) {
            // The first item of a line is taken even when it is too wide, so each line holds at
            // least one.
            if (c.flex_wrap == Style::FlexWrap::Wrap && end > begin && used + row[end].outer_w > width) break;
            used += row[end].outer_w;
            ++end;
        }
        float line_h = 0.f;
        for (std::size_t i = begin; i < end; ++i) {
            Item& it = row[i];
            // This first layout at the origin finds the natural heights; the tallest margin box
            // sets the line's height.
            it.outer_h = it.e->IsTextNode() ? LayoutFlowText(*it.e, {0.f, 0.f}, it.border_w)
                                            : LayoutBlock(*it.e, {0.f, 0.f}, width, height, it.border_w);
            line_h = std::max(line_h, it.outer_h);
        }
        if (c.align_items == Style::AlignItems::Stretch)
            for (std::size_t i = begin; i < end; ++i) {
                Item& it = row[i];
                // Items with a height of their own, or already as tall as the line, keep their
                // first layout.
                if (it.e->IsTextNode() || it.e->computed_.height.type != L::Auto || it.outer_h >= line_h) continue;
                // Without this the second layout would draw the item's text twice.
                Hide(*it.e);
                // The forced height is a border-box height, so the margins come off: a line of 40
                // with margins of 5 and 5 gives 30.
                it.outer_h = LayoutBlock(*it.e, {0.f, 0.f}, width, height, it.border_w, line_h - it.box.margin.Vertical());
            }
        // Negative when the items overflow the line. FlexEnd then starts left of the container,
        // Center overflows on both sides, and SpaceBetween leaves no gap.
        const float free = width - used;
        const std::size_t n = end - begin;
        float x = 0.f, gap = 0.f;
        switch (c.justify_content) {
        case Style::JustifyContent::FlexEnd: x = free; break;
        case Style::JustifyContent::Center: x = free / 2.f; break;
        // Three items of 60 in 300 leave 120, which makes two gaps of 60. A single item has no gap
        // and stays at the start.
        case Style::JustifyContent::SpaceBetween: gap = n > 1 && free > 0.f ? free / static_cast<float>(n - 1) : 0.f; break;
        case Style::JustifyContent::FlexStart: break;
        }
        for (std::size_t i = begin; i < end; ++i) {
            Item& it = row[i];
            float dy = 0.f;
            if (c.align_items == Style::AlignItems::Center) dy = (line_h - it.outer_h) / 2.f;
            else if (c.align_items == Style::AlignItems::FlexEnd) dy = line_h - it.outer_h;
            // The items were laid out at the origin, margins included, so this one move brings
            // them to their final place.
            it.e->Translate({origin.x + x, origin.y + y + dy});
            x += it.outer_w + gap;
        }
        y += line_h;
        begin = end;
    }
    return y;
}

float LayoutEngine::LayoutFlowText(Element& text, Vector2f origin, float width) {
    // A text node standing alone as a flex item: its own anonymous block.
    Element holder("#anonymous");
    holder.computed_ = text.computed_;
    // Ownership is only borrowed: the node still belongs to its real parent, so the pointer must
    // be released before `holder` is destroyed, or the node would be deleted twice.
    ElementPtr borrowed(&text);
    Element* parent = text.parent_;
    holder.children_.push_back(std::move(borrowed));
    float h = LayoutFlow(holder, origin, width, -1.f);
    (void)holder.children_.back().release();
    holder.children_.clear();
    // The node leaves with the parent link it had on entry.
    text.parent_ = parent;
    return h;
}

float LayoutEngine::LayoutField(ElementFormControlInput& field, Vector2f origin, float width) {
    // The field shows its value, one run per line; its own children (a textarea's first text) are not
    // laid out.
    for (auto& child : field.children_) Hide(*child);
    TextFont f = FontOf(field);
    // Without a face, a line still gets 1.2 times the font size, so the field keeps its height.
    const float line_h = f.face ? f.metrics.line_height : field.computed_.font_size * 1.2f;
    const StringList lines = field.DisplayLines();
    std::vector<float> widths;
    float widest = 0.f;
    for (const auto& line : lines) {
        widths.push_back(f.face ? detail::fonts().TextWidth(f.face, f.px, line) : 0.f);
        widest = std::max(widest, widths.back());
    }
    // A value wider than the field scrolls sideways just enough to keep the caret (one pixel wide) in
    // view, and never further than its widest line needs; the renderer clips the text to the field.
    std::size_t caret_line = 0;
    // The width of the text before the caret on its line is the caret's horizontal position.
    const String prefix = field.CaretLinePrefix(caret_line);
    const float caret_x = f.face ? detail::fonts().TextWidth(f.face, f.px, prefix) : 0.f;
    const float room = std::max(0.f, width);
    float scroll = field.scroll_left_;
    // Scrolls right just until the caret's pixel fits: a caret at 130 in a field of 100 gives 131
    // - 100 = 31. The next line does the opposite for a caret left of the view.
    if (caret_x + 1.f > scroll + room) scroll = caret_x + 1.f - room;
    if (caret_x < scroll) scroll = caret_x;
    // Also takes back excess scroll after the value gets shorter: a widest line of 150 in 100
    // allows at most 51, and one that fits allows none.
    field.scroll_left_ = std::clamp(scroll, 0.f, std::max(0.f, widest + 1.f - room));
    float y = 0.f;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        float baseline = origin.y + y + (f.face ? (line_h - f.metrics.ascent - f.metrics.descent) / 2.f + f.metrics.ascent : 0.f);
        // The scroll is applied to the run's origin, so the runs have to be laid out again when
        // the caret moves out of view.
        field.text_runs_.push_back({lines[i], {origin.x - field.scroll_left_, baseline}, widths[i], origin.y + y, line_h});
        y += line_h;
    }
    return y;
}

// The comparison with itself fails only for NaN, which becomes 0. With a scroll height of 500 and
// a client height of 200 the range is 0 to 300; content that fits cannot scroll.
void Element::SetScrollTop(float scroll_top) {
    float limit = std::max(0.f, scroll_height_ - GetClientHeight());
    scroll_top_ = scroll_top == scroll_top ? std::clamp(scroll_top, 0.f, limit) : 0.f;
}

// Leaves out the top and bottom borders but keeps the padding.
float Element::GetClientHeight() const { return std::max(0.f, box_size_.y - border_[0] - border_[2]); }

// Subtracts the scroll of the ancestors only, as an element's own offset moves its content and not
// itself. Scrolling therefore needs no new layout.
Vector2f Element::GetAbsoluteOffset() const {
    Vector2f at = layout_origin_;
    for (const Element* p = parent_; p; p = p->parent_)
        if (p->scrolls_) at.y -= p->scroll_top_;
    return at;
}

} // namespace Rml
