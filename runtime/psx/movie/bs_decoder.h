#pragma once
// Turning one movie frame's compressed bitstream into the MDEC's halfword codes: per 8×8 block a 10-bit DC
// value, then variable-length run-level codes (the MPEG-1 coefficient table, with an escape for the rest)
// up to the end-of-block code. The frame comes from the disc, so the decoder never reads past its bytes (zero
// bits stand in beyond them), stops at the first bit pattern that is no code, and never writes past the
// output span. Main thread only.
#include "psx/present/pixel_size.h"

#include <array>
#include <cstdint>
#include <span>

namespace psx::movie {

// One entry of the coefficient code table: code length in bits (0: the prefix is no code), zero run, level.
struct AcCode {
    std::uint8_t length = 0;
    std::uint8_t run = 0;
    std::uint8_t level = 0;
};

// 256 entries indexed by the top 8 bits of the bit buffer, for codes that do not begin with six 0 bits,
// then 1024 entries indexed by its top 16 bits, for the codes that do.
inline constexpr std::size_t kAcShortEntries = 256;
inline constexpr std::size_t kAcLongEntries = 1024;
extern const std::array<AcCode, kAcShortEntries + kAcLongEntries> kAcTables;

// Decodes a frame of `size` pixels (macroblocks of 16×16) into `out`; answers the halfwords written, or
// -1 for a frame shorter than its 8-byte header.
int decodeBsFrame(std::span<const std::uint8_t> frame, psx::present::PixelSize size,
                  std::span<std::uint16_t> out);

} // namespace psx::movie
