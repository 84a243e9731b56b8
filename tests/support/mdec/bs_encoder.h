#pragma once
// A test encoder of movie frames as they stand on the disc: the MDEC's halfword codes turned into the
// compressed bitstream (10-bit DC, variable-length run-level codes, escapes for the rest, "10" ending each
// block) behind its 8-byte header, and a frame cut into the 2016-byte chunks of video sectors. The code table
// is written out here as bit strings, apart from the decoder's own.
#include "cd/chd_writer.h"

#include <cstdint>
#include <vector>

namespace zentrix::test::mdec {

// The frame's bytes: word count, magic 0x3800, `qscale`, version 2, then the bits as 16-bit little-endian
// words, most significant bit first. Each block's first halfword gives its DC (low 10 bits) only, so the
// blocks must have been encoded with this `qscale`.
std::vector<std::uint8_t> encodeBsFrame(const std::vector<std::uint16_t>& halfwords, int qscale);

// The bits of one coefficient code without its sign bit, as '0'/'1' characters; empty when the pair has
// no code of its own and needs the escape.
const char* acCode(int run, int level);

// The raw frames of a frame's video sectors at `firstLba` on: the sector header (0x0160, 0x8001, chunk
// index and count, frame number, frame size, width, height) then 2016 data bytes each.
std::vector<CdFrame> videoSectors(const std::vector<std::uint8_t>& frame, std::uint32_t frameNumber,
                                  std::uint16_t width, std::uint16_t height, std::uint32_t firstLba);

} // namespace zentrix::test::mdec
