/*
 * Computes what guest stores and reads do to the DMA interrupt and control registers, and records
 * completions. The store functions return the new register value for the caller to keep; only
 * dma_completed changes state itself. Bit 31 is left out of storage and worked out at each read
 * from the enables and flags.
 */
#include "psx/platform/dma_irq.h"

#include "psx/platform/io_peripherals.h"

#include "tallow/log.h"

namespace psx::dma {

namespace {

// Mask and value of a store: a byte or halfword store reaches the register as the whole bus word.
void lanes(GuestStore store, std::uint32_t& mask, std::uint32_t& value) {
    mask = 0xFFFFFFFFu;
    value = psx::platform::busWord(store);
}

} // namespace

std::uint32_t armedChannelMask(std::uint32_t dicr) {
    // With 0x00840000 the master enable and bit 18 are set, so the result is 0x04, channel 2.
    if ((dicr & (1u << 23)) == 0) return 0;
    return (dicr >> 16) & 0x7F;
}

std::uint32_t readDicr(std::uint32_t dicr) {
    std::uint32_t out = dicr & 0x7FFFFFFFu;
    const bool force = (dicr & (1u << 15)) != 0;
    const bool signalled = (armedChannelMask(dicr) & (dicr >> 24) & 0x7F) != 0;
    if (force || signalled) out |= 1u << 31;
    return out;
}

std::uint32_t storeDicr(std::uint32_t dicr, GuestStore store) {
    std::uint32_t m = 0;
    std::uint32_t v = 0;
    lanes(store, m, v);
    const std::uint32_t writable = m & 0x00FF803Fu;
    std::uint32_t out = (dicr & ~writable) | (v & writable);
    // Runs after the merge, which keeps the old flags: flags 0x05000000 and a stored 0x04000000
    // leave 0x01000000.
    out &= ~(v & m & 0x7F000000u); // writing 1 to a flag acknowledges it
    return out;
}

std::uint32_t storeDpcr(std::uint32_t dpcr, GuestStore store) {
    std::uint32_t m = 0;
    std::uint32_t v = 0;
    lanes(store, m, v);
    return (dpcr & ~m) | (v & m);
}

bool dma_completed(DmaRegisters& registers, DmaChannel channel) {
    const std::uint32_t n = channel & 7;
    const bool armed = (registers.dicr & (1u << 23)) != 0 && (registers.dicr & (1u << (16 + n))) != 0;
    if (armed) {
        registers.dicr |= 1u << (24 + n);
        registers.owed |= 1u << n;
    }
    tallow::debug("dmairq", "DMA{} complete: armed={} (DICR {:08X})", n, armed, readDicr(registers.dicr));
    return armed;
}

} // namespace psx::dma
