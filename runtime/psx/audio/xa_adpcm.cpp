// XA ADPCM decoding: 18 sound groups of 128 bytes from raw byte 24, each with 16 parameter bytes and 28 rows
// of 4 sample bytes.
#include "psx/audio/xa_adpcm.h"

#include <algorithm>
#include <array>

namespace psx::audio {

namespace {

// The groups span 18 × 128 = 2304 bytes, raw bytes 24 to 2327.
constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kSamplesPerUnit = 28;
constexpr int kDataOffset = 24;

// Prediction weights (K0, K1) by filter index; indexes past 4 predict nothing.
constexpr std::array<std::array<int, 2>, 16> kFilterWeights{{
    {0, 0},
    {60, 0},
    {115, -52},
    {98, -55},
    {122, -60},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
}};

struct Coding {
    bool stereo;
    bool halfRate;
    bool eightBit;
};

Coding codingOf(const std::uint8_t* sector) {
    const std::uint8_t c = sector[19];
    return {(c & 0x01) != 0, (c & 0x04) != 0, (c & 0x10) != 0};
}

// Each 4-bit group holds 8 units of 28 samples, so a sector gives 18 × 8 × 28 = 4032 samples: 4032
// mono frames or 2016 stereo ones. With 8-bit samples there are 4 units and both counts halve.
XaSectorFormat formatOf(Coding c) {
    const int samples = kGroups * (c.eightBit ? 4 : 8) * kSamplesPerUnit; // per sector, both channels
    return {c.halfRate ? 18900 : 37800, c.stereo ? samples / 2 : samples};
}

} // namespace

XaSectorFormat xaSectorFormat(const std::uint8_t* sector) {
    return formatOf(codingOf(sector));
}

// Units are decoded in order because each continues its channel's history. The caller must pass
// the same history for successive sectors of a stream and clear it when starting another.
XaSectorFormat decodeXaSector(const std::uint8_t* sector, std::int16_t* out, std::int16_t history[2][2]) {
    const Coding coding = codingOf(sector);
    const XaSectorFormat format = formatOf(coding);
    const int units = coding.eightBit ? 4 : 8;
    int written[2] = {0, 0}; // samples appended to each channel so far
    for (int g = 0; g < kGroups; ++g) {
        const std::uint8_t* group = sector + kDataOffset + g * kGroupBytes;
        for (int u = 0; u < units; ++u) {
            const int channel = coding.stereo && (u & 1) != 0 ? 1 : 0;
            // Parameters sit at bytes 0-3 and 8-11, each repeated 4 bytes later. Unit 5 reads byte
            // 9 and compares it with byte 13.
            const int paramAt = coding.eightBit ? u : (u < 4 ? u : u + 4);
            const std::uint8_t param = group[paramAt];
            const bool intact = param == group[paramAt + 4];
            const int shift = param & 0x0F;
            const auto [k0, k1] = kFilterWeights[param >> 4];
            int s2 = history[channel][0];
            int s1 = history[channel][1];
            std::int16_t samples[kSamplesPerUnit];
            for (int row = 0; row < kSamplesPerUnit; ++row) {
                const std::uint8_t* rowBytes = group + 16 + row * 4;
                std::uint8_t byte = 0;
                // A 4-bit sample is moved to the top of the byte so the signed cast sees its sign
                // bit: 0x9 becomes 0x90, or -112.
                if (coding.eightBit)
                    byte = rowBytes[u];
                else
                    byte = static_cast<std::uint8_t>((u & 1) != 0 ? rowBytes[u / 2] & 0xF0
                                                                  : rowBytes[u / 2] << 4);
                const int raw = static_cast<std::int8_t>(byte) * 256;
                // With param 0x14 the shift is 4 and the filter 1. Nibble 7 gives raw 28672,
                // shifted to 1792; a last sample of 640 adds (60 × 640) >> 6 = 600, making 2392.
                const int value = std::clamp((raw >> shift) + ((k0 * s1 + k1 * s2) >> 6), -32768, 32767);
                s2 = s1;
                s1 = value;
                samples[row] = static_cast<std::int16_t>(value);
            }
            // History advances even when the two parameter copies differ; only the output of that
            // unit is silenced, and the frame count stays the same.
            history[channel][0] = static_cast<std::int16_t>(s2);
            history[channel][1] = static_cast<std::int16_t>(s1);
            for (int row = 0; row < kSamplesPerUnit; ++row) {
                const std::int16_t v = intact ? samples[row] : std::int16_t{0};
                if (coding.stereo) {
                    // Each channel keeps its own count, so left and right units fill alternate
                    // slots of the same frames.
                    out[2 * written[channel] + channel] = v;
                    ++written[channel];
                } else {
                    out[2 * written[0]] = v;
                    out[2 * written[0] + 1] = v;
                    ++written[0];
                }
            }
        }
    }
    return format;
}

} // namespace psx::audio
