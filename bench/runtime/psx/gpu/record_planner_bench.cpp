// Planning one field of a few thousand primitives (textured and shaded triangles and quads, sprites,
// lines, fills and uploads) at internal scales 1 and 4, with a margin canvas.
#include "psx/gpu/record_raster_setup.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace psx::gpu;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;

FrameRecord field(int primitives) {
    std::mt19937 rng(7);
    auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    FrameRecord rec;
    rec.clutPool.assign(256 * 8, 0);
    rec.uploadPool.assign(64 * 64, 0);
    rec.entries.push_back(psx::present::VramFill{0, 0, 320, 240, 0});
    psx::present::RecordDrawState ds;
    ds.areaX1 = 319;
    ds.areaY1 = 239;
    ds.pageX = 640;
    ds.mode = 1;
    for (int i = 0; i < primitives; ++i) {
        DrawPrimitive p;
        const int pick = in(0, 9);
        p.kind = pick < 7 ? 0 : pick < 9 ? 2 : 1;
        p.vertexCount = p.kind == 0 ? (pick < 4 ? 4 : 3) : p.kind == 1 ? 2 : 1;
        p.textured = p.kind != 1 && pick % 2 == 0;
        p.gouraud = p.kind != 2 && !p.textured;
        p.semiTransparent = pick == 3;
        p.width = in(8, 32);
        p.height = in(8, 32);
        const int cx = in(0, 320), cy = in(0, 240), size = in(4, 40);
        for (auto& v : p.vertices) {
            v.x = cx + in(-size, size);
            v.y = cy + in(-size, size);
            v.u = static_cast<std::uint8_t>(in(0, 255));
            v.v = static_cast<std::uint8_t>(in(0, 255));
            v.subX = static_cast<float>(in(-100, 100)) / 128.0f;
            v.subY = static_cast<float>(in(-100, 100)) / 128.0f;
        }
        p.drawState = ds;
        p.clutIndex = p.textured ? static_cast<std::uint32_t>(in(0, 7) * 256) : FrameRecord::kNoClut;
        rec.entries.push_back(p);
        if (i % 500 == 0) rec.entries.push_back(psx::present::VramUpload{in(640, 960), in(0, 448), 64, 64});
    }
    return rec;
}

void BM_PlanField(benchmark::State& state) {
    const FrameRecord rec = field(static_cast<int>(state.range(0)));
    const int scale = static_cast<int>(state.range(1));
    RecordCanvas margin;
    margin.x1 = 320;
    margin.y1 = 240;
    margin.marginCapacity = 64;
    margin.marginLeft = margin.marginRight = 54;
    const RecordCanvas canvases[1] = {margin};
    RecordPlanner planner;
    std::size_t quads = 0, ops = 0;
    for (auto _ : state) {
        const auto& plan = planner.plan(rec, scale, canvases, std::nullopt, false, nullptr);
        quads = plan.quadCount();
        ops = plan.ops.size();
        benchmark::DoNotOptimize(&plan);
    }
    state.counters["ops"] = static_cast<double>(ops);
    state.counters["quads"] = static_cast<double>(quads);
    state.counters["primitives/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlanField)->Args({3000, 1})->Args({3000, 4})->Unit(benchmark::kMicrosecond);

} // namespace
