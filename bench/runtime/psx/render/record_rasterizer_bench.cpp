// One field of a few thousand primitives drawn by the record rasterizer at internal scales 1, 2 and 4,
// waited for on the GPU, against the device path's field: the whole VRAM uploaded and drawn into the
// present image. Needs a display: run under xvfb-run on a machine without one.
#include "psx/gpu/record_raster_setup.h"
#include "psx/render/record_rasterizer.h"
#include "psx/render/render_device.h"
#include "tallow/cvar.h"

#include "record_field.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>
#include <vector>

namespace {

using psx::present::FrameRecord;

// The planner's benchmark field with its primitives a little smaller, and without its sub-pixel offsets and
// uploads.
FrameRecord field(std::uint64_t sequence, int primitives) {
    // The generator is reseeded on each call, so two records with the same primitive count differ
    // only in their sequence number. Each primitive picks a half-size from 4 to 24 pixels, so its
    // vertices span at most 48 pixels along an axis.
    return zentrix::bench::recordField({.primitives = primitives, .sequence = sequence, .spread = 24});
}

// Built on the first call, then shared by both benchmarks until the process exits. The outcome of
// the bring-up is not reported here, so callers test up() before using the device.
psx::render::RenderDevice& device() {
    static std::unique_ptr<psx::render::RenderDevice> d = [] {
        // Mesa's software Vulkan driver; RTLD_NODELETE keeps it mapped even after a later dlclose.
        // The result is ignored, so a machine without the library carries on.
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
        tallow::cvar::find("ZENTRIX_PRESENT_SINK")->apply("16x16", tallow::cvar::Layer::runtime);
        auto made = std::make_unique<psx::render::RenderDevice>();
        made->bringUp();
        return made;
    }();
    return *d;
}

constexpr int kPrimitives = 3000;

// Building the record is inside the timed loop, so a result covers generating 3000 primitives on
// the CPU as well as show() and the wait for the GPU.
void BM_RecordField(benchmark::State& state) {
    psx::render::RenderDevice& gpu = device();
    if (!gpu.up()) {
        state.SkipWithError("no GPU device");
        return;
    }
    const int scale = static_cast<int>(state.range(0));
    std::vector<std::uint16_t> vram(1024 * 512, 0x2108);
    psx::render::RecordRasterizer raster(gpu);
    const psx::gpu::RecordView view{{0, 0, 320, 240}, 0, 0, 0};
    std::uint64_t sequence = 1;
    // With no primitives this record holds just the opening fill. It takes sequence 1 and the loop
    // increments before use, so the timed records run 2, 3, 4 and so on without a gap.
    FrameRecord seed = field(sequence, 0);
    SDL_GPUCommandBuffer* cmd = gpu.acquire();
    raster.show(cmd, seed, nullptr, false, false, vram, scale, view, nullptr);
    // Waiting here keeps the seed's work out of the first timed iteration.
    gpu.submitAndWait(cmd, "bench seed");
    for (auto _ : state) {
        const FrameRecord rec = field(++sequence, kPrimitives);
        cmd = gpu.acquire();
        raster.show(cmd, rec, nullptr, false, false, vram, scale, view, nullptr);
        gpu.submitAndWait(cmd, "bench record");
    }
    state.counters["passes"] = double(raster.work().renderPasses);
    state.SetLabel("replayed " + std::to_string(raster.replayed()));
}
// Wall-clock time is needed because the thread mostly sleeps or waits while the GPU work runs,
// which its CPU time would not show.
BENCHMARK(BM_RecordField)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeviceField(benchmark::State& state) {
    psx::render::RenderDevice& gpu = device();
    if (!gpu.up()) {
        state.SkipWithError("no GPU device");
        return;
    }
    std::vector<std::uint16_t> vram(1024 * 512, 0x2108);
    // Each 16-bit VRAM word becomes one two-channel texel, so the transfer buffer needs 1024 * 512
    // * 2 = 1,048,576 bytes.
    SDL_GPUTexture* texture = gpu.makeTexture({1024, 512}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    SDL_GPUTransferBuffer* transfer = gpu.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, 1024 * 512 * 2);
    SDL_GPUTexture* image = gpu.makeTexture({960, 720}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                            SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(vram.data()), vram.size() * 2);
    for (auto _ : state) {
        SDL_GPUCommandBuffer* cmd = gpu.acquire();
        gpu.upload(cmd, transfer, bytes, texture, {1024, 512});
        SDL_GPUColorTargetInfo target{};
        target.texture = image;
        target.load_op = SDL_GPU_LOADOP_CLEAR;
        target.store_op = SDL_GPU_STOREOP_STORE;
        SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &target, 1, nullptr);
        const std::int32_t block[16] = {0, 0, 320, 240, 0, 0, 0, 0, 0, 0, 240, 0, 0, 320, 0, 0};
        SDL_PushGPUFragmentUniformData(cmd, 0, block, sizeof block);
        SDL_BindGPUGraphicsPipeline(pass, gpu.presentPipeline());
        const SDL_GPUTextureSamplerBinding binding{texture, gpu.nearestSampler()};
        SDL_BindGPUFragmentSamplers(pass, 0, &binding, 1);
        // No vertex buffer is bound, so the vertex shader has to derive its three positions from
        // the vertex index.
        SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
        SDL_EndGPURenderPass(pass);
        gpu.submitAndWait(cmd, "bench device");
    }
    // The device outlives this function, which the library may run several times to settle the
    // iteration count, so each run gives back what it made.
    gpu.release(image);
    gpu.release(transfer);
    gpu.release(texture);
}
BENCHMARK(BM_DeviceField)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
