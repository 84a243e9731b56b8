// Geometry: backgrounds, borders, images and glyph runs compiled once per layout and drawn with the
// scroll offsets and scissor regions of scrolling boxes.
#include "font_engine.h"
#include "internal.h"
#include "layout.h"
#include "rml/form_control.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace Rml {

namespace {

// Turns laid-out elements into compiled geometry and draws it through the render interface.
// Context::Render first compiles the displayed elements whose geometry is out of date, then
// uploads the glyph pages, then draws the documents with one Renderer, and the debugger panel
// last. That order matters: compiling asks the font engine for glyphs, and drawing needs the
// textures of their pages. Positions are compiled unscrolled, so scrolling changes a translation
// and not the geometry; ReleaseGeometry clears the flag that makes an element compile again.
ColourbPremultiplied Premultiply(Colourb c) {
    // Adding 127 before the division rounds to the nearest value: 201 at alpha 128 gives (25728 +
    // 127) / 255 = 101, where plain division would give 100.
    auto mul = [&](byte v) { return static_cast<byte>((v * c.alpha + 127) / 255); };
    return {mul(c.red), mul(c.green), mul(c.blue), c.alpha};
}

// Collects the quads that share one texture, so that they become a single compiled piece.
struct Mesh {
    std::vector<Vertex> vertices;
    std::vector<int> indices;
    void Quad(float x0, float y0, float x1, float y1, ColourbPremultiplied colour, Vector2f uv0 = {0, 0},
              Vector2f uv1 = {1, 1}) {
        // An empty or inverted rectangle adds nothing, so callers may pass zero-sized boxes
        // unchecked.
        if (x1 <= x0 || y1 <= y0) return;
        // Indices count from the vertices already held: a second quad starts at 4 and adds 4, 5,
        // 6, 4, 6, 7.
        int base = static_cast<int>(vertices.size());
        vertices.push_back({{x0, y0}, colour, {uv0.x, uv0.y}});
        vertices.push_back({{x1, y0}, colour, {uv1.x, uv0.y}});
        vertices.push_back({{x1, y1}, colour, {uv1.x, uv1.y}});
        vertices.push_back({{x0, y1}, colour, {uv0.x, uv1.y}});
        for (int i : {0, 1, 2, 0, 2, 3}) indices.push_back(base + i);
    }
};

} // namespace

// Walks an element tree either to compile or to draw it. A Renderer that has drawn must end with
// Finish, because the next one assumes that the scissor is off.
class Renderer {
public:
    explicit Renderer(RenderInterface& render) : render_(render) {}

    // Skips a subtree that is not displayed but looks into the children of an element that is up
    // to date, since each element has its own validity flag.
    void Compile(Element& e) {
        if (!e.displayed_) return;
        if (!e.geometry_valid_) CompileElement(e);
        for (auto& child : e.children_) Compile(*child);
    }

    void Draw(Element& e, float scroll, const std::optional<Rectanglei>& clip) {
        if (!e.displayed_) return;
        // A text field's text stays inside the field, however long its value.
        const std::optional<Rectanglei> text_clip = AsTextField(&e) ? InsideBorders(e, scroll, clip) : clip;
        // A hidden element skips only its own pieces; its children are still visited, because
        // their visibility is computed separately.
        if (e.computed_.visibility == Style::Visibility::Visible)
            for (const auto& piece : e.geometry_) {
                // The piece stores a page number, not a texture, because the page is uploaded only
                // after the piece was compiled.
                TextureHandle texture = piece.glyph_page >= 0 ? detail::fonts().PageTexture(piece.glyph_page) : piece.texture;
                ApplyClip(piece.glyph_page >= 0 ? text_clip : clip);
                render_.RenderGeometry(piece.handle, {0.f, -scroll}, texture);
            }
        std::optional<Rectanglei> inner = clip;
        float inner_scroll = scroll;
        // The box's own background and borders were drawn above with the outer clip and scroll;
        // only its children are clipped and shifted. Offsets add up: boxes scrolled by 30 and 20
        // move the innermost content up by 50.
        if (e.scrolls_ && !e.IsTextNode()) {
            inner = InsideBorders(e, scroll, clip);
            inner_scroll += e.scroll_top_;
        }
        for (auto& child : e.children_) Draw(*child, inner_scroll, inner);
    }

    void Finish() { ApplyClip(std::nullopt); }

private:
    // The element's box inside its borders on screen, within `clip`.
    static Rectanglei InsideBorders(const Element& e, float scroll, const std::optional<Rectanglei>& clip) {
        Vector2f at = e.layout_origin_;
        at.y -= scroll;
        // Low edges round down and high edges up, so partly covered pixels stay inside: 10.4 to
        // 50.2 becomes 10 to 51.
        int x0 = detail::FloorPixel(at.x + e.border_[3]);
        int y0 = detail::FloorPixel(at.y + e.border_[0]);
        int x1 = detail::CeilPixel(at.x + e.box_size_.x - e.border_[1]);
        int y1 = detail::CeilPixel(at.y + e.box_size_.y - e.border_[2]);
        if (clip) {
            x0 = std::max(x0, clip->Left()), y0 = std::max(y0, clip->Top());
            x1 = std::min(x1, clip->Right()), y1 = std::min(y1, clip->Bottom());
        }
        // A box wholly outside the clip gets zero size instead of a negative one: edges 50 and 40
        // become 50 and 50.
        return Rectanglei::FromCorners({x0, y0}, {std::max(x0, x1), std::max(y0, y1)});
    }

    // Sends only changes to the render interface; enabling is needed only when no region was
    // active before.
    void ApplyClip(const std::optional<Rectanglei>& clip) {
        if (clip == current_) return;
        if (clip) {
            if (!current_) render_.EnableScissorRegion(true);
            render_.SetScissorRegion(*clip);
        } else {
            render_.EnableScissorRegion(false);
        }
        current_ = clip;
    }

    // An empty mesh or a refused compile leaves no piece, so that part is not drawn until the
    // element is compiled again.
    void Add(Element& e, const Mesh& mesh, int page, TextureHandle texture) {
        if (mesh.indices.empty()) return;
        CompiledGeometryHandle handle = render_.CompileGeometry(
            Span<const Vertex>(mesh.vertices.data(), mesh.vertices.size()), Span<const int>(mesh.indices.data(), mesh.indices.size()));
        if (handle) e.geometry_.push_back({handle, page, texture});
    }

    void CompileElement(Element& e) {
        e.ReleaseGeometry();
        // Must follow ReleaseGeometry, which clears the flag, and precede the early return for
        // text nodes.
        e.geometry_valid_ = true;
        const auto& c = e.computed_;
        if (e.IsTextNode()) {
            CompileText(e);
            return;
        }
        ElementFormControlInput* field = AsTextField(&e);
        const float x0 = e.layout_origin_.x, y0 = e.layout_origin_.y;
        const float x1 = x0 + e.box_size_.x, y1 = y0 + e.box_size_.y;
        Mesh box;
        if (c.background_color.alpha) {
            // The document's own background covers the whole viewport, as a page's does.
            if (&e == e.owner_document_ && e.GetContext()) {
                Vector2i view = e.GetContext()->GetDimensions();
                // The minimum and maximum only ever enlarge the box: an 800 by 300 document in an
                // 800 by 600 view is painted down to 600.
                box.Quad(std::min(x0, 0.f), std::min(y0, 0.f), std::max(x1, static_cast<float>(view.x)),
                         std::max(y1, static_cast<float>(view.y)), Premultiply(c.background_color));
            } else {
                box.Quad(x0, y0, x1, y1, Premultiply(c.background_color));
            }
        }
        const float bt = e.border_[0], br = e.border_[1], bb = e.border_[2], bl = e.border_[3];
        if (bt > 0 && c.border_top_color.alpha) box.Quad(x0, y0, x1, y0 + bt, Premultiply(c.border_top_color));
        if (bb > 0 && c.border_bottom_color.alpha) box.Quad(x0, y1 - bb, x1, y1, Premultiply(c.border_bottom_color));
        // The side borders run between the top and bottom ones, so that translucent colours do not
        // overlap at the corners.
        if (bl > 0 && c.border_left_color.alpha) box.Quad(x0, y0 + bt, x0 + bl, y1 - bb, Premultiply(c.border_left_color));
        if (br > 0 && c.border_right_color.alpha) box.Quad(x1 - br, y0 + bt, x1, y1 - bb, Premultiply(c.border_right_color));
        // The caret joins the box mesh, so it lies over the background and under the text, which
        // is added as later pieces.
        if (field && e.IsPseudoClassSet("focus")) AddCaret(*field, box);
        Add(e, box, -1, 0);
        if (field) CompileText(e);
        if (e.GetTagName() == "img" && e.owner_document_) {
            const String* src = e.GetAttribute("src");
            if (src && !src->empty()) {
                const auto& image = e.owner_document_->GetImage(*src);
                if (image.texture) {
                    Mesh quad;
                    quad.Quad(x0 + bl + e.padding_[3], y0 + bt + e.padding_[0], x1 - br - e.padding_[1],
                              y1 - bb - e.padding_[2], {255, 255, 255, 255});
                    Add(e, quad, -1, image.texture);
                }
            }
        }
    }

    void AddCaret(ElementFormControlInput& field, Mesh& mesh) {
        const auto& c = field.computed_;
        detail::FontFace* face = detail::fonts().Select(c.font_family, static_cast<int>(c.font_weight));
        const auto& runs = field.text_runs_;
        if (!face || runs.empty()) return;
        // The same rounding as in CompileText, so that the prefix is measured at the size the
        // glyphs are drawn in; the minimum is one pixel.
        const int px = std::max(1, static_cast<int>(std::lround(c.font_size)));
        std::size_t line = 0;
        const String prefix = field.CaretLinePrefix(line);
        // The clamp keeps a line number past the last run from reading outside the list.
        const auto& run = runs[std::min(line, runs.size() - 1)];
        float x = std::round(run.origin.x + detail::fonts().TextWidth(face, px, prefix));
        mesh.Quad(x, run.line_top, x + 1.f, run.line_top + run.line_height, Premultiply(c.color));
    }

    void CompileText(Element& e) {
        const auto& c = e.computed_;
        if (e.text_runs_.empty() || !c.color.alpha) return;
        detail::FontFace* face = detail::fonts().Select(c.font_family, static_cast<int>(c.font_weight));
        if (!face) {
            detail::WarnOnce("no-fonts", "text cannot be drawn: no font face is loaded");
            return;
        }
        const int px = std::max(1, static_cast<int>(std::lround(c.font_size)));
        const ColourbPremultiplied colour = Premultiply(c.color);
        const float texel = 1.f / static_cast<float>(detail::FontEngine::kPageSize);
        // One mesh per glyph page, since a piece can be drawn with only one texture.
        std::map<int, Mesh> pages;
        for (const auto& run : e.text_runs_) {
            float pen = run.origin.x;
            const float baseline = std::round(run.origin.y);
            for (std::size_t at = 0; at < run.text.size();) {
                const detail::Glyph& g = detail::fonts().GetGlyph(face, px, detail::NextCodePoint(run.text, at));
                if (g.page >= 0) {
                    // Only the drawn position is rounded, while `pen` keeps its fraction: advances
                    // of 7.4 put glyphs at 0, 7, 15, where rounding each step would drift to 14.
                    float gx = std::round(pen) + static_cast<float>(g.left);
                    float gy = baseline - static_cast<float>(g.top);
                    pages[g.page].Quad(gx, gy, gx + static_cast<float>(g.width), gy + static_cast<float>(g.height), colour,
                                       {static_cast<float>(g.u) * texel, static_cast<float>(g.v) * texel},
                                       {static_cast<float>(g.u + g.width) * texel, static_cast<float>(g.v + g.height) * texel});
                }
                pen += g.advance;
            }
        }
        for (auto& [page, mesh] : pages) Add(e, mesh, page, 0);
    }

    RenderInterface& render_;
    // The region last sent to the render interface; nullopt means that the scissor is off.
    std::optional<Rectanglei> current_;
};

// Without a render interface the handles are dropped without a call. The element is compiled again
// at the next Render in which it is displayed.
void Element::ReleaseGeometry() {
    RenderInterface* render = detail::core().render;
    for (auto& piece : geometry_)
        if (render && piece.handle) render->ReleaseGeometry(piece.handle);
    geometry_.clear();
    geometry_valid_ = false;
}

namespace detail {
void InvalidateGeometry(Element& e) {
    e.ReleaseGeometry();
    for (int i = 0; i < e.GetNumChildren(); ++i) InvalidateGeometry(*e.GetChild(i));
}
} // namespace detail

void Context::Render() {
    RenderInterface* render = detail::core().render;
    if (!render) return;
    for (auto& d : documents_)
        if (d->visible_ && !d->closing_) Renderer(*render).Compile(*d);
    ElementDocument* debugger = detail::DebuggerPanel(*this);
    if (debugger) Renderer(*render).Compile(*debugger);
    detail::fonts().UploadPages(render);
    Renderer renderer(*render);
    for (auto& d : documents_)
        if (d->visible_ && !d->closing_) renderer.Draw(*d, 0.f, std::nullopt);
    // The debugger outline is drawn outside this Renderer, so the scissor has to be off before it.
    renderer.Finish();
    if (debugger) {
        // Over everything the documents drew, unclipped; then the panel itself.
        detail::DebuggerDrawOutline(*render);
        renderer.Draw(*debugger, 0.f, std::nullopt);
        renderer.Finish();
    }
}

// Caches by the source as written, before the path is resolved. A failed load is stored too, with
// no texture and empty dimensions, so it is not tried again at every compile.
const ElementDocument::Image& ElementDocument::GetImage(const String& source) {
    auto it = images_.find(source);
    if (it != images_.end()) return it->second;
    Image image;
    if (RenderInterface* render = detail::core().render) {
        image.texture = render->LoadTexture(image.dimensions, ResolvePath(source));
        if (!image.texture) image.dimensions = {};
    }
    return images_.emplace(source, image).first->second;
}

} // namespace Rml
