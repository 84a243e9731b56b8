#pragma once
// One field of frame-record work for the record benchmarks (the planner's and the rasterizer's): a fill of
// the 320x240 picture, then primitives over it, about 70 % triangles and quads, 20 % sprites and 10 %
// lines; half of them textured through 8-bit CLUTs, one in ten semi-transparent. The field is the same for
// the same shape: the random stream is seeded with a constant.
#include "psx/present/frame_record.h"

#include <cstdint>
#include <random>

namespace zentrix::bench {

struct RecordFieldShape {
    int primitives = 3000;
    std::uint64_t sequence = 0;
    int spread = 40;        // the vertices lie within this many pixels of their primitive's centre
    bool subPixels = false; // vertices carry sub-pixel offsets (they move quads at scales above 1)
    int uploadEvery = 0;    // a 64x64 upload beside the picture after primitives 0, n, 2n...; 0 for none
};

inline psx::present::FrameRecord recordField(const RecordFieldShape& shape) {
    using psx::present::DrawPrimitive;
    using psx::present::FrameRecord;
    std::mt19937 rng(7);
    auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    FrameRecord rec;
    rec.sequence = shape.sequence;
    rec.clutPool.assign(256 * 8, 0x4210);
    if (shape.uploadEvery > 0) rec.uploadPool.assign(64 * 64, 0);
    rec.entries.push_back(psx::present::VramFill{0, 0, 320, 240, 0x1234});
    psx::present::RecordDrawState ds;
    ds.areaX1 = 319;
    ds.areaY1 = 239;
    ds.pageX = 640;
    ds.mode = 1;
    for (int i = 0; i < shape.primitives; ++i) {
        DrawPrimitive p;
        const int pick = in(0, 9);
        p.kind = pick < 7 ? 0 : pick < 9 ? 2 : 1;
        p.vertexCount = p.kind == 0 ? (pick < 4 ? 4 : 3) : p.kind == 1 ? 2 : 1;
        p.textured = p.kind != 1 && pick % 2 == 0;
        p.gouraud = p.kind != 2 && !p.textured;
        p.semiTransparent = pick == 3;
        p.width = in(8, 32);
        p.height = in(8, 32);
        const int cx = in(0, 320), cy = in(0, 240), size = in(4, shape.spread);
        for (auto& v : p.vertices) {
            v.x = cx + in(-size, size);
            v.y = cy + in(-size, size);
            v.r = static_cast<std::uint8_t>(in(0, 255));
            v.u = static_cast<std::uint8_t>(in(0, 255));
            v.v = static_cast<std::uint8_t>(in(0, 255));
            if (shape.subPixels) {
                v.subX = static_cast<float>(in(-100, 100)) / 128.0f;
                v.subY = static_cast<float>(in(-100, 100)) / 128.0f;
            }
        }
        p.drawState = ds;
        p.clutIndex = p.textured ? static_cast<std::uint32_t>(in(0, 7) * 256) : FrameRecord::kNoClut;
        rec.entries.push_back(p);
        if (shape.uploadEvery > 0 && i % shape.uploadEvery == 0)
            rec.entries.push_back(psx::present::VramUpload{in(640, 960), in(0, 448), 64, 64});
    }
    return rec;
}

} // namespace zentrix::bench
