// The emulated clock's arithmetic on its two hot paths: the instruction advance as guest code runs (one
// 128-bit addition, made at a recompiler segment's end and at its I/O accesses), and a display-field step
// with the queries that surround it (a few 128-bit divisions per field).
#include "psx/frame/emulated_time.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint32_t kNtsc = 59817;

void BM_AdvanceInstructions(benchmark::State& st) {
    psx::frame::EmulatedTime time;
    for (auto _ : st) {
        time.advanceInstructions(37);
        benchmark::DoNotOptimize(time);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AdvanceInstructions);

// One step's queries and the step: the budget's distance to the edge, the wait end, the step, the field
// count and the horizontal-sync position. Items are steps: a field with `parts` 1, half of one with 2.
void BM_FieldStep(benchmark::State& st) {
    const auto parts = static_cast<std::uint32_t>(st.range(0));
    psx::frame::EmulatedTime time;
    for (auto _ : st) {
        time.advanceInstructions(static_cast<std::uint32_t>(time.ticksToNextField(kNtsc) / 2));
        benchmark::DoNotOptimize(time.displayWaitEndTicks(1, parts, kNtsc));
        benchmark::DoNotOptimize(time.advanceDisplayFields(1, parts, kNtsc));
        benchmark::DoNotOptimize(time.fieldsSinceBoundary(kNtsc));
        benchmark::DoNotOptimize(time.hSyncCount(kNtsc, 263));
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FieldStep)->ArgName("parts")->Arg(1)->Arg(2);

} // namespace
