// The MDEC core's arithmetic, bit for bit: streams of macroblocks that reach every clamp and wrap of the
// decoder are decoded at each depth, signed and unsigned, and every output byte is compared with a slow
// model of the console's decoder written here from its rules. This file also runs against the cores built
// -O3 (mdec_optimised_test), so it needs nothing but the core's C interface.
#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kExactData = 0x1F801820;
constexpr uint32_t kExactStatus = 0x1F801824;

// Floor division and rounding down to a multiple, spelt out so that the model does not lean on how the
// compiler shifts negative numbers.
int32_t floorDiv(int32_t a, int32_t b) {
    int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
int32_t floorToMultiple(int32_t a, int32_t b) {
    return floorDiv(a, b) * b;
}

// The decoder's intermediate results wrap to 9 bits and then saturate to a signed byte.
int32_t wrapNineSaturate(int32_t v) {
    int32_t w = ((v % 512) + 512) % 512;
    if (w >= 256) w -= 512;
    return std::clamp(w, -128, 127);
}

// The stream order of the coefficients: JPEG's zig-zag walk over the anti-diagonals, with row and column
// exchanged.
std::array<int, 64> exactZigZag() {
    std::array<int, 64> order{};
    int k = 0;
    for (int d = 0; d < 15; ++d) {
        const int lo = std::max(0, d - 7);
        const int hi = std::min(d, 7);
        for (int i = lo; i <= hi; ++i) {
            // Odd diagonals run down the rows of the JPEG block, even ones up.
            const int row = d % 2 == 1 ? i : d - i;
            const int col = d - row;
            order[k++] = col * 8 + row;
        }
    }
    return order;
}

struct ExactTables {
    std::array<uint8_t, 64> luma{};   // stream order
    std::array<uint8_t, 64> chroma{}; // stream order
    std::array<int16_t, 64> scale{};  // as uploaded: halfword 8k + n is frequency k at sample n
};

// A model of the console's decoder: whole macroblocks in, the bytes of the output words out.
class ConsoleMdec {
public:
    explicit ConsoleMdec(const ExactTables& t) : tables_(t), zigzag_(exactZigZag()) {}

    int wrappedPixels = 0; // transform results outside 9 bits, whose wrap the output shows

    std::vector<uint8_t> decode(uint32_t command, const std::vector<uint16_t>& halfwords) {
        depth_ = (command >> 27) & 3;
        signed_ = (command >> 26) & 1;
        bit15_ = (command >> 25) & 1;
        const bool colour = depth_ >= 2;
        std::vector<uint8_t> out;
        std::size_t at = 0;
        int next = colour ? 0 : 2; // 0 Cr, 1 Cb, 2 to 5 the luma blocks
        while (at < halfwords.size()) {
            std::array<int32_t, 64> coeff{};
            if (!readBlock(halfwords, at, next < 2, coeff)) break;
            const auto pixels = transform(coeff);
            if (next == 0) {
                cr_ = pixels;
            } else if (next == 1) {
                cb_ = pixels;
            } else {
                emit(pixels, next - 2, out);
            }
            ++next;
            if (next == 6) next = colour ? 0 : 2;
        }
        return out;
    }

private:
    // One block's coefficients, dequantised, in the decoder's 1/16 units; false when the stream ends first.
    bool readBlock(const std::vector<uint16_t>& h, std::size_t& at, bool chroma,
                   std::array<int32_t, 64>& coeff) const {
        const auto& q = chroma ? tables_.chroma : tables_.luma;
        while (at < h.size() && h[at] == 0xFE00) // padding where a block begins
            ++at;
        if (at >= h.size()) return false;
        auto level = [](uint16_t v) { return (v & 0x3FF) >= 0x200 ? (v & 0x3FF) - 0x400 : (v & 0x3FF); };
        // Half a step towards zero, the way the console's inverse quantiser leaves its values.
        auto towardZero = [](int32_t l) { return l > 0 ? -8 : l < 0 ? 8 : 0; };
        auto store = [&](int k, int32_t v) { coeff[zigzag_[k]] = std::clamp(v, -16384, 16383); };
        const uint16_t first = h[at++];
        const int qscale = first >> 10;
        const int32_t dc = level(first);
        store(0, q[0] != 0 ? dc * q[0] * 16 + towardZero(dc) : dc * 32);
        int k = 1;
        while (k < 64) {
            if (at >= h.size()) return false;
            const uint16_t v = h[at++];
            if (v == 0xFE00) break;
            k += v >> 10;
            if (k >= 64) break;
            const int32_t l = level(v);
            const int32_t step = qscale * q[k];
            store(k, step != 0 ? floorDiv(l * step, 8) * 16 + towardZero(l) : l * 32);
            ++k;
        }
        return true;
    }

    // The two passes over the uploaded table's top 13 bits, each rounded at bit 15; the first pass's
    // result is kept as 16 bits and the second's wraps to 9 bits and saturates.
    std::array<int32_t, 64> transform(const std::array<int32_t, 64>& c) {
        auto s = [this](int k, int n) { return floorDiv(tables_.scale[8 * k + n], 8); };
        std::array<int32_t, 64> mid{};
        for (int row = 0; row < 8; ++row)
            for (int n = 0; n < 8; ++n) {
                int64_t sum = 0;
                for (int k = 0; k < 8; ++k)
                    sum += static_cast<int64_t>(c[8 * row + k]) * s(k, n);
                mid[8 * n + row] = static_cast<int16_t>(
                    static_cast<uint16_t>(floorDiv(static_cast<int32_t>(sum + 0x4000), 32768)));
            }
        std::array<int32_t, 64> px{};
        for (int row = 0; row < 8; ++row)
            for (int n = 0; n < 8; ++n) {
                int64_t sum = 0;
                for (int k = 0; k < 8; ++k)
                    sum += static_cast<int64_t>(mid[8 * row + k]) * s(k, n);
                const int32_t raw = floorDiv(static_cast<int32_t>(sum + 0x4000), 32768);
                if (raw < -256 || raw > 255) ++wrappedPixels;
                px[8 * row + n] = wrapNineSaturate(raw);
            }
        return px;
    }

    void emit(const std::array<int32_t, 64>& y, int n, std::vector<uint8_t>& out) {
        const int unsignedBias = signed_ ? 0 : 128;
        if (depth_ == 0) {
            for (int i = 0; i < 64; i += 2) {
                auto nibble = [&](int32_t v) {
                    const int32_t rounded = std::min(v + 8, 127); // as a byte: -120 comes out as nibble 8
                    const int32_t nib = (rounded + 256) % 256 / 16;
                    return signed_ ? nib : nib ^ 8;
                };
                out.push_back(static_cast<uint8_t>(nibble(y[i]) | nibble(y[i + 1]) << 4));
            }
            return;
        }
        if (depth_ == 1) {
            for (int32_t v : y)
                out.push_back(static_cast<uint8_t>((v + unsignedBias + 256) % 256));
            return;
        }
        for (int py = 0; py < 8; ++py)
            for (int px = 0; px < 8; ++px) {
                const int ci = 8 * (py / 2 + 4 * (n / 2)) + px / 2 + 4 * (n % 2);
                const int32_t l = y[8 * py + px];
                const int32_t cb = cb_[ci];
                const int32_t cr = cr_[ci];
                const int32_t rgb[3] = {
                    wrapNineSaturate(l + floorDiv(359 * cr + 128, 256)),
                    wrapNineSaturate(
                        l +
                        floorDiv(floorToMultiple(-88 * cb, 32) + floorToMultiple(-183 * cr, 8) + 128, 256)),
                    wrapNineSaturate(l + floorDiv(454 * cb + 128, 256)),
                };
                if (depth_ == 2) {
                    for (int32_t v : rgb)
                        out.push_back(static_cast<uint8_t>((v + unsignedBias + 256) % 256));
                } else {
                    uint32_t pixel = bit15_ ? 0x8000 : 0;
                    for (int c = 0; c < 3; ++c) {
                        // The top five bits of the unsigned component, rounded, saturating at 31; a signed
                        // component has its top bit flipped.
                        const uint32_t five = static_cast<uint32_t>(std::min(31, (rgb[c] + 128 + 4) / 8));
                        pixel |= (signed_ ? five ^ 16 : five) << (5 * c);
                    }
                    out.push_back(static_cast<uint8_t>(pixel & 0xFF));
                    out.push_back(static_cast<uint8_t>(pixel >> 8));
                }
            }
    }

    const ExactTables& tables_;
    const std::array<int, 64> zigzag_;
    uint32_t depth_ = 0;
    bool signed_ = false;
    bool bit15_ = false;
    std::array<int32_t, 64> cr_{};
    std::array<int32_t, 64> cb_{};
};

// A fixed-seed generator, so a failure reproduces.
class ExactLcg {
public:
    explicit ExactLcg(uint32_t seed) : state_(seed) {}
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }

private:
    uint32_t state_;
};

// The DCT basis the movies upload: frequency k at sample n, scaled by 2^16 (the DC row by 2^16 / sqrt 8).
ExactTables movieTables(ExactLcg& rng) {
    ExactTables t;
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 8; ++k)
        for (int n = 0; n < 8; ++n) {
            const double c = k == 0 ? std::sqrt(0.125) : 0.5;
            t.scale[8 * k + n] =
                static_cast<int16_t>(std::lround(c * std::cos((2 * n + 1) * k * pi / 16) * 65536));
        }
    for (int i = 0; i < 64; ++i) {
        t.luma[i] = static_cast<uint8_t>(rng.range(1, 40));
        t.chroma[i] = static_cast<uint8_t>(rng.range(1, 40));
    }
    t.luma[0] = t.chroma[0] = 2;
    return t;
}

// Any table at all: large and negative scale entries, and quantisers of 0 that select the unscaled level.
ExactTables wildTables(ExactLcg& rng) {
    ExactTables t;
    for (auto& v : t.scale)
        v = static_cast<int16_t>(rng.range(-32768, 32767));
    for (int i = 0; i < 64; ++i) {
        t.luma[i] = static_cast<uint8_t>(rng.range(0, 7) == 0 ? 0 : rng.range(1, 255));
        t.chroma[i] = static_cast<uint8_t>(rng.range(0, 7) == 0 ? 0 : rng.range(1, 255));
    }
    return t;
}

// Macroblocks of random blocks: padding before some blocks, quantiser scale 0 now and then, DC and AC
// levels up to the code's limits, runs that stop short of the end code or run past position 63.
std::vector<uint16_t> randomBlocks(ExactLcg& rng, int blocks) {
    std::vector<uint16_t> h;
    for (int b = 0; b < blocks; ++b) {
        if (rng.range(0, 5) == 0) h.push_back(0xFE00);
        const int qscale = rng.range(0, 9) == 0 ? 0 : rng.range(1, 63);
        auto level = [&rng] {
            const int l = rng.range(0, 3) == 0 ? rng.range(-512, 511) : rng.range(-24, 24);
            return static_cast<uint16_t>(l & 0x3FF);
        };
        h.push_back(static_cast<uint16_t>(qscale << 10 | level()));
        int k = 1;
        const int entries = rng.range(0, 30);
        for (int e = 0; e < entries && k < 64; ++e) {
            const int run = rng.range(0, 5) == 0 ? rng.range(0, 63) : rng.range(0, 3);
            h.push_back(static_cast<uint16_t>(run << 10 | level()));
            k += run + 1;
        }
        if (k < 64) h.push_back(0xFE00);
    }
    return h;
}

std::vector<uint32_t> exactWords(std::vector<uint16_t> h) {
    if (h.size() % 2) h.push_back(0xFE00);
    std::vector<uint32_t> w;
    for (std::size_t i = 0; i < h.size(); i += 2)
        w.push_back(h[i] | static_cast<uint32_t>(h[i + 1]) << 16);
    return w;
}

void writeWords(const std::vector<uint32_t>& words) {
    for (uint32_t w : words)
        MDEC_Write(0, kExactData, w);
}

void uploadTables(const ExactTables& t) {
    std::vector<uint32_t> words{0x40000001};
    for (const auto* q : {&t.luma, &t.chroma})
        for (int i = 0; i < 64; i += 4)
            words.push_back((*q)[i] | (*q)[i + 1] << 8 | (*q)[i + 2] << 16 |
                            static_cast<uint32_t>((*q)[i + 3]) << 24);
    words.push_back(0x60000000);
    const auto packed = exactWords(std::vector<uint16_t>(t.scale.begin(), t.scale.end()));
    words.insert(words.end(), packed.begin(), packed.end());
    writeWords(words);
}

// Decodes through the registers alone, reading the output as it comes.
std::vector<uint8_t> deviceDecode(uint32_t command, const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out;
    auto drain = [&out] {
        while ((MDEC_Read(0, kExactStatus) & 0x80000000u) == 0) {
            const uint32_t w = MDEC_Read(0, kExactData);
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    };
    MDEC_Write(0, kExactData, command | static_cast<uint32_t>(words.size()));
    for (uint32_t w : words) {
        MDEC_Write(0, kExactData, w);
        drain();
    }
    drain();
    return out;
}

struct ExactMode {
    const char* name;
    uint32_t command; // depth, sign and bit 15 bits
};
void PrintTo(const ExactMode& mode, std::ostream* os) {
    *os << mode.name;
}

class MdecExact : public testing::TestWithParam<ExactMode> {
protected:
    void SetUp() override {
        block_ = MDEC_NewState();
        MDEC_BindState(block_);
        MDEC_Power();
    }
    void TearDown() override {
        MDEC_FreeState(block_);
        MDEC_BindState(nullptr);
    }
    MdecState* block_ = nullptr;
};

// Seeds per mode and table set; MDEC_EXACT_ROUNDS asks for more rounds than CI's one.
uint32_t exactSeed(uint32_t command, int set, int round) {
    return 0x5EED0000u + static_cast<uint32_t>(set) * 7919u + static_cast<uint32_t>(round) * 104729u +
           command;
}

int exactRounds() {
    const char* text = std::getenv("MDEC_EXACT_ROUNDS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 1;
}

TEST_P(MdecExact, EveryOutputByteIsTheConsoles) {
    const uint32_t command = GetParam().command;
    for (int round = 0; round < exactRounds(); ++round)
        for (int set = 0; set < 2; ++set) {
            const uint32_t seed = exactSeed(command, set, round);
            SCOPED_TRACE(testing::Message()
                         << (set == 0 ? "movie" : "wild") << " tables, seed 0x" << std::hex << seed);
            ExactLcg rng(seed);
            const ExactTables tables = set == 0 ? movieTables(rng) : wildTables(rng);
            uploadTables(tables);
            const auto halfwords = randomBlocks(rng, 6 * 40);
            const auto got = deviceDecode(command, exactWords(halfwords));
            const auto want = ConsoleMdec(tables).decode(command, halfwords);
            // Every block completes: 240 luma blocks, or 40 macroblocks of four luma blocks.
            const std::size_t bytesPerBlock[4] = {32, 64, 192, 128};
            const uint32_t depth = (command >> 27) & 3;
            ASSERT_EQ(want.size(), (depth >= 2 ? 160u : 240u) * bytesPerBlock[depth]);
            ASSERT_EQ(got.size(), want.size());
            int mismatches = 0;
            for (std::size_t i = 0; i < want.size() && mismatches < 8; ++i)
                if (got[i] != want[i]) {
                    ADD_FAILURE() << "byte " << i << ": " << int{got[i]} << ", the console gives "
                                  << int{want[i]};
                    ++mismatches;
                }
        }
}

// The streams of the comparison reach the extremes the model must agree on, and the model's stream order
// opens as the decoder's table does.
TEST(MdecExactStreams, ReachTheClampsAndTheNineBitWrap) {
    const uint32_t signed8 = 0x2C000000; // the luma itself
    ExactLcg rng(exactSeed(signed8, 1, 0));
    const ExactTables tables = wildTables(rng);
    ConsoleMdec model(tables);
    const auto bytes = model.decode(signed8, randomBlocks(rng, 6 * 40));
    EXPECT_GT(std::count(bytes.begin(), bytes.end(), uint8_t{0x80}), 0);
    EXPECT_GT(std::count(bytes.begin(), bytes.end(), uint8_t{0x7F}), 0);
    EXPECT_GT(model.wrappedPixels, 0);
    const auto zigzag = exactZigZag();
    EXPECT_EQ(std::vector<int>(zigzag.begin(), zigzag.begin() + 10),
              (std::vector<int>{0, 8, 1, 2, 9, 16, 24, 17, 10, 3}));
}

INSTANTIATE_TEST_SUITE_P(Depths, MdecExact,
                         testing::Values(ExactMode{"mono4", 0x20000000}, ExactMode{"mono4signed", 0x24000000},
                                         ExactMode{"mono8", 0x28000000}, ExactMode{"mono8signed", 0x2C000000},
                                         ExactMode{"rgb24", 0x30000000}, ExactMode{"rgb24signed", 0x34000000},
                                         ExactMode{"rgb15", 0x38000000}, ExactMode{"rgb15signed", 0x3C000000},
                                         ExactMode{"rgb15mask", 0x3A000000},
                                         ExactMode{"rgb15signedmask", 0x3E000000}),
                         [](const testing::TestParamInfo<ExactMode>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
