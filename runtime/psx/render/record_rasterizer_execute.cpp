// Executing one plan: one upload of every quad, op and pool (none for a plan without batches), then per
// batch one render pass per target it draws on and a copy of what the batch wrote into the target's
// snapshot, which later batches read.
#include "psx/render/record_rasterizer.h"

#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace psx::render {

using psx::gpu::RecordQuad;
using psx::gpu::RecordRasterPlan;
namespace op_flag = psx::gpu::op_flag;

namespace {

// An op with any of these bits gives its whole target a depth-stencil attachment for the plan. The
// same mask decides in drawQuads which neighbouring quads can share a draw.
constexpr std::uint32_t kDepthFlags =
    op_flag::kDepthTested | op_flag::kDepthAlways | op_flag::kDepthParity | op_flag::kDepthStencil;

// Rounds up to whole 32-bit words with a floor of 16 bytes, so an empty pool still has a buffer to
// bind: 0 gives 16, 18 gives 20. The result is the uploaded size too, while the memcpy calls copy
// just the real bytes, so the padding holds no meaningful data.
std::uint32_t roundedBytes(std::size_t bytes) {
    return static_cast<std::uint32_t>(std::max<std::size_t>((bytes + 3) / 4 * 4, 16));
}

// The fragment stage's uniform block.
struct Params {
    // Plane scale, the plane's VRAM origin x and y, then the plan's own scale.
    std::int32_t plane[4];
    // Stays zero unless the target is a canvas that crops a band.
    std::int32_t ui[4];
    std::int32_t outline[4];
    std::int32_t faces[4];
    // One row per outline font. Components that execute does not fill stay zero.
    std::int32_t fontPlaces[4][4];
    std::int32_t fontSizes[4][4];
};
// Four 16-byte vectors and two 64-byte arrays make 192. Each member is a multiple of 16 bytes, so
// no padding creeps in; the shader's block has to change together with this struct.
static_assert(sizeof(Params) == 192);

// The flags are the op's first word. An index past the op list reads as no flags, so such a quad
// counts as drawn without depth.
std::uint32_t opFlags(const RecordRasterPlan& plan, std::uint32_t op) {
    return op < plan.ops.size() ? plan.ops[op][0] : 0;
}

} // namespace

// Must be called with no pass open on the command buffer, since it opens its own copy and render
// passes. With alternate set, the draws go to texture 2 and leave the colour target as it was, but
// the snapshot is still refreshed from what was drawn.
void RecordRasterizer::execute(SDL_GPUCommandBuffer* cmd, const RecordRasterPlan& plan, bool alternate) {
    // A plan without batches can still ask for a capture, which needs none of the buffers below.
    if (plan.batches.empty()) {
        if (plan.capture && plan.capture->batch == 0) capture(cmd, *plan.capture);
        return;
    }
    const std::size_t quadCount = plan.quadCount();
    const std::uint32_t quadBytes = quadCount ? static_cast<std::uint32_t>(quadCount * sizeof(RecordQuad)) : 16;
    const std::uint32_t opBytes = roundedBytes(plan.ops.size() * sizeof(psx::gpu::RecordOp));
    const std::uint32_t clutBytes = roundedBytes(plan.clutPool.size_bytes());
    const std::uint32_t pixelBytes = roundedBytes(plan.pixelPool.size_bytes());
    ensureBuffer(quadBuffer_, quadBytes);
    ensureBuffer(opBuffer_, opBytes);
    ensureBuffer(clutBuffer_, clutBytes);
    ensureBuffer(pixelBuffer_, pixelBytes);

    // The transfer buffer holds quads, ops, CLUT pool and pixel pool back to back. The memcpy
    // offsets below and the order of the upload loop must both follow this layout.
    const std::uint32_t total = quadBytes + opBytes + clutBytes + pixelBytes;
    ensureTransfer(upload_, uploadCapacity_, SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, total);
    // Mapping with cycling on lets SDL hand out fresh storage if an earlier upload is still in
    // flight, so that data is not overwritten.
    auto* mapped = static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device_.handle(), upload_, true));
    if (!mapped) {
        tallow::error("render", "{} failed: {}", "record upload map", SDL_GetError());
        std::exit(2);
    }
    // The quad lists of all targets are packed in target order without gaps; base[] further down
    // counts on exactly this packing.
    std::size_t at = 0;
    for (const auto& list : plan.quads) {
        if (!list.empty()) std::memcpy(mapped + at, list.data(), list.size() * sizeof(RecordQuad));
        at += list.size() * sizeof(RecordQuad);
    }
    if (!plan.ops.empty())
        std::memcpy(mapped + quadBytes, plan.ops.data(), plan.ops.size() * sizeof(psx::gpu::RecordOp));
    if (!plan.clutPool.empty())
        std::memcpy(mapped + quadBytes + opBytes, plan.clutPool.data(), plan.clutPool.size_bytes());
    if (!plan.pixelPool.empty())
        std::memcpy(mapped + quadBytes + opBytes + clutBytes, plan.pixelPool.data(), plan.pixelPool.size_bytes());
    SDL_UnmapGPUTransferBuffer(device_.handle(), upload_);

    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    std::uint32_t offset = 0;
    for (const auto& [buffer, bytes] : {std::pair{&quadBuffer_, quadBytes}, std::pair{&opBuffer_, opBytes},
                                        std::pair{&clutBuffer_, clutBytes}, std::pair{&pixelBuffer_, pixelBytes}}) {
        const SDL_GPUTransferBufferLocation from{upload_, offset};
        const SDL_GPUBufferRegion to{buffer->buffer, 0, bytes};
        SDL_UploadToGPUBuffer(copy, &from, &to, true);
        offset += bytes;
    }
    SDL_EndGPUCopyPass(copy);
    ++work_.copyPasses;
    work_.bytesUploaded += total;

    // Which targets draw depth-tested ops. Their depth-stencil textures stay with the planes, but what they
    // hold lives only within this plan: each target's first pass clears it.
    std::array<bool, psx::gpu::kPlanTargets> needsDepth{};
    // Index of each target's first quad in the shared buffer, a running sum of the list sizes:
    // lists of 10, 4 and 6 quads give 0, 10 and 14. It is summed before the null-plane check,
    // because a target without a plane still takes up room in the buffer.
    std::array<std::uint32_t, psx::gpu::kPlanTargets> base{};
    for (std::size_t t = 0; t < plan.quads.size(); ++t) {
        if (t > 0) base[t] = base[t - 1] + static_cast<std::uint32_t>(plan.quads[t - 1].size());
        Plane* p = plane(static_cast<int>(t));
        if (!p) continue;
        for (const RecordQuad& q : plan.quads[t])
            if (opFlags(plan, q.op) & kDepthFlags) {
                needsDepth[t] = true;
                break;
            }
        if (needsDepth[t] && !p->textures[4])
            p->textures[4] = device_.makeTexture({p->width * p->scale, p->height * p->scale}, depthFormat_,
                                                 SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET);
    }
    std::array<bool, psx::gpu::kPlanTargets> depthUsed{};
    const std::size_t render = alternate ? 2 : 0;

    for (std::size_t b = 0; b < plan.batches.size(); ++b) {
        // A capture for batch b runs before that batch draws, so it sees the results of batches 0
        // to b - 1.
        if (plan.capture && plan.capture->batch == b) capture(cmd, *plan.capture);
        const psx::gpu::RecordBatch& batch = plan.batches[b];
        for (std::size_t t = 0; t < plan.quads.size(); ++t) {
            const psx::gpu::RecordPlaneBatch& range = batch.planes[t];
            Plane* p = plane(static_cast<int>(t));
            // Skipping an empty range also leaves depthUsed untouched, so the depth clear waits
            // for the first pass that really draws.
            if (!p || range.firstQuad >= range.endQuad) continue;
            SDL_GPUColorTargetInfo colour{};
            colour.texture = p->textures[render];
            // Loading keeps the picture of earlier batches and fields, which this pass only draws
            // over.
            colour.load_op = SDL_GPU_LOADOP_LOAD;
            colour.store_op = SDL_GPU_STOREOP_STORE;
            SDL_GPUDepthStencilTargetInfo depthInfo{};
            const bool depth = needsDepth[t];
            if (depth) {
                depthInfo.texture = p->textures[4];
                depthInfo.clear_depth = 1.0f;
                depthInfo.clear_stencil = 0;
                depthInfo.load_op = depthUsed[t] ? SDL_GPU_LOADOP_LOAD : SDL_GPU_LOADOP_CLEAR;
                depthInfo.stencil_load_op = depthInfo.load_op;
                depthInfo.store_op = SDL_GPU_STOREOP_STORE;
                depthInfo.stencil_store_op = SDL_GPU_STOREOP_STORE;
                depthUsed[t] = true;
            }
            SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colour, 1, depth ? &depthInfo : nullptr);
            ++work_.renderPasses;

            const float size[4] = {float(p->scale * p->width), float(p->scale * p->height), 0.0f, 0.0f};
            SDL_PushGPUVertexUniformData(cmd, 0, size, sizeof size);
            Params params{};
            params.plane[0] = p->scale;
            params.plane[1] = p->originX;
            params.plane[2] = p->originY;
            params.plane[3] = plan.scale;
            if (t > 0 && canvases_[t - 1].shape.cropBand()) {
                const RecordCanvas& c = canvases_[t - 1].shape;
                params.ui[0] = c.uncroppedScale;
                params.ui[1] = c.uncroppedOriginX;
                params.ui[2] = c.uncroppedOriginY;
            }
            const bool outline = outlineOn_ && outlineFields_ != nullptr;
            if (outline) {
                params.outline[0] = outlineScale_;
                for (std::size_t i = 0; i < 4; ++i) {
                    const psx::present::OutlineFontBox& box = outlineFonts_[i];
                    params.faces[i] = static_cast<std::int32_t>(outlineFaces_[i]);
                    params.fontPlaces[i][0] = box.originX;
                    params.fontPlaces[i][1] = box.originY;
                    params.fontPlaces[i][2] = box.indexRow;
                    params.fontSizes[i][0] = box.width;
                    params.fontSizes[i][1] = box.height;
                }
            }
            SDL_PushGPUFragmentUniformData(cmd, 0, &params, sizeof params);
            SDL_BindGPUGraphicsPipeline(pass, pipelines_[depth ? 1 : 0]);
            ++work_.pipelineBinds;
            SDL_BindGPUVertexStorageBuffers(pass, 0, &quadBuffer_.buffer, 1);
            SDL_GPUTexture* imageSnapshot = image_.textures[1];
            // A texture cannot be sampled while it is the render target, hence the snapshots.
            // Slots with no capture or outline texture get the image snapshot, because every
            // declared sampler must have something bound.
            const SDL_GPUTextureSamplerBinding samplers[5] = {
                {p->textures[1], device_.nearestSampler()},
                {imageSnapshot, device_.nearestSampler()},
                {captureTexture_ ? captureTexture_ : imageSnapshot, device_.nearestSampler()},
                {outline ? outlineFields_ : imageSnapshot, device_.linearSampler()},
                {outline ? outlineIndices_ : imageSnapshot, device_.nearestSampler()},
            };
            SDL_BindGPUFragmentSamplers(pass, 0, samplers, 5);
            SDL_GPUBuffer* storage[3] = {opBuffer_.buffer, clutBuffer_.buffer, pixelBuffer_.buffer};
            SDL_BindGPUFragmentStorageBuffers(pass, 0, storage, 3);
            drawQuads(pass, plan, plan.quads[t], range.firstQuad, range.endQuad - range.firstQuad, base[t], depth);
            SDL_EndGPURenderPass(pass);
        }
        // The snapshots are refreshed only after the batch has drawn on all targets, so no draw
        // sees another draw of its own batch through them.
        for (std::size_t t = 0; t < plan.quads.size(); ++t) {
            Plane* p = plane(static_cast<int>(t));
            if (!p) continue;
            const psx::gpu::RecordRect& dirty = batch.planes[t].dirty;
            copyTexture(cmd, {p->textures[render], dirty, p->textures[1], dirty.x0, dirty.y0, p->scale});
        }
    }
    // An index equal to the batch count means a capture after the last batch.
    if (plan.capture && plan.capture->batch == plan.batches.size()) capture(cmd, *plan.capture);
}

// first and count index the target's own list, while base moves them into the shared quad buffer.
// Expects the buffers, samplers and uniforms to be bound already; it sets just pipelines and
// stencil references.
void RecordRasterizer::drawQuads(SDL_GPURenderPass* pass, const RecordRasterPlan& plan,
                                 std::span<const RecordQuad> quads, std::uint32_t first, std::uint32_t count,
                                 std::uint32_t base, bool depth) {
    // Sums rectangle areas, so overlapping quads count repeatedly, and a run drawn with several
    // pipelines counts once per pipeline. Inverted rectangles add nothing.
    const auto area = [&](std::uint32_t from, std::uint32_t n) {
        std::uint64_t sum = 0;
        for (std::uint32_t i = from; i < from + n && i < quads.size(); ++i) {
            const RecordQuad& q = quads[i];
            sum += std::uint64_t(std::max(q.x1 - q.x0, 0)) * std::uint64_t(std::max(q.y1 - q.y0, 0));
        }
        return sum;
    };
    // There is no vertex buffer: each quad is six vertices, and the first vertex selects the quad.
    // With base 10 and from 2, drawing starts at vertex 72.
    const auto draw = [&](SDL_GPUGraphicsPipeline* pipeline, std::uint32_t from, std::uint32_t n) {
        SDL_BindGPUGraphicsPipeline(pass, pipeline);
        SDL_DrawGPUPrimitives(pass, 6 * n, 1, 6 * (base + from), 0);
        ++work_.drawCalls;
        ++work_.pipelineBinds;
        work_.triangles += 2ull * n;
        if (countPixels_) work_.coveredPixels += area(from, n);
    };
    if (!depth) {
        draw(pipelines_[0], first, count);
        return;
    }
    // Runs of quads whose ops share their depth flags (and, for stencil groups, their group id).
    const auto key = [&](std::uint32_t i) -> std::uint64_t {
        const std::uint32_t op = quads[i].op;
        const std::uint32_t flags = opFlags(plan, op) & kDepthFlags;
        std::uint64_t k = flags;
        // The group id is word 7 of the op after the quad's own. It goes into the upper half of
        // the key, leaving the flags intact in the lower half.
        if ((flags & op_flag::kDepthStencil) && op + 1 < plan.ops.size()) k |= std::uint64_t(plan.ops[op + 1][7]) << 32;
        return k;
    };
    std::uint32_t start = first;
    const std::uint32_t end = first + count;
    while (start < end) {
        std::uint32_t stop = start + 1;
        const std::uint64_t k = key(start);
        // Only neighbours are merged, so quads keep their order across runs.
        while (stop < end && key(stop) == k)
            ++stop;
        const std::uint32_t n = stop - start;
        const auto flags = static_cast<std::uint32_t>(k);
        if (flags & op_flag::kDepthStencil) {
            // The high bit keeps the reference apart from the cleared stencil value 0, even for
            // group 0; group 3 gives 0x83.
            SDL_SetGPUStencilReference(pass, static_cast<std::uint8_t>((k >> 32) | 0x80));
            // Each pipeline covers the whole run before the next one starts, and all four use the
            // reference set above.
            for (int p : {5, 6, 7, 8})
                draw(pipelines_[static_cast<std::size_t>(p)], start, n);
        } else if (flags & op_flag::kDepthAlways) {
            // The order of these tests matters: an op that has both this flag and the stencil flag
            // has already been taken by the branch above.
            draw(pipelines_[4], start, n);
        } else if (flags & op_flag::kDepthTested) {
            SDL_SetGPUStencilReference(pass, 128);
            draw(pipelines_[2], start, n);
            draw(pipelines_[3], start, n);
        } else {
            // Takes quads without depth flags that share a depth-tested target, and those with the
            // parity flag alone. The pass has a depth attachment, so pipeline 0 of the depthless
            // passes is not used.
            draw(pipelines_[1], start, n);
        }
        start = stop;
    }
}

// Copies a rectangle of the target's colour texture into the capture texture, which later passes
// sample in the third slot.
void RecordRasterizer::capture(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordCapture& c) {
    Plane* p = plane(static_cast<int>(c.target));
    // An empty region would ask for a texture with a side of 0, which a validating device stops at.
    if (!p || c.rect.empty()) return;
    const std::int32_t w = c.rect.x1 - c.rect.x0, h = c.rect.y1 - c.rect.y0;
    // The texture is kept between captures and made again when the native size differs.
    if (!captureTexture_ || captureWidth_ != w || captureHeight_ != h) {
        device_.release(captureTexture_);
        captureTexture_ = device_.makeTexture({w * scale_, h * scale_}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM,
                                              SDL_GPU_TEXTUREUSAGE_SAMPLER);
        captureWidth_ = w;
        captureHeight_ = h;
    }
    // The capture rectangle is in VRAM words, but copies count from the plane's corner: with an
    // origin of 300, x 320 becomes 20.
    const psx::gpu::RecordRect local{c.rect.x0 - p->originX, c.rect.y0 - p->originY, c.rect.x1 - p->originX,
                                     c.rect.y1 - p->originY};
    copyTexture(cmd, {p->textures[0], local, captureTexture_, 0, 0, p->scale});
}

} // namespace psx::render
