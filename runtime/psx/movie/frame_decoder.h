#pragma once
// Decoding one movie frame's halfword codes into a packed RGB or RGBA picture through the session's MDEC:
// the decoder loads its quantisation tables and IDCT matrix once, then feeds a frame's codes by DMA as a
// 24-bit decode command and gathers the macroblocks the MDEC writes out, column by column. The codes come
// from the disc, so sizes are checked before anything is fed. Acts on the bound MDEC block; main thread only.
#include "psx/movie/mdec_device.h"
#include "psx/present/pixel_size.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace psx::movie {

enum class FramePixels : std::uint8_t {
    rgb = 3,
    rgba = 4,
};

class FrameDecoder {
public:
    // Largest code stream of one frame, in halfwords: the 65535 words that the decode command's 16-bit count
    // can state. One word more would wrap the count to 0, and the MDEC would take none of the stream.
    static constexpr std::size_t kMaxHalfwords = 131070;
    // Largest picture, in pixels (2 MiB of 24-bit output, rounded up to a whole pixel).
    static constexpr std::int64_t kMaxPixels = 699051;

    // Builds the quantisation tables and the IDCT matrix.
    FrameDecoder();

    // Resets the MDEC, enables both DMA directions and loads the tables and the matrix into it.
    void start(MdecDevice& mdec);
    // Decodes `codes` as the macroblocks of a picture of `size`; answers the output words read, -1 for
    // more than kMaxHalfwords codes, -2 for a picture above kMaxPixels or with a negative side. The MDEC's
    // tables must have been loaded by `start`; they survive the reset this makes.
    int decodeMacroblocks(MdecDevice& mdec, std::span<const std::uint16_t> codes,
                          psx::present::PixelSize size);
    // Decodes and writes a packed picture of width × height pixels to `out`; macroblocks the MDEC did not
    // deliver whole come out black (opaque in RGBA). Answers the pixels written or the negative result of
    // `decodeMacroblocks`.
    int decode(MdecDevice& mdec, std::span<const std::uint16_t> codes, psx::present::PixelSize size,
               FramePixels pixels, std::uint8_t* out);

    // The 32 words of the quantisation-table command (luma then chroma, in stream order) and of the
    // IDCT-matrix command.
    const std::array<std::uint32_t, 32>& quantWords() const { return quant_; }
    const std::array<std::uint32_t, 32>& idctWords() const { return idct_; }

private:
    std::array<std::uint32_t, 32> quant_{};
    std::array<std::uint32_t, 32> idct_{};
    std::vector<std::uint32_t> input_;
    std::vector<std::uint32_t> output_;
};

} // namespace psx::movie
