/*
 * Pure arithmetic for the video readout and for the windows of a widened picture, with no state
 * kept between calls. videoStatusFor takes its factor from iresScale, so the readout and the scale
 * rule cannot disagree, while frameWindowsFor stands apart.
 */
#include "psx/present/video_status.h"

#include <algorithm>

namespace psx::present {

std::int32_t iresScale(std::int32_t ires, std::int32_t imageHeight) {
    std::int64_t s = ires;
    // Adding half of 240 before dividing rounds to the nearest: 1080 lines give 1200 / 240 = 5.
    if (s == 0) s = (static_cast<std::int64_t>(imageHeight) + 120) / 240;
    if (s < 2) return 1;
    return s > kMaxIresScale ? kMaxIresScale : static_cast<std::int32_t>(s);
}

VideoStatus videoStatusFor(std::int32_t displayWidth, std::int32_t ires, PixelSize presentImage) {
    VideoStatus status;
    status.displayWidth = displayWidth > 0 ? displayWidth : 320;
    status.scale = iresScale(ires, presentImage.height);
    status.renderWidth = status.displayWidth * status.scale;
    status.renderHeight = 240 * status.scale;
    status.windowWidth = presentImage.width;
    status.windowHeight = presentImage.height;
    return status;
}

FrameWindows frameWindowsFor(bool wide, std::int32_t margin, const std::int32_t (&beyond)[4]) {
    if (!wide) return {};
    const std::int64_t m = std::max(margin, 0);
    const std::int64_t total = 2 * m;
    const std::int64_t l = std::clamp<std::int64_t>(beyond[0], 0, total);
    const std::int64_t r = std::clamp<std::int64_t>(beyond[1], 0, total);
    std::int64_t left = std::min(m, l);
    const std::int64_t right = std::min(total - left, r);
    // Left is taken again because the right side may have left room. With margin 40, l = 60 and r
    // = 10, left goes 40, right 10, left 60; the remaining 10 is split into windows of 65 and 15.
    left = std::min(total - right, l);
    const std::int64_t rest = total - right - left;
    const std::int64_t half = rest / 2;
    FrameWindows w;
    w.left = static_cast<std::int32_t>(left + half);
    w.right = static_cast<std::int32_t>(right + rest - half);
    w.secondLeft = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, std::max(beyond[2], 0)));
    w.secondRight = beyond[3] < 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(right, beyond[3]));
    return w;
}

} // namespace psx::present
