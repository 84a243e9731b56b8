/*
 * Compresses PCM into XA ADPCM sectors by trying every filter and shift on each unit of 28 samples
 * and keeping the pair with the least squared error. encode splits the input by channel, runs
 * encodeUnit for each sound unit, and packs the codes into 18 groups of 128 bytes. The decoded
 * history in `history_` outlives the call, so one encoder serves one stream, with its sectors
 * encoded in playing order.
 */
#include "cd/xa_encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace zentrix::test {

namespace {

// Prediction weights for the previous sample and the one before it, in 64ths, hence the shift by 6
// below.
constexpr int kWeights[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

struct Unit {
    std::uint8_t param = 0;
    std::array<std::uint8_t, 28> codes{};
    std::int16_t s2 = 0;
    std::int16_t s1 = 0;
};

// The best (filter, shift) for 28 samples, from history (s2, s1).
Unit encodeUnit(const std::int16_t* x, std::int16_t s2in, std::int16_t s1in, bool eightBit) {
    const int bits = eightBit ? 8 : 4;
    const int lo = -(1 << (bits - 1));
    const int hi = (1 << (bits - 1)) - 1;
    const int scale = eightBit ? 256 : 4096;
    Unit best;
    std::int64_t bestError = std::numeric_limits<std::int64_t>::max();
    for (int filter = 0; filter < 5; ++filter) {
        for (int shift = 0; shift <= 12; ++shift) {
            Unit u;
            u.param = static_cast<std::uint8_t>(filter << 4 | shift);
            int s2 = s2in;
            int s1 = s1in;
            std::int64_t error = 0;
            for (int i = 0; i < 28; ++i) {
                const int pred = (kWeights[filter][0] * s1 + kWeights[filter][1] * s2) >> 6;
                // Inverts the decoder's `(code * scale) >> shift`. With 4-bit codes, shift 4 and a
                // residual of 1000: 1000 * 16 / 4096 = 3.9, so code 4, which decodes to 1024.
                const double want = static_cast<double>(x[i] - pred) * (1 << shift) / scale;
                int code = std::clamp(static_cast<int>(want < 0 ? want - 0.5 : want + 0.5), lo, hi);
                const int value = std::clamp(((code * scale) >> shift) + pred, -32768, 32767);
                error += static_cast<std::int64_t>(value - x[i]) * (value - x[i]);
                u.codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(code);
                // The history takes the decoded value, not the input, so the encoder predicts from
                // what a decoder will have and errors don't drift apart.
                s2 = s1;
                s1 = value;
            }
            // A tie keeps the earlier pair, so 28 zero samples always give filter 0, shift 0.
            if (error < bestError) {
                bestError = error;
                u.s2 = static_cast<std::int16_t>(s2);
                u.s1 = static_cast<std::int16_t>(s1);
                best = u;
                best.s2 = u.s2;
                best.s1 = u.s1;
            }
        }
    }
    return best;
}

} // namespace

CdFrame XaEncoder::encode(std::uint32_t lba, std::span<const std::int16_t> interleaved, std::uint8_t file,
                          std::uint8_t channel) {
    const int frames = format_.frames();
    std::vector<std::int16_t> pcm[2];
    for (int c = 0; c < 2; ++c)
        pcm[c].assign(static_cast<std::size_t>(frames), 0);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) {
            // Input is read in pairs for mono too, so a mono caller must still pass two values per
            // frame.
            const std::size_t at = static_cast<std::size_t>(2 * f + c);
            if (at < interleaved.size()) pcm[c][static_cast<std::size_t>(f)] = interleaved[at];
        }
    // The 18 groups fill 2304 bytes; the last 20 stay zero.
    std::vector<std::uint8_t> data(2324, 0);
    const int units = format_.eightBit ? 4 : 8;
    int taken[2] = {0, 0};
    for (int g = 0; g < 18; ++g) {
        std::uint8_t* group = data.data() + g * 128;
        for (int u = 0; u < units; ++u) {
            // In stereo, even units are left and odd ones right.
            const int c = format_.stereo && (u & 1) != 0 ? 1 : 0;
            const Unit unit =
                encodeUnit(pcm[c].data() + taken[c], history_[c][0], history_[c][1], format_.eightBit);
            taken[c] += 28;
            history_[c][0] = unit.s2;
            history_[c][1] = unit.s1;
            // Each parameter is stored twice, 4 bytes apart. Units 4 to 7 start at byte 8, past
            // the copies of units 0 to 3.
            const int paramAt = format_.eightBit ? u : (u < 4 ? u : u + 4);
            group[paramAt] = unit.param;
            group[paramAt + 4] = unit.param;
            for (int row = 0; row < 28; ++row) {
                // Codes are interleaved by row. In 4-bit form two units share a byte, the odd one
                // in the high half: unit 5, row 2 lands in byte 16 + 8 + 2 = 26.
                std::uint8_t& b = group[16 + row * 4 + (format_.eightBit ? u : u / 2)];
                const std::uint8_t code = unit.codes[static_cast<std::size_t>(row)];
                if (format_.eightBit)
                    b = code;
                else if ((u & 1) != 0)
                    b = static_cast<std::uint8_t>((b & 0x0F) | (code & 0x0F) << 4);
                else
                    b = static_cast<std::uint8_t>((b & 0xF0) | (code & 0x0F));
            }
        }
    }
    Mode2Subheader sh;
    sh.file = file;
    sh.channel = channel;
    // Real-time, form 2 and audio bits.
    sh.submode = 0x64;
    sh.coding = format_.coding();
    return mode2Form2Frame(lba, sh, data);
}

} // namespace zentrix::test
