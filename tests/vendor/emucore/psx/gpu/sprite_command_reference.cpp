// The sprite command model: the member chosen from the command byte, the blend row, the texture mode and the
// mask evaluation, the words decoded with 64-bit sums and a modulo wrap of the position, the charges, the
// CLUT step, the flip and neutral-colour choices, and the drawing through the sprite model.
#include "polygon_reference.h"

#include <algorithm>

namespace gpu_test {
namespace {

// The low 11 bits of a sum, read as a signed 11-bit number.
int32_t wrap11(int64_t sum) {
    const int64_t low = ((sum % 2048) + 2048) % 2048;
    return static_cast<int32_t>(low >= 1024 ? low - 2048 : low);
}

} // namespace

void PolygonReference::sprite(const uint32_t* w, uint32_t spriteFlip) {
    const uint32_t command = w[0] >> 24;
    const bool textured = (command & 4) != 0;
    const uint32_t size = (command >> 3) & 3;
    RasterMember m;
    m.textured = textured;
    m.blend = (command & 2) != 0 ? static_cast<int>(abr) + 1 : 0;
    m.modulated = textured && (command & 1) == 0;
    m.mode = textured ? static_cast<int>(std::min<uint32_t>(raster.texMode, 2)) : 0;
    m.maskEval = maskEval;

    raster.drawTime += 2 + 16;
    const uint32_t colour = w[0] & 0xFFFFFF;
    const uint32_t texture = textured ? w[2] : 0;
    if (textured && m.mode == 0) raster.loadClut4(texture >> 16);
    if (textured && m.mode == 1) raster.loadClut8(texture >> 16);

    int32_t width = 0, height = 0;
    if (size == 0) {
        const uint32_t word = w[textured ? 3 : 2];
        width = static_cast<int32_t>(word % 1024);
        height = static_cast<int32_t>((word >> 16) % 512);
    } else {
        width = height = size == 1 ? 1 : size == 2 ? 8 : 16;
    }
    const int32_t x = wrap11(int64_t{w[1] & 0xFFFF} + offsX);
    const int32_t y = wrap11(int64_t{w[1] >> 16} + offsY);

    SpriteChoice& choice = lastSprite;
    choice = SpriteChoice{};
    choice.flipX = (spriteFlip & 0x1000) != 0;
    choice.flipY = (spriteFlip & 0x2000) != 0;
    if (m.modulated && colour == 0x808080) {
        m.modulated = false;
        choice.neutral = true;
    }
    choice.member = m;
    choice.x = x;
    choice.y = y;
    choice.w = width;
    choice.h = height;
    raster.drawSprite(m, choice.flipX, choice.flipY, x, y, width, height, texture & 0xFF, (texture >> 8) & 0xFF,
                      colour);
}

} // namespace gpu_test
