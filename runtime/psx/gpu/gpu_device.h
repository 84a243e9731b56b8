#pragma once
// The GPU device the machine creates and owns, and the port and DMA operations the machine's I/O decoder
// calls. Declared here is what the machine uses; the GPU subsystem defines the device. Until it is built
// these operations have no definition in the product, and tests link doubles.
#include "psx/core/guest_memory.h"
#include "psx/frame/emulated_time.h"

#include "psx/core/neighbour_op.h"

#include <cstdint>

class Core;

namespace psx::gpu {

// Where one GP0 word came from.
struct Gp0Origin {
    // The word's guest address: 0 for a port write; with bit 31 set when the ordering-table walk sends it.
    std::uint32_t address = 0;
    // The writer id of the word's last writer (the owner ledger's id; 0 until the ledger exists).
    std::uint32_t writer = 0;
    // The GTE vertex place of the word is added here with the vertex places.
};

// The displayed part of VRAM and the video mode, as GP1 last set them.
struct DisplayArea {
    std::uint32_t xStart = 0;
    std::uint32_t yStart = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fieldHeight = 0;
    std::int32_t top = 0;
    bool colour24 = false;
    bool pal = false;
    bool enabled = false;
};

class GpuDevice {
public:
    ZENTRIX_NEIGHBOUR_OP DisplayArea displayArea();
    // GPUSTAT after advancing the GPU to `now`.
    ZENTRIX_NEIGHBOUR_OP std::uint32_t status(psx::frame::CpuTicks now);
    // GPUREAD.
    ZENTRIX_NEIGHBOUR_OP std::uint32_t read();
    // One GP0 word.
    ZENTRIX_NEIGHBOUR_OP void gp0(std::uint32_t word, const Gp0Origin& origin);
    // Called before every direct GP0 port write with the current display field.
    ZENTRIX_NEIGHBOUR_OP void noteDrawEntry(std::uint32_t displayField);
};

// A GP1 (display control) port write.
ZENTRIX_NEIGHBOUR_OP void gp1Write(Core& core, std::uint32_t value);
// DMA channel 2, linked-list mode: walks the ordering table that starts at MADR.
ZENTRIX_NEIGHBOUR_OP void dma2LinkedList(Core& core, std::uint32_t madr);
// DMA channel 2, block mode: towards the device every word of the span goes to GP0; from the device
// GPUREAD words are stored into the span.
ZENTRIX_NEIGHBOUR_OP void dma2Block(Core& core, GuestSpan span, std::uint32_t blockWords, bool toDevice);

} // namespace psx::gpu
