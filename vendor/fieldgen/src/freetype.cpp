/*
 * Wraps FreeType behind opaque handles and turns glyph outlines into the contours that the
 * distance-field generator takes. A library handle comes first, faces are opened from it, and each
 * face then answers glyph, outline and metric queries. For a glyph, FreeType walks the outline and
 * calls back into small functions that share one builder, which holds the target shape, the scale
 * and the pen position. The scale is chosen in one place, so outlines, advances and metrics of a
 * face agree when asked for with the same scaling.
 */
#include "fieldgen/freetype.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <cmath>
#include <vector>

namespace fieldgen {

struct FreetypeHandle {
    FT_Library library = nullptr;
};

struct FontHandle {
    FT_Face face = nullptr;
};

FreetypeHandle* initializeFreetype() {
    auto* handle = new FreetypeHandle;
    if (FT_Init_FreeType(&handle->library) != 0) {
        delete handle;
        return nullptr;
    }
    return handle;
}

// Fonts must be destroyed before this call: FT_Done_FreeType also frees the faces opened from the
// library, so a later destroyFont would release its face a second time.
void deinitializeFreetype(FreetypeHandle* library) {
    if (library == nullptr) return;
    FT_Done_FreeType(library->library);
    delete library;
}

FontHandle* loadFont(FreetypeHandle* library, const char* path) {
    if (library == nullptr || path == nullptr) return nullptr;
    FT_Face face = nullptr;
    // Index 0 picks the first face when the file is a collection.
    if (FT_New_Face(library->library, path, 0, &face) != 0) return nullptr;
    if (!FT_IS_SCALABLE(face)) {
        FT_Done_Face(face);
        return nullptr;
    }
    auto* font = new FontHandle;
    font->face = face;
    return font;
}

void destroyFont(FontHandle* font) {
    if (font == nullptr) return;
    FT_Done_Face(font->face);
    delete font;
}

bool setFontVariationAxis(FreetypeHandle* library, FontHandle* font, const char* tag, double value) {
    if (library == nullptr || font == nullptr || tag == nullptr || !std::isfinite(value)) return false;
    if (!FT_HAS_MULTIPLE_MASTERS(font->face)) return false;
    FT_MM_Var* master = nullptr;
    if (FT_Get_MM_Var(font->face, &master) != 0) return false;
    // Reads four characters of `tag` without checking its length, so the caller must supply at
    // least four.
    FT_ULong want = FT_MAKE_TAG(tag[0], tag[1], tag[2], tag[3]);
    std::vector<FT_Fixed> coords(master->num_axis);
    bool found = false;
    // The setter takes the coordinates of all axes at once, so the current ones are read first and
    // the other axes keep their values.
    if (FT_Get_Var_Design_Coordinates(font->face, master->num_axis, coords.data()) == 0) {
        for (FT_UInt i = 0; i < master->num_axis; ++i) {
            if (master->axis[i].tag != want) continue;
            // Design values are 16.16 fixed point, kept within the axis's own range.
            double lo = master->axis[i].minimum / 65536.0, hi = master->axis[i].maximum / 65536.0;
            double v = value < lo ? lo : value > hi ? hi : value;
            // On an axis from 100 to 900, a value of 950 is held to 900 and stored as 900 * 65536
            // = 58982400.
            coords[i] = static_cast<FT_Fixed>(std::lround(v * 65536.0));
            found = true;
        }
    }
    if (found) found = FT_Set_Var_Design_Coordinates(font->face, master->num_axis, coords.data()) == 0;
    // FT_Get_MM_Var allocated the description, and it is freed through the library on the failing
    // paths below it too.
    FT_Done_MM_Var(library->library, master);
    return found;
}

bool getGlyphIndex(GlyphIndex& index, FontHandle* font, std::uint32_t codePoint) {
    if (font == nullptr) return false;
    index = FT_Get_Char_Index(font->face, codePoint);
    return index != 0;
}

namespace {

struct OutlineBuilder {
    Shape* shape;
    double scale;
    Vector2 last;
    Vector2 at(const FT_Vector* v) const { return {v->x * scale, v->y * scale}; }
    std::vector<EdgeSegment>& edges() { return shape->contours.back().edges; }
};

// Starts a contour, which the segment callbacks then append to through edges(). Returning 0 tells
// FreeType to carry on.
int moveTo(const FT_Vector* to, void* user) {
    auto* b = static_cast<OutlineBuilder*>(user);
    b->shape->contours.emplace_back();
    b->last = b->at(to);
    return 0;
}

int lineTo(const FT_Vector* to, void* user) {
    auto* b = static_cast<OutlineBuilder*>(user);
    Vector2 p = b->at(to);
    if (p.x != b->last.x || p.y != b->last.y) b->edges().push_back(EdgeSegment::line(b->last, p));
    b->last = p;
    return 0;
}

// A quadratic that ends where it starts runs out and back along one line and encloses nothing, so
// it is dropped.
int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* b = static_cast<OutlineBuilder*>(user);
    Vector2 p = b->at(to);
    if (p.x != b->last.x || p.y != b->last.y) b->edges().push_back(EdgeSegment::quadratic(b->last, b->at(control), p));
    b->last = p;
    return 0;
}

int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* b = static_cast<OutlineBuilder*>(user);
    Vector2 p = b->at(to);
    // Kept even when it ends where it starts, because a cubic can still enclose a loop.
    b->edges().push_back(EdgeSegment::cubic(b->last, b->at(c1), b->at(c2), p));
    b->last = p;
    return 0;
}

double scaleOf(FT_Face face, FontCoordinateScaling scaling) {
    // With 2048 units per em, a coordinate of 1536 becomes 0.75. A face that states 0 units stays
    // in font units, which avoids a division by zero.
    if (scaling == FontCoordinateScaling::emNormalized && face->units_per_EM != 0) return 1.0 / face->units_per_EM;
    return 1.0;
}

} // namespace

bool loadGlyph(Shape& shape, FontHandle* font, GlyphIndex index, FontCoordinateScaling scaling, double* advance) {
    shape.contours.clear();
    if (font == nullptr) return false;
    // Without scaling, both the outline and the advance arrive in font units, so one factor serves
    // both.
    if (FT_Load_Glyph(font->face, index, FT_LOAD_NO_SCALE) != 0) return false;
    FT_GlyphSlot slot = font->face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    double scale = scaleOf(font->face, scaling);
    if (advance != nullptr) *advance = slot->advance.x * scale;
    OutlineBuilder builder{&shape, scale, {}};
    FT_Outline_Funcs funcs{};
    funcs.move_to = moveTo;
    funcs.line_to = lineTo;
    funcs.conic_to = conicTo;
    funcs.cubic_to = cubicTo;
    if (FT_Outline_Decompose(&slot->outline, &funcs, &builder) != 0) return false;
    // FreeType closes each contour implicitly; close it explicitly where the last point is elsewhere.
    for (Contour& c : shape.contours) {
        if (c.edges.empty()) continue;
        Vector2 start = c.edges.front().start(), end = c.edges.back().end();
        if (start.x != end.x || start.y != end.y) c.edges.push_back(EdgeSegment::line(end, start));
    }
    // A contour whose points all coincide can end up with no segments, and is removed here.
    std::erase_if(shape.contours, [](const Contour& c) { return c.edges.empty(); });
    return true;
}

bool getFontMetrics(FontMetrics& metrics, FontHandle* font, FontCoordinateScaling scaling) {
    if (font == nullptr) return false;
    FT_Face face = font->face;
    double scale = scaleOf(face, scaling);
    metrics.emSize = face->units_per_EM * scale;
    metrics.ascenderY = face->ascender * scale;
    metrics.descenderY = face->descender * scale;
    metrics.lineHeight = face->height * scale;
    metrics.underlineY = face->underline_position * scale;
    metrics.underlineThickness = face->underline_thickness * scale;
    return true;
}

} // namespace fieldgen
