#pragma once
// Double of the GPU's port and DMA operations that the ordering-table walk provides: GP1 words, linked-list
// and block DMA are recorded here; part of zentrix::test::FakeDevices. The GPU device itself is the real
// one. Deleted by the issue that builds the walk.
#include "psx/gpu/gpu_device.h"

#include <cstdint>
#include <vector>

namespace zentrix::test {

struct FakeGpu {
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
