/*
 * Redraws the sprites and polygons of a frame record that sample a logo texture and returns the
 * pixels they mark as an RGBA image. Primitives are chosen by texture page and CLUT, and the union
 * of their clipped boxes becomes the drawing offset, the area blanked beforehand and the size of
 * the image. The chosen primitives are turned back into GP0 words in record order, so overlaps
 * come out as in the frame. The scratch device sets bit 15 on what it draws, and the readback uses
 * that bit to tell logo from blank.
 */
#include "psx/present/drawn_logo.h"

#include "psx/gpu/gpu_device.h"

#include <algorithm>
#include <vector>

namespace psx::present {
namespace {

// VRAM size in halfwords, one per 16-bit pixel; both the clip limits and the row stride of the
// readback rest on it.
constexpr std::int32_t kVramWidth = 1024;
constexpr std::int32_t kVramHeight = 512;

// A CLUT id packs x in units of 16 pixels in its low 6 bits and the row in the next 9. For example
// 0x7C85 gives x = 5 * 16 = 80 and y = 498.
bool matches(const DrawPrimitive& p, const LogoTexture& logo) {
    if (logo.pageX != p.drawState.pageX || logo.pageY != p.drawState.pageY) return false;
    if (!logo.hasClut) return true;
    return logo.clutX == std::int32_t(p.clut & 0x3F) * 16 &&
           logo.clutY == std::int32_t((p.clut >> 6) & 0x1FF);
}

// Half-open rectangle: x1 and y1 lie one past the last pixel. Clipping may leave x0 above x1,
// which also counts as empty.
struct Box {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Kind 2 is a corner plus a size; other kinds take the bounds of their vertices. The result is cut
// to the drawing area and to VRAM, so drawnLogo can index VRAM with it unchecked.
Box clippedBox(const DrawPrimitive& p) {
    Box b;
    if (p.kind == 2) {
        b = {p.vertices[0].x, p.vertices[0].y, p.vertices[0].x + p.width, p.vertices[0].y + p.height};
    } else {
        // Bounded by the four vertices a primitive holds: a larger count would read past them.
        const int n = std::clamp(p.vertexCount, 1, 4);
        b = {p.vertices[0].x, p.vertices[0].y, p.vertices[0].x, p.vertices[0].y};
        for (int i = 1; i < n; ++i) {
            b.x0 = std::min(b.x0, p.vertices[std::size_t(i)].x);
            b.y0 = std::min(b.y0, p.vertices[std::size_t(i)].y);
            b.x1 = std::max(b.x1, p.vertices[std::size_t(i)].x);
            b.y1 = std::max(b.y1, p.vertices[std::size_t(i)].y);
        }
    }
    const RecordDrawState& s = p.drawState;
    b.x0 = std::max<std::int32_t>({b.x0, s.areaX0, 0});
    b.y0 = std::max<std::int32_t>({b.y0, s.areaY0, 0});
    // The drawing area's last column and row are inclusive, so one is added: areaX1 = 319 gives an
    // end of 320.
    b.x1 = std::min({b.x1, s.areaX1 + 1, kVramWidth});
    b.y1 = std::min({b.y1, s.areaY1 + 1, kVramHeight});
    return b;
}

std::uint32_t colourOf(const RecordVertex& v) {
    return std::uint32_t(v.r) | std::uint32_t(v.g) << 8 | std::uint32_t(v.b) << 16;
}

// Keeps a coordinate inside its bit field, as a negative or oversized one would spill into the
// neighbouring field or the command byte.
std::uint32_t clampTo(std::int32_t value, std::int32_t hi) {
    return static_cast<std::uint32_t>(std::clamp(value, 0, hi));
}

// The GP0 words that draw one selected primitive with the union box's corner as the drawing offset.
void replayWords(const DrawPrimitive& p, const Box& box, std::vector<std::uint32_t>& out) {
    const RecordDrawState& s = p.drawState;
    const std::uint32_t pageBits = std::uint32_t(s.pageX / 64) & 0xF;
    const std::uint32_t blend = std::uint32_t(s.blend) & 3;
    const std::uint32_t depth = std::uint32_t(s.mode) & 3;
    // A GP0 rectangle carries no texture page, so it is set here. Page (640, 256) with blend 1 and
    // depth 1 gives 0xA | 0x10 | 0x20 | 0x80, hence 0xE10004BA when nothing is flipped.
    out.push_back(0xE1000400u | pageBits | (s.pageY / 256 == 1 ? 0x10u : 0u) | blend << 5 | depth << 7 |
                  (p.flipX ? 1u << 12 : 0u) | (p.flipY ? 1u << 13 : 0u));
    out.push_back(0xE2000000u | (std::uint32_t(s.windowMaskX) & 0x1F) |
                  (std::uint32_t(s.windowMaskY) & 0x1F) << 5 | (std::uint32_t(s.windowOffsetX) & 0x1F) << 10 |
                  (std::uint32_t(s.windowOffsetY) & 0x1F) << 15);
    out.push_back(0xE3000000u | clampTo(s.areaX0, kVramWidth - 1) | clampTo(s.areaY0, kVramHeight - 1) << 10);
    out.push_back(0xE4000000u | clampTo(s.areaX1, kVramWidth - 1) | clampTo(s.areaY1, kVramHeight - 1) << 10);
    // The offset cancels the subtraction in `position`: with x0 = 200, a vertex at 230 is sent as
    // 30 and lands at 230 again. The drawing area words and the readback can therefore stay in
    // VRAM coordinates.
    out.push_back(0xE5000000u | (std::uint32_t(box.x0) & 0x7FF) | (std::uint32_t(box.y0) & 0x7FF) << 11);
    const auto position = [&](const RecordVertex& v) {
        // Clipping can leave a vertex outside the box; the mask then keeps the 11-bit two's
        // complement form, so -5 is sent as 0x7FB.
        return (std::uint32_t(v.y - box.y0) & 0x7FF) << 16 | (std::uint32_t(v.x - box.x0) & 0x7FF);
    };
    const auto uv = [](const RecordVertex& v) { return std::uint32_t(v.u) | std::uint32_t(v.v) << 8; };
    if (p.kind == 2) {
        // Textured rectangle of free size. Bit 24 takes the texel colour unmodulated and bit 25
        // turns on semi-transparency; the colour fills the 24 bits below, so the sums never carry.
        out.push_back(0x64000000u + (p.modulated ? 0u : 1u << 24) + (p.semiTransparent ? 1u << 25 : 0u) +
                      colourOf(p.vertices[0]));
        out.push_back(position(p.vertices[0]));
        out.push_back(std::uint32_t(p.clut) << 16 | uv(p.vertices[0]));
        out.push_back((std::uint32_t(p.height) & 0xFFFF) << 16 | (std::uint32_t(p.width) & 0xFFFF));
        return;
    }
    // A GP0 polygon takes three or four vertices: any other count would read past the four held or leave
    // the command waiting for words that the next primitive's commands would fill.
    const int n = p.vertexCount == 4 ? 4 : 3;
    // Starts from an opaque, modulated, flat triangle and adds option bits: a gouraud quad becomes
    // 0x3C in the top byte.
    out.push_back(0x24000000u | colourOf(p.vertices[0]) | (n == 4 ? 0x08000000u : 0u) |
                  (p.semiTransparent ? 0x02000000u : 0u) | (p.modulated ? 0u : 0x01000000u) |
                  (p.gouraud ? 0x10000000u : 0u));
    const std::uint32_t pageAttribute =
        0x400u | pageBits | (s.pageY >= 256 ? 0x10u : 0u) | blend << 5 | depth << 7;
    for (int i = 0; i < n; ++i) {
        const RecordVertex& v = p.vertices[std::size_t(i)];
        // The first vertex's colour already travels in the command word, so a gouraud polygon
        // sends a colour word before the later vertices alone.
        if (p.gouraud && i > 0) out.push_back(colourOf(v));
        out.push_back(position(v));
        // The upper half of the UV word holds the CLUT at the first vertex and the texture page at
        // the second; later ones leave it zero.
        const std::uint32_t high = i == 0 ? std::uint32_t(p.clut) : i == 1 ? pageAttribute : 0u;
        out.push_back(high << 16 | uv(v));
    }
}

// Repeats the top three bits at the bottom so the full range is reached: 31 becomes 255, 16
// becomes 132 and 0 stays 0.
std::uint8_t expand5(std::uint32_t v) {
    return static_cast<std::uint8_t>((v << 3) | (v >> 2));
}

} // namespace

std::optional<psx::host::LogoImage> drawnLogo(const FrameRecord& record, std::span<const std::uint16_t> vram,
                                              std::span<const LogoTexture> logos) {
    std::vector<const DrawPrimitive*> selected;
    // Starts inside out, so the first visible box replaces it, and it still counts as empty if no
    // box is visible.
    Box all{kVramWidth, kVramHeight, 0, 0};
    for (const RecordEntry& entry : record.entries) {
        const auto* p = std::get_if<DrawPrimitive>(&entry);
        if (p == nullptr || !p->textured || p->kind == 1) continue;
        if (std::none_of(logos.begin(), logos.end(),
                         [&](const LogoTexture& logo) { return matches(*p, logo); }))
            continue;
        selected.push_back(p);
        const Box b = clippedBox(*p);
        // A primitive clipped away entirely stays selected but must not stretch the union box.
        if (b.empty()) continue;
        all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
               std::max(all.y1, b.y1)};
    }
    if (selected.empty() || all.empty()) return std::nullopt;
    // The copy below reads the whole VRAM: a shorter span would be read past its end.
    if (vram.size() < std::size_t(kVramWidth) * kVramHeight) return std::nullopt;

    // The copy comes first: the machine's VRAM lives in the process-wide GPU core, which the scratch
    // device takes over once it is bound.
    std::vector<std::uint16_t> pixels(vram.begin(), vram.begin() + std::ptrdiff_t(kVramWidth) * kVramHeight);
    const std::int32_t W = all.x1 - all.x0, H = all.y1 - all.y0;
    std::vector<std::uint32_t> words;
    for (const DrawPrimitive* p : selected)
        replayWords(*p, all, words);

    psx::host::LogoImage image;
    bool any = false;
    {
        // The scope bounds the device's life: `drawn` is a view of its VRAM, so the image is
        // filled before the block ends.
        psx::gpu::GpuDevice scratch;
        scratch.loadImage({0, 0, kVramWidth, kVramHeight}, pixels, 0);
        // Blanking the box clears bit 15 of what the machine had there, so old picture content
        // cannot pass for logo. Semi-transparent primitives blend with black as a result.
        scratch.loadImage({all.x0, all.y0, W, H},
                          std::vector<std::uint16_t>(std::size_t(W) * std::size_t(H), 0), 0);
        const psx::gpu::Gp0Origin origin{};
        // Bit 0 forces bit 15 on in pixels drawn from here on. Bit 1 stays clear, so marked pixels
        // are not protected and later primitives can still cover earlier ones.
        scratch.gp0(0xE6000001u, origin);
        for (const std::uint32_t word : words)
            scratch.gp0(word, origin);
        const std::span<const std::uint16_t> drawn = scratch.vram();
        image.width = W;
        image.height = H;
        image.rgba.assign(std::size_t(W) * std::size_t(H) * 4u, 0);
        for (std::int32_t r = 0; r < H; ++r) {
            for (std::int32_t c = 0; c < W; ++c) {
                const std::uint32_t p = drawn[std::size_t(all.y0 + r) * kVramWidth + std::size_t(all.x0 + c)];
                // Pixels not drawn, such as fully transparent texels, keep the blanked zero and
                // stay transparent in the image.
                if ((p & 0x8000u) == 0) continue;
                any = true;
                std::uint8_t* out = &image.rgba[(std::size_t(r) * std::size_t(W) + std::size_t(c)) * 4u];
                out[0] = expand5(p & 0x1F);
                out[1] = expand5((p >> 5) & 0x1F);
                out[2] = expand5((p >> 10) & 0x1F);
                out[3] = 255;
            }
        }
    }
    if (!any) return std::nullopt;
    return image;
}

} // namespace psx::present
