// Time to build one glyph's field, as the outline worker does per job: face from the cache, outline,
// colouring, generation, sign and error correction, copy into RGBA8. Cells of 8x12 and 16x24 sheet
// texels (32x48 and 64x96 field texels); DejaVu Sans from fonts-dejavu-core.
#include "psx/present/outline_worker.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

psx::present::FieldJob benchJob(char32_t code, int w, int h) {
    psx::present::FieldJob job;
    job.key.code = static_cast<std::int32_t>(code);
    job.key.x0 = 1;
    job.key.y0 = 1;
    job.key.x1 = w - 1;
    job.key.y1 = h - 1;
    job.fontAsset = "DejaVuSans.ttf";
    job.w = w;
    job.h = h;
    return job;
}

void BM_OutlineField(benchmark::State& state) {
    psx::present::FieldGenerator generator(
        [](const std::string& asset) { return "/usr/share/fonts/truetype/dejavu/" + asset; });
    const int w = static_cast<int>(state.range(0)), h = w * 3 / 2;
    const char32_t codes[] = {U'A', U'g', U'&', U'O', U'e', U'%', U'B', U'8'};
    std::size_t i = 0;
    for (auto _ : state) {
        auto texels = generator.draw(benchJob(codes[i++ % std::size(codes)], w, h));
        benchmark::DoNotOptimize(texels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutlineField)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

} // namespace
