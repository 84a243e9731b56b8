#pragma once
// The GPU's entry points of the machine's I/O decoder: GP1 port writes, and DMA channel 2 in block and in
// linked-list mode. (A GP0 port write goes to GpuDevice::gp0 directly, as a "mmio-gp0" writer.)
//
// Game thread only.
#include "psx/core/guest_memory.h"

#include <cstdint>

class Core;

namespace psx::gpu {

// A GP1 (display control) port write, at the emulated clock's now.
void gp1Write(Core& core, std::uint32_t value);
// DMA channel 2, linked-list mode: remembers the table and walks it into the machine's device.
void dma2LinkedList(Core& core, std::uint32_t address);
// DMA channel 2, block mode: span = guest address and length in bytes; towards the device every word of the
// span goes to GP0 (as a "block-dma" writer), from the device GPUREAD words are stored into the span. A due
// present may run at the start of every block of blockWords words (0: no blocks).
void dma2Block(Core& core, GuestSpan span, std::uint32_t blockWords, bool toGpu);

// The display field of the machine's emulated clock; 0 for a machine without a Game.
std::uint64_t displayFieldOf(const Core& core);
// Gives a present whose deadline has passed its chance to run (a machine without a Game has none).
void showIfDue(Core& core);

} // namespace psx::gpu
