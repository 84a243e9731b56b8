// The emulated clock's arithmetic on its two hot paths: the instruction advance after every block of guest
// execution (one 128-bit addition), and a display-field step with the queries that surround it (a few
// 128-bit divisions per field).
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

// One field's queries and step: the budget's distance to the edge, the wait end, the step, the field
// count and the horizontal-sync position. Items are fields.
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
