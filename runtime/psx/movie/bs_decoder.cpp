/*
 * Unpacks a movie frame's variable-length bit stream into 16-bit halfwords. Each block becomes one
 * halfword with the quantizer scale and a 10-bit value, then run and level pairs, then an end
 * marker. The code list is expanded at compile time into two direct lookup tables, so decoding a
 * coefficient takes one lookup on the bits the reader shows next. Decoding stops early when the
 * output is full or the bits form no code, and what was written up to then is kept.
 */
#include "psx/movie/bs_decoder.h"

#include "psx/config/diagnostic_config.h"
#include "tallow/log.h"

namespace psx::movie {

namespace {

// The code is right-aligned in bits, so length is needed to tell how many leading zeros belong to
// it. The level is a magnitude, as the sign follows the code in the stream.
struct CodeRow {
    std::uint16_t bits;
    std::uint8_t length;
    std::uint8_t run;
    std::uint8_t level;
};

// The coefficient codes without their sign bit. Codes of up to 8 bits come first; the rest begin with six
// 0 bits. "10" (end of block) and "000001" (escape) are read before the table is consulted.
constexpr CodeRow kCodes[] = {
    {0b11, 2, 0, 1},
    {0b011, 3, 1, 1},
    {0b0100, 4, 0, 2},
    {0b0101, 4, 2, 1},
    {0b00101, 5, 0, 3},
    {0b00111, 5, 3, 1},
    {0b00110, 5, 4, 1},
    {0b000110, 6, 1, 2},
    {0b000111, 6, 5, 1},
    {0b000101, 6, 6, 1},
    {0b000100, 6, 7, 1},
    {0b0000110, 7, 0, 4},
    {0b0000100, 7, 2, 2},
    {0b0000111, 7, 8, 1},
    {0b0000101, 7, 9, 1},
    {0b00100110, 8, 0, 5},
    {0b00100001, 8, 0, 6},
    {0b00100101, 8, 1, 3},
    {0b00100100, 8, 3, 2},
    {0b00100111, 8, 10, 1},
    {0b00100011, 8, 11, 1},
    {0b00100010, 8, 12, 1},
    {0b00100000, 8, 13, 1},
    // 10 bits.
    {0b0000001010, 10, 0, 7},
    {0b0000001100, 10, 1, 4},
    {0b0000001011, 10, 2, 3},
    {0b0000001111, 10, 4, 2},
    {0b0000001001, 10, 5, 2},
    {0b0000001110, 10, 14, 1},
    {0b0000001101, 10, 15, 1},
    {0b0000001000, 10, 16, 1},
    // 12 bits.
    {0b000000011101, 12, 0, 8},
    {0b000000011000, 12, 0, 9},
    {0b000000010011, 12, 0, 10},
    {0b000000010000, 12, 0, 11},
    {0b000000011011, 12, 1, 5},
    {0b000000010100, 12, 2, 4},
    {0b000000011100, 12, 3, 3},
    {0b000000010010, 12, 4, 3},
    {0b000000011110, 12, 6, 2},
    {0b000000010101, 12, 7, 2},
    {0b000000010001, 12, 8, 2},
    {0b000000011111, 12, 17, 1},
    {0b000000011010, 12, 18, 1},
    {0b000000011001, 12, 19, 1},
    {0b000000010111, 12, 20, 1},
    {0b000000010110, 12, 21, 1},
    // 13 bits.
    {0b0000000011010, 13, 0, 12},
    {0b0000000011001, 13, 0, 13},
    {0b0000000011000, 13, 0, 14},
    {0b0000000010111, 13, 0, 15},
    {0b0000000010110, 13, 1, 6},
    {0b0000000010101, 13, 1, 7},
    {0b0000000010100, 13, 2, 5},
    {0b0000000010011, 13, 3, 4},
    {0b0000000010010, 13, 5, 3},
    {0b0000000010001, 13, 9, 2},
    {0b0000000010000, 13, 10, 2},
    {0b0000000011111, 13, 22, 1},
    {0b0000000011110, 13, 23, 1},
    {0b0000000011101, 13, 24, 1},
    {0b0000000011100, 13, 25, 1},
    {0b0000000011011, 13, 26, 1},
    // 14 bits: run 0, levels 16 to 31 counting down from 0b11111.
    {0b00000000011111, 14, 0, 16},
    {0b00000000011110, 14, 0, 17},
    {0b00000000011101, 14, 0, 18},
    {0b00000000011100, 14, 0, 19},
    {0b00000000011011, 14, 0, 20},
    {0b00000000011010, 14, 0, 21},
    {0b00000000011001, 14, 0, 22},
    {0b00000000011000, 14, 0, 23},
    {0b00000000010111, 14, 0, 24},
    {0b00000000010110, 14, 0, 25},
    {0b00000000010101, 14, 0, 26},
    {0b00000000010100, 14, 0, 27},
    {0b00000000010011, 14, 0, 28},
    {0b00000000010010, 14, 0, 29},
    {0b00000000010001, 14, 0, 30},
    {0b00000000010000, 14, 0, 31},
    // 15 bits.
    {0b000000000011000, 15, 0, 32},
    {0b000000000010111, 15, 0, 33},
    {0b000000000010110, 15, 0, 34},
    {0b000000000010101, 15, 0, 35},
    {0b000000000010100, 15, 0, 36},
    {0b000000000010011, 15, 0, 37},
    {0b000000000010010, 15, 0, 38},
    {0b000000000010001, 15, 0, 39},
    {0b000000000010000, 15, 0, 40},
    {0b000000000011111, 15, 1, 8},
    {0b000000000011110, 15, 1, 9},
    {0b000000000011101, 15, 1, 10},
    {0b000000000011100, 15, 1, 11},
    {0b000000000011011, 15, 1, 12},
    {0b000000000011010, 15, 1, 13},
    {0b000000000011001, 15, 1, 14},
    // 16 bits.
    {0b0000000000010011, 16, 1, 15},
    {0b0000000000010010, 16, 1, 16},
    {0b0000000000010001, 16, 1, 17},
    {0b0000000000010000, 16, 1, 18},
    {0b0000000000010100, 16, 6, 3},
    {0b0000000000011010, 16, 11, 2},
    {0b0000000000011001, 16, 12, 2},
    {0b0000000000011000, 16, 13, 2},
    {0b0000000000010111, 16, 14, 2},
    {0b0000000000010110, 16, 15, 2},
    {0b0000000000010101, 16, 16, 2},
    {0b0000000000011111, 16, 27, 1},
    {0b0000000000011110, 16, 28, 1},
    {0b0000000000011101, 16, 29, 1},
    {0b0000000000011100, 16, 30, 1},
    {0b0000000000011011, 16, 31, 1},
};

// Each code fills every index that begins with it, whatever bits follow. In the short part 0b011
// fills 96 to 127. The long part is indexed by the low 10 of 16 bits, the upper six being zero, so
// 0b0000001010 fills 640 to 703. Entries no code reaches keep length 0, which the decoder takes as
// the end of usable data.
constexpr std::array<AcCode, kAcShortEntries + kAcLongEntries> buildTables() {
    std::array<AcCode, kAcShortEntries + kAcLongEntries> t{};
    for (const CodeRow& c : kCodes) {
        const AcCode entry{c.length, c.run, c.level};
        if (c.length <= 8) {
            const unsigned span = 1u << (8 - c.length);
            for (unsigned k = 0; k < span; ++k)
                t[(static_cast<unsigned>(c.bits) << (8 - c.length)) + k] = entry;
        } else {
            const unsigned span = 1u << (16 - c.length);
            for (unsigned k = 0; k < span; ++k)
                t[kAcShortEntries + (((static_cast<unsigned>(c.bits) << (16 - c.length)) + k) & 0x3FF)] =
                    entry;
        }
    }
    return t;
}

// Bits of 16-bit little-endian words, most significant first, in a 32-bit buffer whose valid bits sit at
// the top, refilled while it holds at most 16 bits and input remains. Past the frame's end the buffer shifts
// in zero bits: a frame cut short ends at the first place where they make no code (twelve 0 bits), after
// whatever codes they complete.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) { refill(); }

    // The count must be 1 to 32, since a count of 0 would shift by the full width. While input
    // remains at least 17 bits are valid, enough for the 16-bit lookup.
    std::uint32_t peek(unsigned count) const { return buffer_ >> (32 - count); }
    void skip(unsigned count) {
        buffer_ <<= count;
        // The clamp matters only at the end of the input, where more bits may be skipped than are
        // left; without it the unsigned count would wrap.
        valid_ = count < valid_ ? valid_ - count : 0;
        refill();
    }
    std::uint32_t take(unsigned count) {
        const std::uint32_t v = peek(count);
        skip(count);
        return v;
    }

private:
    void refill() {
        while (valid_ <= 16 && pos_ < bytes_.size()) {
            std::uint32_t word = bytes_[pos_];
            // The bytes 34 12 form the word 0x1234, so the bits of the second byte come out first.
            // An odd last byte gets a zero upper half.
            if (pos_ + 1 < bytes_.size()) word |= static_cast<std::uint32_t>(bytes_[pos_ + 1]) << 8;
            pos_ += 2;
            // Places the word right below the valid bits: with 10 valid it shifts by 6. The loop
            // limit of 16 keeps this shift from going negative.
            buffer_ |= word << (16 - valid_);
            valid_ += 16;
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint32_t buffer_ = 0;
    unsigned valid_ = 0;
};

// In the run and level layout this is run 63 with level 0x200.
constexpr std::uint16_t kEndOfBlock = 0xFE00;

} // namespace

// Built at compile time, so it is ready before any dynamic initialisation runs.
constinit const std::array<AcCode, kAcShortEntries + kAcLongEntries> kAcTables = buildTables();

// Returns the number of halfwords written, or -1 for a frame too short for its 8-byte header. A
// count above 0 does not mean the whole frame was decoded, since the early exits return the same
// count.
int decodeBsFrame(std::span<const std::uint8_t> frame, psx::present::PixelSize size,
                  std::span<std::uint16_t> out) {
    if (frame.size() < 8) return -1;
    auto u16 = [&frame](std::size_t at) {
        return static_cast<std::uint16_t>(frame[at] | frame[at + 1] << 8);
    };
    const unsigned words = u16(0);
    const unsigned magic = u16(2);
    unsigned qscale = u16(4) & 0x3F;
    // A scale of 0 is raised to 1, so the top six bits of a block's first halfword are never zero.
    if (qscale == 0) qscale = 1;
    const unsigned version = u16(6);
    tallow::debug("fmv", "BS hdr: nwords={} magic={:04x} qscale={} version={}", words, magic, qscale,
                  version);

    // A side of 0 or less leaves no block, whatever sign the product of the sides' macroblock counts has.
    if (size.width <= 0 || size.height <= 0) return 0;
    // Sides are rounded up to whole macroblocks of 16 pixels with six blocks each: 320 by 240
    // gives 20 * 15 * 6 = 1800.
    const std::int64_t blocks =
        static_cast<std::int64_t>((size.width + 15) / 16) * ((size.height + 15) / 16) * 6;
    const bool dcOnly = psx::config::movie_dc_only();

    std::size_t written = 0;
    // Returns false without writing once out is full, and each caller then ends the decode.
    auto emit = [&](std::uint16_t halfword) {
        if (written >= out.size()) return false;
        out[written++] = halfword;
        return true;
    };

    BitReader bits(frame.subspan(8));
    for (std::int64_t block = 0; block < blocks; ++block) {
        // The scale takes the top six bits: scale 1 with the value 5 gives 0x0405.
        if (!emit(static_cast<std::uint16_t>(qscale << 10 | bits.take(10)))) return static_cast<int>(written);
        for (;;) {
            // Has to come before the table lookup, where codes starting with 10 have no entry and
            // would end the frame.
            if (bits.peek(2) == 0b10) {
                bits.skip(2);
                if (!emit(kEndOfBlock)) return static_cast<int>(written);
                break;
            }
            std::uint32_t run = 0;
            std::uint32_t level = 0;
            // An escape spells out run and level in 22 bits, read in pieces because the buffer may
            // hold only 17. The level already carries its sign, so no sign bit follows.
            if (bits.peek(6) == 0b000001) {
                bits.skip(6);
                run = bits.take(6);
                level = bits.take(10);
            } else {
                // Six zero bits select the long part. The short part has an entry for every other
                // prefix that gets this far, so length 0 comes only from the long one.
                const AcCode& code = bits.peek(6) == 0 ? kAcTables[kAcShortEntries + (bits.peek(16) & 0x3FF)]
                                                       : kAcTables[bits.peek(8)];
                if (code.length == 0) return static_cast<int>(written);
                bits.skip(code.length);
                run = code.run;
                // A set sign bit negates within 10 bits: level 3 becomes 0x3FD.
                level = bits.take(1) != 0 ? (0u - code.level) & 0x3FF : code.level;
            }
            // With dcOnly the codes are still read, as that is the only way to find where the
            // block ends, but they are not written.
            if (!dcOnly && !emit(static_cast<std::uint16_t>(run << 10 | level)))
                return static_cast<int>(written);
        }
    }
    return static_cast<int>(written);
}

} // namespace psx::movie
