/*
 * Computes where a display picture is sampled and where it lands, in integer arithmetic without
 * outside state. The picture's aspect is settled first as a ratio a:b; a pane then crops the
 * source to cover the sink, while other pictures shrink the viewport to fit inside it. The source
 * rectangle and the visible limits are scaled to texels last.
 */
#include "psx/present/present_plan.h"

#include <cstddef>

namespace psx::present {

// The rectangle and the fade take 16 bytes each and the eight integers after them 32; a field
// added or moved among them would break the shader's layout.
static_assert(offsetof(PresentPlan, scale) - offsetof(PresentPlan, source) == kPresentUniformBytes);

PresentPlan planPresent(const PresentInputs& in) {
    PresentPlan plan{};
    if (in.sinkWidth <= 0 || in.sinkHeight <= 0) return plan;
    plan.build = true;
    plan.sinkWidth = in.sinkWidth;
    plan.sinkHeight = in.sinkHeight;
    const bool scaled = in.scale >= 2;
    const std::int32_t l = scaled ? in.scale : 1;
    plan.scale = scaled ? in.scale : 0;

    std::int32_t w0 = in.width;
    if (!scaled && in.nativePictureWidth > 0 && in.nativePictureWidth < in.width) w0 = in.nativePictureWidth;
    plan.fade = in.fade;
    const std::int32_t rgb = scaled ? 0 : in.rgb24;
    plan.rgb24 = rgb;

    const std::int32_t d = w0 >= 2 ? w0 : 1;
    const std::int32_t n = in.nativeWidth > 0 ? in.nativeWidth : d;
    const std::int32_t lines = in.scanLines > 0 ? in.scanLines : in.height;
    const std::int32_t first = in.scanLines > 0 ? in.firstLine : 0;

    // The 4:3 shape is stretched by the widening: 426 units against a native 320 give 1704:960,
    // about 1.78.
    std::int64_t a = 4LL * d, b = 3LL * n;
    if (in.aspectWidth > 0 && in.aspectHeight > 0) {
        a = in.aspectWidth;
        b = in.aspectHeight;
    }

    std::int32_t cropX = 0, cropY = 0, sw = w0, sh = lines;
    const std::int64_t sinkW = in.sinkWidth, sinkH = in.sinkHeight;
    if (in.pane != 0) {
        plan.viewport = {0, 0, in.sinkWidth, in.sinkHeight};
        // Cross-multiplying in 64 bits compares the shapes without rounding. For 320x240 at 4:3 on
        // a 1280x720 sink, covering keeps 180 lines and crops 30 above; fitting gives a 960-wide
        // viewport at x 160.
        if (a * sinkH > b * sinkW) {
            sw = static_cast<std::int32_t>(static_cast<std::int64_t>(w0) * sinkW * b / (a * sinkH));
            cropX = (w0 - sw) / 2;
        } else {
            sh = static_cast<std::int32_t>(static_cast<std::int64_t>(lines) * sinkH * a / (b * sinkW));
            cropY = (lines - sh) / 2;
        }
    } else {
        std::int32_t vw = 0, vh = 0;
        if (b * sinkW < a * sinkH) {
            vw = in.sinkWidth;
            vh = static_cast<std::int32_t>(b * sinkW / a);
        } else {
            vh = in.sinkHeight;
            vw = static_cast<std::int32_t>(a * sinkH / b);
        }
        plan.viewport = {(in.sinkWidth - vw) / 2, (in.sinkHeight - vh) / 2, vw, vh};
    }

    // In 24-bit mode x counts bytes: three per cropped pixel, two per VRAM halfword.
    plan.source.x = rgb == 1 ? 3 * cropX + 2 * in.x : l * (cropX + in.x);
    plan.source.y = l * (in.y + cropY - first);
    plan.source.w = l * sw;
    plan.source.h = l * sh;
    plan.topRow = l * in.y;
    plan.bottomRow = l * (in.y + in.height);
    if (in.bandWidth > 0) {
        plan.leftColumn = l * (in.x + in.bandX);
        plan.rightColumn = l * (in.x + in.bandX + in.bandWidth);
    } else {
        plan.leftColumn = plan.source.x;
        plan.rightColumn = plan.source.x + plan.source.w;
    }
    return plan;
}

} // namespace psx::present
