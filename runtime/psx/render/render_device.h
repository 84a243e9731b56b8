#pragma once
// The process's one handle on the host GPU: the SDL GPU device, the window it presents into, the
// presentation path's samplers and pipelines, a white texel for untextured panes and the menu library.
// Every renderer component creates its textures (all but the bug-report clip's), transfer buffers,
// pipelines and command buffers through it, and submits through it, so that the first failed
// submission latches the renderer off cleanly instead of taking the game down at random.
//
// Construction does no SDL work: the device and window come up on first need (bringUp), so a run that
// never presents never opens either. Creating a GPU object fails hard: a host with no display or no GPU
// driver, or a window (shown or hidden) the device cannot claim, ends the process with status 2. Only
// the bug-report clip's texture and the menu's mesh buffers fail softly: the clip logs and goes without
// its frames, the menu drops the mesh.
// A hidden window is still a window: it gives the device a swapchain to claim and a size to render at.
// Main thread only.
#include "psx/present/pixel_size.h"
#include "psx/render/render_window.h"
#include "psx/render/shader_code.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace psx::ui {
class RmlUiLibrary;
}

namespace psx::render {

enum class FaultCause : std::uint8_t { Gpu = 0, DrawListCycle = 1 };

// "GPU fault", "draw-list cycle", or "?" for any other value.
const char* faultCauseName(FaultCause cause);
// What the player is told about the cause, or "?".
const char* faultCauseSentence(FaultCause cause);

// A mapped transfer buffer, unmapped when the guard goes away. Move-only; an empty guard (a failed
// or timed-out download) unmaps nothing.
class MappedTransfer {
public:
    MappedTransfer() = default;
    // Maps the buffer without cycling; a refused mapping ends the process with status 2.
    MappedTransfer(SDL_GPUDevice* device, SDL_GPUTransferBuffer* buffer);
    MappedTransfer(MappedTransfer&& other) noexcept;
    MappedTransfer& operator=(MappedTransfer&& other) noexcept;
    MappedTransfer(const MappedTransfer&) = delete;
    MappedTransfer& operator=(const MappedTransfer&) = delete;
    ~MappedTransfer();

    explicit operator bool() const { return data_ != nullptr; }
    const void* data() const { return data_; }
    void* data() { return data_; }

private:
    void reset();

    SDL_GPUDevice* device_ = nullptr;
    SDL_GPUTransferBuffer* buffer_ = nullptr;
    void* data_ = nullptr;
};

class RenderDevice {
public:
    // A depth-stencil target for a pipeline: its texture format and complete depth-stencil state.
    struct DepthTarget {
        SDL_GPUTextureFormat format = SDL_GPU_TEXTUREFORMAT_INVALID;
        SDL_GPUDepthStencilState state{};
    };

    // The fence budget is the wall-clock time a waited submission may take before the renderer
    // latches off. The program always uses kFenceBudgetMs; a test on a loaded machine, where the
    // software driver can take seconds for one pass, gives itself a generous one.
    explicit RenderDevice(std::uint64_t fenceBudgetMs = kFenceBudgetMs);
    RenderDevice(const RenderDevice&) = delete;
    RenderDevice& operator=(const RenderDevice&) = delete;
    ~RenderDevice();

    // Window, device, samplers, pipelines, white texture and menu library; nothing when the device
    // exists. Any GPU object among them refused ends the process with status 2; a menu library that
    // cannot initialise is only logged and leaves the overlay off.
    void bringUp();

    bool live() const { return live_; }
    bool up() const { return live_ && device_ != nullptr; }
    // The run shows a window: the setting asks for one and no fault has latched.
    bool shown() const;

    // The window's pixel size while it exists, else the sink size (ZENTRIX_PRESENT_SINK or 960x720).
    psx::present::PixelSize sinkSize();
    bool sinkGiven() const { return sinkGiven_; }
    SDL_GPUTextureFormat sinkFormat() const { return window_.swapchainFormat(); }

    // Window title; null means "zentrix (untitled game)". The string must outlive the device.
    void setTitle(const char* title) { title_ = title; }
    const char* title() const { return title_; }

    SDL_GPUDevice* handle() const { return device_; }
    RenderWindow& window() { return window_; }
    const RenderWindow& window() const { return window_; }
    SDL_GPUSampler* nearestSampler() const { return nearestSampler_; }
    SDL_GPUSampler* linearSampler() const { return linearSampler_; }
    SDL_GPUGraphicsPipeline* presentPipeline() const { return presentPipeline_; }
    SDL_GPUGraphicsPipeline* imagePipeline() const { return imagePipeline_; }
    SDL_GPUGraphicsPipeline* sinkPipeline() const { return sinkPipeline_; }
    SDL_GPUGraphicsPipeline* panePipeline() const { return panePipeline_; }
    SDL_GPUTexture* whiteTexture() const { return whiteTexture_; }
    psx::ui::RmlUiLibrary* rmlUi() const { return rmlUi_.get(); }

    SDL_GPUGraphicsPipeline* makePipeline(const ShaderCode& vertex, const ShaderCode& fragment,
                                          SDL_GPUTextureFormat colour,
                                          const SDL_GPUColorTargetBlendState* blend,
                                          const SDL_GPUVertexInputState* input, const DepthTarget* depth);
    SDL_GPUTexture* makeTexture(psx::present::PixelSize size, SDL_GPUTextureFormat format,
                                std::uint32_t usage);
    // An RGBA8 sampler texture holding the bytes; the upload is submitted and not waited for.
    SDL_GPUTexture* makeFilledTexture(psx::present::PixelSize size, std::span<const std::uint8_t> bytes);
    SDL_GPUTransferBuffer* makeTransferBuffer(SDL_GPUTransferBufferUsage usage, std::uint32_t bytes);
    SDL_GPUSampler* makeSampler(SDL_GPUFilter filter);
    SDL_GPUCommandBuffer* acquire();
    // Fills the transfer buffer (cycling it) and records its copy into the texture's top-left region.
    void upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* transfer,
                std::span<const std::uint8_t> bytes, SDL_GPUTexture* texture, psx::present::PixelSize size);
    // Records the copy of an already filled transfer buffer into the texture.
    void upload(SDL_GPUCommandBuffer* cmd, SDL_GPUTransferBuffer* transfer, SDL_GPUTexture* texture,
                psx::present::PixelSize size);
    // Copies a rectangle of the texture into the transfer buffer and waits; empty on failure.
    MappedTransfer download(SDL_GPUTexture* texture, const SDL_Rect& rect, SDL_GPUTransferBuffer* transfer,
                            const char* label);

    void release(SDL_GPUGraphicsPipeline*& pipeline);
    void release(SDL_GPUTexture*& texture);
    void release(SDL_GPUTransferBuffer*& transfer);
    void release(SDL_GPUBuffer*& buffer);

    // Submission and the fault latch. A failed submission, or a waited one whose fence has not
    // signalled within the fence budget (5000 ms in the program), latches the renderer off for the
    // rest of the process and records the failure in the "gpu_fault" marker of the runtime's per-user
    // directory.
    bool submit(SDL_GPUCommandBuffer* cmd, const char* label);
    bool submitAndWait(SDL_GPUCommandBuffer* cmd, const char* label);
    // The first fault wins; later ones change nothing. Writes no marker.
    void latchFault(FaultCause cause, std::string_view where, std::string_view detail);
    void persistFault(const char* where, const char* detail);
    void failDevice(const char* where, const char* detail);
    // Warns about a marker an earlier run left (at most 511 bytes of it, on one line).
    void reportRecordedFault();
    // The latched cause's sentence and the fault text, in the log and, for a shown window, a box.
    void reportFaultToPlayer() const;

    bool latched() const { return latched_; }
    FaultCause cause() const { return cause_; }
    const std::string& faultText() const { return faultText_; }

    static constexpr std::uint64_t kFenceBudgetMs = 5000;
    std::uint64_t fenceBudgetMs() const { return fenceBudgetMs_; }

private:
    bool live_ = true;
    bool latched_ = false;
    FaultCause cause_ = FaultCause::Gpu;
    std::string faultText_;
    const char* title_ = nullptr;
    std::int32_t sinkWidth_ = 0;
    std::int32_t sinkHeight_ = 0;
    bool sinkGiven_ = false;
    RenderWindow window_;
    SDL_GPUDevice* device_ = nullptr;
    SDL_GPUSampler* nearestSampler_ = nullptr;
    SDL_GPUSampler* linearSampler_ = nullptr;
    SDL_GPUGraphicsPipeline* presentPipeline_ = nullptr;
    SDL_GPUGraphicsPipeline* imagePipeline_ = nullptr;
    SDL_GPUGraphicsPipeline* sinkPipeline_ = nullptr;
    SDL_GPUGraphicsPipeline* panePipeline_ = nullptr;
    SDL_GPUTexture* whiteTexture_ = nullptr;
    std::unique_ptr<psx::ui::RmlUiLibrary> rmlUi_;
    std::uint64_t fenceBudgetMs_;
};

} // namespace psx::render
