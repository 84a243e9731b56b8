// Cost of the SPU core's sample step on a busy scene: one displayed field (735 output frames at 44.1 kHz)
// with all 24 voices keyed on and looping, every voice feeding the reverb, reverb writes on and CD audio
// mixed in. Reported as frames per second and as the fraction of a 16.7 ms field the work takes.
#include "emucore/psx/spu/spu.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

// The machine's side of the core's call-outs: no interrupt consumer, and a CD stream of a slow ramp.
extern "C" void IRQ_Assert(int, bool) {}
extern "C" void CDC_GetCDAudioSample(int32_t out[2]) {
    static int32_t phase = 0;
    phase = (phase + 37) & 0x3FFF;
    out[0] = phase - 0x2000;
    out[1] = 0x2000 - phase;
}

namespace {

constexpr int kFrames = 735;

void write(uint32_t offset, uint16_t value) {
    SPU_Write(0, offset, value);
}

void pokeWords(uint32_t address, const std::vector<uint16_t>& words) {
    write(0x1A6, static_cast<uint16_t>(address / 4));
    for (uint16_t w : words)
        write(0x1A8, w);
}

// Four looping blocks of varied nibbles, with the filters 0 to 3 in turn.
std::vector<uint16_t> sample() {
    std::vector<uint16_t> out;
    uint32_t seed = 12345;
    for (int block = 0; block < 4; ++block) {
        const uint16_t flags = block == 0 ? 4 : (block == 3 ? 3 : 0);
        out.push_back(static_cast<uint16_t>(flags << 8 | (block % 5) << 4 | (2 + block)));
        for (int i = 0; i < 7; ++i) {
            seed = seed * 1103515245 + 12345;
            out.push_back(static_cast<uint16_t>(seed >> 16));
        }
    }
    return out;
}

void setUpScene() {
    SPU_Init();
    SPU_Power();
    // Enabled, unmuted, a noise clock, reverb writes, CD audio into the mix and the reverb.
    write(0x1AA, 0xC085 | 0x0800);
    pokeWords(0x1000, sample());
    write(0x1A2, 0xC000); // reverb work area from 0x30000
    const uint16_t reverb[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                                 0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                                 0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7,
                                 0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000};
    for (uint32_t i = 0; i < 32; ++i)
        write(0x1C0 + 2 * i, reverb[i]);
    write(0x184, 0x3000);
    write(0x186, 0x3000);
    write(0x180, 0x3FFF);
    write(0x182, 0x3FFF);
    write(0x1B0, 0x4000);
    write(0x1B2, 0x4000);
    write(0x198, 0xFFFF);
    write(0x19A, 0x00FF);
    write(0x190, 0x0100); // voice 8 modulated by voice 7
    for (uint32_t v = 0; v < kSpuVoices; ++v) {
        write(v * 16 + 0x0, static_cast<uint16_t>(0x1000 + v * 0x80));
        write(v * 16 + 0x2, static_cast<uint16_t>(0x1800 - v * 0x40));
        write(v * 16 + 0x4, static_cast<uint16_t>(0x0800 + v * 0x1A0));
        write(v * 16 + 0x6, 0x1000 / 4);
        write(v * 16 + 0x8, 0x1F3F); // fast attack; the top sustain level ends the decay at its first step
        write(v * 16 + 0xA, 0x1FC8); // sustain held; a linear release as fast as the attack
    }
    write(0x188, 0xFFFF);
    write(0x18A, 0x00FF);
    SPU_UpdateFromCDC(kSpuClocksPerSample * 64);
}

void BM_Field24VoicesReverb(benchmark::State& state) {
    SpuState* block = SPU_NewState();
    SPU_BindState(block);
    setUpScene();
    std::array<int16_t, kSpuOutputFrames * 2> out{};
    SPU_Render(out.data(), -1);
    for (auto _ : state) {
        SPU_UpdateFromCDC(kSpuClocksPerSample * kFrames);
        benchmark::DoNotOptimize(SPU_Render(out.data(), -1));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // Seconds per field divided by 16.7 ms: the share of a displayed field the sound core takes.
    state.counters["field_fraction"] = benchmark::Counter(
        0.0167, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    SPU_BindState(nullptr);
    SPU_FreeState(block);
}

} // namespace

BENCHMARK(BM_Field24VoicesReverb);
