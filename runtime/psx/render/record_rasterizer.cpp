// The record rasterizer's resources: its nine pipelines, the planes of the VRAM image and the canvases,
// their seeding, texture copies, storage and transfer buffers and read-backs.
#include "psx/render/record_rasterizer.h"

#include "psx/render/render_failure.h"

#include <algorithm>

namespace psx::render {

using psx::gpu::RecordRasterPlan;
using psx::present::HorizontalMargins;
using psx::present::RecordWindows;

namespace {

// One texel holds one 16-bit word in two 8-bit channels, which is why download counts two bytes
// per texel.
constexpr SDL_GPUTextureFormat kWordFormat = SDL_GPU_TEXTUREFORMAT_R8G8_UNORM;

// One row of the pipeline table: which fragment, whether colour is written, the depth and stencil state.
struct PipelineRow {
    const ShaderCode* fragment;
    // With colour off the colour target stays attached but its write mask is zero.
    bool colour;
    bool depthTarget;
    SDL_GPUCompareOp depthCompare;
    bool depthWrite;
    bool stencil;
    SDL_GPUCompareOp stencilCompare;
    // The compare mask picks the stencil bits a row tests, the write mask the bits it may change,
    // so one row can test some bits and write others.
    std::uint8_t compareMask, writeMask;
    SDL_GPUStencilOp pass;
};

// The position in this table is the index into pipelines_, so a row moved here changes what a
// pipeline number means.
std::array<PipelineRow, RecordRasterizer::kPipelines> pipelineRows() {
    using C = SDL_GPUCompareOp;
    const C always = SDL_GPU_COMPAREOP_ALWAYS, lessEqual = SDL_GPU_COMPAREOP_LESS_OR_EQUAL,
            equal = SDL_GPU_COMPAREOP_EQUAL, notEqual = SDL_GPU_COMPAREOP_NOT_EQUAL;
    const SDL_GPUStencilOp replace = SDL_GPU_STENCILOP_REPLACE, zero = SDL_GPU_STENCILOP_ZERO,
                           keep = SDL_GPU_STENCILOP_KEEP;
    // Row 0 is for passes without a depth target; row 1 draws the same way with one attached and
    // leaves depth and stencil alone. Rows 2 and 3 complement each other: 2 tests depth without
    // writing it and puts the reference into the stencil, 3 writes depth where the stencil equals
    // the reference and zeroes it. Rows 5 to 8 split the stencil: 5 and 6 compare the low seven
    // bits and write the top bit, 7 tests the top bit and writes the low seven, 8 tests the top
    // bit and clears it.
    return {{
        {&kRecordFragment, true, false, always, false, false, always, 0, 0, keep},
        {&kRecordFragment, true, true, always, false, false, always, 0, 0, keep},
        {&kRecordDepthFragment, true, true, lessEqual, false, true, always, 0xFF, 0xFF, replace},
        {&kRecordDepthBackFragment, false, true, always, true, true, equal, 0xFF, 0xFF, zero},
        {&kRecordDepthFragment, true, true, always, true, true, always, 0xFF, 0xFF, zero},
        {&kRecordDepthFragment, true, true, lessEqual, false, true, notEqual, 0x7F, 0x80, replace},
        {&kRecordDepthFragment, true, true, always, false, true, equal, 0x7F, 0x80, replace},
        {&kRecordDepthBackFragment, false, true, lessEqual, true, true, equal, 0x80, 0x7F, replace},
        {&kRecordDepthFragment, false, true, always, false, true, equal, 0x80, 0x80, zero},
    }};
}

} // namespace

// A negative capacity counts as 0, since std::clamp needs its low bound not above its high one.
// With capacity 120, margins of 300 and -4 become 120 and 0.
HorizontalMargins RecordRasterizer::clampMargins(HorizontalMargins m, std::int32_t capacity) {
    return {std::clamp(m.left, 0, std::max(capacity, 0)), std::clamp(m.right, 0, std::max(capacity, 0))};
}

RecordRasterizer::RecordRasterizer(RenderDevice& device) : device_(device) {
    SDL_GPUDevice* gpu = device_.handle();
    // SDL promises one of the two formats but not both. The choice is kept in depthFormat_ because
    // a pipeline's depth format must match the depth target of the pass it draws in.
    depthFormat_ = SDL_GPUTextureSupportsFormat(gpu, SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT, SDL_GPU_TEXTURETYPE_2D,
                                                SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET)
                       ? SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT
                       : SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT;
    const auto rows = pipelineRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PipelineRow& row = rows[i];
        SDL_GPUColorTargetBlendState blend{};
        if (!row.colour) {
            // SDL ignores the mask unless this flag is set, and would then write every channel.
            blend.enable_color_write_mask = true;
            blend.color_write_mask = 0;
        }
        // A pipeline made without a depth target cannot be used in a pass that has one, so this
        // row skips the depth state altogether.
        if (!row.depthTarget) {
            pipelines_[i] = device_.makePipeline(kRecordVertex, *row.fragment, kWordFormat, &blend, nullptr, nullptr);
            continue;
        }
        RenderDevice::DepthTarget depth;
        depth.format = depthFormat_;
        // Enabled even for rows that compare with ALWAYS, because SDL writes no depth while the
        // depth test is off.
        depth.state.enable_depth_test = true;
        depth.state.compare_op = row.depthCompare;
        depth.state.enable_depth_write = row.depthWrite;
        depth.state.enable_stencil_test = row.stencil;
        depth.state.compare_mask = row.compareMask;
        depth.state.write_mask = row.writeMask;
        SDL_GPUStencilOpState face{};
        // A pixel that fails the stencil or the depth test leaves the stencil as it was; only the
        // pass operation differs between rows.
        face.fail_op = SDL_GPU_STENCILOP_KEEP;
        face.depth_fail_op = SDL_GPU_STENCILOP_KEEP;
        face.pass_op = row.pass;
        face.compare_op = row.stencilCompare;
        // Both faces get the same state, so the winding of a triangle does not matter to the
        // stencil.
        depth.state.front_stencil_state = face;
        depth.state.back_stencil_state = face;
        pipelines_[i] = device_.makePipeline(kRecordVertex, *row.fragment, kWordFormat, &blend, nullptr, &depth);
    }
    // addCanvas never lets the list grow past two, so with this room a push_back does not move the
    // canvases already there.
    canvases_.reserve(2);
    shapes_.reserve(2);
}

RecordRasterizer::~RecordRasterizer() {
    // Without a device handle there is nothing to release the resources with.
    if (!device_.handle()) return;
    releaseImage();
    device_.release(outlineFields_);
    device_.release(outlineIndices_);
    for (Buffer* b : {&quadBuffer_, &opBuffer_, &clutBuffer_, &pixelBuffer_})
        device_.release(b->buffer);
    device_.release(upload_);
    device_.release(download_);
    for (auto& p : pipelines_)
        device_.release(p);
}

// The faces and the on flag follow each call, but the textures are rebuilt only when the atlas
// version changes. A null atlas switches the outline off and keeps the textures, so the same
// version can come back without an upload.
void RecordRasterizer::useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces) {
    outlineFaces_ = faces;
    outlineOn_ = atlas != nullptr;
    if (atlas == nullptr || atlas->version == outlineVersion_) return;
    device_.release(outlineFields_);
    device_.release(outlineIndices_);
    // A texture needs a texel: an empty atlas or index map is one clear texel, which no index entry names.
    static constexpr std::uint8_t kClear[4] = {0, 0, 0, 0};
    const psx::present::PixelSize fieldSize{atlas->fieldSize[0], atlas->fieldSize[1]};
    // The index map is two texels wide for each unit of indexWidth.
    const psx::present::PixelSize indexSize{2 * atlas->indexWidth, atlas->indexHeight};
    outlineFields_ = fieldSize.width > 0 && fieldSize.height > 0 ? device_.makeFilledTexture(fieldSize, atlas->field)
                                                                 : device_.makeFilledTexture({1, 1}, kClear);
    outlineIndices_ = indexSize.width > 0 && indexSize.height > 0 ? device_.makeFilledTexture(indexSize, atlas->index)
                                                                  : device_.makeFilledTexture({1, 1}, kClear);
    outlineVersion_ = atlas->version;
    outlineScale_ = atlas->cellScale;
    outlineFonts_ = atlas->fonts;
}

// --- planes and canvases ------------------------------------------------------------------------------

void RecordRasterizer::ensureImage(int scale) {
    // Held to 1 before the comparison, so scales 0 and 1 count as the same and do not rebuild the
    // image.
    scale = std::max(scale, 1);
    if (image_.exists() && image_.scale == scale) return;
    // A new scale drops the canvases along with the image, since seedCanvas copies texel for texel
    // between them and needs both at one scale.
    releaseImage();
    RecordCanvas whole;
    // The image covers VRAM's 1024 by 512 words.
    whole.x1 = 1024;
    whole.y1 = 512;
    image_ = makePlane(whole, scale);
    scale_ = scale;
    appliedValid_ = false;
    applyIsShown_ = false;
}

void RecordRasterizer::releaseImage() {
    // Releases what depends on the image and its scale: planes, canvases, field and capture
    // textures and the pending read-back. The outline textures stay, as their size comes from the
    // atlas.
    releasePlane(image_);
    for (Canvas& c : canvases_)
        releasePlane(c.plane);
    canvases_.clear();
    shown_ = {};
    selected_ = {};
    device_.release(fieldTexture_);
    fieldWidth_ = fieldHeight_ = 0;
    device_.release(captureTexture_);
    captureWidth_ = captureHeight_ = 0;
    readBack_.reset();
}

// Sizes and origin are in VRAM words; only the textures are multiplied by the scale. A canvas from
// x 0 to 320 with a margin capacity of 54 is 428 words wide with its origin at -54, and at scale 4
// its textures are 1712 texels wide.
RecordRasterizer::Plane RecordRasterizer::makePlane(const RecordCanvas& canvas, int scale) {
    Plane p;
    p.width = canvas.x1 + 2 * canvas.marginCapacity - canvas.x0;
    p.height = canvas.y1 - canvas.y0;
    p.scale = std::max(scale, 1);
    p.originX = canvas.x0 - canvas.marginCapacity;
    p.originY = canvas.y0;
    const psx::present::PixelSize size{p.width * p.scale, p.height * p.scale};
    const std::uint32_t target = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
    p.textures[0] = device_.makeTexture(size, kWordFormat, target);
    // This texture is not a colour target, so it can be filled by copies but neither drawn to nor
    // cleared by clearTexture.
    p.textures[1] = device_.makeTexture(size, kWordFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    p.textures[2] = device_.makeTexture(size, kWordFormat, target);
    p.textures[3] = device_.makeTexture(size, kWordFormat, target);
    return p;
}

void RecordRasterizer::releasePlane(Plane& plane) {
    for (auto*& t : plane.textures)
        device_.release(t);
    // Resetting the whole plane also zeroes its scale and size, so no stale texture pointer is
    // left behind.
    plane = {};
}

// Target 0 is the VRAM image and target n is canvas n - 1; a number outside that gives null. The
// pointer holds until canvases are added or removed.
RecordRasterizer::Plane* RecordRasterizer::plane(int target) {
    if (target == 0) return &image_;
    const auto i = static_cast<std::size_t>(target - 1);
    return target >= 1 && i < canvases_.size() ? &canvases_[i].plane : nullptr;
}

RecordCanvas RecordRasterizer::viewShape(const RecordView& view) const { return psx::gpu::viewShape(view, scale_); }

// A crop-band canvas must match the whole shape. For the others the rectangle and the margin
// capacity decide, because their current margins change from frame to frame through adoptWindows
// and would make the same canvas look new.
RecordRasterizer::Canvas* RecordRasterizer::canvasFor(const RecordView& view) {
    const RecordCanvas shape = viewShape(view);
    for (Canvas& c : canvases_) {
        const RecordCanvas& s = c.shape;
        const bool sameBase = s.x0 == shape.x0 && s.y0 == shape.y0 && s.x1 == shape.x1 && s.y1 == shape.y1 &&
                              s.marginCapacity == shape.marginCapacity;
        if (shape.cropBand() ? (s.cropBand() && s == shape) : (!s.cropBand() && sameBase)) return &c;
    }
    return nullptr;
}

// Gives the canvas shapes as they would be with these margins, each held to its own capacity; the
// canvases themselves are not changed. The span points into shapes_, which the next call or
// seedCrop refills.
std::span<const RecordCanvas> RecordRasterizer::canvasShapes(HorizontalMargins margins) {
    shapes_.clear();
    for (const Canvas& c : canvases_) {
        RecordCanvas s = c.shape;
        const HorizontalMargins m = clampMargins(margins, s.marginCapacity);
        s.marginLeft = m.left;
        s.marginRight = m.right;
        shapes_.push_back(s);
    }
    return shapes_;
}

void RecordRasterizer::adoptWindows(const RecordRasterPlan& plan, const RecordWindows& windows) {
    // The plan's first quad list belongs to the VRAM image, so canvas i reads list i + 1.
    for (std::size_t i = 0; i < canvases_.size() && i + 1 < plan.quads.size(); ++i) {
        // A canvas the plan does not draw on keeps the windows of its last drawing.
        if (plan.quads[i + 1].empty()) continue;
        Canvas& c = canvases_[i];
        const HorizontalMargins m = clampMargins(windows[1], c.shape.marginCapacity);
        c.shape.marginLeft = m.left;
        c.shape.marginRight = m.right;
        c.frameWindow = windows[0];
    }
}

// The rectangle is in the plane's own words, where the picture begins at the margin capacity. On
// each side the wider of the asked and the current margin counts: capacity 54, width 320, asked 20
// and 10, current 30 and 0 give x from 24 to 384.
RecordRect RecordRasterizer::copiedRect(int target, HorizontalMargins margins) {
    if (target == 0) return {0, 0, 1024, 512};
    const Plane* p = plane(target);
    if (!p) return {};
    const RecordCanvas& s = canvases_[static_cast<std::size_t>(target - 1)].shape;
    const HorizontalMargins m = clampMargins(margins, s.marginCapacity);
    const std::int32_t cap = s.marginCapacity, width = s.x1 - s.x0;
    return {cap - std::max(m.left, s.marginLeft), 0, cap + width + std::max(m.right, s.marginRight), p->height};
}

// Later canvases move down one place, so target numbers and pointers taken before this call no
// longer fit.
void RecordRasterizer::removeCanvas(std::size_t index) {
    releasePlane(canvases_[index].plane);
    canvases_.erase(canvases_.begin() + static_cast<std::ptrdiff_t>(index));
}

void RecordRasterizer::showCanvas(SDL_GPUCommandBuffer* cmd, const RecordView& view, const RecordWindows& windows) {
    const RecordCanvas shape = viewShape(view);
    const std::int32_t width = view.rect.x1 - view.rect.x0;
    // Runs from the back because removeCanvas shifts the later entries, and a forward walk would
    // skip one.
    for (std::size_t i = canvases_.size(); i-- > 0;) {
        const RecordCanvas& c = canvases_[i].shape;
        // A view with a band keeps only crop-band canvases of the same scales and width; for other
        // views canvasSurvives decides.
        const bool fits = view.hasBand() ? c.cropBand() && c.bandScale == shape.bandScale &&
                                               c.uncroppedScale == shape.uncroppedScale && c.x1 - c.x0 == width
                                         : psx::gpu::canvasSurvives(c, width, view.marginCapacity);
        if (!fits) removeCanvas(i);
    }
    // Without margins or a band no canvas is needed. The test comes after the loop, so canvases
    // that no longer fit are dropped even then.
    if ((view.marginCapacity <= 0 && !view.hasBand()) || shape.empty()) return;
    Canvas* canvas = canvasFor(view);
    if (!canvas) {
        addCanvas(cmd, shape, windows);
        canvas = &canvases_.back();
    }
    // The counter grows with each showing, which lets addCanvas find the canvas unused for
    // longest.
    canvas->lastUse = ++useCounter_;
}

void RecordRasterizer::addCanvas(SDL_GPUCommandBuffer* cmd, const RecordCanvas& shape, const RecordWindows& windows) {
    // At most two canvases are held; the one with the smallest lastUse makes room before the new
    // textures are made.
    if (canvases_.size() >= 2) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < canvases_.size(); ++i)
            if (canvases_[i].lastUse < canvases_[oldest].lastUse) oldest = i;
        removeCanvas(oldest);
    }
    Canvas c;
    c.shape = shape;
    // A crop band keeps the shape as planned; the frame's windows apply to widened canvases only.
    if (!shape.cropBand()) {
        const HorizontalMargins m = clampMargins(windows[1], shape.marginCapacity);
        c.shape.marginLeft = m.left;
        c.shape.marginRight = m.right;
        c.frameWindow = windows[0];
    }
    // A crop band is drawn at its own scale, the others at the image's, which seedCanvas relies
    // on.
    c.plane = makePlane(shape, shape.cropBand() ? shape.bandScale : scale_);
    // The canvas joins the list before it is seeded, because seedCrop plans over the shapes of the
    // whole list.
    canvases_.push_back(c);
    Canvas& added = canvases_.back();
    if (added.shape.cropBand())
        seedCrop(cmd, added);
    else
        seedCanvas(cmd, added, true);
}

void RecordRasterizer::clearTexture(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture) {
    SDL_GPUColorTargetInfo info{};
    info.texture = texture;
    info.clear_color = SDL_FColor{0.0f, 0.0f, 0.0f, 0.0f};
    info.load_op = SDL_GPU_LOADOP_CLEAR;
    info.store_op = SDL_GPU_STOREOP_STORE;
    // A render pass without draws: the clear load operation does the work and the store operation
    // keeps it. The texture must have been made as a colour target.
    SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &info, 1, nullptr));
    ++work_.renderPasses;
}

// The rectangle is in plane words and starts at the plane's own corner, so the margins are copied
// too.
void RecordRasterizer::copyWhole(SDL_GPUCommandBuffer* cmd, const Plane& p, int from, int to) {
    copyTexture(cmd, {p.textures[static_cast<std::size_t>(from)], {0, 0, p.width, p.height},
                      p.textures[static_cast<std::size_t>(to)], 0, 0, p.scale});
}

// Fills the canvas from the VRAM image, placing the picture after the left margin capacity. With
// clear set the margins become zero first, as a new texture's contents are undefined; without it
// the margins keep what they hold and the picture area alone is refreshed.
void RecordRasterizer::seedCanvas(SDL_GPUCommandBuffer* cmd, Canvas& canvas, bool clear) {
    Plane& p = canvas.plane;
    const RecordCanvas& s = canvas.shape;
    const RecordRect picture{s.x0, s.y0, s.x1, s.y1};
    if (clear) clearTexture(cmd, p.textures[0]);
    // One scale serves both sides of the copy, so the canvas must have the image's scale.
    copyTexture(cmd, {image_.textures[0], picture, p.textures[0], s.marginCapacity, 0, p.scale});
    if (clear) clearTexture(cmd, p.textures[3]);
    copyTexture(cmd, {image_.textures[3], picture, p.textures[3], s.marginCapacity, 0, p.scale});
    // Texture 1 is taken from texture 0, so this must follow the copy above. After a clear the
    // whole plane goes across, which also gives texture 1 its cleared margins.
    if (clear)
        copyWhole(cmd, p, 0, 1);
    else
        copyTexture(cmd, {p.textures[0], {s.marginCapacity, 0, s.marginCapacity + s.x1 - s.x0, p.height},
                          p.textures[1], s.marginCapacity, 0, p.scale});
}

// A band's scale may differ from the image's, so a texel copy will not do and the picture comes
// from a plan run through execute. Texture 3 is then copied from the finished texture 0.
void RecordRasterizer::seedCrop(SDL_GPUCommandBuffer* cmd, Canvas& canvas) {
    shapes_.clear();
    // The shapes go in list order, so that shape i stands for canvas i.
    for (const Canvas& c : canvases_)
        shapes_.push_back(c.shape);
    execute(cmd, planner_.planCropSeed(scale_, shapes_), false);
    copyWhole(cmd, canvas.plane, 0, 3);
}

void RecordRasterizer::copyTexture(SDL_GPUCommandBuffer* cmd, const TextureCopy& copy) {
    // A missing texture would reach the driver's copy, which dereferences it.
    if (copy.rect.empty() || !copy.source || !copy.destination) return;
    // Rectangle and destination are in words and are scaled here, so callers never deal in texels.
    const std::int32_t s = std::max(copy.scale, 1);
    SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureLocation from{};
    from.texture = copy.source;
    from.x = static_cast<Uint32>(copy.rect.x0 * s);
    from.y = static_cast<Uint32>(copy.rect.y0 * s);
    SDL_GPUTextureLocation to{};
    to.texture = copy.destination;
    to.x = static_cast<Uint32>(copy.x * s);
    to.y = static_cast<Uint32>(copy.y * s);
    const auto w = static_cast<Uint32>((copy.rect.x1 - copy.rect.x0) * s);
    const auto h = static_cast<Uint32>((copy.rect.y1 - copy.rect.y0) * s);
    // No cycling: many copies cover part of the destination, and the texels around them must
    // survive.
    SDL_CopyGPUTextureToTexture(pass, &from, &to, w, h, 1, false);
    SDL_EndGPUCopyPass(pass);
    ++work_.copyPasses;
    work_.texelsCopied += std::uint64_t{w} * h;
}

// --- buffers and read-back ----------------------------------------------------------------------------

void RecordRasterizer::ensureBuffer(Buffer& buffer, std::uint32_t bytes) {
    // A buffer that is large enough is reused. Growing replaces it without carrying the contents
    // over, so it must be filled after this call.
    if (buffer.buffer && buffer.capacity >= bytes) return;
    device_.release(buffer.buffer);
    // Doubling keeps slowly rising needs from making a buffer each time: from 1000 bytes, a need
    // of 1200 gives 2000 and a need of 5000 gives 5000.
    const std::uint32_t capacity = std::max(buffer.capacity * 2, bytes);
    SDL_GPUBufferCreateInfo info{};
    info.usage = SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ;
    info.size = capacity;
    buffer.buffer = SDL_CreateGPUBuffer(device_.handle(), &info);
    if (!buffer.buffer) creationFailed("record storage buffer");
    // Set only once the new buffer exists, so the capacity matches a real buffer.
    buffer.capacity = capacity;
}

void RecordRasterizer::ensureTransfer(SDL_GPUTransferBuffer*& transfer, std::uint32_t& capacity,
                                      SDL_GPUTransferBufferUsage usage, std::uint32_t bytes) {
    // Works as ensureBuffer does: reuse if large enough, else replace at twice the size or the
    // size needed, with the old contents lost.
    if (transfer && capacity >= bytes) return;
    device_.release(transfer);
    capacity = std::max(capacity * 2, bytes);
    transfer = device_.makeTransferBuffer(usage, capacity);
}

MappedTransfer RecordRasterizer::download(const RecordPicture& picture) {
    // Nothing to read gives an empty mapping, which the caller has to test for.
    if (!picture.texture || picture.frame.empty()) return {};
    const std::int32_t s = std::max(picture.scale, 1);
    const RecordRect& r = picture.frame;
    const SDL_Rect rect{r.x0 * s, r.y0 * s, (r.x1 - r.x0) * s, (r.y1 - r.y0) * s};
    // Two bytes per texel: a 320x240 frame at scale 2 needs 640 * 480 * 2 = 614400 bytes.
    const auto bytes = static_cast<std::uint32_t>(rect.w) * static_cast<std::uint32_t>(rect.h) * 2;
    // Calls share one download buffer and a larger request replaces it, so an earlier mapping must
    // be finished with first.
    ensureTransfer(download_, downloadCapacity_, SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, bytes);
    return device_.download(picture.texture, rect, download_, "record download");
}

std::vector<CanvasWindows> RecordRasterizer::canvasWindows() const {
    std::vector<CanvasWindows> out;
    for (const Canvas& c : canvases_) {
        // Crop bands are left out, since addCanvas gives them no frame window; the result can thus
        // be shorter than canvases_ and its index is not a target number.
        if (c.shape.cropBand()) continue;
        out.push_back({{c.shape.x0, c.shape.y0, c.shape.x1, c.shape.y1},
                       c.frameWindow,
                       {c.shape.marginLeft, c.shape.marginRight}});
    }
    return out;
}

} // namespace psx::render
