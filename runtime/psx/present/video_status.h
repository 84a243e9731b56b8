#pragma once
// The video readout: the size the game's picture is rendered at and the size of the present image, as the
// menu's readout row shows them and the record path takes its canvas scale from them.
#include "psx/present/pixel_size.h"

#include <cstdint>

namespace psx::present {

inline constexpr std::int32_t kMaxIresScale = 8;

struct VideoStatus {
    std::int32_t displayWidth = 0;
    std::int32_t scale = 0;
    std::int32_t renderWidth = 0, renderHeight = 0;
    std::int32_t windowWidth = 0, windowHeight = 0;
    std::int32_t maxScale = kMaxIresScale;
    friend bool operator==(const VideoStatus&, const VideoStatus&) = default;
};

// The internal-resolution factor: the setting, or with the setting 0 (auto) the image height over 240
// rounded to the nearest; held to 1..8.
std::int32_t iresScale(std::int32_t ires, std::int32_t imageHeight);

// displayWidth is the wide presentation width while it is active, else the native display width (0 or
// less means the GPU reports none: 320).
VideoStatus videoStatusFor(std::int32_t displayWidth, std::int32_t ires, PixelSize presentImage);

// The two frame windows of a widened picture, from how far the guest's picture reaches beyond its buffer
// (left, right, then the second window's limits): the first spans the whole widening, each side taking
// what the picture covers there and half of what it covers on neither; the second is what it covers on
// each side, held to the second limits.
struct FrameWindows {
    std::int32_t left = 0, right = 0;
    std::int32_t secondLeft = 0, secondRight = 0;
    friend bool operator==(const FrameWindows&, const FrameWindows&) = default;
};
FrameWindows frameWindowsFor(bool wide, std::int32_t margin, const std::int32_t (&beyond)[4]);

} // namespace psx::present
