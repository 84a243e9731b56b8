// Planning one field of a few thousand primitives (textured and shaded triangles and quads, sprites,
// lines, fills and uploads) at internal scales 1 and 4, with a margin canvas.
#include "psx/gpu/record_raster_setup.h"

#include "record_field.h"

#include <benchmark/benchmark.h>

namespace {

using namespace psx::gpu;
using psx::present::FrameRecord;

void BM_PlanField(benchmark::State& state) {
    const FrameRecord rec = zentrix::bench::recordField(
        {.primitives = static_cast<int>(state.range(0)), .subPixels = true, .uploadEvery = 500});
    const int scale = static_cast<int>(state.range(1));
    RecordCanvas margin;
    margin.x1 = 320;
    margin.y1 = 240;
    margin.marginCapacity = 64;
    margin.marginLeft = margin.marginRight = 54;
    const RecordCanvas canvases[1] = {margin};
    RecordPlanner planner;
    std::size_t quads = 0, ops = 0, batches = 0;
    for (auto _ : state) {
        const auto& plan = planner.plan(rec, scale, canvases, std::nullopt, false, nullptr);
        quads = plan.quadCount();
        ops = plan.ops.size();
        batches = plan.batches.size();
        benchmark::DoNotOptimize(&plan);
    }
    state.counters["ops"] = static_cast<double>(ops);
    state.counters["quads"] = static_cast<double>(quads);
    state.counters["batches"] = static_cast<double>(batches);
    state.counters["primitives/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlanField)->Args({3000, 1})->Args({3000, 4})->Unit(benchmark::kMicrosecond);

} // namespace
