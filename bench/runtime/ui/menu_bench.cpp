// One frame of the product's menu, shown and unchanged: the overlay's update (the menu's rows, readouts
// and prompts, then the layer's style and layout check), and that update with the draw into a 960 × 720
// target waited for on the GPU. Counters: geometry compiled and inner RML written per frame (both 0 for an
// unchanged menu). Needs a display: run under xvfb-run on a machine without one.
#include "psx/render/render_device.h"
#include "tallow/cvar.h"
#include "ui/component.h"
#include "ui/rml_overlay.h"
#include "ui/rml_render_interface_gpu.h"
#include "ui/rml_ui_library.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>

namespace {

psx::render::RenderDevice& device() {
    static std::unique_ptr<psx::render::RenderDevice> d = [] {
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
        tallow::cvar::find("ZENTRIX_PRESENT_SINK")->apply("16x16", tallow::cvar::Layer::runtime);
        // Like the sink setting, this is applied before the device is constructed, so construction
        // and bring-up both see it. The directory is fixed at compile time by the macro.
        tallow::cvar::find("ZENTRIX_ASSET_DIR")->apply(ZENTRIX_UI_BUILT_ASSETS, tallow::cvar::Layer::runtime);
        auto made = std::make_unique<psx::render::RenderDevice>();
        made->bringUp();
        return made;
    }();
    return *d;
}

// Creates the overlay once and keeps it for both benchmarks. Its initializer calls device(), so
// the device's static is complete first and is destroyed after the overlay. An overlay that does
// not report itself visible comes back as null, which callers turn into a skip.
psx::ui::RmlOverlay* shownMenu() {
    static std::unique_ptr<psx::ui::RmlOverlay> overlay = [] {
        auto made = std::make_unique<psx::ui::RmlOverlay>();
        if (device().rmlUi()) made->init(*device().rmlUi(), {960, 720});
        made->setVisible(true);
        return made;
    }();
    return overlay->visible() ? overlay.get() : nullptr;
}

// Takes the totals read before the timed loop and divides the growth since by the iterations: a
// total going from 40 to 40 over 1000 frames gives 0, from 40 to 2040 gives 2. Call it after the
// loop, while the device is up.
void count(benchmark::State& state, std::uint64_t compiled, std::uint64_t writes) {
    const double frames = double(state.iterations());
    state.counters["compiled/frame"] = double(device().rmlUi()->renderInterface()->compiled() - compiled) / frames;
    state.counters["writes/frame"] = double(psx::ui::markupWrites() - writes) / frames;
}

void BM_MenuUpdate(benchmark::State& state) {
    // The device is tested first, so no overlay is created without one.
    psx::ui::RmlOverlay* menu = device().up() ? shownMenu() : nullptr;
    if (!menu) {
        state.SkipWithError("no GPU device or no menu");
        return;
    }
    // An untimed update takes the work of first showing the menu, and the baselines are read after
    // it, so the counters cover the repeated frames alone.
    menu->newFrame();
    const std::uint64_t compiled = device().rmlUi()->renderInterface()->compiled();
    const std::uint64_t writes = psx::ui::markupWrites();
    for (auto _ : state) menu->newFrame();
    count(state, compiled, writes);
}
BENCHMARK(BM_MenuUpdate)->Unit(benchmark::kMicrosecond);

void BM_MenuUpdateAndDraw(benchmark::State& state) {
    psx::render::RenderDevice& gpu = device();
    psx::ui::RmlOverlay* menu = gpu.up() ? shownMenu() : nullptr;
    if (!menu) {
        state.SkipWithError("no GPU device or no menu");
        return;
    }
    SDL_GPUTexture* target = gpu.makeTexture({960, 720}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                             SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    // The update comes before the pass is recorded, so the draw shows the state it has just
    // produced. The size and format given to recordGpu match the target's.
    auto frame = [&] {
        menu->newFrame();
        SDL_GPUCommandBuffer* cmd = gpu.acquire();
        SDL_GPUColorTargetInfo info{};
        info.texture = target;
        info.load_op = SDL_GPU_LOADOP_CLEAR;
        info.store_op = SDL_GPU_STOREOP_STORE;
        SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &info, 1, nullptr);
        menu->recordGpu(cmd, pass, 960, 720, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        SDL_EndGPURenderPass(pass);
        gpu.submitAndWait(cmd, "bench menu");
    };
    // A complete frame, not just an update, so geometry compiled by the first draw also falls
    // before the baselines.
    frame();
    const std::uint64_t compiled = gpu.rmlUi()->renderInterface()->compiled();
    const std::uint64_t writes = psx::ui::markupWrites();
    for (auto _ : state) frame();
    count(state, compiled, writes);
    gpu.release(target);
}
BENCHMARK(BM_MenuUpdateAndDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
