/*
 * Turns byte spans into GPU resources, runs a single draw with them and copies the result back to
 * the CPU. A caller uploads a texture or vertices, puts the returned handles with a pipeline into
 * the draw description, and passes that to the draw function. Each upload submits its own command
 * buffer, so it must be called before the draw that reads the resource. Transfer buffers and the
 * colour target are released here; returned textures and vertex buffers are left for the caller to
 * release.
 */
#pragma once
// Drawing one pipeline into a small offscreen RGBA8 target and reading it back through the render
// device, for the shader tests.
#include "psx/render/render_device.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zentrix::test {

using Rgba8 = std::array<std::uint8_t, 4>;

// Holds borrowed handles and views only, so everything it points to must outlive the draw. A null
// texture or vertex buffer, or an empty uniform span, skips that binding.
struct GpuDraw {
    SDL_GPUGraphicsPipeline* pipeline = nullptr;
    SDL_GPUTexture* texture = nullptr;
    SDL_GPUSampler* sampler = nullptr;
    std::span<const std::uint8_t> vertexUniform;
    std::span<const std::uint8_t> fragmentUniform;
    SDL_GPUBuffer* vertexBuffer = nullptr;
    // One triangle by default; without a vertex buffer the vertex shader has to derive positions
    // from the vertex index.
    std::uint32_t vertices = 3;
    psx::present::PixelSize target{};
    SDL_FColor clear{0, 0, 0, 0};
};

// A view of the value's own storage, padding included, so its layout must match the shader's
// uniform block and the value must still exist when the draw runs.
template <typename T>
std::span<const std::uint8_t> bytesOf(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

inline SDL_GPUTexture* uploadTexture(psx::render::RenderDevice& device, psx::present::PixelSize size,
                                     SDL_GPUTextureFormat format, std::span<const std::uint8_t> bytes) {
    SDL_GPUTexture* texture = device.makeTexture(size, format, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    SDL_GPUTransferBuffer* transfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD,
                                                                static_cast<std::uint32_t>(bytes.size()));
    SDL_GPUCommandBuffer* cmd = device.acquire();
    device.upload(cmd, transfer, bytes, texture, size);
    device.submit(cmd, "test upload");
    device.release(transfer);
    return texture;
}

inline SDL_GPUBuffer* uploadVertices(psx::render::RenderDevice& device, std::span<const std::uint8_t> bytes) {
    SDL_GPUBufferCreateInfo info{};
    info.usage = SDL_GPU_BUFFERUSAGE_VERTEX;
    info.size = static_cast<Uint32>(bytes.size());
    SDL_GPUBuffer* buffer = SDL_CreateGPUBuffer(device.handle(), &info);
    SDL_GPUTransferBuffer* transfer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD,
                                                                static_cast<std::uint32_t>(bytes.size()));
    // No cycling is needed: the buffer is new, so no earlier GPU work can still be reading it.
    void* mapped = SDL_MapGPUTransferBuffer(device.handle(), transfer, false);
    std::memcpy(mapped, bytes.data(), bytes.size());
    SDL_UnmapGPUTransferBuffer(device.handle(), transfer);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTransferBufferLocation from{transfer, 0};
    SDL_GPUBufferRegion to{buffer, 0, static_cast<Uint32>(bytes.size())};
    SDL_UploadToGPUBuffer(copy, &from, &to, false);
    SDL_EndGPUCopyPass(copy);
    device.submit(cmd, "test vertices");
    device.release(transfer);
    return buffer;
}

// The target's pixels, row by row; empty when the read-back failed.
inline std::vector<Rgba8> drawAndRead(psx::render::RenderDevice& device, const GpuDraw& draw) {
    SDL_GPUTexture* target = device.makeTexture(draw.target, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                                SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    SDL_GPUCommandBuffer* cmd = device.acquire();
    SDL_GPUColorTargetInfo colour{};
    colour.texture = target;
    colour.clear_color = draw.clear;
    // Pixels the draw leaves uncovered keep the clear colour, and storing the result is what lets
    // the later download see it.
    colour.load_op = SDL_GPU_LOADOP_CLEAR;
    colour.store_op = SDL_GPU_STOREOP_STORE;
    SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colour, 1, nullptr);
    SDL_BindGPUGraphicsPipeline(pass, draw.pipeline);
    if (draw.texture) {
        const SDL_GPUTextureSamplerBinding binding{draw.texture, draw.sampler};
        SDL_BindGPUFragmentSamplers(pass, 0, &binding, 1);
    }
    // Uniforms go to slot 0 of their stage and must be pushed before the draw call, which uses the
    // values current at that point.
    if (!draw.vertexUniform.empty())
        SDL_PushGPUVertexUniformData(cmd, 0, draw.vertexUniform.data(),
                                     static_cast<Uint32>(draw.vertexUniform.size()));
    if (!draw.fragmentUniform.empty())
        SDL_PushGPUFragmentUniformData(cmd, 0, draw.fragmentUniform.data(),
                                       static_cast<Uint32>(draw.fragmentUniform.size()));
    if (draw.vertexBuffer) {
        const SDL_GPUBufferBinding binding{draw.vertexBuffer, 0};
        SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
    }
    SDL_DrawGPUPrimitives(pass, draw.vertices, 1, 0, 0);
    SDL_EndGPURenderPass(pass);
    device.submit(cmd, "test draw");

    // A 16x16 target gives 256 pixels and a 1024-byte transfer buffer.
    const auto pixels = static_cast<std::uint32_t>(draw.target.width * draw.target.height);
    SDL_GPUTransferBuffer* transfer =
        device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, pixels * 4);
    std::vector<Rgba8> out;
    {
        // The enclosing block destroys the mapping before its transfer buffer is released below.
        psx::render::MappedTransfer mapped = device.download(
            target, SDL_Rect{0, 0, draw.target.width, draw.target.height}, transfer, "test read-back");
        // On failure the result stays empty, so a caller should check its size before indexing.
        if (mapped) {
            out.resize(pixels);
            std::memcpy(out.data(), mapped.data(), pixels * 4);
        }
    }
    device.release(transfer);
    device.release(target);
    return out;
}

} // namespace zentrix::test
