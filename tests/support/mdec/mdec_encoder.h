#pragma once
// A small encoder of the motion decoder's input: an orthonormal 8×8 DCT, quantisation and the run-level
// halfword code, so tests can decode known pictures and compare the pixels with the source.
#include <array>
#include <cstdint>
#include <vector>

namespace zentrix::test::mdec {

// One 16×16 macroblock in signed samples (−128..127): luma at full resolution, chroma at half.
struct Macroblock {
    std::array<std::array<int, 16>, 16> y{};
    std::array<std::array<int, 8>, 8> cb{};
    std::array<std::array<int, 8>, 8> cr{};
};

using QuantTable = std::array<std::uint8_t, 64>; // in stream (zig-zag) order

// The 32 parameter words of the IDCT-matrix command: the scaled DCT basis, row k holding frequency k.
std::vector<std::uint32_t> idctMatrixWords();
// The 32 parameter words of a quantisation-table command with both tables (command bit 0 set).
std::vector<std::uint32_t> quantWords(const QuantTable& luma, const QuantTable& chroma);

// The halfwords of one 8×8 block: the DC halfword (quantiser scale in the top 6 bits), one halfword per
// non-zero level with its preceding zero run, then the end code 0xFE00.
std::vector<std::uint16_t> encodeBlock(const std::array<std::array<int, 8>, 8>& block, int qscale,
                                       const QuantTable& q);
// A macroblock in decode order: Cr, Cb, then the four luma blocks (top left, top right, bottom left,
// bottom right) when `colour`, else only the four luma blocks.
std::vector<std::uint16_t> encodeMacroblock(const Macroblock& mb, int qscale, const QuantTable& luma,
                                            const QuantTable& chroma, bool colour);
// Packs halfwords two to a word, low first, padding an odd count with the end code (skipped by the decoder
// where a block would begin).
std::vector<std::uint32_t> packWords(const std::vector<std::uint16_t>& halfwords);

// The stream-to-block order the decoder uses (the JPEG zig-zag with row and column exchanged).
extern const std::array<std::uint8_t, 64> kZigZag;

} // namespace zentrix::test::mdec
