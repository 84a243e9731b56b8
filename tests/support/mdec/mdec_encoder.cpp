/*
 * Turns known sample blocks into the halfword stream and parameter words that the motion decoder
 * takes as input. encodeMacroblock cuts the luma into four blocks and runs each through
 * encodeBlock, which does a forward DCT, quantises in zig-zag order and codes runs and levels. The
 * resulting halfwords can be joined across macroblocks before packWords pairs them into 32-bit
 * words. The tables built by idctMatrixWords and quantWords must match those used for encoding, or
 * the decoded pixels will differ from the source.
 */
#include "mdec/mdec_encoder.h"

#include <algorithm>
#include <cmath>

namespace zentrix::test::mdec {

const std::array<std::uint8_t, 64> kZigZag = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

namespace {

const double kPi = std::acos(-1.0);

// The orthonormal DCT basis: frequency k at sample x.
double basis(int k, int x) {
    const double c = k == 0 ? std::sqrt(0.125) : 0.5;
    return c * std::cos((2 * x + 1) * k * kPi / 16.0);
}

} // namespace

// The largest entry, 0.5 × cos(π/16) × 65536, rounds to 32138, so the scaled basis fits a signed
// 16-bit halfword.
std::vector<std::uint32_t> idctMatrixWords() {
    std::vector<std::uint16_t> h;
    for (int k = 0; k < 8; ++k)
        for (int x = 0; x < 8; ++x)
            h.push_back(
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(basis(k, x) * 65536.0))));
    return packWords(h);
}

std::vector<std::uint32_t> quantWords(const QuantTable& luma, const QuantTable& chroma) {
    std::vector<std::uint32_t> words;
    for (const QuantTable* t : {&luma, &chroma})
        for (int i = 0; i < 64; i += 4)
            words.push_back(static_cast<std::uint32_t>((*t)[i]) | (*t)[i + 1] << 8 | (*t)[i + 2] << 16 |
                            static_cast<std::uint32_t>((*t)[i + 3]) << 24);
    return words;
}

// `qscale` must be 1 to 63: it fills six bits of the DC halfword, and 0 would make the AC step
// zero. A flat block of 100 has a DC coefficient of 800; with q[0] = 2 and qscale 1 the level is
// 400 and the halfword 0x0590.
std::vector<std::uint16_t> encodeBlock(const std::array<std::array<int, 8>, 8>& block, int qscale,
                                       const QuantTable& q) {
    // The decoder's coefficient at position 8u + v multiplies horizontal frequency u and vertical v, and
    // its dequantisation (× 16) and two passes (÷ 4 each) make a level the orthonormal coefficient
    // level × q[0] for the DC and level × qscale × q / 8 for the rest.
    std::vector<std::uint16_t> out;
    int run = 0;
    for (int k = 0; k < 64; ++k) {
        const int pos = kZigZag[k];
        const int u = pos / 8;
        const int v = pos % 8;
        double f = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                f += basis(u, x) * basis(v, y) * block[y][x];
        // `q` is indexed by k, not `pos`, because the tables are in stream order.
        const double step = k == 0 ? q[0] : qscale * q[k] / 8.0;
        const int level = std::clamp(static_cast<int>(std::lround(f / step)), -512, 511);
        if (k == 0) {
            out.push_back(static_cast<std::uint16_t>(qscale << 10 | (level & 0x3FF)));
        } else if (level == 0) {
            ++run;
        } else {
            // A run of 2 before level −3 gives 0x0BFD. The run is at most 62 here, so no
            // coefficient can equal the end code, which reads as run 63, level −512.
            out.push_back(static_cast<std::uint16_t>(run << 10 | (level & 0x3FF)));
            run = 0;
        }
    }
    // Trailing zeros are never written; the end code stands for them.
    out.push_back(0xFE00);
    return out;
}

std::vector<std::uint16_t> encodeMacroblock(const Macroblock& mb, int qscale, const QuantTable& luma,
                                            const QuantTable& chroma, bool colour) {
    std::vector<std::uint16_t> out;
    auto append = [&out](const std::vector<std::uint16_t>& h) { out.insert(out.end(), h.begin(), h.end()); };
    if (colour) {
        append(encodeBlock(mb.cr, qscale, chroma));
        append(encodeBlock(mb.cb, qscale, chroma));
    }
    for (int n = 0; n < 4; ++n) {
        std::array<std::array<int, 8>, 8> b{};
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                b[y][x] = mb.y[y + 8 * (n / 2)][x + 8 * (n % 2)];
        append(encodeBlock(b, qscale, luma));
    }
    return out;
}

std::vector<std::uint32_t> packWords(const std::vector<std::uint16_t>& halfwords) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < halfwords.size(); i += 2) {
        const std::uint32_t hi = i + 1 < halfwords.size() ? halfwords[i + 1] : 0xFE00u;
        words.push_back(halfwords[i] | hi << 16);
    }
    return words;
}

} // namespace zentrix::test::mdec
