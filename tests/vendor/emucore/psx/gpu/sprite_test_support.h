// Helpers of the sprite rasterizer tests: members by name and through their shapes, the model's view of a
// member, and a draw on the core and the model at once with the comparison of everything a sprite changes.
#pragma once

#include "emucore/psx/gpu/gpu_sprite.h"
#include "raster_test_support.h"

#include <cstring>
#include <sstream>
#include <string>

namespace gpu_test {

inline const SpriteRasterMember& spriteMember(const std::string& name) {
    for (const SpriteRasterMember& m : kSpriteRasterMembers)
        if (name == m.name) return m;
    ADD_FAILURE() << "no member " << name;
    return kSpriteRasterMembers[0];
}

inline RasterMember spriteModelMember(const SpriteRasterMember& m) {
    return RasterMember{m.textured != 0, m.blend, m.modulated != 0, m.mode, m.maskEval != 0};
}

struct SpriteCall {
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint8_t u = 0, v = 0;
    uint32_t colour = 0;
};

inline std::string describe(const SpriteRasterMember& m, const SpriteCall& c) {
    std::ostringstream out;
    out << m.name << " at " << c.x << "," << c.y << " size " << c.w << "x" << c.h << " uv " << int{c.u} << ","
        << int{c.v} << " colour 0x" << std::hex << c.colour << std::dec << "; clip " << GPU.ClipX0 << ","
        << GPU.ClipY0 << "-" << GPU.ClipX1 << "," << GPU.ClipY1;
    return out.str();
}

// Draws through the product member.
inline void drawSprite(const SpriteRasterMember& m, const SpriteCall& c) {
    if (m.textured == 0)
        m.untextured(&GPU, c.x, c.y, c.w, c.h, c.colour);
    else if (m.modulated == 0)
        m.raw(&GPU, c.x, c.y, c.w, c.h, c.u, c.v);
    else
        m.modulatedTexels(&GPU, c.x, c.y, c.w, c.h, c.u, c.v, c.colour);
}

// Whether the core and the model agree on VRAM, the texture cache and the charge (the model counts its
// charge up from the core's budget at capture).
inline ::testing::AssertionResult sameAsModel(const RasterReference& model, int64_t budgetAtCapture) {
    if (int64_t{GPU.DrawTimeAvail} != budgetAtCapture - model.drawTime)
        return ::testing::AssertionFailure()
               << "charge " << budgetAtCapture - GPU.DrawTimeAvail << ", model " << model.drawTime;
    for (uint32_t i = 0; i < 256; ++i)
        if (GPU.TexCache[i].Tag != model.texTag[i] ||
            std::memcmp(GPU.TexCache[i].Data, model.texData[i], 8) != 0)
            return ::testing::AssertionFailure() << "texture cache entry " << i;
    if (std::memcmp(GPU.GPURAM, model.vram.data(), kGpuVramWords * 2) != 0) {
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            if (GPU.GPURAM[i] != model.vram[i])
                return ::testing::AssertionFailure()
                       << "VRAM differs at column " << i % 1024 << ", row " << i / 1024 << ": 0x" << std::hex
                       << GPU.GPURAM[i] << ", model 0x" << model.vram[i];
    }
    return ::testing::AssertionSuccess();
}

// Draws one sprite on the core and on a model captured just before, and compares.
inline ::testing::AssertionResult drawOnBoth(const SpriteRasterMember& m, const SpriteCall& c) {
    static RasterReference model;
    model.captureFrom(GPU);
    model.drawTime = 0;
    const int64_t budget = GPU.DrawTimeAvail;
    drawSprite(m, c);
    model.drawSprite(spriteModelMember(m), m.flipX != 0, m.flipY != 0, c.x, c.y, c.w, c.h, c.u, c.v,
                     c.colour);
    ::testing::AssertionResult same = sameAsModel(model, budget);
    if (!same) same << " (" << describe(m, c) << ")";
    return same;
}

} // namespace gpu_test
