// XA ADPCM decoding: formats, round trips through the test encoder, the sector's layout unit by unit,
// filters, shifts, damaged parameters and the history carried between sectors.
#include "psx/audio/xa_adpcm.h"

#include "cd/xa_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using psx::audio::decodeXaSector;
using zentrix::test::XaEncoder;
using zentrix::test::XaFormat;

// Interleaved stereo PCM: a sine per channel, continuing from frame `start`.
std::vector<std::int16_t> tones(int frames, int start = 0) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(2 * frames));
    for (int f = 0; f < frames; ++f) {
        pcm[static_cast<std::size_t>(2 * f)] =
            static_cast<std::int16_t>(12000 * std::sin((f + start) * 0.031));
        pcm[static_cast<std::size_t>(2 * f + 1)] =
            static_cast<std::int16_t>(-9000 * std::sin((f + start) * 0.017));
    }
    return pcm;
}

TEST(XaAdpcm, EveryFormatRoundTrips) {
    for (int bits = 0; bits < 8; ++bits) {
        const XaFormat format{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        SCOPED_TRACE(testing::Message() << "coding 0x" << std::hex << int(format.coding()));
        XaEncoder encoder(format);
        std::int16_t history[2][2] = {};
        std::vector<std::int16_t> out(2 * psx::audio::kXaMaxFrames);
        for (int sector = 0; sector < 2; ++sector) {
            const int frames = format.frames();
            const auto pcm = tones(frames, sector * frames);
            const auto raw = encoder.encode(static_cast<std::uint32_t>(sector), pcm);
            const auto [rate, count] = decodeXaSector(raw.data(), out.data(), history);
            EXPECT_EQ(rate, format.halfRate ? 18900 : 37800);
            ASSERT_EQ(count, frames);
            EXPECT_EQ(psx::audio::xaSectorFormat(raw.data()).frames, count);
            double error = 0;
            for (int f = 0; f < frames; ++f) {
                const int channels = format.stereo ? 2 : 1;
                for (int c = 0; c < channels; ++c) {
                    const double d =
                        out[static_cast<std::size_t>(2 * f + c)] - pcm[static_cast<std::size_t>(2 * f + c)];
                    error += d * d;
                }
                if (!format.stereo) {
                    EXPECT_EQ(out[2 * f], out[2 * f + 1]) << "mono fills both channels";
                }
            }
            const double rms = std::sqrt(error / frames);
            EXPECT_LT(rms, format.eightBit ? 20.0 : 300.0) << "sector " << sector;
        }
    }
}

// A 4-bit mono sector whose units all use one parameter byte and sample nibble.
std::vector<std::uint8_t> uniformSector(std::uint8_t param, std::uint8_t nibble) {
    std::vector<std::uint8_t> raw(2352, 0);
    for (int g = 0; g < 18; ++g) {
        std::uint8_t* group = raw.data() + 24 + g * 128;
        for (int i = 0; i < 16; ++i)
            group[i] = param;
        for (int i = 16; i < 128; ++i)
            group[i] = static_cast<std::uint8_t>(nibble << 4 | nibble);
    }
    return raw;
}

TEST(XaAdpcm, FiltersAndShifts) {
    std::vector<std::int16_t> out(2 * psx::audio::kXaMaxFrames);
    struct Case {
        std::uint8_t param;
        std::uint8_t nibble;
        std::int16_t first;
        std::int16_t second;
    };
    const Case cases[] = {
        {0x0C, 0x1, 1, 1},     // shift 12, no prediction
        {0x0D, 0x8, -4, -4},   // shift 13 on -8: -32768 >> 13, the sign kept
        {0x0F, 0x7, 0, 0},     // shift 15 on 7: 28672 >> 15
        {0x5C, 0x1, 1, 1},     // filter 5 predicts nothing
        {0xFC, 0x1, 1, 1},     // nor does filter 15
        {0x1C, 0x1, 1, 1 + 0}, // filter 1: (60 × 1) >> 6 = 0
        {0x18, 0x1, 16, 31},   // filter 1, shift 8: 16, then 16 + (60 × 16 >> 6) = 31
        {0x00, 0x7, 28672, 28672},
    };
    for (const Case& c : cases) {
        auto raw = uniformSector(c.param, c.nibble);
        std::int16_t history[2][2] = {};
        decodeXaSector(raw.data(), out.data(), history);
        EXPECT_EQ(out[0], c.first) << std::hex << int(c.param);
        EXPECT_EQ(out[2], c.second) << std::hex << int(c.param);
    }
    // Emphasis (coding bit 6) changes nothing.
    auto raw = uniformSector(0x18, 0x3);
    std::int16_t h1[2][2] = {}, h2[2][2] = {};
    std::vector<std::int16_t> plain(2 * psx::audio::kXaMaxFrames);
    decodeXaSector(raw.data(), plain.data(), h1);
    raw[19] = 0x40;
    decodeXaSector(raw.data(), out.data(), h2);
    EXPECT_EQ(out, plain);
}

// Where each sound unit's parameter byte, its copy and its samples lie, and which channel and place its
// output takes: one unit of every group sounds (sample 5 under its own shift, which makes 20), the others
// are silent, and the 20s must land exactly where that unit's samples belong.
TEST(XaAdpcm, EachUnitReadsItsOwnBytesAndFillsItsOwnPlace) {
    struct Case {
        std::uint8_t coding;
        int unit;
    };
    std::vector<Case> cases;
    for (const std::uint8_t coding : {0x00, 0x01, 0x10, 0x11})
        for (int u = 0; u < ((coding & 0x10) != 0 ? 4 : 8); ++u)
            cases.push_back({coding, u});
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << "coding 0x" << std::hex << int(c.coding) << " unit " << c.unit);
        const bool stereo = (c.coding & 0x01) != 0;
        const bool eightBit = (c.coding & 0x10) != 0;
        const int units = eightBit ? 4 : 8;
        std::vector<std::uint8_t> raw(2352, 0);
        raw[19] = c.coding;
        for (int g = 0; g < 18; ++g) {
            std::uint8_t* group = raw.data() + 24 + g * 128;
            // Every unit's parameter: no prediction, and a shift that turns sample 5 into 5.
            for (int i = 0; i < 16; ++i)
                group[i] = eightBit ? 0x08 : 0x0C;
            const int slot = eightBit || c.unit < 4 ? c.unit : c.unit + 4;
            group[slot] = group[slot + 4] = eightBit ? 0x06 : 0x0A; // ... but this unit's makes it 20
            for (int row = 0; row < 28; ++row) {
                std::uint8_t* bytes = group + 16 + row * 4;
                if (eightBit)
                    bytes[c.unit] = 5;
                else
                    bytes[c.unit / 2] = static_cast<std::uint8_t>((c.unit & 1) != 0 ? 0x50 : 0x05);
            }
        }
        std::vector<std::int16_t> out(2 * psx::audio::kXaMaxFrames, -1);
        std::int16_t history[2][2] = {};
        const int frames = decodeXaSector(raw.data(), out.data(), history).frames;
        ASSERT_EQ(frames, 18 * units * 28 / (stereo ? 2 : 1));
        std::vector<std::int16_t> expected(2 * static_cast<std::size_t>(frames), 0);
        const int perGroup = stereo ? units / 2 : units; // units a channel takes from each group
        const int place = stereo ? c.unit / 2 : c.unit;
        for (int g = 0; g < 18; ++g)
            for (int row = 0; row < 28; ++row) {
                const std::size_t frame = static_cast<std::size_t>((g * perGroup + place) * 28 + row);
                if (stereo) {
                    expected[2 * frame + static_cast<std::size_t>(c.unit & 1)] = 20;
                } else {
                    expected[2 * frame] = expected[2 * frame + 1] = 20;
                }
            }
        out.resize(expected.size());
        EXPECT_EQ(out, expected);
    }
}

TEST(XaAdpcm, DamagedParameterSilencesOnlyItsUnit) {
    const auto intact = uniformSector(0x18, 0x1);
    auto damaged = intact;
    damaged[24 + 4] = 0x19; // the copy of unit 0's parameter in group 0 disagrees
    std::vector<std::int16_t> ref(2 * psx::audio::kXaMaxFrames), out(ref.size());
    std::int16_t h1[2][2] = {}, h2[2][2] = {};
    decodeXaSector(intact.data(), ref.data(), h1);
    decodeXaSector(damaged.data(), out.data(), h2);
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(out[static_cast<std::size_t>(2 * i)], 0) << i;
    EXPECT_NE(ref[0], 0);
    // Unit 1 decodes from unit 0's predicted history, as if nothing were wrong.
    EXPECT_TRUE(std::equal(out.begin() + 2 * 28, out.end(), ref.begin() + 2 * 28));
    EXPECT_EQ(h1[0][1], h2[0][1]);
}

TEST(XaAdpcm, HistoryCarriesAcrossSectors) {
    const XaFormat format{true, false, false};
    XaEncoder encoder(format);
    const auto a = encoder.encode(0, tones(format.frames()));
    const auto b = encoder.encode(1, tones(format.frames(), format.frames()));
    std::vector<std::int16_t> out(2 * psx::audio::kXaMaxFrames);
    std::int16_t carried[2][2] = {};
    decodeXaSector(a.data(), out.data(), carried);
    decodeXaSector(b.data(), out.data(), carried);
    std::vector<std::int16_t> fresh(2 * psx::audio::kXaMaxFrames);
    std::int16_t cleared[2][2] = {};
    decodeXaSector(b.data(), fresh.data(), cleared);
    EXPECT_NE(out, fresh) << "the second sector predicts from the first one's last samples";
    const auto pcm = tones(format.frames(), format.frames());
    EXPECT_NEAR(out[0], pcm[0], 300);
}

} // namespace
