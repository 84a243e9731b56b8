#pragma once
// The GPU work of one record present, as the performance meter histograms it. The record rasterizer of this
// product gathers none, so nothing fills it; the meter's per-present series stays empty.
#include <cstdint>

namespace psx::render {

struct GpuWork {
    std::uint64_t draws = 0;
    std::uint64_t pipelineBinds = 0;
    std::uint64_t renderPasses = 0;
    std::uint64_t textureCopies = 0;
    std::uint64_t triangles = 0;
    std::uint64_t pixels = 0;
    std::uint64_t copyPixels = 0;
    std::uint64_t uploadBytes = 0;
};

} // namespace psx::render
