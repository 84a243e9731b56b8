/*
 * Implements RmlUi's render interface on SDL's GPU API. Geometry and textures are uploaded when
 * RmlUi hands them over and kept in maps under numeric handles, which later draw and release calls
 * look up. BeginFrame supplies the command buffer, render pass and size that the draws of one
 * frame share, and RenderGeometry records into them. Colours are handled with premultiplied alpha
 * throughout, so image files are converted on loading to suit the blend state.
 */
#include "ui/rml_render_interface_gpu.h"

#include "psx/render/render_device.h"
#include "psx/render/shader_code.h"
#include "tallow/log.h"

#include <SDL3_image/SDL_image.h>

#include <cstring>
#include <vector>

namespace psx::ui {
namespace {

constexpr const char* kRmlRenderInterfaceGpuChannel = "rmlui";

} // namespace

RmlRenderInterfaceGpu::RmlRenderInterfaceGpu(psx::render::RenderDevice& device) : device_(&device) {
    pipeline_ = makePipeline(device.sinkFormat());
    static constexpr std::uint8_t kWhite[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A single white pixel stands in wherever geometry has no texture, so textured and plain
    // shapes can use the same pipeline and sampler binding.
    white_ = device.makeFilledTexture({1, 1}, kWhite);
}

// Releases whatever RmlUi has not released itself. The device is only borrowed and has to outlive
// this object.
RmlRenderInterfaceGpu::~RmlRenderInterfaceGpu() {
    for (auto& [handle, mesh] : meshes_) {
        device_->release(mesh.vertices);
        device_->release(mesh.indices);
    }
    meshes_.clear();
    for (auto& [handle, texture] : textures_)
        device_->release(texture);
    textures_.clear();
    device_->release(white_);
    device_->release(rgbaPipeline_);
    device_->release(pipeline_);
}

SDL_GPUGraphicsPipeline* RmlRenderInterfaceGpu::makePipeline(SDL_GPUTextureFormat format) {
    // Premultiplied alpha: source × 1 + destination × (1 − source alpha), for colour and alpha alike.
    SDL_GPUColorTargetBlendState blend{};
    blend.enable_blend = true;
    // The source colour is not multiplied by alpha again. For example, a premultiplied 100 with
    // alpha 128 over a destination of 200 gives 100 + 200 × 127 / 255, about 200.
    blend.src_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    blend.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    blend.color_blend_op = SDL_GPU_BLENDOP_ADD;
    blend.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    blend.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alpha_blend_op = SDL_GPU_BLENDOP_ADD;

    SDL_GPUVertexBufferDescription buffer{};
    buffer.slot = 0;
    buffer.pitch = sizeof(Rml::Vertex);
    buffer.input_rate = SDL_GPU_VERTEXINPUTRATE_VERTEX;
    buffer.instance_step_rate = 0;
    SDL_GPUVertexAttribute attributes[3]{};
    // Each entry is location, buffer slot, format and byte offset. The offsets follow Rml::Vertex:
    // position takes bytes 0 to 7, colour 8 to 11 and texture coordinates 12 to 19. A change in
    // that struct's layout has to be repeated here.
    attributes[0] = {0, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2, 0};
    attributes[1] = {1, 0, SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM, 8};
    attributes[2] = {2, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2, 12};
    SDL_GPUVertexInputState input{};
    input.vertex_buffer_descriptions = &buffer;
    input.num_vertex_buffers = 1;
    input.vertex_attributes = attributes;
    input.num_vertex_attributes = 3;
    return device_->makePipeline(psx::render::kRmlVertex, psx::render::kRmlFragment, format, &blend, &input,
                                 nullptr);
}

void RmlRenderInterfaceGpu::BeginFrame(SDL_GPUCommandBuffer* command_buffer, SDL_GPURenderPass* render_pass,
                                       int width, int height, SDL_GPUTextureFormat target) {
    commandBuffer_ = command_buffer;
    renderPass_ = render_pass;
    width_ = width;
    height_ = height;
    // The scissor is reset to the full target, so a region left over from the previous frame
    // cannot clip this one.
    scissorX_ = 0;
    scissorY_ = 0;
    scissorWidth_ = width;
    scissorHeight_ = height;
    scissorEnabled_ = false;
    framePipeline_ = pipeline_;
    // A pipeline is tied to the format of its colour target, so a target unlike the sink needs
    // another one. It is built on first use and kept for later frames.
    if (target != SDL_GPU_TEXTUREFORMAT_INVALID && target != device_->sinkFormat()) {
        if (!rgbaPipeline_) rgbaPipeline_ = makePipeline(SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
        framePipeline_ = rgbaPipeline_;
    }
    inFrame_ = true;
}

// Copies the bytes into a new GPU buffer by way of a transfer buffer and returns null on failure.
// The caller owns the result.
SDL_GPUBuffer* RmlRenderInterfaceGpu::UploadBuffer(std::span<const std::byte> bytes, SDL_GPUBufferUsageFlags usage) {
    // SDL sizes buffers in 32 bits: a longer span would make a cut-short buffer and copy past its end.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    const auto size = static_cast<std::uint32_t>(bytes.size());
    SDL_GPUBufferCreateInfo info{};
    info.usage = usage;
    info.size = size;
    SDL_GPUBuffer* buffer = SDL_CreateGPUBuffer(device_->handle(), &info);
    if (!buffer) return nullptr;
    SDL_GPUTransferBuffer* transfer = device_->makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, size);
    {
        psx::render::MappedTransfer mapped(device_->handle(), transfer);
        std::memcpy(mapped.data(), bytes.data(), bytes.size());
    }
    // The copy gets a command buffer of its own, since SDL does not allow a copy pass inside an
    // open render pass on the same one. RmlUi may therefore compile geometry while a frame is
    // being recorded.
    SDL_GPUCommandBuffer* cmd = device_->acquire();
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTransferBufferLocation source{transfer, 0};
    SDL_GPUBufferRegion region{buffer, 0, size};
    SDL_UploadToGPUBuffer(copy, &source, &region, false);
    SDL_EndGPUCopyPass(copy);
    device_->submit(cmd, "rmlui buffer upload");
    device_->release(transfer);
    return buffer;
}

Rml::CompiledGeometryHandle RmlRenderInterfaceGpu::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                                   Rml::Span<const int> indices) {
    // A handle of 0 tells RmlUi that compiling failed, and empty geometry is answered the same
    // way.
    if (vertices.empty() || indices.empty()) return 0;
    SDL_GPUBuffer* vertexBuffer = UploadBuffer(std::as_bytes(vertices), SDL_GPU_BUFFERUSAGE_VERTEX);
    SDL_GPUBuffer* indexBuffer = UploadBuffer(std::as_bytes(indices), SDL_GPU_BUFFERUSAGE_INDEX);
    if (!vertexBuffer || !indexBuffer) {
        // One upload may have worked while the other failed, so both are given back and no
        // half-built mesh is stored.
        device_->release(vertexBuffer);
        device_->release(indexBuffer);
        return 0;
    }
    // Handles come from a counter and are not reused after a release, so a stale one finds nothing
    // in the map instead of another mesh.
    const std::uint64_t handle = nextMesh_++;
    meshes_[handle] = Mesh{vertexBuffer, indexBuffer, indices.size()};
    ++compiled_;
    return handle;
}

void RmlRenderInterfaceGpu::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                           Rml::TextureHandle texture) {
    if (!inFrame_ || !renderPass_) return;
    const auto found = meshes_.find(handle);
    if (found == meshes_.end() || found->second.indexCount == 0) return;
    const Mesh& mesh = found->second;

    // The vertex shader receives the translation and the target size in pixels, packed as four
    // floats. They are pushed for each draw because the translation differs between calls.
    const float uniforms[4] = {translation.x, translation.y, float(width_), float(height_)};
    SDL_PushGPUVertexUniformData(commandBuffer_, 0, uniforms, sizeof uniforms);
    const SDL_GPUViewport viewport{0.0f, 0.0f, float(width_), float(height_), 0.0f, 1.0f};
    SDL_Rect scissor{0, 0, width_, height_};
    if (scissorEnabled_) scissor = {scissorX_, scissorY_, scissorWidth_, scissorHeight_};
    // SDL does not accept a negative scissor size; zero simply clips everything.
    if (scissor.w < 0) scissor.w = 0;
    if (scissor.h < 0) scissor.h = 0;

    // Both handle 0 and a handle that is not in the map end up with the white texture, so the
    // shape is still drawn.
    SDL_GPUTexture* bound = white_;
    if (texture != 0) {
        const auto t = textures_.find(texture);
        if (t != textures_.end()) bound = t->second;
    }
    // Every draw binds its complete state and relies on nothing left in the pass by earlier draws.
    SDL_BindGPUGraphicsPipeline(renderPass_, framePipeline_ ? framePipeline_ : pipeline_);
    SDL_SetGPUViewport(renderPass_, &viewport);
    SDL_SetGPUScissor(renderPass_, &scissor);
    const SDL_GPUBufferBinding vertexBinding{mesh.vertices, 0};
    SDL_BindGPUVertexBuffers(renderPass_, 0, &vertexBinding, 1);
    const SDL_GPUBufferBinding indexBinding{mesh.indices, 0};
    // RmlUi's indices are int, which is why the element size is 32 bits.
    SDL_BindGPUIndexBuffer(renderPass_, &indexBinding, SDL_GPU_INDEXELEMENTSIZE_32BIT);
    const SDL_GPUTextureSamplerBinding sampler{bound, device_->linearSampler()};
    SDL_BindGPUFragmentSamplers(renderPass_, 0, &sampler, 1);
    SDL_DrawGPUIndexedPrimitives(renderPass_, static_cast<Uint32>(mesh.indexCount), 1, 0, 0, 0);
    ++drawn_;
}

void RmlRenderInterfaceGpu::ReleaseGeometry(Rml::CompiledGeometryHandle handle) {
    const auto found = meshes_.find(handle);
    if (found == meshes_.end()) return;
    device_->release(found->second.vertices);
    device_->release(found->second.indices);
    meshes_.erase(found);
}

Rml::TextureHandle RmlRenderInterfaceGpu::keepTexture(SDL_GPUTexture* texture) {
    const std::uint64_t handle = nextTexture_++;
    textures_[handle] = texture;
    return handle;
}

Rml::TextureHandle RmlRenderInterfaceGpu::LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) {
    SDL_Surface* loaded = IMG_Load(source.c_str());
    if (!loaded) {
        tallow::error(kRmlRenderInterfaceGpuChannel, "cannot load image {}: {}", source, SDL_GetError());
        return 0;
    }
    // On a little-endian machine this format puts the bytes in the order R, G, B, A, which the
    // loop below relies on when it takes alpha from offset 3.
    SDL_Surface* rgba = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(loaded);
    if (!rgba) {
        tallow::error(kRmlRenderInterfaceGpuChannel, "cannot convert image {} to RGBA: {}", source, SDL_GetError());
        return 0;
    }
    const int width = rgba->w;
    const int height = rgba->h;
    if (width > kMaxTextureSide || height > kMaxTextureSide) {
        // Past a driver's largest side a texture's creation is invalid, and a creation that fails ends the
        // process: an image file must not be able to do either.
        SDL_DestroySurface(rgba);
        tallow::error(kRmlRenderInterfaceGpuChannel, "cannot load image {}: {}x{} is larger than a texture may be ({} pixels a side)",
                      source, width, height, kMaxTextureSide);
        return 0;
    }
    std::vector<std::uint8_t> packed;
    if (width > 0 && height > 0) {
        // Surface rows may be padded, so input advances by pitch and output by the tight row size.
        // At 3 pixels wide with a pitch of 16, the third row is read from byte 32 and written at
        // byte 24.
        const std::size_t row = std::size_t(width) * 4;
        packed.resize(row * std::size_t(height));
        const auto* pixels = static_cast<const std::uint8_t*>(rgba->pixels);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* in = pixels + std::size_t(y) * std::size_t(rgba->pitch);
            std::uint8_t* out = packed.data() + std::size_t(y) * row;
            for (int x = 0; x < width; ++x) {
                const unsigned a = in[4 * x + 3];
                // Premultiplies the colour, rounding down: 200 at alpha 128 becomes 25600 / 255 =
                // 100. The largest case, 255 × 255 / 255, is 255 and still fits a byte.
                out[4 * x + 0] = static_cast<std::uint8_t>(in[4 * x + 0] * a / 255);
                out[4 * x + 1] = static_cast<std::uint8_t>(in[4 * x + 1] * a / 255);
                out[4 * x + 2] = static_cast<std::uint8_t>(in[4 * x + 2] * a / 255);
                out[4 * x + 3] = static_cast<std::uint8_t>(a);
            }
        }
    }
    SDL_DestroySurface(rgba);
    dimensions = {width, height};
    if (width <= 0 || height <= 0) return 0;
    return keepTexture(device_->makeFilledTexture({width, height}, packed));
}

// Makes a texture from pixels RmlUi produced, such as font glyphs. They are passed on unchanged,
// so they must already be premultiplied RGBA with tightly packed rows.
Rml::TextureHandle RmlRenderInterfaceGpu::GenerateTexture(Rml::Span<const Rml::byte> pixels,
                                                          Rml::Vector2i dimensions) {
    if (dimensions.x < 1 || dimensions.y < 1) return 0;
    // Held to the largest side for the reason LoadTexture is; fewer bytes than the size needs would be
    // read past their end.
    if (dimensions.x > kMaxTextureSide || dimensions.y > kMaxTextureSide) return 0;
    // Widened before multiplying so the product is not computed in int; 256x128 needs 131072
    // bytes. A longer span is accepted and cut to that size below.
    const std::size_t bytes = std::size_t(dimensions.x) * std::size_t(dimensions.y) * 4;
    if (pixels.size() < bytes) return 0;
    return keepTexture(device_->makeFilledTexture({dimensions.x, dimensions.y}, pixels.first(bytes)));
}

void RmlRenderInterfaceGpu::ReleaseTexture(Rml::TextureHandle handle) {
    const auto found = textures_.find(handle);
    if (found == textures_.end()) return;
    device_->release(found->second);
    textures_.erase(found);
}

void RmlRenderInterfaceGpu::EnableScissorRegion(bool enable) {
    scissorEnabled_ = enable;
}

// Stores the region as origin and size: left 10 and right 110 give a width of 100, and inverted
// edges give 0. It takes effect only while EnableScissorRegion has clipping switched on.
void RmlRenderInterfaceGpu::SetScissorRegion(Rml::Rectanglei region) {
    scissorX_ = region.Left();
    scissorY_ = region.Top();
    scissorWidth_ = region.Right() - region.Left();
    scissorHeight_ = region.Bottom() - region.Top();
    if (scissorWidth_ < 0) scissorWidth_ = 0;
    if (scissorHeight_ < 0) scissorHeight_ = 0;
}

} // namespace psx::ui
