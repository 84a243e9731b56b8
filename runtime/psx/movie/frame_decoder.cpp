#include "psx/movie/frame_decoder.h"

#include "emucore/psx/mdec/mdec.h"
#include "tallow/log.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace psx::movie {

namespace {

constexpr std::uint32_t kData = 0x1F801820;
constexpr std::uint32_t kControl = 0x1F801824;
constexpr std::int32_t kRunBudget = 1 << 30;
constexpr std::uint16_t kFrameEndOfBlock = 0xFE00;
constexpr std::size_t kMacroblockWords = 192; // 16 × 16 pixels at 3 bytes
constexpr std::size_t kRowWords = 12;
// Room past the expected output: the drain may take part of one more macroblock, and DMA-out stores each
// word up to 7 block rows away from its index.
constexpr std::size_t kSlackWords = kMacroblockWords + 96;

// The quantisation matrix in raster order.
constexpr std::uint8_t kQuantRaster[64] = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

// Stream position to block position: the zig-zag order with row and column exchanged, as the MDEC uses.
constexpr std::uint8_t kZigZag[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

std::size_t ceil16(std::int32_t v) {
    return (static_cast<std::size_t>(v) + 15) / 16;
}

} // namespace

FrameDecoder::FrameDecoder() {
    std::array<std::uint8_t, 64> table{};
    for (std::size_t k = 0; k < 64; ++k)
        table[k] = kQuantRaster[kZigZag[k]];
    for (std::size_t w = 0; w < 32; ++w) {
        const std::size_t k = (w % 16) * 4; // the luma table, then the same bytes for chroma
        quant_[w] = static_cast<std::uint32_t>(table[k]) | static_cast<std::uint32_t>(table[k + 1]) << 8 |
                    static_cast<std::uint32_t>(table[k + 2]) << 16 |
                    static_cast<std::uint32_t>(table[k + 3]) << 24;
    }
    std::array<std::uint16_t, 64> matrix{};
    for (int i = 0; i < 8; ++i) {
        const double s = i == 0 ? 0.7071067811865475 : 1.0;
        for (int j = 0; j < 8; ++j) {
            const long v = std::lround(std::cos((2 * j + 1) * i * std::numbers::pi / 16.0) * s * 32768.0);
            matrix[static_cast<std::size_t>(i * 8 + j)] =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L)));
        }
    }
    for (std::size_t w = 0; w < 32; ++w)
        idct_[w] = matrix[2 * w] | static_cast<std::uint32_t>(matrix[2 * w + 1]) << 16;
}

void FrameDecoder::start(MdecDevice& mdec) {
    MDEC_Write(0, kControl, 0x80000000u);
    MDEC_Write(0, kControl, 0x60000000u);
    MDEC_Write(0, kData, 0x40000001u);
    mdec.dmaIn(quant_.data(), static_cast<int>(quant_.size()));
    MDEC_Run(kRunBudget);
    MDEC_Write(0, kData, 0x60000000u);
    mdec.dmaIn(idct_.data(), static_cast<int>(idct_.size()));
    MDEC_Run(kRunBudget);
}

int FrameDecoder::decodeMacroblocks(MdecDevice& mdec, std::span<const std::uint16_t> codes,
                                    psx::present::PixelSize size) {
    // Both refusals come before the MDEC is touched: a refused frame leaves the session's MDEC as it was, not
    // waiting for the words of a decode command. A picture with a negative side is refused with the oversized
    // ones: its rows and columns, counted unsigned, would run far past the output.
    if (codes.size() > kMaxHalfwords) return -1;
    if (size.width < 0 || size.height < 0 || static_cast<std::int64_t>(size.width) * size.height > kMaxPixels)
        return -2;

    input_.clear();
    for (std::size_t i = 0; i < codes.size(); i += 2) {
        const std::uint32_t high = i + 1 < codes.size() ? codes[i + 1] : kFrameEndOfBlock;
        input_.push_back(codes[i] | high << 16);
    }
    // Whole macroblocks: a picture whose sides are not multiples of 16 still gets its edge macroblocks.
    const std::size_t expected = ceil16(size.width) * ceil16(size.height) * kMacroblockWords;
    output_.assign(expected + kSlackWords, 0);

    MDEC_Write(0, kControl, 0x80000000u);
    MDEC_Write(0, kControl, 0x60000000u);
    MDEC_Write(0, kData, 0x30000000u | static_cast<std::uint32_t>(input_.size() & 0xFFFF));

    const std::size_t total = input_.size();
    std::size_t fed = 0;
    std::size_t read = 0;
    int idle = 0;
    while ((fed < total || read < expected) && idle < 4) {
        const std::size_t before = fed + read;
        if (fed < total && MDEC_DMACanWrite())
            fed += static_cast<std::size_t>(
                mdec.dmaIn(input_.data() + fed, static_cast<int>(std::min<std::size_t>(16, total - fed))));
        MDEC_Run(kRunBudget);
        if (read < expected)
            read += static_cast<std::size_t>(
                mdec.dmaOut(output_.data() + read, static_cast<int>(expected - read)));
        idle = fed + read == before ? idle + 1 : 0;
    }
    const std::size_t tail = static_cast<std::size_t>(
        mdec.dmaOutRest(output_.data() + read, static_cast<int>(expected + kMacroblockWords - read)));
    tallow::debug("fmv", "  drain: {} scattered + {} tail = {}/{} words", read, tail, read + tail, expected);
    return static_cast<int>(read + tail);
}

int FrameDecoder::decode(MdecDevice& mdec, std::span<const std::uint16_t> codes, psx::present::PixelSize size,
                         FramePixels pixels, std::uint8_t* out) {
    const int words = decodeMacroblocks(mdec, codes, size);
    if (words < 0) return words;
    const std::size_t width = static_cast<std::size_t>(size.width);
    const std::size_t height = static_cast<std::size_t>(size.height);
    const std::size_t bpp = static_cast<std::size_t>(pixels);
    const std::size_t rows = ceil16(size.height);
    const std::size_t macroblocks = ceil16(size.width) * rows;
    const std::size_t whole = static_cast<std::size_t>(words) / kMacroblockWords;
    auto byteAt = [this](std::size_t index) {
        return static_cast<std::uint8_t>(output_[index / 4] >> (8 * (index % 4)));
    };
    for (std::size_t i = 0; i < macroblocks; ++i) {
        const std::size_t x = (i / rows) * 16;
        const std::size_t y = (i % rows) * 16;
        const std::size_t visible = std::min<std::size_t>(width - x, 16);
        for (std::size_t j = 0; j < 16 && y + j < height; ++j) {
            std::uint8_t* dst = out + ((y + j) * width + x) * bpp;
            const std::size_t src = (kMacroblockWords * i + kRowWords * j) * 4;
            for (std::size_t p = 0; p < visible; ++p, dst += bpp) {
                for (std::size_t c = 0; c < 3; ++c)
                    dst[c] = i < whole ? byteAt(src + 3 * p + c) : 0;
                if (bpp == 4) dst[3] = 255;
            }
        }
    }
    return static_cast<int>(width * height);
}

} // namespace psx::movie
