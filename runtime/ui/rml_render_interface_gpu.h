#pragma once
// The document layer's render interface over the host renderer's SDL GPU device: meshes and textures
// kept on the GPU under integer handles, drawn with premultiplied alpha into the render pass in which the
// game picture was just drawn, so the menu lies over the picture. Outside BeginFrame ... the overlay's
// end of frame nothing is drawn. Lives as long as the menu library; main thread only.
#include "rml/interfaces.h"

#include <SDL3/SDL.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace psx::render {
class RenderDevice;
}

namespace psx::ui {

class RmlRenderInterfaceGpu : public Rml::RenderInterface {
public:
    explicit RmlRenderInterfaceGpu(psx::render::RenderDevice& device);
    ~RmlRenderInterfaceGpu() override;
    RmlRenderInterfaceGpu(const RmlRenderInterfaceGpu&) = delete;
    RmlRenderInterfaceGpu& operator=(const RmlRenderInterfaceGpu&) = delete;

    // Opens a frame: geometry draws into this pass at this size, unclipped. A target named with a format
    // other than the swapchain's draws through a second pipeline made for RGBA8, whatever format is named:
    // the one such target is the present shot's offscreen texture, which is RGBA8.
    void BeginFrame(SDL_GPUCommandBuffer* command_buffer, SDL_GPURenderPass* render_pass, int width, int height,
                    SDL_GPUTextureFormat target = SDL_GPU_TEXTUREFORMAT_INVALID);
    // Closes the frame: nothing is drawn until the next BeginFrame.
    void EndFrame() { inFrame_ = false; }
    bool inFrame() const { return inFrame_; }

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                Rml::Span<const int> indices) override;
    void RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                        Rml::TextureHandle texture) override;
    void ReleaseGeometry(Rml::CompiledGeometryHandle handle) override;
    Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override;
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> pixels, Rml::Vector2i dimensions) override;
    void ReleaseTexture(Rml::TextureHandle handle) override;
    void EnableScissorRegion(bool enable) override;
    void SetScissorRegion(Rml::Rectanglei region) override;

    // A GPU buffer holding the bytes, uploaded through its own submitted copy; null for no bytes or when
    // the buffer cannot be created.
    SDL_GPUBuffer* UploadBuffer(std::span<const std::byte> bytes, SDL_GPUBufferUsageFlags usage);

    // The largest side a texture is made with: the 2D limit of the software driver and of most GPUs'
    // drivers.
    static constexpr int kMaxTextureSide = 16384;

    // Counts for tests and the menu benchmark's per-frame figures.
    std::size_t meshCount() const { return meshes_.size(); }
    std::size_t textureCount() const { return textures_.size(); }
    std::uint64_t compiled() const { return compiled_; }
    std::uint64_t drawn() const { return drawn_; }

private:
    struct Mesh {
        SDL_GPUBuffer* vertices = nullptr;
        SDL_GPUBuffer* indices = nullptr;
        std::uint64_t indexCount = 0;
    };

    Rml::TextureHandle keepTexture(SDL_GPUTexture* texture);
    SDL_GPUGraphicsPipeline* makePipeline(SDL_GPUTextureFormat format);

    psx::render::RenderDevice* device_;
    SDL_GPUGraphicsPipeline* pipeline_ = nullptr;
    SDL_GPUCommandBuffer* commandBuffer_ = nullptr;
    SDL_GPURenderPass* renderPass_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool inFrame_ = false;
    bool scissorEnabled_ = false;
    int scissorX_ = 0;
    int scissorY_ = 0;
    int scissorWidth_ = 0;
    int scissorHeight_ = 0;
    std::unordered_map<std::uint64_t, Mesh> meshes_;
    std::unordered_map<std::uint64_t, SDL_GPUTexture*> textures_;
    std::uint64_t nextMesh_ = 1;
    std::uint64_t nextTexture_ = 1;
    SDL_GPUTexture* white_ = nullptr;
    // The pipeline for RGBA8 targets when the swapchain's format differs (made on first need), and the
    // one this frame draws with.
    SDL_GPUGraphicsPipeline* rgbaPipeline_ = nullptr;
    SDL_GPUGraphicsPipeline* framePipeline_ = nullptr;
    std::uint64_t compiled_ = 0;
    std::uint64_t drawn_ = 0;
};

} // namespace psx::ui
