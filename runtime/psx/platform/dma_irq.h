#pragma once
// The DMA controller's registers and its interrupt register (DICR) as the guest sees them. Transfers are
// not timed: a started transfer runs whole inside the store that starts it (Core::io_write), a CHCR store
// with the start bit, or for OTC one with start and trigger while DPCR enables it, or the DPCR store that
// enables an OTC start left waiting. MDEC transfers move only as far as the decoder takes and gives words
// and go on at later MDEC and CHCR accesses. An armed completion sets the channel's DICR flag and marks the
// channel owed for the BIOS emulation's interrupt poll, which runs the guest's DMA callback.
#include "psx/core/guest_memory.h"

#include <cstdint>

namespace psx::dma {

// Channel numbers: 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 (not modelled), 6 ordering-table clear.
using DmaChannel = std::uint32_t;
inline constexpr DmaChannel kMdecIn = 0;
inline constexpr DmaChannel kMdecOut = 1;
inline constexpr DmaChannel kGpu = 2;
inline constexpr DmaChannel kCdrom = 3;
inline constexpr DmaChannel kSpu = 4;
inline constexpr DmaChannel kOtc = 6;
inline constexpr std::uint32_t kChannelCount = 7;

inline constexpr std::uint32_t kChcrToDevice = 1u << 0;
inline constexpr std::uint32_t kChcrStart = 1u << 24;
// The manual trigger of a block transfer; a completion clears it with the start bit.
inline constexpr std::uint32_t kChcrTrigger = 1u << 28;
// The OTC channel's CHCR holds only the start, trigger and bit 30; bit 1 (addresses step down) reads 1.
inline constexpr std::uint32_t kOtcChcrStored = kChcrStart | kChcrTrigger | 1u << 30;
inline constexpr std::uint32_t kOtcChcrFixed = 1u << 1;
inline constexpr std::uint32_t kDpcrReset = 0x07654321;

// A CD linked list may declare at most this many payload words in all; more is refused whole (the GPU's
// ordering-table walk is not bound by it).
inline constexpr std::uint32_t kChainWordCap = 65536;
// Words moved through the machine's host buffer per chunk, and the node limit of a CD list walk.
inline constexpr std::uint32_t kTransferBufferWords = 65536;
inline constexpr std::uint32_t kChainNodeLimit = 65536;

struct ChannelRegisters {
    std::uint32_t madr = 0;
    std::uint32_t bcr = 0;
    std::uint32_t chcr = 0;
};

// An MDEC transfer in progress: the next guest address and the words still to move.
struct MdecCursor {
    std::uint32_t address = 0;
    std::int32_t remaining = 0;
};

struct DmaRegisters {
    ChannelRegisters channels[kChannelCount];
    MdecCursor mdecIn;
    MdecCursor mdecOut;
    std::uint32_t spuTransferAddress = 0; // for log lines only
    std::uint32_t dpcr = kDpcrReset;
    std::uint32_t dicr = 0;
    std::uint32_t owed = 0; // bit n: channel n completed with its interrupt armed
};

constexpr std::uint32_t syncMode(std::uint32_t chcr) {
    return (chcr >> 9) & 3;
}

// Words of a block transfer: block size times block count (a count field of 0 or 1 means one block).
// At most 0xFFFF x 0xFFFF words: the count fits 32 bits but its byte count does not, so it is returned in
// 64 bits.
constexpr std::uint64_t dma_block_words(std::uint32_t bcr) {
    const std::uint64_t size = bcr & 0xFFFF;
    return size * (bcr <= 0x10000 ? 1u : (bcr >> 16));
}

// DICR as the guest reads it: the stored bits 0 to 30 and bit 31 when an interrupt is signalled.
std::uint32_t readDicr(std::uint32_t dicr);
// Channels whose completion interrupt is armed (bit n when the master enable and enable n are set).
std::uint32_t armedChannelMask(std::uint32_t dicr);
// The new DICR after a guest store of `store.width` bytes at `store.address`.
std::uint32_t storeDicr(std::uint32_t dicr, GuestStore store);
// The new DPCR after a guest store (byte lanes as for DICR).
std::uint32_t storeDpcr(std::uint32_t dpcr, GuestStore store);
// The completion rule of channel n: sets the DICR flag and the owed bit when armed; answers armed. The
// caller sets the interrupt-pending bit when armed.
bool dma_completed(DmaRegisters& registers, DmaChannel channel);

} // namespace psx::dma
