/*
 * Runs a record raster plan on the CPU, one pixel at a time, to give the image its shading rules
 * define. Batches execute in order: quads write to a plane's target while every read comes from a
 * snapshot, and after the batch its dirty rectangles are copied from target to snapshot for the
 * next one. Textures and VRAM copies read the first plane, whichever plane is drawn. The words of
 * an op are untyped, and several change meaning with the kind in the low byte of word 0.
 */
#include "record_shader_model.h"

#include <algorithm>
#include <optional>

namespace zentrix::test {
namespace {

using psx::gpu::RecordOp;
using psx::gpu::RecordQuad;
using psx::gpu::RecordRasterPlan;

// The remainder takes the dividend's sign in C++, so m is added and reduced again: -1 with m 1024
// gives 1023.
std::int32_t wrapTo(std::int32_t x, std::int32_t m) { return ((x % m) + m) % m; }
// Rounds down for positive b, where plain division rounds toward zero: -1 over 4 gives -1.
std::int32_t floorDiv(std::int32_t a, std::int32_t b) {
    std::int32_t q = a / b;
    if (q * b > a) --q;
    return q;
}

// An index past the pool reads as zero, which for a palette lookup means a transparent texel.
std::uint16_t half(std::span<const std::uint16_t> pool, std::uint32_t i) { return i < pool.size() ? pool[i] : 0; }

// Bit 15 is set so that flat colours pass the blend test in shade, which clears it again on
// output.
std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return 0x8000u | (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10);
}

std::uint32_t channel(std::uint32_t x) { return std::uint32_t(std::clamp(std::int32_t(x >> 3), 0, 31)); }

// A brightness of 128 leaves a channel unchanged (31 * 128 >> 4 >> 3 is 31); 255 would give 61 and
// is clamped to 31. Bit 15 comes from the texel.
std::uint32_t modulate(std::uint32_t t, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (t & 0x8000u) | channel(((t & 0x1Fu) * r) >> 4) | (channel(((t & 0x3E0u) * g) >> 9) << 5) |
           (channel(((t & 0x7C00u) * b) >> 14) << 10);
}

// Works on all three channels at once inside one word. Mode 0 averages, 2 subtracts f from the
// background, 3 adds a quarter of f, and 1 adds f whole. The caller passes f with bit 15 set.
std::uint32_t blend(std::uint32_t f, std::uint32_t bg, std::uint32_t mode) {
    if (mode == 0) {
        bg |= 0x8000u;
        // Removing each channel's odd low bit before the shift stops it from falling into the
        // channel below.
        return ((f + bg - ((f ^ bg) & 0x0421u)) >> 1) & 0xFFFFu;
    }
    if (mode == 2) {
        bg |= 0x8000u;
        f &= 0x7FFFu;
        // The added bits guard each channel against borrowing from the next. A channel that used
        // its guard is masked to zero, so 5 - 7 gives 0.
        const std::uint32_t diff = bg - f + 0x108420u;
        const std::uint32_t borrow = (diff - ((bg ^ f) & 0x108420u)) & 0x108420u;
        return ((diff - borrow) & (borrow - (borrow >> 5))) & 0xFFFFu;
    }
    bg &= 0x7FFFu;
    if (mode == 3) f = ((f >> 2) & 0x1CE7u) | 0x8000u;
    const std::uint32_t sum = f + bg;
    // Finds the channels that overflowed into their neighbour, then fills them with ones: 20 + 15
    // gives 31.
    const std::uint32_t carry = (sum - ((f ^ bg) & 0x8421u)) & 0x8420u;
    return ((sum - carry) | (carry - (carry >> 5))) & 0xFFFFu;
}

// The upper half of the 64-bit edge value plus the row times the 64-bit step.
std::int32_t edgeX(const RecordOp& op, int at, int stepAt, std::int32_t yi) {
    const auto value = std::int64_t(std::uint64_t(op[at]) | std::uint64_t(op[at + 1]) << 32);
    const auto step = std::int64_t(std::uint64_t(op[stepAt]) | std::uint64_t(op[stepAt + 1]) << 32);
    // Unsigned arithmetic wraps where signed overflow would be undefined. Taking the upper half
    // rounds down: 10.5 plus 3 rows of 0.25 gives 11.
    const std::uint64_t sum = std::uint64_t(value) + std::uint64_t(std::int64_t(yi)) * std::uint64_t(step);
    return std::int32_t(std::uint32_t(sum >> 32));
}

struct Pixel {
    const RecordRasterPlan& plan;
    const ModelPlane& plane;
    const ModelPlane& image;

    // Has no range check; callers wrap the coordinates first, and plan.scale must match this
    // image's scale.
    std::uint16_t vramAt(std::int32_t x, std::int32_t y) const {
        return image.snapshot[std::size_t(y) * std::size_t(image.pixelsWide()) + std::size_t(x)];
    }

    std::uint32_t texel(const RecordOp& w, std::uint32_t u, std::uint32_t v, std::uint32_t fu, std::uint32_t fv,
                        std::uint32_t flags) const {
        const std::uint32_t tm = (flags >> 18) & 3u;
        // k is the log2 of texels per halfword: four 4-bit, two 8-bit or one direct colour.
        const std::uint32_t k = tm >= 2 ? 0 : 2 - tm;
        const std::uint32_t ue = (u & w[2]) + w[3];
        const auto fx = std::int32_t((ue >> k) & 1023u);
        const auto fy = std::int32_t(((v & w[4]) + w[5]) & 511u);
        const auto sv = std::uint32_t(plan.scale);
        // Picks the column inside the enlarged halfword from the texel's place and fraction. For a
        // 4-bit texel 2 with fu 128 at scale 4, 640 * 4 >> 10 gives column 2.
        const auto sx = std::int32_t(((((ue & ((1u << k) - 1u)) << 8) | fu) * sv) >> (8 + k));
        const auto sy = std::int32_t((fv * sv) >> 8);
        const std::uint32_t t = vramAt(fx * std::int32_t(sv) + sx, fy * std::int32_t(sv) + sy);
        if (tm == 0) return half(plan.clutPool, w[6] + ((t >> ((ue & 3u) * 4u)) & 15u));
        if (tm == 1) return half(plan.clutPool, w[6] + ((t >> ((ue & 1u) * 8u)) & 255u));
        return t;
    }

    // An empty result means the pixel keeps its old value.
    std::optional<std::uint16_t> shade(const RecordQuad& q, std::int32_t px, std::int32_t py) const {
        const RecordOp& w = plan.ops[q.op];
        const bool ui = q.mode == 2;
        const std::int32_t s = ui ? plane.uiScale : plane.scale;
        const std::int32_t x = px + (ui ? plane.uiX : plane.originX * s);
        const std::int32_t y = py + (ui ? plane.uiY : plane.originY * s);
        // The bias makes the dividend positive before dividing, so it rounds down: y = -1 at scale
        // 2 gives -1, not 0.
        const std::int32_t ny = (y + 1024 * s) / s - 1024;
        const std::int32_t nx = (x + 1024 * s) / s - 1024;
        const std::uint32_t flags = w[0];
        const std::uint32_t kind = flags & 255u;
        // Parity is taken from the unscaled line, so all enlarged rows of a line are skipped
        // together.
        if ((flags & (1u << 20)) && q.mode == 0 && std::uint32_t(ny & 1) == ((flags >> 21) & 1u)) return {};
        const std::uint32_t dst =
            plane.snapshot[std::size_t(py) * std::size_t(plane.pixelsWide()) + std::size_t(px)];
        const bool maskCheck = flags & (1u << 13);
        const std::uint32_t maskSet = (flags & (1u << 14)) ? 0x8000u : 0u;
        const bool masked = maskCheck && (dst & 0x8000u);

        // A fill ignores both mask flags, so it returns before the masked test.
        if (kind == 3) return std::uint16_t(w[1]);
        if (kind == 4) {
            const std::int32_t sv = plan.scale;
            // Wrapping relative to the destination corner lets a copy cross the VRAM edge; the
            // source position is then rescaled from this plane's scale to the image's.
            const std::int32_t rx = wrapTo(x - std::int32_t(w[22]) * s, 1024 * s);
            const std::int32_t ry = wrapTo(y - std::int32_t(w[23]) * s, 512 * s);
            const std::int32_t shx = q.mode == 0 ? std::int32_t(w[12]) : 0;
            const std::int32_t shy = q.mode == 0 ? std::int32_t(w[13]) : 0;
            const std::int32_t sx = wrapTo(std::int32_t(w[24]) * sv + rx * sv / s + shx, 1024 * sv);
            const std::int32_t sy = wrapTo(std::int32_t(w[25]) * sv + ry * sv / s + shy, 512 * sv);
            if (masked) return {};
            return std::uint16_t(vramAt(sx, sy) | maskSet);
        }
        if (kind == 5) {
            const std::int32_t rx = wrapTo(nx - std::int32_t(w[22]), 1024);
            const std::int32_t ry = wrapTo(ny - std::int32_t(w[23]), 512);
            if (masked) return {};
            // Uses unscaled coordinates, so every enlarged pixel of a block gets the same pool
            // entry; w[24] is the row stride.
            return std::uint16_t(half(plan.pixelPool, w[26] + std::uint32_t(ry) * w[24] + std::uint32_t(rx)) | maskSet);
        }

        const bool textured = flags & (1u << 8);
        std::uint32_t r = w[1] & 255u, g = (w[1] >> 8) & 255u, b = (w[1] >> 16) & 255u;
        std::uint32_t u = 0, v = 0, fu = 0, fv = 0, fg = 0;
        if (kind == 2) {
            fg = pack(q.part & 255u, (q.part >> 8) & 255u, (q.part >> 16) & 255u);
        } else if (kind == 0) {
            // Each part takes nine words: its first row, then left and right edge values and their
            // steps, two words each.
            const int part = 22 + int(q.part) * 9;
            const std::int32_t yi = std::int32_t(std::uint32_t(y) - w[std::size_t(part)]);
            const std::int32_t left = edgeX(w, part + 1, part + 5, yi);
            const std::int32_t right = edgeX(w, part + 3, part + 7, yi);
            const std::int32_t wide = 1024 * s;
            // Brings the left edge into -wide up to wide while keeping the span's width: with wide
            // 1024, 1100 becomes -948.
            const std::int32_t x0 = (x < 0 || x >= wide) ? left : wrapTo(left + wide, 2 * wide) - wide;
            if (x < x0 || x >= x0 + (right - left)) return {};
            // Undoes that shift, so gradients are measured from the original position.
            const std::int32_t xi = x + left - x0;
            std::uint32_t values[5];
            for (std::size_t c = 0; c < 5; ++c)
                values[c] = w[7 + c] + w[12 + c] * std::uint32_t(xi) + w[17 + c] * std::uint32_t(yi);
            r = values[0] >> 24;
            g = values[1] >> 24;
            b = values[2] >> 24;
            u = values[3] >> 24;
            v = values[4] >> 24;
            fu = (values[3] >> 16) & 255u;
            fv = (values[4] >> 16) & 255u;
        } else {
            const std::int32_t du = (flags & (1u << 22)) ? -1 : 1;
            const std::int32_t dv = (flags & (1u << 23)) ? -1 : 1;
            const std::int32_t sx = x - std::int32_t(w[12]), sy = y - std::int32_t(w[13]);
            const std::int32_t mx = floorDiv(sx, s), my = floorDiv(sy, s);
            u = std::uint32_t(std::int32_t(w[24]) + (mx - std::int32_t(w[22])) * du) & 255u;
            v = std::uint32_t(std::int32_t(w[25]) + (my - std::int32_t(w[23])) * dv) & 255u;
            std::int32_t ix = sx - mx * s, iy = sy - my * s;
            if (du < 0) ix = s - 1 - ix;
            if (dv < 0) iy = s - 1 - iy;
            // Samples the pixel's centre: ix 1 at scale 4 gives 96 of 256.
            fu = std::uint32_t((ix * 256 + 128) / s);
            fv = std::uint32_t((iy * 256 + 128) / s);
        }
        if (kind != 2 && textured) {
            fg = texel(w, u, v, fu, fv, flags);
            // Tested before modulation, which may darken a visible texel to zero.
            if (fg == 0) return {};
            if (flags & (1u << 9)) fg = modulate(fg, r, g, b);
        } else if (kind != 2) {
            fg = pack(r, g, b);
        }
        if ((flags & (1u << 12)) && (fg & 0x8000u)) fg = blend(fg, dst, (flags >> 16) & 3u);
        if (masked) return {};
        // Textured pixels keep the texel's bit 15; others get it from the mask flag alone.
        return std::uint16_t(textured && kind != 2 ? (fg | maskSet) : ((fg & 0x7FFFu) | maskSet));
    }
};

} // namespace

// Repeats each VRAM halfword over a scale by scale block; vram must hold 1024 * 512 entries.
ModelPlane modelImage(std::span<const std::uint16_t> vram, int scale) {
    ModelPlane p;
    p.width = 1024;
    p.height = 512;
    p.scale = scale;
    p.target.resize(std::size_t(p.pixelsWide()) * std::size_t(p.pixelsHigh()));
    for (std::int32_t y = 0; y < p.pixelsHigh(); ++y)
        for (std::int32_t x = 0; x < p.pixelsWide(); ++x)
            p.target[std::size_t(y) * std::size_t(p.pixelsWide()) + std::size_t(x)] =
                vram[std::size_t(y / scale) * 1024 + std::size_t(x / scale)];
    p.snapshot = p.target;
    return p;
}

// The first plane must be the VRAM image, because all planes sample it.
void executeModelPlan(const RecordRasterPlan& plan, std::span<ModelPlane> planes) {
    for (const psx::gpu::RecordBatch& batch : plan.batches) {
        for (std::size_t t = 0; t < planes.size() && t < plan.quads.size(); ++t) {
            ModelPlane& plane = planes[t];
            const Pixel pixel{plan, plane, planes[0]};
            const auto& range = batch.planes[t];
            for (std::uint32_t i = range.firstQuad; i < range.endQuad; ++i) {
                const RecordQuad& q = plan.quads[t][i];
                for (std::int32_t y = std::max(q.y0, 0); y < std::min(q.y1, plane.pixelsHigh()); ++y)
                    for (std::int32_t x = std::max(q.x0, 0); x < std::min(q.x1, plane.pixelsWide()); ++x)
                        if (const auto word = pixel.shade(q, x, y))
                            plane.target[std::size_t(y) * std::size_t(plane.pixelsWide()) + std::size_t(x)] = *word;
            }
        }
        // Runs after every plane has drawn, so no plane sees this batch's output early. Pixels
        // outside the dirty rectangle stay hidden from later batches.
        for (std::size_t t = 0; t < planes.size() && t < plan.quads.size(); ++t) {
            ModelPlane& plane = planes[t];
            const psx::gpu::RecordRect d = batch.planes[t].dirty;
            // The rectangle is in unscaled units and is not clipped, so it must lie within the
            // plane.
            for (std::int32_t y = d.y0 * plane.scale; y < d.y1 * plane.scale; ++y)
                for (std::int32_t x = d.x0 * plane.scale; x < d.x1 * plane.scale; ++x) {
                    const std::size_t i = std::size_t(y) * std::size_t(plane.pixelsWide()) + std::size_t(x);
                    plane.snapshot[i] = plane.target[i];
                }
        }
    }
}

} // namespace zentrix::test
