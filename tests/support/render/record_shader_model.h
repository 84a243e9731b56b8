#pragma once
// A slow CPU evaluation of the record shaders' pixel rules: executes a record plan into planes of VRAM
// words held in host memory, batch by batch and quad by quad, the way the rasterizer draws it on the GPU
// (each batch reads the snapshot the previous batches left). The reference of the GPU record tests.
#include "psx/gpu/record_raster_setup.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zentrix::test {

// One plane of VRAM words at a scale: its render target and its snapshot.
struct ModelPlane {
    std::int32_t width = 0, height = 0; // native words
    std::int32_t scale = 1;
    std::int32_t originX = 0, originY = 0;
    // Crop-band canvases: the uncropped scale and origin of the quads drawn in the uncropped frame
    // (UI-layer primitives, and uploads smaller than VRAM).
    std::int32_t uiScale = 0, uiX = 0, uiY = 0;
    std::vector<std::uint16_t> target, snapshot; // (width x scale) by (height x scale)

    std::int32_t pixelsWide() const { return width * scale; }
    std::int32_t pixelsHigh() const { return height * scale; }
};

// The VRAM image at scale S, every native word repeated S x S times.
ModelPlane modelImage(std::span<const std::uint16_t> vram, int scale);

// Runs the plan on planes[0] (the VRAM image) and planes[1..] (the canvases). Read-back, depth tests
// and outline text are not modelled: plans that use them are not given to it.
void executeModelPlan(const psx::gpu::RecordRasterPlan& plan, std::span<ModelPlane> planes);

} // namespace zentrix::test
