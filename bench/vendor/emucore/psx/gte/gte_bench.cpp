// Cost of one GTE command on a plausible scene: the perspective transform of a triangle, the lit and
// depth-cued colouring of three vertices, and one matrix-vector product.
#include "emucore/psx/gte/gte.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

uint32_t pack16(int32_t low, int32_t high) {
    return (static_cast<uint32_t>(low) & 0xFFFF) | static_cast<uint32_t>(high) << 16;
}

// A rotation of about 30 degrees, a scene 2000 units deep, light matrices and colours as a game sets them.
void setUpScene(GteRegs& regs) {
    GTE_Init();
    GTE_BindState(&regs);
    GTE_Power();
    const uint32_t rotation[5] = {pack16(3547, -2048), pack16(0, 2048), pack16(3547, 0), pack16(0, 0), 4096};
    const uint32_t light[5] = {pack16(2896, 0), pack16(-2896, 0), pack16(4096, 0), pack16(-2896, 0), 2896};
    const uint32_t colour[5] = {pack16(4096, 1024), pack16(512, 1024), pack16(4096, 512), pack16(512, 1024),
                                4096};
    for (uint32_t i = 0; i < 5; ++i) {
        GTE_WriteCR(GTE_RT + i, rotation[i]);
        GTE_WriteCR(GTE_LLM + i, light[i]);
        GTE_WriteCR(GTE_LCM + i, colour[i]);
    }
    GTE_WriteCR(GTE_TRX, 40);
    GTE_WriteCR(GTE_TRY, static_cast<uint32_t>(-30));
    GTE_WriteCR(GTE_TRZ, 2000);
    GTE_WriteCR(GTE_RBK, 200);
    GTE_WriteCR(GTE_GBK, 180);
    GTE_WriteCR(GTE_BBK, 160);
    GTE_WriteCR(GTE_RFC, 0x400);
    GTE_WriteCR(GTE_GFC, 0x500);
    GTE_WriteCR(GTE_BFC, 0x600);
    GTE_WriteCR(GTE_OFX, 160u << 16);
    GTE_WriteCR(GTE_OFY, 120u << 16);
    GTE_WriteCR(GTE_H, 300);
    GTE_WriteCR(GTE_DQA, static_cast<uint32_t>(-200));
    GTE_WriteCR(GTE_DQB, 0x01400000);
    GTE_WriteDR(GTE_VXY0, pack16(-120, 80));
    GTE_WriteDR(GTE_VZ0, 64);
    GTE_WriteDR(GTE_VXY1, pack16(130, 70));
    GTE_WriteDR(GTE_VZ1, static_cast<uint32_t>(-40));
    GTE_WriteDR(GTE_VXY2, pack16(10, -150));
    GTE_WriteDR(GTE_VZ2, 16);
    GTE_WriteDR(GTE_RGBC, 0x30808080);
}

void runCommand(benchmark::State& state, uint32_t instruction) {
    GteRegs regs{};
    setUpScene(regs);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GTE_Instruction(instruction));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    GTE_BindState(nullptr);
}

constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;

void BM_RTPT(benchmark::State& state) {
    runCommand(state, 0x30 | kSf);
}
void BM_NCDT(benchmark::State& state) {
    runCommand(state, 0x16 | kSf | kLm);
}
// Rotation times vertex 0 plus the translation.
void BM_MVMVA(benchmark::State& state) {
    runCommand(state, 0x12 | kSf);
}
// The bound block's views, reached through the data register accessors (the Gte wrapper's single moves; the
// executor runs each command on its own register words in place and never calls them).
void BM_RegisterRoundTrip(benchmark::State& state) {
    GteRegs regs{};
    setUpScene(regs);
    uint32_t i = 0;
    for (auto _ : state) {
        GTE_WriteDR(i & 31, i);
        benchmark::DoNotOptimize(GTE_ReadDR(i & 31));
        ++i;
    }
    GTE_BindState(nullptr);
}

} // namespace

BENCHMARK(BM_RTPT);
BENCHMARK(BM_NCDT);
BENCHMARK(BM_MVMVA);
BENCHMARK(BM_RegisterRoundTrip);
