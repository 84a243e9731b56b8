/*
 * Reads a channel's callback from guest memory at each call, so a callback the guest stores later
 * is seen without binding again.
 */
#include "psx/hle/stock_dma_callbacks.h"

#include "psx/game/game.h"

namespace psx::hle {

namespace {
constexpr std::uint32_t kIrqDmaMask = 1u << 3;
}

void StockDmaCallbacks::bind(Game& game) const& {
    game.stockDmaCallbacks = this;
}

std::uint32_t StockDmaCallbacks::callback(Core& core, psx::dma::DmaChannel channel) const {
    if (table == 0) return 0;
    // Entries are four bytes: with the table at 0x80010000, channel 2 is read at 0x80010008.
    const std::uint32_t slot = table + 4 * channel;
    if (slot == 0) return 0;
    return core.mem_r32(slot);
}

bool StockDmaCallbacks::handlerRuns(const Core& core) {
    return (core.game->hle.I_MASK & kIrqDmaMask) != 0;
}

} // namespace psx::hle
