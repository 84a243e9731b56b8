#pragma once
#include <cstdint>

namespace psx::present {

// A size in host pixels: a window, a swapchain image, a render target.
struct PixelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

} // namespace psx::present
