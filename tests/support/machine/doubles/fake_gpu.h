#pragma once
// Double of the GPU device: display area, status and read values, GP0 and GP1 words, draw entries and DMA.
// What the machine did is recorded here and its answers come from values a test sets; part of
// zentrix::test::FakeDevices. Deleted by the issue that builds this subsystem.
#include "psx/gpu/gpu_device.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zentrix::test {

struct FakeGpu {
    bool gpuPal = false; // the display area's video mode
    std::uint32_t gpuStatus = 0;
    std::uint64_t gpuStatusTicks = 0;
    std::uint32_t gpuRead = 0;
    std::vector<std::pair<std::uint32_t, psx::gpu::Gp0Origin>> gp0;
    std::vector<std::uint32_t> drawEntries;
    std::vector<std::uint32_t> gp1;
    std::vector<std::uint32_t> linkedLists;
    struct Block {
        GuestSpan span;
        std::uint32_t blockWords;
        bool toDevice;
    };
    std::vector<Block> blocks;
};

} // namespace zentrix::test
