#pragma once
// Where one display picture lands in the present image: the sampled rectangle of the source texture (a
// record canvas when the record path shows the record, VRAM otherwise), the viewport, and the visible rows
// and columns the present shader keeps. Pure, so every placement case is checked without a GPU.
#include <cstdint>

namespace psx::present {

struct PresentFade {
    std::int32_t mode = 0; // 0 none, 1 add, 2 subtract
    std::int32_t red = 0, green = 0, blue = 0;
};

struct PresentInputs {
    std::int32_t sinkWidth = 0, sinkHeight = 0;
    std::int32_t x = 0, y = 0, width = 0, height = 0; // display window in source units
    std::int32_t nativeWidth = 0;                     // the display's width before widening
    std::int32_t scale = 0;                           // texels per source unit; below 2 means 1
    PresentFade fade;
    std::int32_t rgb24 = 0;
    std::int32_t nativePictureWidth = 0;
    std::int32_t pane = 0; // cover the sink rather than fit into it
    std::int32_t scanLines = 0, firstLine = 0;
    std::int32_t bandX = 0, bandWidth = 0;
    std::int32_t aspectWidth = 0, aspectHeight = 0;
};

struct PlanRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const PlanRect&, const PlanRect&) = default;
};

struct PresentPlan {
    bool build = false;
    std::int32_t sinkWidth = 0, sinkHeight = 0;
    PlanRect viewport;
    // From source to the last reserved word: the present shader's 64-byte fragment uniform block.
    PlanRect source;
    PresentFade fade;
    std::int32_t rgb24 = 0;
    std::int32_t topRow = 0, bottomRow = 0;
    std::int32_t reserved0 = 0;
    std::int32_t leftColumn = 0, rightColumn = 0;
    std::int32_t reserved1 = 0, reserved2 = 0;
    std::int32_t scale = 0;
};

PresentPlan planPresent(const PresentInputs& in);

// The bytes of a plan the present shader reads as its uniform block.
inline const void* presentUniformBlock(const PresentPlan& plan) { return &plan.source; }
inline constexpr std::uint32_t kPresentUniformBytes = 64;

} // namespace psx::present
