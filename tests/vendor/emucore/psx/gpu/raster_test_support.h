// Helpers of the rasterizer tests: a core prepared for drawing, vertices, and the member table by name.
#pragma once

#include "emucore/psx/gpu/gpu_raster.h"
#include "gpu_test_support.h"
#include "raster_reference.h"

#include <cstring>
#include <string>

namespace gpu_test {

inline PolyVertex vertex(int32_t x, int32_t y, int32_t u = 0, int32_t v = 0, int32_t r = 128, int32_t g = 128,
                         int32_t b = 128) {
    return PolyVertex{x, y, u, v, r, g, b, {static_cast<float>(x), static_cast<float>(y), 1.0f}};
}

inline const FlatRasterMember& flatMember(const std::string& triangleName) {
    for (const FlatRasterMember& m : kFlatRasterMembers)
        if (triangleName == m.triangleName) return m;
    ADD_FAILURE() << "no member " << triangleName;
    return kFlatRasterMembers[0];
}

inline RasterMember modelMember(const FlatRasterMember& m) {
    return RasterMember{m.textured != 0, m.blend, m.modulated != 0, m.mode, m.maskEval != 0};
}

// Draws through the product member.
inline void drawFlat(const FlatRasterMember& m, PolyVertex* v, bool perspective = false) {
    if (m.textured != 0)
        m.triangle1(&GPU, v, perspective);
    else
        m.triangle0(&GPU, v);
}

// A powered core with the whole VRAM as drawing area, no dithering, drawing to the displayed area allowed.
struct RasterFixture : GpuFixture {
    void SetUp() override {
        GpuFixture::SetUp();
        GPU.ClipX0 = 0;
        GPU.ClipY0 = 0;
        GPU.ClipX1 = 1023;
        GPU.ClipY1 = 511;
        GPU.dfe = 1;
        GPU.DrawTimeAvail = 0;
    }
};

} // namespace gpu_test
