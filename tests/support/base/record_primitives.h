#pragma once
// Frame-record primitives the record planner and record rasterizer tests build their scenes from.
#include "psx/present/frame_record.h"

#include <cstdint>

namespace zentrix::test {

// A draw state whose clip is all of VRAM, in 15-bit direct colour.
inline psx::present::RecordDrawState wholeVramArea() {
    psx::present::RecordDrawState ds;
    ds.areaX1 = 1023;
    ds.areaY1 = 511;
    ds.mode = 2;
    return ds;
}

// An untextured sprite of w x h at (x, y), clipped to all of VRAM.
inline psx::present::DrawPrimitive spriteRecord(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    psx::present::DrawPrimitive p;
    p.kind = 2;
    p.vertexCount = 1;
    p.vertices[0].x = x;
    p.vertices[0].y = y;
    p.width = w;
    p.height = h;
    p.drawState = wholeVramArea();
    return p;
}

} // namespace zentrix::test
