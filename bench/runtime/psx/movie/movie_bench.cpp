// Decoding speed of one 320 × 240 movie frame, in macroblocks per second: 300 colour macroblocks whose
// blocks carry a DC and a spread of run-level codes, as a movie frame of moderate detail does.
#include "emucore/psx/mdec/mdec.h"
#include "psx/movie/frame_decoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kMacroblocks = (kWidth / 16) * (kHeight / 16);
constexpr std::uint32_t kData = 0x1F801820;
constexpr std::uint32_t kStatus = 0x1F801824;

// Six blocks per macroblock: a DC, about a dozen codes over the first frequencies, the end code.
std::vector<std::uint16_t> frameCodes() {
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> level(-24, 24);
    std::uniform_int_distribution<int> run(0, 3);
    std::vector<std::uint16_t> codes;
    for (int b = 0; b < kMacroblocks * 6; ++b) {
        codes.push_back(static_cast<std::uint16_t>(4 << 10 | (level(rng) & 0x3FF)));
        for (int position = 1, i = 0; i < 12; ++i) {
            const int r = run(rng);
            position += r + 1;
            if (position >= 64) break;
            const int l = level(rng);
            codes.push_back(static_cast<std::uint16_t>(r << 10 | ((l != 0 ? l : 1) & 0x3FF)));
        }
        codes.push_back(0xFE00);
    }
    return codes;
}

struct Setup {
    MdecCoreInstance core;
    MdecDevice mdec;
    psx::movie::FrameDecoder decoder;
    std::vector<std::uint16_t> codes = frameCodes();
    Setup() {
        core.bind();
        decoder.start(mdec);
    }
};

void macroblockRate(benchmark::State& state) {
    state.counters["macroblocks_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kMacroblocks, benchmark::Counter::kIsRate);
}

// The game's own path: command and data words through the data register at 15 bit, pixels read back
// through it as they come.
void BM_MdecFrameRegisters15Bit(benchmark::State& state) {
    Setup s;
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < s.codes.size(); i += 2)
        words.push_back(s.codes[i] |
                        static_cast<std::uint32_t>(i + 1 < s.codes.size() ? s.codes[i + 1] : 0xFE00) << 16);
    std::uint64_t sink = 0;
    for (auto _ : state) {
        MDEC_Write(0, kData, 0x38000000u | static_cast<std::uint32_t>(words.size() & 0xFFFF));
        for (std::uint32_t w : words) {
            MDEC_Write(0, kData, w);
            MDEC_Run(1 << 20);
            while ((MDEC_Read(0, kStatus) & 0x80000000u) == 0) {
                sink += MDEC_Read(0, kData);
                MDEC_Run(1 << 20);
            }
        }
        benchmark::DoNotOptimize(sink);
    }
    macroblockRate(state);
}
BENCHMARK(BM_MdecFrameRegisters15Bit)->Unit(benchmark::kMillisecond);

// The movie decoder: the frame's codes fed by DMA at 24 bit and gathered into an RGBA picture.
void BM_MovieFrameDecodeRgba(benchmark::State& state) {
    Setup s;
    std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.decoder.decode(s.mdec, s.codes, {kWidth, kHeight},
                                                  psx::movie::FramePixels::rgba, pixels.data()));
        benchmark::ClobberMemory();
    }
    macroblockRate(state);
}
BENCHMARK(BM_MovieFrameDecodeRgba)->Unit(benchmark::kMillisecond);

} // namespace
