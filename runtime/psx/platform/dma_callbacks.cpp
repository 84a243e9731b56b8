/*
 * Swaps and looks up guest callback addresses, checking the channel number against the table size
 * before each access to it.
 */
#include "psx/platform/dma_callbacks.h"

std::uint32_t DmaCallbackRegistry::exchange(psx::dma::DmaChannel channel, std::uint32_t address) {
    if (channel >= callbacks_.size()) return 0;
    const std::uint32_t previous = callbacks_[channel];
    callbacks_[channel] = address;
    return previous;
}

std::uint32_t DmaCallbackRegistry::current(psx::dma::DmaChannel channel) const {
    return channel < callbacks_.size() ? callbacks_[channel] : 0;
}
