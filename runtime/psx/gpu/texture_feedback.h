#pragma once
// Render-to-texture detection while a record is built. The host renderer replays primitives at a higher
// resolution, so it cannot sample texels that earlier primitives of the same field drew: those texels do
// not exist in VRAM form there. TextureFeedback keeps a bit map of the VRAM texels drawn or filled since the
// map was last cleared: at a change of texture page, and at the VRAM transfers, cache flushes and resets at
// which the record tap clears it (after the tap loses step, all of VRAM counts as drawn). The record tap asks
// after every primitive whether it sampled any of them, and if so replaces it by an upload of what the GPU
// core produced.
//
// Game thread only.
#include "psx/platform/blob_codec.h"
#include "psx/present/frame_record.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace psx::gpu {

struct RecordRect {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // half-open
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    // Grows to hold r. An empty rectangle holds nothing, so uniting into one takes r as it is.
    void unite(const RecordRect& r) {
        if (r.empty()) return;
        if (empty()) {
            *this = r;
            return;
        }
        x0 = std::min(x0, r.x0);
        y0 = std::min(y0, r.y0);
        x1 = std::max(x1, r.x1);
        y1 = std::max(y1, r.y1);
    }
    friend bool operator==(const RecordRect&, const RecordRect&) = default;
};

// A half-open run of VRAM columns; hi may pass 1024 for a run that wraps to column 0.
struct ColumnRun {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
};

// One bit per VRAM halfword: row y is words y * 16 .. y * 16 + 15, column x bit x % 64 of word y * 16 + x
// / 64.
//
// The last few marks are held as rectangles and written into the bits only when more come than a test
// should scan, when a clear must take a loaded map's stray bits in their rows, or when the map is saved
// (settle): a record's texture page changes every few primitives, each change clears the map, and most
// marks were cleared again before anything read them. A test reads both, so the map holds the union of its
// bits and its pending rectangles; read the bits themselves only after settle.
struct VramBitmap {
    static constexpr std::uint32_t kPendingCapacity = 16;

    std::array<std::uint64_t, 8192> bits{};
    std::array<std::uint64_t, 8> dirtyRows{};
    // Holds every set bit (the bounds of the marks written since the last clear; all of VRAM after setAll,
    // load, and a clear that leaves a loaded map's stray bits): a test outside it is answered without
    // reading the bits. Marks reach the bits through settle alone.
    RecordRect marked{};
    // A loaded map may hold bits in rows it does not call dirty, which clear leaves set until a mark makes
    // their row dirty.
    bool strays = false;
    // Marks not yet in the bits, clipped to VRAM and none empty.
    std::uint32_t pendingCount = 0;
    std::array<RecordRect, kPendingCapacity> pending{};
    // The union of the pending marks (empty when none): most primitives sample texels far from what the
    // field drew, and one test of it answers them without a pass over the marks.
    RecordRect pendingReach{};

    void clear();
    void setAll();
    void mark(RecordRect rect) {
        rect.x0 = std::max(rect.x0, 0);
        rect.y0 = std::max(rect.y0, 0);
        rect.x1 = std::min(rect.x1, 1024);
        rect.y1 = std::min(rect.y1, 512);
        if (rect.empty()) return;
        if (pendingCount == kPendingCapacity) settle();
        pending[pendingCount++] = rect;
        pendingReach.unite(rect);
    }
    void settle();
    bool any(std::int32_t row, std::int32_t lo, std::int32_t hi) const;
    bool load(psx::platform::BlobReader& reader);

private:
    void write(const RecordRect& rect);
};

// The VRAM rectangle a primitive can write, clipped to its drawing area and VRAM; all 0 when empty.
RecordRect drawBounds(const psx::present::DrawPrimitive& primitive);

// [x0, x1) x [y0, y1) clipped to a drawing area and VRAM; all 0 when empty.
inline RecordRect clippedDrawBounds(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                                    const psx::present::RecordDrawState& s) {
    x0 = std::max<std::int64_t>({x0, s.areaX0, 0});
    y0 = std::max<std::int64_t>({y0, s.areaY0, 0});
    x1 = std::min<std::int64_t>({x1, std::int64_t{s.areaX1} + 1, 1024});
    y1 = std::min<std::int64_t>({y1, std::int64_t{s.areaY1} + 1, 512});
    if (x0 >= x1 || y0 >= y1) return {};
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1),
            static_cast<std::int32_t>(y1)};
}

// clippedDrawBounds of coordinates a primitive's vertices give, which 32 bits hold.
inline RecordRect clippedReach(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                               const psx::present::RecordDrawState& s) {
    const std::int32_t left = s.areaX0 > 0 ? s.areaX0 : 0, top = s.areaY0 > 0 ? s.areaY0 : 0;
    const std::int32_t right = s.areaX1 + 1 < 1024 ? s.areaX1 + 1 : 1024;
    const std::int32_t bottom = s.areaY1 + 1 < 512 ? s.areaY1 + 1 : 512;
    x0 = x0 > left ? x0 : left;
    y0 = y0 > top ? y0 : top;
    x1 = x1 < right ? x1 : right;
    y1 = y1 < bottom ? y1 : bottom;
    if (x0 >= x1 || y0 >= y1) return {};
    return {x0, y0, x1, y1};
}

// drawBounds of a polygon or line of N vertices, for a builder that knows N. The record tap asks it, or
// spriteDrawBounds, of every primitive it builds: its coordinates (11 bits and an 11-bit offset, a sprite's
// 10-bit size) are worked in 32 bits and clipped with plain compares, which the tap takes inline.
template <std::size_t N>
inline RecordRect vertexDrawBounds(const psx::present::DrawPrimitive& p) {
    std::int32_t x0 = p.vertices[0].x, y0 = p.vertices[0].y, x1 = x0, y1 = y0;
    for (std::size_t i = 1; i < N; ++i) {
        const auto& v = p.vertices[i];
        x0 = v.x < x0 ? v.x : x0;
        y0 = v.y < y0 ? v.y : y0;
        x1 = v.x > x1 ? v.x : x1;
        y1 = v.y > y1 ? v.y : y1;
    }
    return clippedReach(x0, y0, x1 + 1, y1 + 1, p.drawState);
}

// drawBounds of a sprite.
inline RecordRect spriteDrawBounds(const psx::present::DrawPrimitive& p) {
    const std::int32_t x0 = p.vertices[0].x, y0 = p.vertices[0].y;
    return clippedReach(x0, y0, x0 + p.width, y0 + p.height, p.drawState);
}
// The texture coordinates a primitive samples, [u0, u1) x [v0, v1).
RecordRect texelBox(const psx::present::DrawPrimitive& primitive);

class TextureFeedback {
public:
    void invalidate() { map.clear(); }
    void invalidateAll() { map.setAll(); }
    void texturePage(const psx::present::RecordDrawState& state, bool texDisable);
    void written(RecordRect rect) { map.mark(rect); }
    bool drawn(const psx::present::DrawPrimitive& primitive) { return drawn(primitive, drawBounds(primitive)); }
    // The same, with the primitive's drawBounds already worked out.
    bool drawn(const psx::present::DrawPrimitive& primitive, const RecordRect& bounds) {
        map.mark(bounds);
        return primitive.textured && overlapsSampled(primitive);
    }
    bool overlapsSampled(const psx::present::DrawPrimitive& primitive) const;
    bool testWrapped(std::int32_t row, ColumnRun run) const;
    // Settles the map first: the stored form holds the bits alone.
    void save(psx::platform::BlobWriter& writer);
    bool load(psx::platform::BlobReader& reader);

    VramBitmap map;
    std::int32_t pageX = 0;
    std::int32_t pageY = 0;
    bool wide = false;
    bool texDisable = false;
};

} // namespace psx::gpu
