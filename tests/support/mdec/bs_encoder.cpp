/*
 * Codes MDEC run/level halfwords as a variable-length bitstream frame and cuts a finished frame
 * into CD video sectors. The encoder writes an 8-byte header, then takes the halfwords block by
 * block: a raw first value, table codes or escapes for the rest, and an end code. Bits gather in
 * 16-bit words that reach the output only at the final flush. The sector step does not look inside
 * the frame; it adds a 32-byte header to each chunk and numbers the sectors from a given position.
 */
#include "mdec/bs_encoder.h"

#include <cstdlib>
#include <cstring>

namespace zentrix::test::mdec {

namespace {

// One table entry: the zero run, the magnitude of the level that follows it, and the code as text,
// first bit sent first.
struct Code {
    int run;
    int level;
    const char* bits;
};

// Coefficients after the first, without the sign bit.
const Code kCodes[] = {
    {0, 1, "11"},
    {1, 1, "011"},
    {0, 2, "0100"},
    {2, 1, "0101"},
    {0, 3, "00101"},
    {3, 1, "00111"},
    {4, 1, "00110"},
    {1, 2, "000110"},
    {5, 1, "000111"},
    {6, 1, "000101"},
    {7, 1, "000100"},
    {0, 4, "0000110"},
    {2, 2, "0000100"},
    {8, 1, "0000111"},
    {9, 1, "0000101"},
    {0, 5, "00100110"},
    {0, 6, "00100001"},
    {1, 3, "00100101"},
    {3, 2, "00100100"},
    {10, 1, "00100111"},
    {11, 1, "00100011"},
    {12, 1, "00100010"},
    {13, 1, "00100000"},
    {0, 7, "0000001010"},
    {1, 4, "0000001100"},
    {2, 3, "0000001011"},
    {4, 2, "0000001111"},
    {5, 2, "0000001001"},
    {14, 1, "0000001110"},
    {15, 1, "0000001101"},
    {16, 1, "0000001000"},
    {0, 8, "000000011101"},
    {0, 9, "000000011000"},
    {0, 10, "000000010011"},
    {0, 11, "000000010000"},
    {1, 5, "000000011011"},
    {2, 4, "000000010100"},
    {3, 3, "000000011100"},
    {4, 3, "000000010010"},
    {6, 2, "000000011110"},
    {7, 2, "000000010101"},
    {8, 2, "000000010001"},
    {17, 1, "000000011111"},
    {18, 1, "000000011010"},
    {19, 1, "000000011001"},
    {20, 1, "000000010111"},
    {21, 1, "000000010110"},
    {0, 12, "0000000011010"},
    {0, 13, "0000000011001"},
    {0, 14, "0000000011000"},
    {0, 15, "0000000010111"},
    {1, 6, "0000000010110"},
    {1, 7, "0000000010101"},
    {2, 5, "0000000010100"},
    {3, 4, "0000000010011"},
    {5, 3, "0000000010010"},
    {9, 2, "0000000010001"},
    {10, 2, "0000000010000"},
    {22, 1, "0000000011111"},
    {23, 1, "0000000011110"},
    {24, 1, "0000000011101"},
    {25, 1, "0000000011100"},
    {26, 1, "0000000011011"},
    {0, 16, "00000000011111"},
    {0, 17, "00000000011110"},
    {0, 18, "00000000011101"},
    {0, 19, "00000000011100"},
    {0, 20, "00000000011011"},
    {0, 21, "00000000011010"},
    {0, 22, "00000000011001"},
    {0, 23, "00000000011000"},
    {0, 24, "00000000010111"},
    {0, 25, "00000000010110"},
    {0, 26, "00000000010101"},
    {0, 27, "00000000010100"},
    {0, 28, "00000000010011"},
    {0, 29, "00000000010010"},
    {0, 30, "00000000010001"},
    {0, 31, "00000000010000"},
    {0, 32, "000000000011000"},
    {0, 33, "000000000010111"},
    {0, 34, "000000000010110"},
    {0, 35, "000000000010101"},
    {0, 36, "000000000010100"},
    {0, 37, "000000000010011"},
    {0, 38, "000000000010010"},
    {0, 39, "000000000010001"},
    {0, 40, "000000000010000"},
    {1, 8, "000000000011111"},
    {1, 9, "000000000011110"},
    {1, 10, "000000000011101"},
    {1, 11, "000000000011100"},
    {1, 12, "000000000011011"},
    {1, 13, "000000000011010"},
    {1, 14, "000000000011001"},
    {1, 15, "0000000000010011"},
    {1, 16, "0000000000010010"},
    {1, 17, "0000000000010001"},
    {1, 18, "0000000000010000"},
    {6, 3, "0000000000010100"},
    {11, 2, "0000000000011010"},
    {12, 2, "0000000000011001"},
    {13, 2, "0000000000011000"},
    {14, 2, "0000000000010111"},
    {15, 2, "0000000000010110"},
    {16, 2, "0000000000010101"},
    {27, 1, "0000000000011111"},
    {28, 1, "0000000000011110"},
    {29, 1, "0000000000011101"},
    {30, 1, "0000000000011100"},
    {31, 1, "0000000000011011"},
};

// Fills 16-bit words from the top bit down and holds them until flush. Flush once, at the end: the
// words are kept, so a second call would append them again.
class BitWriter {
public:
    // Sends the low count bits, highest first, and ignores those above: put(5, 4) writes 0101.
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    void put(const char* bits) {
        for (; *bits != 0; ++bits)
            bit(*bits == '1');
    }
    // Pads the last word with 0 bits and appends the words little-endian.
    void flush(std::vector<std::uint8_t>& out) {
        // A full word also leaves used_ at 0, so a stream that ends on a word boundary gets no
        // padding.
        while (used_ != 0)
            bit(false);
        for (std::uint16_t w : words_) {
            out.push_back(static_cast<std::uint8_t>(w));
            out.push_back(static_cast<std::uint8_t>(w >> 8));
        }
    }

private:
    void bit(bool on) {
        // A word is added only when its first bit arrives, so 16 bits make one word with no empty
        // one after it. The bits 11 alone give 0xC000, flushed as bytes 00 C0.
        if (used_ == 0) words_.push_back(0);
        if (on) words_.back() = static_cast<std::uint16_t>(words_.back() | 1u << (15 - used_));
        used_ = (used_ + 1) % 16;
    }
    std::vector<std::uint16_t> words_;
    int used_ = 0;
};

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

} // namespace

// Takes the level's magnitude; the caller adds the sign bit after the code.
const char* acCode(int run, int level) {
    for (const Code& c : kCodes)
        if (c.run == run && c.level == level) return c.bits;
    return "";
}

std::vector<std::uint8_t> encodeBsFrame(const std::vector<std::uint16_t>& halfwords, int qscale) {
    std::vector<std::uint8_t> out;
    // The size field counts the halfwords in 32-bit units, rounded up: 5 halfwords give 3. It
    // describes the decoded data, not the length of the bitstream.
    put16(out, static_cast<std::uint32_t>((halfwords.size() + 1) / 2));
    put16(out, 0x3800);
    put16(out, static_cast<std::uint32_t>(qscale));
    put16(out, 2);
    BitWriter bits;
    // Set at the start and after each end code. The next halfword is then taken as a first value
    // whatever it holds, so a second 0xFE00 in a row goes out as ten data bits, not as another end
    // code.
    bool blockStart = true;
    for (std::uint16_t h : halfwords) {
        if (blockStart) {
            // The upper six bits of a block's first halfword are dropped; the scale reaches the
            // stream only through qscale in the header.
            bits.put(h & 0x3FFu, 10);
            blockStart = false;
        } else if (h == 0xFE00) {
            bits.put("10");
            blockStart = true;
        } else {
            const int run = h >> 10;
            // The low ten bits are two's complement. Halfword 0x0BFF has run 2 and low bits 0x3FF,
            // so level -1: code 0101, then sign bit 1.
            const int level = (h & 0x3FF) >= 0x200 ? (h & 0x3FF) - 0x400 : (h & 0x3FF);
            const char* code = acCode(run, std::abs(level));
            if (*code != 0) {
                bits.put(code);
                bits.put(level < 0 ? 1u : 0u, 1);
            } else {
                // A pair without a table code is escaped in 22 bits: the prefix, six bits of run
                // and ten of level. The level keeps its own sign, so no sign bit follows. Run 0
                // with level 41, just past the table's 40, becomes 000001 000000 0000101001.
                bits.put("000001");
                bits.put(static_cast<std::uint32_t>(run), 6);
                bits.put(h & 0x3FFu, 10);
            }
        }
    }
    bits.flush(out);
    return out;
}

std::vector<CdFrame> videoSectors(const std::vector<std::uint8_t>& frame, std::uint32_t frameNumber,
                                  std::uint16_t width, std::uint16_t height, std::uint32_t firstLba) {
    // With the 32 header bytes a full chunk takes 2048 bytes of the sector.
    constexpr std::size_t kChunk = 2016;
    // Rounds up: 2016 bytes need one sector, 2017 need two, and an empty frame gives none.
    const std::size_t chunks = (frame.size() + kChunk - 1) / kChunk;
    std::vector<CdFrame> out;
    for (std::size_t i = 0; i < chunks; ++i) {
        // Starts zeroed, so header bytes 20 to 31 and the space after a short last chunk stay 0.
        UserSector user{};
        // Stores the low byte first: 0x8001 at offset 2 becomes 01 80.
        auto put = [&user](std::size_t at, std::uint32_t v, int bytes) {
            for (int b = 0; b < bytes; ++b)
                user[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
        };
        put(0, 0x0160, 2);
        put(2, 0x8001, 2);
        // The chunk index counts from 0, while the chunk count next to it is the total and the
        // same in every sector.
        put(4, static_cast<std::uint32_t>(i), 2);
        put(6, static_cast<std::uint32_t>(chunks), 2);
        put(8, frameNumber, 4);
        // The size of the whole frame, not of this chunk.
        put(12, static_cast<std::uint32_t>(frame.size()), 4);
        put(16, width, 2);
        put(18, height, 2);
        const std::size_t begin = i * kChunk;
        // The last chunk may be short: a frame of 3000 bytes puts 2016 in the first sector and 984
        // in the second.
        const std::size_t n = std::min(kChunk, frame.size() - begin);
        std::memcpy(user.data() + 32, frame.data() + begin, n);
        // Video sectors are real-time data sectors.
        out.push_back(mode2Frame(firstLba + static_cast<std::uint32_t>(i), user, 0x48));
    }
    return out;
}

} // namespace zentrix::test::mdec
