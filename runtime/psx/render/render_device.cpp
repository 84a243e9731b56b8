/*
 * Owns the GPU objects the renderer shares and makes others on request. bringUp has a fixed order:
 * the sink size is settled, the window is created from it, the device claims the window, and only
 * then can the sink pipeline be built for the swapchain's format. The destructor takes this down
 * once the GPU is idle. Pixels go up through a transfer buffer and a copy pass in the command
 * buffer passed to upload, while download uses a command buffer of its own and waits. A refused
 * creation ends the process, so the make functions never return null.
 */
#include "psx/render/render_device.h"

#include "psx/config/config.h"
#include "psx/config/diagnostic_config.h"
#include "psx/config/number_text.h"
#include "psx/render/render_failure.h"
#include "tallow/log.h"
#include "ui/rml_ui_library.h"

#include <cstdlib>
#include <cstring>

namespace psx::render {
namespace {

constexpr const char* kChannel = "render";
constexpr const char* kUntitled = "zentrix (untitled game)";
constexpr psx::present::PixelSize kDefaultSink{960, 720};
constexpr std::uint32_t kMaxSinkSide = 16384;

// makeTexture gives its textures one mip level, so the level range is pinned to 0. Clamping keeps
// linear filtering at an edge from blending in texels of the opposite side.
SDL_GPUSamplerCreateInfo samplerInfo(SDL_GPUFilter filter) {
    SDL_GPUSamplerCreateInfo info{};
    info.min_filter = filter;
    info.mag_filter = filter;
    info.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
    info.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    info.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    info.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    info.mip_lod_bias = 0.0f;
    info.enable_anisotropy = false;
    info.enable_compare = false;
    info.min_lod = 0.0f;
    info.max_lod = 0.0f;
    return info;
}

} // namespace

// Does not return, so code after a failed null check never sees the null. std::exit runs static
// destructors but not those of local objects.
void creationFailed(const char* call) {
    tallow::error(kChannel, "{} failed: {}", call, SDL_GetError());
    std::exit(2);
}

MappedTransfer::MappedTransfer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* buffer)
    : device_(device), buffer_(buffer) {
    // Cycling is off because a cycled buffer could be other storage, without the bytes a download
    // has just put there.
    data_ = SDL_MapGPUTransferBuffer(device, buffer, false);
    if (!data_) creationFailed("SDL_MapGPUTransferBuffer");
}

MappedTransfer::MappedTransfer(MappedTransfer&& other) noexcept
    : device_(other.device_), buffer_(other.buffer_), data_(other.data_) {
    other.data_ = nullptr;
}

// The guard's own mapping is ended before the other's is taken over. Without the self check,
// assigning a guard to itself would unmap the buffer and drop the pointer.
MappedTransfer& MappedTransfer::operator=(MappedTransfer&& other) noexcept {
    if (this != &other) {
        reset();
        device_ = other.device_;
        buffer_ = other.buffer_;
        data_ = other.data_;
        other.data_ = nullptr;
    }
    return *this;
}

MappedTransfer::~MappedTransfer() {
    reset();
}

void MappedTransfer::reset() {
    if (data_) SDL_UnmapGPUTransferBuffer(device_, buffer_);
    data_ = nullptr;
}

RenderDevice::RenderDevice(std::uint64_t fenceBudgetMs) : fenceBudgetMs_(fenceBudgetMs) {}

RenderDevice::~RenderDevice() {
    if (!device_) {
        rmlUi_.reset();
        faultText_.clear();
        return;
    }
    // Work already submitted may still use these objects, so the GPU finishes first. The menu
    // library goes next, while the device it was built on still exists.
    SDL_WaitForGPUIdle(device_);
    rmlUi_.reset();
    release(presentPipeline_);
    release(imagePipeline_);
    release(sinkPipeline_);
    release(panePipeline_);
    release(whiteTexture_);
    SDL_ReleaseGPUSampler(device_, nearestSampler_);
    SDL_ReleaseGPUSampler(device_, linearSampler_);
    nearestSampler_ = nullptr;
    linearSampler_ = nullptr;
    // The window gives up its claim while the device is alive, and is destroyed only after the
    // device.
    window_.releaseDevice(device_);
    SDL_DestroyGPUDevice(device_);
    device_ = nullptr;
    window_.destroy();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    tallow::info(kChannel, "device and window released");
}

bool RenderDevice::shown() const {
    return live_ && psx::config::show_window();
}

void RenderDevice::bringUp() {
    if (device_) return;
    if (!SDL_Init(SDL_INIT_VIDEO)) creationFailed("SDL_Init(VIDEO)");
    // sinkSize runs before the window exists, so it reads the setting, and that also settles
    // sinkGiven_ for the create call below.
    const psx::present::PixelSize size = sinkSize();
    window_.create(shown(), title_ ? title_ : kUntitled, size, sinkGiven_);
    reportRecordedFault();

    // SPIR-V is the one shader format offered, so SDL fails here on a host without a driver that
    // takes it.
    device_ = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, psx::config::gpu_validation(), nullptr);
    if (!device_) creationFailed("SDL_CreateGPUDevice");
    const char* driver = SDL_GetGPUDeviceDriver(device_);
    tallow::info(kChannel, "SDL_GPU device up (driver: {})", driver ? driver : "(null)");
    window_.claim(device_);

    SDL_GPUSamplerCreateInfo nearest = samplerInfo(SDL_GPU_FILTER_NEAREST);
    nearestSampler_ = SDL_CreateGPUSampler(device_, &nearest);
    if (!nearestSampler_) creationFailed("SDL_CreateGPUSampler");
    SDL_GPUSamplerCreateInfo linear = samplerInfo(SDL_GPU_FILTER_LINEAR);
    linearSampler_ = SDL_CreateGPUSampler(device_, &linear);
    if (!linearSampler_) creationFailed("SDL_CreateGPUSampler");

    presentPipeline_ = makePipeline(kFullscreenVertex, kPresentFragment, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                    nullptr, nullptr, nullptr);
    imagePipeline_ = makePipeline(kFullscreenVertex, kImageFragment, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                  nullptr, nullptr, nullptr);
    sinkPipeline_ = makePipeline(kFullscreenVertex, kImageFragment, sinkFormat(), nullptr, nullptr, nullptr);
    // Colour is weighted by source alpha, but alpha itself uses a source factor of one so that an
    // opaque target stays opaque: a pane of alpha 0.5 over alpha 1 gives 0.5 + 1 x 0.5 = 1, where
    // a source alpha factor would give 0.25 + 0.5 = 0.75.
    SDL_GPUColorTargetBlendState paneBlend{};
    paneBlend.enable_blend = true;
    paneBlend.src_color_blendfactor = SDL_GPU_BLENDFACTOR_SRC_ALPHA;
    paneBlend.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    paneBlend.color_blend_op = SDL_GPU_BLENDOP_ADD;
    paneBlend.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    paneBlend.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    paneBlend.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
    paneBlend.color_write_mask = SDL_GPU_COLORCOMPONENT_R | SDL_GPU_COLORCOMPONENT_G |
                                 SDL_GPU_COLORCOMPONENT_B | SDL_GPU_COLORCOMPONENT_A;
    panePipeline_ = makePipeline(kPaneVertex, kPaneFragment, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, &paneBlend,
                                 nullptr, nullptr);

    static constexpr std::uint8_t kWhite[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    whiteTexture_ = makeFilledTexture({1, 1}, kWhite);

    // The reset ends any earlier library before the new one is built; the assignment alone would
    // have both alive for a moment.
    rmlUi_.reset();
    rmlUi_ = std::make_unique<psx::ui::RmlUiLibrary>(*this);
    tallow::info(kChannel, "renderer up");
}

// Once a window exists its pixel size wins. Before that the setting is read on the first call and
// kept, a stored width of 0 meaning not yet read. A pair is taken whole or not at all: 1280x720 is
// used, while 20000x720 exceeds kMaxSinkSide and gives 960x720 with a warning. An empty setting
// gives 960x720 silently.
psx::present::PixelSize RenderDevice::sinkSize() {
    if (window_.window()) return window_.pixelSize();
    if (sinkWidth_ != 0) return {sinkWidth_, sinkHeight_};
    sinkWidth_ = kDefaultSink.width;
    sinkHeight_ = kDefaultSink.height;
    const std::string text = psx::config::present_sink();
    const auto pair = psx::config::parsePair(text, {'x', 10});
    if (pair && pair->first >= 1 && pair->first <= kMaxSinkSide && pair->second >= 1 &&
        pair->second <= kMaxSinkSide) {
        sinkWidth_ = static_cast<std::int32_t>(pair->first);
        sinkHeight_ = static_cast<std::int32_t>(pair->second);
        sinkGiven_ = true;
    } else if (!text.empty()) {
        tallow::warn(kChannel, "ZENTRIX_PRESENT_SINK=\"{}\" is not WxH, using {}x{}", text,
                     kDefaultSink.width, kDefaultSink.height);
    }
    return {sinkWidth_, sinkHeight_};
}

// Null blend, input and depth leave the zeroed defaults: the source overwrites the target, no
// vertex attributes are fed and no depth target is expected. Culling is off, so triangle winding
// does not matter.
SDL_GPUGraphicsPipeline* RenderDevice::makePipeline(const ShaderCode& vertex, const ShaderCode& fragment,
                                                    SDL_GPUTextureFormat colour,
                                                    const SDL_GPUColorTargetBlendState* blend,
                                                    const SDL_GPUVertexInputState* input,
                                                    const DepthTarget* depth) {
    SDL_GPUShader* vs = makeShader(device_, vertex, SDL_GPU_SHADERSTAGE_VERTEX);
    SDL_GPUShader* fs = makeShader(device_, fragment, SDL_GPU_SHADERSTAGE_FRAGMENT);

    SDL_GPUColorTargetDescription target{};
    target.format = colour;
    if (blend) target.blend_state = *blend;

    SDL_GPUGraphicsPipelineCreateInfo info{};
    info.vertex_shader = vs;
    info.fragment_shader = fs;
    if (input) info.vertex_input_state = *input;
    info.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
    info.rasterizer_state.fill_mode = SDL_GPU_FILLMODE_FILL;
    info.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
    info.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
    info.target_info.num_color_targets = 1;
    info.target_info.color_target_descriptions = &target;
    if (depth) {
        info.depth_stencil_state = depth->state;
        info.target_info.has_depth_stencil_target = true;
        info.target_info.depth_stencil_format = depth->format;
    }
    SDL_GPUGraphicsPipeline* pipeline = SDL_CreateGPUGraphicsPipeline(device_, &info);
    if (!pipeline) creationFailed("SDL_CreateGPUGraphicsPipeline");
    SDL_ReleaseGPUShader(device_, vs);
    SDL_ReleaseGPUShader(device_, fs);
    return pipeline;
}

// Makes a single-level, single-sample 2D texture that the caller must release. Both sides must be
// positive: the casts would turn -1 into 4294967295.
SDL_GPUTexture* RenderDevice::makeTexture(psx::present::PixelSize size, SDL_GPUTextureFormat format,
                                          std::uint32_t usage) {
    SDL_GPUTextureCreateInfo info{};
    info.type = SDL_GPU_TEXTURETYPE_2D;
    info.format = format;
    info.usage = usage;
    info.width = static_cast<Uint32>(size.width);
    info.height = static_cast<Uint32>(size.height);
    info.layer_count_or_depth = 1;
    info.num_levels = 1;
    info.sample_count = SDL_GPU_SAMPLECOUNT_1;
    SDL_GPUTexture* texture = SDL_CreateGPUTexture(device_, &info);
    if (!texture) creationFailed("SDL_CreateGPUTexture");
    return texture;
}

// The bytes must be tightly packed at four per texel, so a 2 by 2 texture takes 16. The transfer
// buffer is made exactly as large as the span, and the copy reads width x height texels from it.
SDL_GPUTexture* RenderDevice::makeFilledTexture(psx::present::PixelSize size,
                                                std::span<const std::uint8_t> bytes) {
    SDL_GPUTexture* texture =
        makeTexture(size, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    SDL_GPUTransferBuffer* transfer =
        makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, static_cast<std::uint32_t>(bytes.size()));
    SDL_GPUCommandBuffer* cmd = acquire();
    upload(cmd, transfer, bytes, texture, size);
    submit(cmd, "texture upload");
    // Released buffers live until the work that uses them is done.
    release(transfer);
    return texture;
}

SDL_GPUTransferBuffer* RenderDevice::makeTransferBuffer(SDL_GPUTransferBufferUsage usage,
                                                        std::uint32_t bytes) {
    SDL_GPUTransferBufferCreateInfo info{};
    info.usage = usage;
    info.size = bytes;
    SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device_, &info);
    if (!transfer) creationFailed("SDL_CreateGPUTransferBuffer");
    return transfer;
}

// The caller owns the sampler: the destructor releases only the nearest and linear ones, and
// release has no overload for samplers.
SDL_GPUSampler* RenderDevice::makeSampler(SDL_GPUFilter filter) {
    SDL_GPUSamplerCreateInfo info = samplerInfo(filter);
    SDL_GPUSampler* sampler = SDL_CreateGPUSampler(device_, &info);
    if (!sampler) creationFailed("SDL_CreateGPUSampler");
    return sampler;
}

SDL_GPUCommandBuffer* RenderDevice::acquire() {
    SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_);
    if (!cmd) creationFailed("SDL_AcquireGPUCommandBuffer");
    return cmd;
}

void RenderDevice::upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* transfer,
                          std::span<const std::uint8_t> bytes, SDL_GPUTexture* texture,
                          psx::present::PixelSize size) {
    // Cycling lets the buffer be refilled while earlier work still reads it, as SDL then hands out
    // other storage. Old contents may not carry over, so the bytes must supply everything the copy
    // reads, and they must fit the buffer.
    void* mapped = SDL_MapGPUTransferBuffer(device_, transfer, true);
    if (!mapped) creationFailed("SDL_MapGPUTransferBuffer");
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(mapped, bytes.data(), bytes.size());
    SDL_UnmapGPUTransferBuffer(device_, transfer);
    upload(cmd, transfer, texture, size);
}

// The buffer must be unmapped by now, and its rows are read without padding. The texture is not
// cycled, so texels outside the region keep their content.
void RenderDevice::upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* transfer, SDL_GPUTexture* texture,
                          psx::present::PixelSize size) {
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureTransferInfo source{};
    source.transfer_buffer = transfer;
    source.offset = 0;
    source.pixels_per_row = static_cast<Uint32>(size.width);
    source.rows_per_layer = static_cast<Uint32>(size.height);
    SDL_GPUTextureRegion region{};
    region.texture = texture;
    region.mip_level = 0;
    region.layer = 0;
    region.x = 0;
    region.y = 0;
    region.w = static_cast<Uint32>(size.width);
    region.h = static_cast<Uint32>(size.height);
    region.d = 1;
    SDL_UploadToGPUTexture(copy, &source, &region, false);
    SDL_EndGPUCopyPass(copy);
}

// Uses its own command buffer, so it sees only drawing that was submitted before. Rows are packed
// by rect.w: in a 4 wide rectangle of four-byte texels, texel (1, 2) starts at byte (2 x 4 + 1) x
// 4 = 36.
MappedTransfer RenderDevice::download(SDL_GPUTexture* texture, const SDL_Rect& rect,
                                      SDL_GPUTransferBuffer* transfer, const char* label) {
    SDL_GPUCommandBuffer* cmd = acquire();
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureRegion region{};
    region.texture = texture;
    region.mip_level = 0;
    region.layer = 0;
    region.x = static_cast<Uint32>(rect.x);
    region.y = static_cast<Uint32>(rect.y);
    region.w = static_cast<Uint32>(rect.w);
    region.h = static_cast<Uint32>(rect.h);
    region.d = 1;
    SDL_GPUTextureTransferInfo destination{};
    destination.transfer_buffer = transfer;
    destination.offset = 0;
    destination.pixels_per_row = static_cast<Uint32>(rect.w);
    destination.rows_per_layer = static_cast<Uint32>(rect.h);
    SDL_DownloadFromGPUTexture(copy, &region, &destination);
    SDL_EndGPUCopyPass(copy);
    // The bytes are there only once the GPU has finished the copy, so mapping has to wait for it.
    // The returned guard must go before the transfer buffer is released.
    if (!submitAndWait(cmd, label)) return {};
    return MappedTransfer(device_, transfer);
}

// Takes the pointer by reference and nulls it, so a second release does nothing, as in the other
// overloads. Copies of the pointer held elsewhere must not be used afterwards.
void RenderDevice::release(SDL_GPUGraphicsPipeline*& pipeline) {
    if (!pipeline) return;
    SDL_ReleaseGPUGraphicsPipeline(device_, pipeline);
    pipeline = nullptr;
}

void RenderDevice::release(SDL_GPUTexture*& texture) {
    if (!texture) return;
    SDL_ReleaseGPUTexture(device_, texture);
    texture = nullptr;
}

void RenderDevice::release(SDL_GPUTransferBuffer*& transfer) {
    if (!transfer) return;
    SDL_ReleaseGPUTransferBuffer(device_, transfer);
    transfer = nullptr;
}

void RenderDevice::release(SDL_GPUBuffer*& buffer) {
    if (!buffer) return;
    SDL_ReleaseGPUBuffer(device_, buffer);
    buffer = nullptr;
}

} // namespace psx::render
