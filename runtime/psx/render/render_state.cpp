/*
 * Turns the guest's display, a list of panes or a host picture into one present image on the GPU,
 * then puts that image on the window or lets a pane screen show it. A build brings the device up,
 * sizes the present image, draws and submits, and ends in finishBuild, which arms a single show.
 * The show fits the image into the swapchain image with the menu on top; the screenshots run that
 * same screen pass into an offscreen target. The pane or window route decides both the image's
 * size and whether a picture is cropped or letter-boxed, so it has to be set before the build.
 */
#include "psx/render/render_state.h"

#include "psx/config/config.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/present/guest_widescreen.h"
#include "psx/render/render_device.h"
#include "psx/debug/image_write.h"
#include "psx/game/game_runtime.h"
#include "psx/input/host_input.h"
#include "psx/present/present_plan.h"
#include "psx/platform/scratch_path.h"
#include "psx/gpu/record_geometry.h"
#include "psx/render/readback.h"
#include "tallow/log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace psx::render {

using psx::present::PixelSize;

namespace {

// A render pass into the whole target, cleared to opaque black first.
SDL_GPURenderPass* beginClearedPass(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target) {
    SDL_GPUColorTargetInfo info{};
    info.texture = target;
    info.clear_color = SDL_FColor{0.0f, 0.0f, 0.0f, 1.0f};
    // The clear is what paints the bars wherever a picture does not fill its target.
    info.load_op = SDL_GPU_LOADOP_CLEAR;
    info.store_op = SDL_GPU_STOREOP_STORE;
    return SDL_BeginGPURenderPass(cmd, &info, 1, nullptr);
}

// One full-screen triangle drawn with a fragment uniform block into a viewport of the pass, its scissor the
// whole target, sampling one texture.
void drawTriangle(SDL_GPUCommandBuffer* cmd, SDL_GPURenderPass* pass, SDL_GPUGraphicsPipeline* pipeline,
                  const void* block, std::uint32_t blockBytes, const SDL_GPUViewport& viewport, PixelSize target,
                  const SDL_GPUTextureSamplerBinding& source) {
    SDL_PushGPUFragmentUniformData(cmd, 0, block, blockBytes);
    SDL_BindGPUGraphicsPipeline(pass, pipeline);
    SDL_SetGPUViewport(pass, &viewport);
    // Set on every draw because viewport and scissor are state of the pass; the viewport alone
    // places the picture.
    const SDL_Rect scissor{0, 0, target.width, target.height};
    SDL_SetGPUScissor(pass, &scissor);
    SDL_BindGPUFragmentSamplers(pass, 0, &source, 1);
    // No vertex buffer is bound, so the three corners have to come from the vertex index in the
    // shader.
    SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
}

} // namespace

RenderState::RenderState(Game& game, RenderDevice& device)
    : game_(game), device_(device), clip_(device, psx::config::bug_report_clip()) {}

RenderState::~RenderState() {
    // Without a device handle there is nothing to release the textures and buffers through.
    if (!device_.handle()) return;
    rasterizer_.reset();
    device_.release(vramTexture_);
    device_.release(hostImage_);
    device_.release(presentImage_);
    device_.release(shotTarget_);
    device_.release(vramTransfer_);
    device_.release(hostTransfer_);
    device_.release(shotTransfer_);
}

void RenderState::bringUp() {
    device_.bringUp();
    // Set even when the device did not come up, which is why callers go on to test up()
    // themselves.
    broughtUp_ = true;
    // The Game's menu comes up the first time its pictures have a device to go to.
    if (!overlayInitialised_ && device_.up() && device_.rmlUi()) {
        overlayInitialised_ = true;
        game_.overlay.init(*device_.rmlUi(), device_.sinkSize());
    }
}

void RenderState::presentToPane(PixelSize size) {
    // The route only takes effect at the next build; the present image keeps its old size until
    // then.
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
    // An empty size leaves the old image and presentSize_ as they were, so a caller that depends
    // on the new size has to compare the two, as buildPanes does.
    if (size.width < 1 || size.height < 1) return;
    if (presentImage_ && size == presentSize_) return;
    device_.release(presentImage_);
    // Needs both usages: builds render into it, and the screen pass samples it.
    presentImage_ = device_.makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                        SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    presentSize_ = size;
    tallow::info("render", "present image {}x{}", size.width, size.height);
}

void RenderState::clipPresent(SDL_GPUCommandBuffer* cmd) {
    if (!toPane_) clip_.record(cmd, presentImage_, presentSize_);
}

// The two routes treat a build that drew nothing differently. An attached pane host is told of it
// and still gets its show, while the window is shown only a build that drew. With no host
// attached, a pane build arms nothing.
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
    // The comparison also catches an empty size, for which the previous image may still be there;
    // drawing would then use the wrong dimensions. Nothing is counted or armed in that case.
    if (!presentImage_ || size != presentSize_) return;

    SDL_GPUCommandBuffer* cmd = device_.acquire();
    SDL_GPURenderPass* pass = beginClearedPass(cmd, presentImage_);
    const SDL_GPUViewport viewport{0.0f, 0.0f, float(size.width), float(size.height), 0.0f, 1.0f};
    SDL_SetGPUViewport(pass, &viewport);
    const SDL_Rect scissor{0, 0, size.width, size.height};
    SDL_SetGPUScissor(pass, &scissor);
    // Bound once for the whole list; the loop changes only the uniforms and the texture.
    SDL_BindGPUGraphicsPipeline(pass, device_.panePipeline());

    int drawn = 0;
    for (const Pane& pane : panes) {
        SDL_GPUTexture* texture = pane.solid ? device_.whiteTexture() : pane.texture;
        // A pane whose texture is not there yet leaves its area as it was and is missing from the
        // drawn count logged below.
        if (!texture) continue;
        // The image size travels with the rectangle because pane positions are in present-image
        // pixels and mean nothing without it.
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

    // Panes may lie anywhere, so the picture is taken to be the whole image.
    placement_ = {0, 0, size.width, size.height};
    finishBuild(true);
    tallow::debug("pane", "{} of {} pane(s) drawn into {}x{}", drawn, panes.size(), size.width, size.height);
}

void RenderState::buildImage(const std::uint8_t* rgba, PixelSize size, float alpha) {
    if (rgba == nullptr || size.width < 1 || size.height < 1 || !device_.live()) return;
    // The upload buffer's size is 32-bit.
    const std::uint64_t bytes = std::uint64_t(size.width) * std::uint64_t(size.height) * 4;
    // The factors were widened before multiplying, so 40000 x 40000 x 4 = 6,400,000,000 is refused
    // here instead of wrapping. That also lets ensureHostImage compute the same product in 32
    // bits.
    if (bytes > UINT32_MAX) return;
    bringUp();
    if (!device_.up()) return;
    ensureHostImage(size);
    SDL_GPUCommandBuffer* cmd = device_.acquire();
    // Recorded before buildHostImage opens its render pass, since SDL does not allow a copy pass
    // inside a render pass.
    device_.upload(cmd, hostTransfer_, {rgba, std::size_t(bytes)}, hostImage_, size);
    // Written so that a NaN opacity counts as 0 and never reaches the shader.
    buildHostImage(cmd, alpha > 0.0f ? std::min(alpha, 1.0f) : 0.0f);
    device_.submit(cmd, "host image build");
    finishBuild(true);
}

void RenderState::ensureHostImage(PixelSize size) {
    // Texture and upload buffer are always replaced together, so hostSize_ describes both.
    if (hostImage_ && size == hostSize_) return;
    device_.release(hostImage_);
    device_.release(hostTransfer_);
    hostImage_ = device_.makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    hostTransfer_ = device_.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD,
                                               std::uint32_t(size.width) * std::uint32_t(size.height) * 4);
    hostSize_ = size;
}

void RenderState::buildHostImage(SDL_GPUCommandBuffer* cmd, float alpha) {
    ensurePresentImage(presentImageSize());
    if (!presentImage_ || !hostImage_) return;
    // The host picture is a 4:3 one whatever its pixels: a pane's image is covered by a centred part of
    // it, the window's gets all of it in the largest centred 4:3 viewport.
    const std::int64_t c = presentSize_.width, e = presentSize_.height;
    // 64-bit, because the products below multiply two dimensions and a factor. None of the four
    // sizes can be zero here, as both images exist, so the divisions are defined.
    const std::int64_t a = hostSize_.width, b = hostSize_.height;
    std::int64_t srcX = 0, srcY = 0, srcW = a, srcH = b;
    std::int64_t viewX = 0, viewY = 0, viewW = c, viewH = e;
    // Compares the target's shape with 4:3 without dividing: 1920x1080 gives 5760 >= 4320 and is
    // wide, 600x800 gives 1800 against 3200 and is not.
    const bool wide = c * 3 >= e * 4;
    if (toPane_) {
        if (wide) {
            // A wide pane loses rows at top and bottom. For a 1920x1080 pane and a 640x480
            // picture, srcH = 1080 * 480 * 4 / 5760 = 360 and srcY = 60.
            srcH = e * b * 4 / (c * 3);
            srcY = (b - srcH) / 2;
        } else {
            // A narrow pane loses columns at the sides. For a 300x400 pane and a 640x480 picture,
            // srcW = 300 * 640 * 3 / 1600 = 360 and srcX = 140.
            srcW = c * a * 3 / (e * 4);
            srcX = (a - srcW) / 2;
        }
    } else {
        // The window keeps the whole picture and gets bars instead: 1920x1080 gives a 1440x1080
        // viewport at x 240, and 600x800 gives 600x450 at y 175.
        viewW = wide ? e * 4 / 3 : c;
        viewH = wide ? e : c * 3 / 4;
        viewX = (c - viewW) / 2;
        viewY = (e - viewH) / 2;
    }

    SDL_GPURenderPass* pass = beginClearedPass(cmd, presentImage_);
    // Opacity first, then the source rectangle's corner and size as fractions of the picture. The
    // 1920x1080 pane above yields 0, 0.125, 1, 0.75.
    const float block[8] = {alpha,
                            0.0f,
                            0.0f,
                            0.0f,
                            float(srcX) / float(a),
                            float(srcY) / float(b),
                            float(srcW) / float(a),
                            float(srcH) / float(b)};
    drawTriangle(cmd, pass, device_.imagePipeline(), block, sizeof block,
                 {float(viewX), float(viewY), float(viewW), float(viewH), 0.0f, 1.0f}, presentSize_,
                 {hostImage_, device_.linearSampler()});
    SDL_EndGPURenderPass(pass);
    placement_ = {std::int32_t(viewX), std::int32_t(viewY), std::int32_t(viewW), std::int32_t(viewH)};
    clipPresent(cmd);
}

void RenderState::ensureVramTexture() {
    if (vramTexture_) return;
    // One 16-bit VRAM word per texel, carried as two 8-bit channels, so the shader receives the
    // raw bytes. On a little-endian host the low byte lands in red and the high byte in green.
    vramTexture_ = device_.makeTexture({1024, 512}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    vramTransfer_ = device_.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, 1024 * 512 * 2);
}

void RenderState::uploadDeviceVram(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram) {
    ensureVramTexture();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(vram.data()),
                                              vram.size_bytes());
    // The extent is fixed, so the span has to hold all 1024 x 512 words.
    device_.upload(cmd, vramTransfer_, bytes, vramTexture_, {1024, 512});
}

void RenderState::buildDisplay(psx::gpu::VramRect rect, psx::present::ScanoutWindow window) {
    if (!device_.live()) return;
    bringUp();
    if (!device_.up()) return;
    Core& core = game_.core;
    latchDisplay(rect);

    std::int32_t width = rect.width;
    // Widening never narrows: with a wide width of 428, a 320-pixel display becomes 428 and a
    // 640-pixel one stays 640.
    if (psx::present::widePresentation(core)) width = std::max(width, psx::present::widePresentationWidth(core));
    display_ = {rect.x, rect.y, width, rect.height};

    SDL_GPUCommandBuffer* cmd = device_.acquire();
    const PixelSize sink = presentImageSize();
    psx::present::PresentInputs in;
    in.sinkWidth = sink.width;
    in.sinkHeight = sink.height;
    in.x = rect.x;
    in.y = rect.y;
    in.width = width;
    in.height = rect.height;
    // The unwidened width goes along separately, because width may have been raised above.
    in.nativeWidth = rect.width;
    in.rgb24 = core.gpuDevice().displayArea().colour24 ? 1 : 0;
    in.nativePictureWidth = game_.runtime.guestPictureIsNativeWidth(game_) ? rect.width : 0;
    in.pane = toPane_ ? 1 : 0;
    in.scanLines = window.lines;
    in.firstLine = window.firstLine;

    // Has to run before the next two steps: it may change the inputs the plan is made from, and it
    // sets recordPresented_, which decides whether VRAM is uploaded at all.
    presentRecord(in);
    if (!recordPresented_) uploadDeviceVram(cmd, core.gpuDevice().vram());
    const psx::present::PresentPlan plan = psx::present::planPresent(in);
    // Follows every plan, even one that draws nothing, whereas placement_ moves only once a
    // picture has been drawn.
    viewport_ = {plan.viewport.x, plan.viewport.y, plan.viewport.w, plan.viewport.h};
    tallow::debug("present", "sink {}x{} pane={} src_ires={} rgb24={} disp={},{},{},{} viewport={},{},{},{}",
                  plan.sinkWidth, plan.sinkHeight, toPane_ ? "yes" : "no", plan.scale, plan.rgb24, plan.source.x,
                  plan.source.y, plan.source.w, plan.source.h, plan.viewport.x, plan.viewport.y, plan.viewport.w,
                  plan.viewport.h);
    if (plan.build) buildPresentImage(cmd, plan);
    // Submitted even when the plan draws nothing, since an acquired command buffer has to be
    // handed back to SDL, and the VRAM upload may already be recorded in it.
    device_.submit(cmd, "present build");
    finishBuild(plan.build);
}

void RenderState::buildPresentImage(SDL_GPUCommandBuffer* cmd, const psx::present::PresentPlan& plan) {
    // The record path uploads no VRAM, so the texture may not exist yet; creating it here gives
    // the fallback source below something to bind.
    ensureVramTexture();
    ensurePresentImage({plan.sinkWidth, plan.sinkHeight});
    SDL_GPURenderPass* pass = beginClearedPass(cmd, presentImage_);
    SDL_GPUTexture* source =
        recordPresented_ && rasterizer_ ? rasterizer_->shownPicture().texture : vramTexture_;
    drawTriangle(cmd, pass, device_.presentPipeline(), psx::present::presentUniformBlock(plan),
                 psx::present::kPresentUniformBytes,
                 {float(plan.viewport.x), float(plan.viewport.y), float(plan.viewport.w), float(plan.viewport.h),
                  0.0f, 1.0f},
                 presentSize_, {source, device_.nearestSampler()});
    SDL_EndGPURenderPass(pass);
    placement_ = viewport_;
    // Recorded after the pass has ended, because the clip takes the image that the pass was
    // writing.
    clipPresent(cmd);
}

void RenderState::show() {
    if (!showPending_) return;
    // Cleared before anything can return, so one build gives at most one show, and a show that
    // finds no device or no pane host is dropped rather than kept for later.
    showPending_ = false;
    if (toPane_) {
        if (paneHost_.attached()) paneHost_.show();
        return;
    }
    if (!device_.up()) return;
    showPresentImage(device_.acquire());
}

// Works from whatever the present image holds and leaves showPending_ alone, so an armed build is
// still shown afterwards. Before the first bring-up it does nothing.
void RenderState::repaint() {
    if (!device_.up() || !broughtUp_) return;
    showPresentImage(device_.acquire());
}

void RenderState::showPresentImage(SDL_GPUCommandBuffer* cmd) {
    std::uint32_t w = 0, h = 0;
    SDL_GPUTexture* image = acquireSink(sinkIdle_, cmd, device_.window().window(), &w, &h);
    if (image) recordScreen(cmd, image, {std::int32_t(w), std::int32_t(h)});
    // Submitted with or without an image. Submission is what presents an acquired swapchain image,
    // and SDL forbids cancelling a command buffer that has acquired one.
    device_.submit(cmd, "show");
    // The interval series counts the presents that reached the window.
    if (image) game_.gpuPerf.presented(std::chrono::steady_clock::now(), device_.window().refreshPeriodMs());
    takeHostEvents();
}

void RenderState::preseqArm(std::uint32_t count, std::string dir) {
    preseqDir_ = std::move(dir);
    // The first file's path stands for all of them, as they share one parent folder.
    const std::string first = preseqPath(0);
    std::string why;
    if (!psx::platform::makeParentFolders(first, why)) {
        tallow::error("preseq", "cannot create the parent directory of {}, capture not armed", first);
        // Also stops a capture that was still running, since its folder has already been replaced.
        preseqLeft_ = 0;
        return;
    }
    preseqNext_ = 0;
    preseqLeft_ = count;
}

std::string RenderState::preseqPath(std::uint32_t index) const {
    // The longest name takes 17 bytes: "/p", ten digits, ".ppm" and the terminator. Four digits is
    // only the minimum, so 7 gives "/p0007.ppm" and 12345 gives "/p12345.ppm".
    char name[32];
    std::snprintf(name, sizeof name, "/p%04u.ppm", index);
    return preseqDir_ + name;
}

void RenderState::preseqCapture() {
    // Also keeps the unsigned countdown below from wrapping past zero.
    if (preseqLeft_ == 0) return;
    // A picture that could not be written still takes its number, so the files keep the builds' order.
    shot(preseqPath(preseqNext_).c_str());
    ++preseqNext_;
    // preseqNext_ was raised just before, so at the end it equals the number of builds covered,
    // including any whose picture could not be written.
    if (--preseqLeft_ == 0) tallow::info("preseq", "done: {} frames -> {}", preseqNext_, preseqDir_);
}

void RenderState::takeHostEvents() {
    // Drained at each show and repaint into the window, not only at the pad's poll, so input keeps flowing
    // while the guest is not at a field; first, so that a full-screen key pressed since the last show is
    // followed by this one.
    if (game_.pad.hostInput != nullptr) game_.pad.hostInput->drainEvents();
    device_.window().followFullscreen();
}

// Serves both the window and the shots, so a shot shows the same bars and menu as the window. The
// target's identity, not a flag, tells the two apart.
void RenderState::recordScreen(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, PixelSize size) {
    SDL_GPURenderPass* pass = beginClearedPass(cmd, target);
    // An empty target would give the draw a viewport of no width or height, which the GPU API forbids.
    if (presentImage_ && presentSize_.width > 0 && presentSize_.height > 0 && size.width > 0 && size.height > 0) {
        const std::int64_t pw = presentSize_.width, ph = presentSize_.height;
        std::int64_t w = size.height * pw / ph, h = size.height;
        // The picture is first fitted to the target's height, and this test finds when that is too
        // wide. A 1920x1080 image in a 1280x1024 target would need 1820 columns, so the width
        // decides instead: 1280x720, with y = 152.
        if (ph * size.width < pw * size.height) {
            w = size.width;
            h = ph * size.width / pw;
        }
        const float x = float((size.width - w) / 2), y = float((size.height - h) / 2);
        // Full opacity and the whole source rectangle, in the same layout that buildHostImage
        // fills in.
        const float block[8] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
        // A pipeline is made for one colour format: the image pipeline fits the RGBA shot target,
        // the sink pipeline the swapchain's.
        drawTriangle(cmd, pass, target == shotTarget_ ? device_.imagePipeline() : device_.sinkPipeline(), block,
                     sizeof block, {x, y, float(w), float(h), 0.0f, 1.0f}, size,
                     {presentImage_, device_.nearestSampler()});
    }
    // The menu over the picture, in the same pass; the shot target is RGBA whatever the swapchain's format.
    game_.overlay.recordGpu(cmd, pass, size.width, size.height,
                            target == shotTarget_ ? SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM : SDL_GPU_TEXTUREFORMAT_INVALID);
    SDL_EndGPURenderPass(pass);
}

std::vector<std::uint8_t> RenderState::readScreen(PixelSize size) {
    std::vector<std::uint8_t> rgba;
    if (!device_.live() || size.width < 1 || size.height < 1) return rgba;
    bringUp();
    if (!device_.up()) return rgba;
    // Target and download buffer are kept between shots and replaced together when the size
    // changes.
    if (!shotTarget_ || shotSize_ != size) {
        device_.release(shotTarget_);
        device_.release(shotTransfer_);
        shotTarget_ = device_.makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                          SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
        shotTransfer_ = device_.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD,
                                                   std::uint32_t(size.width) * std::uint32_t(size.height) * 4);
        shotSize_ = size;
    }
    SDL_GPUCommandBuffer* cmd = device_.acquire();
    recordScreen(cmd, shotTarget_, size);
    // The draw goes out in a submission of its own before the download is asked for; a refused one
    // has latched a fault, so there is nothing to read.
    if (!device_.submit(cmd, "present shot")) return rgba;
    const SDL_Rect rect{0, 0, size.width, size.height};
    MappedTransfer mapped = device_.download(shotTarget_, rect, shotTransfer_, "present shot");
    if (!mapped) return rgba;
    const auto* bytes = static_cast<const std::uint8_t*>(mapped.data());
    // Copies width x height x 4 bytes in one run, which relies on rows without padding. The copy
    // lets the caller keep the pixels after the mapping is gone.
    rgba.assign(bytes, bytes + std::size_t(size.width) * std::size_t(size.height) * 4);
    return rgba;
}

bool RenderState::presentShot(const char* path) {
    if (!device_.up() || !presentImage_) {
        tallow::warn("present_shot", "no present image yet, nothing captured for {}", path);
        return false;
    }
    // The sink's size rather than the present image's, so the shot has the window's bars and the
    // menu in place.
    const PixelSize size = device_.sinkSize();
    // The shot target is RGBA whatever the swapchain's format, so its bytes need no swap.
    const std::vector<std::uint8_t> rgba = readScreen(size);
    // An empty result stands for every failure inside readScreen, so no file is written from
    // missing pixels.
    if (rgba.empty()) {
        tallow::error("present_shot", "the GPU refused the readback, nothing captured for {}", path);
        return false;
    }
    return writePresentShot("present_shot", path, rgba.data(), size, false);
}

SDL_GPUTexture* acquireSink(SinkIdleState& idle, SDL_GPUCommandBuffer* cmd, SDL_Window* window,
                            std::uint32_t* width, std::uint32_t* height) {
    SDL_GPUTexture* image = nullptr;
    // SDL may report success and still give no image, for instance when too many frames are in
    // flight, so both the result and the pointer are checked.
    const bool ok = window && SDL_AcquireGPUSwapchainTexture(cmd, window, &image, width, height);
    if (!ok || !image) {
        ++idle.skipped;
        // Only the change to idle is logged: ten skipped shows in a row raise the count by ten but
        // give one line.
        if (!idle.idle) {
            idle.idle = true;
            tallow::info("sinkidle",
                         "sink idle, no swapchain image (skipped {}, presented {}); the guest keeps running; "
                         "SDL: {}",
                         idle.skipped, idle.presented, SDL_GetError());
        }
        return nullptr;
    }
    // Raised before the resume line, so the total logged there already includes this show.
    ++idle.presented;
    if (idle.idle) {
        idle.idle = false;
        tallow::info("sinkidle", "sink resumed (skipped {} field(s), presented {})", idle.skipped, idle.presented);
    }
    return image;
}

psx::present::VideoStatus videoStatus(Core& core) {
    const std::int32_t displayWidth = psx::present::widePresentation(core)
                                          ? psx::present::widePresentationWidth(core)
                                          : psx::present::nativeDisplaySize(core).width;
    Game* game = core.game;
    // A core without a game reports a scale of 0, and the image size below then stays at its
    // default.
    const std::int32_t ires = game ? game->mods.ires : 0;
    PixelSize image;
    // Asks for the size the next build would use, not that of the image last made.
    if (game && game->renderState) image = game->renderState->presentImageSize();
    return psx::present::videoStatusFor(displayWidth, ires, image);
}

} // namespace psx::render
