#include "psx/render/render_state.h"

#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/present/guest_widescreen.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

namespace psx::render {

using psx::present::PixelSize;

RenderState::RenderState(Game& game, RenderDevice& device)
    : game_(game), device_(device), clip_(device, psx::config::bug_report_clip()) {}

RenderState::~RenderState() {
    if (device_.handle()) device_.release(presentImage_);
}

void RenderState::bringUp() {
    device_.bringUp();
    broughtUp_ = true;
}

void RenderState::presentToPane(PixelSize size) {
    toPane_ = true;
    paneSize_ = size;
}

void RenderState::presentToWindow() {
    toPane_ = false;
    paneSize_ = {};
}

PixelSize RenderState::presentImageSize() {
    if (toPane_ && paneSize_.width >= 1 && paneSize_.height >= 1) return paneSize_;
    return device_.sinkSize();
}

void RenderState::ensurePresentImage(PixelSize size) {
    if (size.width < 1 || size.height < 1) return;
    if (presentImage_ && size == presentSize_) return;
    device_.release(presentImage_);
    presentImage_ = device_.makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                        SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    presentSize_ = size;
    tallow::info("render", "present image {}x{}", size.width, size.height);
}

void RenderState::clipPresent(SDL_GPUCommandBuffer* cmd) {
    if (!toPane_) clip_.record(cmd, presentImage_, presentSize_);
}

void RenderState::finishBuild(bool built) {
    ++builds_;
    if (toPane_) {
        showPending_ = paneHost_.attached();
        if (showPending_) paneHost_.built(built);
    } else {
        showPending_ = built;
    }
}

void RenderState::buildPanes(std::span<const Pane> panes) {
    if (!device_.live()) return;
    bringUp();
    if (!device_.up()) return;
    const PixelSize size = presentImageSize();
    ensurePresentImage(size);
    if (!presentImage_ || size != presentSize_) return;

    SDL_GPUCommandBuffer* cmd = device_.acquire();
    SDL_GPUColorTargetInfo target{};
    target.texture = presentImage_;
    target.clear_color = SDL_FColor{0.0f, 0.0f, 0.0f, 1.0f};
    target.load_op = SDL_GPU_LOADOP_CLEAR;
    target.store_op = SDL_GPU_STOREOP_STORE;
    SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &target, 1, nullptr);
    const SDL_GPUViewport viewport{0.0f, 0.0f, float(size.width), float(size.height), 0.0f, 1.0f};
    SDL_SetGPUViewport(pass, &viewport);
    const SDL_Rect scissor{0, 0, size.width, size.height};
    SDL_SetGPUScissor(pass, &scissor);
    SDL_BindGPUGraphicsPipeline(pass, device_.panePipeline());

    int drawn = 0;
    for (const Pane& pane : panes) {
        SDL_GPUTexture* texture = pane.solid ? device_.whiteTexture() : pane.texture;
        if (!texture) continue;
        const float vertex[8] = {pane.x, pane.y, pane.width, 0.0f, 0.0f, pane.height, float(size.width),
                                 float(size.height)};
        SDL_PushGPUVertexUniformData(cmd, 0, vertex, sizeof vertex);
        const float fragment[8] = {pane.tint[0], pane.tint[1], pane.tint[2], pane.tint[3],
                                   pane.seam[0], pane.seam[1], pane.seam[2], pane.seam[3]};
        SDL_PushGPUFragmentUniformData(cmd, 0, fragment, sizeof fragment);
        const SDL_GPUTextureSamplerBinding binding{texture, device_.nearestSampler()};
        SDL_BindGPUFragmentSamplers(pass, 0, &binding, 1);
        SDL_DrawGPUPrimitives(pass, 6, 1, 0, 0);
        ++drawn;
    }
    SDL_EndGPURenderPass(pass);
    clipPresent(cmd);
    device_.submit(cmd, "panes build");

    placement_ = {0, 0, size.width, size.height};
    finishBuild(true);
    tallow::debug("pane", "{} of {} pane(s) drawn into {}x{}", drawn, panes.size(), size.width, size.height);
}

psx::present::VideoStatus videoStatus(Core& core) {
    const std::int32_t displayWidth = psx::present::widePresentation(core)
                                          ? psx::present::widePresentationWidth(core)
                                          : psx::present::nativeDisplaySize(core).width;
    Game* game = core.game;
    const std::int32_t ires = game ? game->mods.ires : 0;
    PixelSize image;
    if (game && game->renderState) image = game->renderState->presentImageSize();
    return psx::present::videoStatusFor(displayWidth, ires, image);
}

} // namespace psx::render
