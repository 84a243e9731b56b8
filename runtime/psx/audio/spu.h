#pragma once
// The SPU operations the machine core's I/O decoder and DMA use; the sound subsystem defines them. Until
// it is built they have no definition in the product, and tests link doubles.
#include "psx/core/neighbour_op.h"

#include <cstdint>

namespace psx::audio::spu {

// Register access for physical 0x1F801C00 to 0x1F801FFF.
ZENTRIX_NEIGHBOUR_OP std::uint32_t read(std::uint32_t address);
ZENTRIX_NEIGHBOUR_OP void write(std::uint32_t address, std::uint32_t value);
// Writes `count` words into SPU RAM at the SPU's transfer address.
ZENTRIX_NEIGHBOUR_OP void dmaWrite(const std::uint32_t* words, int count);
// Reads `count` words from SPU RAM; answers `count`.
ZENTRIX_NEIGHBOUR_OP int dmaRead(std::uint32_t* words, int count);

} // namespace psx::audio::spu
