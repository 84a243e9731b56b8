#pragma once
// The GPU work of one record present, as the performance meter histograms it. The record rasterizer gathers
// its work counters at every show and the render state hands them to the meter after each record present;
// the meter keeps them only while it is on (covered pixels are counted only then), which nothing in this
// product switches on, so its per-present series stays empty in a run.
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
