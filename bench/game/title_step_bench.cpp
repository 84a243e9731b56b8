// The title layer over its synthetic title (the stub executable booted from the synthetic disc through
// the title session, with no render device):
//   BM_SyntheticTitleStep   one step of the session: one display field through the title's frame driver
//                           (field delivery, the main loop's guest calls, the update loop on its coroutine,
//                           the frame commit) and the shell around it. The stub routines do little, so the
//                           figure is the title layer's own cost per field.
//   BM_FastWaitLoad64       one synchronous load of 64 sectors with fast waits on: the game's request
//                           routine as issuer, the native CD setup, and per sector the delivery and the
//                           game's ready callback copying the sector with CdGetSector. The disc reads are
//                           taken out: each iteration also times the same 64 raw reads from the warm hunk
//                           cache, and the iteration's time is the load's less the reads'. Counters:
//                           load_us (the whole load) and reads_us (the reads alone), medians over the
//                           iterations, and sectors (64).
// The session paces its fields to the display rate, so the step's wall time is the field's; its figure is
// the process CPU time per step (the coroutine threads' work included). Log lines go to a sink that drops
// them.
#include "synthetic_title.h"

#include "execution/guest_execution.h"
#include "media/fast_wait.h"

#include "cpu/write_invalidation.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "tallow/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace {

using namespace zentrix::test::synthetic;

void quietLog() {
    tallow::set_sink([](tallow::Level, std::string_view) {});
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_SyntheticTitleStep(benchmark::State& state) {
    quietLog();
    SyntheticTitle title;
    if (!title.boot()) {
        state.SkipWithError("the synthetic title did not boot");
        return;
    }
    // The first fields compile the loop's code and start the update coroutine.
    title.run(8);
    for (auto _ : state)
        title.run(1);
    if (title.session().endCode != psx::host::TitleSession::EndCode::running)
        state.SkipWithError("the session ended while stepping");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyntheticTitleStep)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->MinTime(2.0);

void BM_FastWaitLoad64(benchmark::State& state) {
    quietLog();
    SyntheticTitle title;
    if (!title.boot()) {
        state.SkipWithError("the synthetic title did not boot");
        return;
    }
    Core& core = title.core();
    const std::uint32_t sp = core.regs.r[29];
    const auto load = [&core, sp] {
        core.mem_w32(kLoadDestination, kLoadBuffer, psx::cpu::ExecutableWriteSource::debugger);
        core.regs.r[4] = kRequest64Sectors;
        core.regs.r[29] = sp;
        core.regs.r[31] = 0x80012000;
        kr::guest::callWithoutKnownReturn(&core, kr::fast_wait::kDirectRequest);
    };
    const std::uint32_t lba = discLayout().executableLba;
    std::array<std::uint8_t, kr::fast_wait::kRawSectorBytes> sector{};
    // The first load compiles the routines' code and fills the hunk cache.
    load();
    std::vector<double> loads;
    std::vector<double> reads;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        load();
        const Clock::time_point t1 = Clock::now();
        for (std::uint32_t i = 0; i < 64; ++i)
            benchmark::DoNotOptimize(title.game().disc.readRaw(lba + i, sector.data(), kr::fast_wait::kRawSectorBytes));
        const Clock::time_point t2 = Clock::now();
        const double loadSeconds = std::chrono::duration<double>(t1 - t0).count();
        const double readSeconds = std::chrono::duration<double>(t2 - t1).count();
        loads.push_back(loadSeconds * 1e6);
        reads.push_back(readSeconds * 1e6);
        state.SetIterationTime(std::max(loadSeconds - readSeconds, 0.0));
    }
    if (core.mem_r8(kr::fast_wait::kRequestState) != 2) state.SkipWithError("the load did not complete");
    state.counters["load_us"] = median(loads);
    state.counters["reads_us"] = median(reads);
    state.counters["sectors"] = 64;
}
BENCHMARK(BM_FastWaitLoad64)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(2.0);

} // namespace
