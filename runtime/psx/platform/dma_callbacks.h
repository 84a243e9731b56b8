#pragma once
// The guest callbacks of DMA completions: one guest function address per DMA channel, 0 when none. The
// BIOS emulation's interrupt delivery runs a channel's callback from here when no stock callback table
// is bound.
#include "psx/platform/dma_irq.h"

#include <array>
#include <cstdint>

class DmaCallbackRegistry {
public:
    // Stores the channel's callback address and answers the previous one. A channel number outside the
    // controller's seven is refused: nothing is stored and 0 is answered.
    std::uint32_t exchange(psx::dma::DmaChannel channel, std::uint32_t address);
    // The channel's callback address; 0 for none and for a channel outside the seven.
    std::uint32_t current(psx::dma::DmaChannel channel) const;

private:
    std::array<std::uint32_t, psx::dma::kChannelCount> callbacks_{};
};
