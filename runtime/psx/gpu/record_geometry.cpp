/*
 * Answers geometric questions about recorded entries, mostly with integer rectangles whose right
 * and bottom edges are exclusive. entryWrittenRect picks the entry's kind and yields the box it
 * writes, which entryWritesRect then tests against a caller's rectangle. axisRectangle likewise
 * branches on the primitive's kind and leaves four-vertex polygons to a corner test. The functions
 * share no state, so they can be called in any order.
 */
#include "psx/gpu/record_geometry.h"

#include <algorithm>

namespace psx::gpu {

using psx::present::DrawPrimitive;

namespace {

constexpr std::int32_t kVramWidth = 1024;
constexpr std::int32_t kVramHeight = 512;
constexpr std::uint8_t kPolygon = 0, kLine = 1, kSprite = 2;

// The vertices a primitive really has; a corrupt count never reads past the array.
std::int32_t vertexCount(const DrawPrimitive& prim) {
    return std::clamp(prim.vertexCount, 0, static_cast<std::int32_t>(prim.vertices.size()));
}

// Takes the vertices in any order, provided each sits on a different corner of their common box.
// Right and bottom are the vertices' own coordinates, without the extra pixel a line gets.
std::optional<AxisRectangle> polygonRectangle(const DrawPrimitive& prim) {
    if (prim.vertexCount != 4) return std::nullopt;
    float px[4], py[4];
    for (int i = 0; i < 4; ++i) {
        px[i] = static_cast<float>(prim.vertices[i].x) + prim.vertices[i].subX;
        py[i] = static_cast<float>(prim.vertices[i].y) + prim.vertices[i].subY;
    }
    // Indices are kept rather than values, so the result can give the whole and sub-pixel parts of
    // an extreme vertex separately.
    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (int i = 1; i < 4; ++i) {
        if (px[i] < px[minX]) minX = i;
        if (px[i] > px[maxX]) maxX = i;
        if (py[i] < py[minY]) minY = i;
        if (py[i] > py[maxY]) maxY = i;
    }
    bool corners[2][2] = {};
    for (int i = 0; i < 4; ++i) {
        // Exact float comparison works because the extremes are elements of these same arrays.
        // With (0,0), (8,0), (0,8), (4,8) the last x is neither 0 nor 8, so the shape is refused;
        // a quad of no width puts two vertices on one corner and is refused too.
        int cx = px[i] == px[minX] ? 0 : (px[i] == px[maxX] ? 1 : -1);
        int cy = py[i] == py[minY] ? 0 : (py[i] == py[maxY] ? 1 : -1);
        if (cx < 0 || cy < 0 || corners[cx][cy]) return std::nullopt;
        corners[cx][cy] = true;
    }
    const auto& v = prim.vertices;
    return AxisRectangle{v[minX].x,    v[minY].y,    v[maxX].x,    v[maxY].y,
                         v[minX].subX, v[minY].subY, v[maxX].subX, v[maxY].subY};
}

} // namespace

RecordRect clampedVramRect(VramRect rect) {
    RecordRect out;
    out.x0 = std::clamp(rect.x, 0, kVramWidth);
    out.y0 = std::clamp(rect.y, 0, kVramHeight);
    // The sum is taken in 64 bits so that a large width cannot overflow, and the lower bound
    // out.x0 keeps the right edge from falling left of the left one. x = -8 with width 20 gives 0
    // to 12; x = 1000 with width 100 gives 1000 to 1024.
    out.x1 = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(rect.x) + rect.width, out.x0, kVramWidth));
    out.y1 = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(rect.y) + rect.height, out.y0, kVramHeight));
    return out;
}

bool rectsOverlap(const RecordRect& a, const RecordRect& b) {
    // Strict comparisons, as the far edges are exclusive: 0 to 8 and 8 to 16 only touch.
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

RecordRect primitiveBounds(const DrawPrimitive& prim) {
    const auto& v0 = prim.vertices[0];
    if (prim.kind == kSprite) return {v0.x, v0.y, v0.x + prim.width, v0.y + prim.height};
    std::int32_t n = vertexCount(prim);
    if (n < 2) return {v0.x, v0.y, v0.x + 1, v0.y + 1};
    RecordRect r{v0.x, v0.y, v0.x, v0.y};
    for (std::int32_t i = 1; i < n; ++i) {
        r.x0 = std::min(r.x0, prim.vertices[i].x);
        r.x1 = std::max(r.x1, prim.vertices[i].x);
        r.y0 = std::min(r.y0, prim.vertices[i].y);
        r.y1 = std::max(r.y1, prim.vertices[i].y);
    }
    // Vertex coordinates are inclusive, so vertices at x 10 and 20 span 10 to 21.
    r.x1 += 1;
    r.y1 += 1;
    return r;
}

std::optional<AxisRectangle> axisRectangle(const DrawPrimitive& prim) {
    const auto& v = prim.vertices;
    switch (prim.kind) {
    case kSprite:
        return AxisRectangle{v[0].x, v[0].y, v[0].x + prim.width, v[0].y + prim.height};
    case kLine: {
        const auto& a = v[0];
        const auto& b = v[1];
        if (a.subX != 0.0f || a.subY != 0.0f || b.subX != 0.0f || b.subY != 0.0f) return std::nullopt;
        if (a.x != b.x && a.y != b.y) return std::nullopt;
        // A line from (5,3) to (12,3) becomes 5, 3, 13, 4: one pixel thick.
        return AxisRectangle{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1,
                             std::max(a.y, b.y) + 1};
    }
    case kPolygon:
        return polygonRectangle(prim);
    default:
        return std::nullopt;
    }
}

std::optional<RecordRect> entryWrittenRect(const psx::present::RecordEntry& entry) {
    using namespace psx::present;
    if (const auto* prim = std::get_if<DrawPrimitive>(&entry)) return drawBounds(*prim);
    if (const auto* fill = std::get_if<VramFill>(&entry))
        return clampedVramRect({fill->x, fill->y, fill->width, fill->height});
    if (const auto* upload = std::get_if<VramUpload>(&entry))
        return clampedVramRect({upload->x, upload->y, upload->width, upload->height});
    if (const auto* copy = std::get_if<VramCopy>(&entry)) {
        // A copy onto its own place writes what is already there.
        if (copy->dstX == copy->srcX && copy->dstY == copy->srcY) return std::nullopt;
        return clampedVramRect({copy->dstX, copy->dstY, copy->width, copy->height});
    }
    return std::nullopt;
}

bool entryWritesRect(const psx::present::RecordEntry& entry, const RecordRect& rect) {
    auto written = entryWrittenRect(entry);
    return written && rectsOverlap(*written, rect);
}

bool drawAreaSpansBuffer(const psx::present::RecordDrawState& state, const RecordRect& rect) {
    if (rect.empty()) return false;
    // areaX1 is inclusive: an area of 0 to 319 matches a rectangle of 0 to 320. Columns must match
    // exactly, while rows need only overlap.
    if (state.areaX0 != rect.x0 || state.areaX1 + 1 != rect.x1) return false;
    // The area's rows are [y0, min(y1, 511)], which is no row at all when y0 lies below that end.
    const std::int32_t rowsEnd = std::min<std::int32_t>(state.areaY1, 511);
    if (state.areaY0 > rowsEnd) return false;
    return state.areaY0 < rect.y1 && rect.y0 <= rowsEnd;
}

} // namespace psx::gpu
