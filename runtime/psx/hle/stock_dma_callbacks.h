#pragma once
// The game library's table of DMA completion callbacks (one guest function address per channel, channel 0
// first), measured by the title layer, which keeps the record for the whole process. With one bound, the
// interrupt service takes an owed channel's callback from this guest table instead of the machine's own
// registry. Main thread only.
#include "psx/platform/dma_irq.h"

#include <cstdint>

class Core;
class Game;

namespace psx::hle {

struct StockDmaCallbacks {
    std::uint32_t table = 0; // guest address; 0: none

    // Makes this record the Game's stock DMA-callback description (kept by address).
    void bind(Game& game) const&;
    void bind(Game& game) const&& = delete;
    // The guest callback of a channel, 0 when none.
    std::uint32_t callback(Core& core, psx::dma::DmaChannel channel) const;
    // Whether the guest has unmasked the DMA interrupt, whose handler runs the callbacks.
    static bool handlerRuns(const Core& core);
};

} // namespace psx::hle
