// One whole emulated field through the product's path: a guest program (guest/field.c) runs its field's
// integer, GTE and memory work, builds an ordering table of 3,000 primitives of every family and hands it
// to the GPU by DMA, and keys the 24 SPU voices with reverb; it runs through a Game with the executor and
// the kernel emulation, the GPU device draws the table and its record tap records it, the SPU renders the
// field, and the sealed record is planned at scale 1 (or not: `planner` 0). With `places` 1 the machine
// tracks vertex places, as it does when the picture is drawn at scale 2 or more, and plans at scale 2.
//
// Each iteration is one round of three fields run one after the other: the whole field, the same field
// without keying the voices, and the field of the guest's own work alone (no table submitted). The
// counters are medians over the rounds, in milliseconds and as shares of a 16.72 ms NTSC field:
//   guest_ms            the guest's own work (the field with nothing submitted),
//   gpu_ms              the DMA walk of the table with the GPU core drawing it and the tap recording it
//                       (both run in the same port call, so they are one figure),
//   spu_ms              the SPU's part: its register writes, catching up with the field (24 voices and
//                       reverb) and ending it,
//   plan_ms             sealing the record and, with the planner on, planning it,
//   field_ms, field_share  all of it (the CPU side of a field: the host GPU's drawing is not in it).
// and, from one untimed whole field, its guest instructions, block entries, the entries that reached the
// executor's hook (the rest repeat without it), the stores that took the inline path, and the code
// invalidations that reached the recompiler (the executor's own ledger counts each inline store as one);
// and the last round's record entries and, with the planner on, its planned quads.
#include "cpu/execution.h"
#include "cpu/recomp_executor.h"
#include "cpu/recomp_executor_impl.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/game/psx_exe_image.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/record_raster_setup.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kFieldMs = 16.72;
constexpr std::uint32_t kControl = 0x80100000;

struct PlainRuntime : psx::game::GameRuntime {
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
};

// Milliseconds of this thread's CPU time: the field runs on one core, and its share of a field is that of
// one core's time. A wall clock would also count the time other processes had the core, which on a shared
// machine at a load of 30 is several times the field's own. The three fields of a round still run back to
// back, and only the medians over many rounds are reported.
double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct FieldMachine {
    FieldMachine() : game(std::make_unique<Game>(runtime)) {
        // The machine's own SPU block is current, as the frame loop binds it in a running game: the guest's
        // voice writes reach it and the field's audio renders it.
        game->spu.bind(game->core);
        std::ifstream file(FIELD_EXE, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const psx::cpu::PsxExeLoadResult loaded = psx::cpu::loadTopLevelPsxExe(game->core, bytes, "field");
        if (!loaded.identity) error = loaded.error.empty() ? "the field program did not load" : loaded.error;
    }

    // Runs the guest to the end of its field (control: bit 0 submits the table, bit 1 keys the voices);
    // false when it stopped anywhere else.
    bool runField(std::uint32_t control) {
        Core& core = game->core;
        std::memcpy(core.ram + (kControl & 0x1FFFFF), &control, 4);
        const psx::cpu::ExecutionResult result =
            core.recompExecutor().executeUntilExit(core.regs.pc, psx::cpu::ExecutionBudget{1ull << 40, 1ull << 40});
        if (result.reason != psx::cpu::ExecutionExitReason::hostService) {
            error = result.detail;
            return false;
        }
        return true;
    }

    PlainRuntime runtime;
    std::unique_ptr<Game> game;
    std::string error;
};

void BM_Field(benchmark::State& st) {
    const bool planning = st.range(0) != 0;
    const bool places = st.range(1) != 0;
    const std::uint32_t scale = places ? 2 : 1;
    FieldMachine m;
    m.game->core.vertexPlaces.track(places);
    psx::gpu::RecordPlanner planner;
    psx::gpu::RecordCanvas margin;
    margin.x1 = 320;
    margin.y1 = 240;
    margin.marginCapacity = 64;
    margin.marginLeft = margin.marginRight = 54;
    const psx::gpu::RecordCanvas canvases[1] = {margin};
    psx::present::FrameRecord record;
    std::size_t primitives = 0, quads = 0;
    // A few fields first: the code is translated and the caches warm.
    for (int i = 0; i < 3 && m.error.empty(); ++i) {
        if (m.runField(3)) m.game->core.gpuDevice().sealRecord(record);
        m.game->audio.frame();
    }
    if (!m.error.empty()) {
        st.SkipWithError(m.error.c_str());
        return;
    }
    std::vector<double> guest, gpu, spu, plan, field;
    // One more whole field, untimed, counts how often its block entries reached the executor's hook and
    // how many stores took the inline path.
    recomp_state* recomp = m.game->core.recompExecutor().implementation().state;
    recomp_reset_execution_stats(recomp);
    if (!m.runField(3)) {
        st.SkipWithError(m.error.c_str());
        return;
    }
    const recomp_execution_stats counted = *recomp_get_execution_stats(recomp);
    m.game->core.gpuDevice().sealRecord(record);
    m.game->audio.frame();
    for (auto _ : st) {
        double begin = nowMs();
        if (!m.runField(3)) break;
        m.game->audio.frame();
        const double whole = nowMs() - begin;

        begin = nowMs();
        m.game->core.gpuDevice().sealRecord(record);
        primitives = record.entries.size();
        if (planning) {
            const psx::gpu::RecordRasterPlan& p = planner.plan(record, scale, canvases, std::nullopt, false, nullptr);
            quads = p.quadCount();
            benchmark::DoNotOptimize(&p);
        }
        const double planned = nowMs() - begin;

        // The same field without the voices, then without the table: the differences are the SPU's part
        // (its register writes and its catching up with the field) and the GPU's.
        begin = nowMs();
        if (!m.runField(1)) break;
        m.game->audio.frame();
        const double noSpu = nowMs() - begin;
        m.game->core.gpuDevice().sealRecord(record);

        begin = nowMs();
        if (!m.runField(0)) break;
        m.game->audio.frame();
        const double own = nowMs() - begin;

        guest.push_back(own);
        gpu.push_back(std::max(0.0, noSpu - own));
        spu.push_back(std::max(0.0, whole - noSpu));
        plan.push_back(planned);
        field.push_back(whole + planned);
    }
    if (!m.error.empty()) {
        st.SkipWithError(m.error.c_str());
        return;
    }
    const double fieldMs = median(field);
    st.counters["field_ms"] = fieldMs;
    st.counters["field_share"] = fieldMs / kFieldMs;
    st.counters["guest_ms"] = median(guest);
    st.counters["gpu_ms"] = median(gpu);
    st.counters["spu_ms"] = median(spu);
    st.counters["plan_ms"] = median(plan);
    st.counters["guest_share"] = median(guest) / kFieldMs;
    st.counters["gpu_share"] = median(gpu) / kFieldMs;
    st.counters["spu_share"] = median(spu) / kFieldMs;
    st.counters["plan_share"] = median(plan) / kFieldMs;
    st.counters["record_entries"] = static_cast<double>(primitives);
    if (planning) st.counters["quads"] = static_cast<double>(quads);
    st.counters["guest_instructions"] = static_cast<double>(counted.compiled_instructions + counted.fallback_instructions);
    st.counters["block_entries"] = static_cast<double>(counted.compiled_entries);
    st.counters["hook_calls"] = static_cast<double>(counted.boundary_calls);
    st.counters["inline_stores"] = static_cast<double>(counted.inline_ram_stores + counted.inline_scratch_stores);
    st.counters["code_invalidations"] = static_cast<double>(counted.invalidations);
}
// planner: 1 plans each round's whole-field record, 0 only seals it; places: 1 tracks vertex places and
// plans at scale 2.
BENCHMARK(BM_Field)
    ->ArgNames({"planner", "places"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace
