#pragma once
// The record rasterizer: draws sealed frame records at an integer internal resolution on the host GPU and
// keeps the picture across fields. Its state is a VRAM image (all of VRAM at scale S) and at most two
// canvases (the displayed picture widened by margin columns, or a cropped band), each a plane of R8G8
// textures whose texels are VRAM words. Each new record becomes a plan (the record planner) that is
// executed into the planes; whenever continuity with the emulated VRAM is lost, the planes are re-seeded
// from it and applying resumes with the next record (unless VRAM already held drawing past the record at
// the re-seed: then the next record re-seeds again). A record the planner refuses (one that would make a
// shader read past its pools, or a plan past the size caps) draws nothing and loses continuity the same
// way: its field is shown from VRAM, re-seeded. The record-path presentation then shows the picture it
// names.
//
// Created by the render state on the first record present and owned by it. Main (emulation) thread
// only; drawing and copies are recorded into the command buffer the caller gives and submitted by the
// caller, while a read-back and the outline atlas's texture uploads submit command buffers of their own.
#include "psx/gpu/record_raster_setup.h"
#include "psx/present/depth_test.h"
#include "psx/present/frame_record.h"
#include "psx/present/outline_text.h"
#include "psx/render/gpu_work.h"
#include "psx/render/render_device.h"

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace psx::render {

using psx::gpu::RecordCanvas;
using psx::gpu::RecordRect;
using psx::gpu::RecordView;

// A texture region to show: rectangles in the texture's native words. The frame rectangle is the region to
// present with the frame window's margins; the field rectangle the region with the margins in use.
struct RecordPicture {
    SDL_GPUTexture* texture = nullptr;
    RecordRect frame;
    RecordRect field;
    std::int32_t scale = 1;
};

// What a saved state keeps of one margin canvas, so that a load can rebuild it.
struct CanvasWindows {
    RecordRect picture;
    psx::present::HorizontalMargins frameWindow;
    psx::present::HorizontalMargins margins;
    friend bool operator==(const CanvasWindows& a, const CanvasWindows& b) {
        return a.picture == b.picture && a.frameWindow.left == b.frameWindow.left &&
               a.frameWindow.right == b.frameWindow.right && a.margins.left == b.margins.left &&
               a.margins.right == b.margins.right;
    }
};

// The GPU work of one show, gathered afresh at every show and handed to the performance meter.
struct RecordWork {
    std::uint64_t drawCalls = 0;
    std::uint64_t pipelineBinds = 0;
    std::uint64_t renderPasses = 0;
    std::uint64_t copyPasses = 0;
    std::uint64_t triangles = 0;
    std::uint64_t coveredPixels = 0; // only while pixel counting is on
    std::uint64_t texelsCopied = 0;
    std::uint64_t bytesUploaded = 0;
};

// A show's work as the performance meter histograms it, counter for counter.
inline GpuWork gpuWork(const RecordWork& work) {
    return {.draws = work.drawCalls,
            .pipelineBinds = work.pipelineBinds,
            .renderPasses = work.renderPasses,
            .textureCopies = work.copyPasses,
            .triangles = work.triangles,
            .pixels = work.coveredPixels,
            .copyPixels = work.texelsCopied,
            .uploadBytes = work.bytesUploaded};
}

class RecordRasterizer {
public:
    static constexpr int kPipelines = 9;

    // Five textures: 0 colour target, 1 snapshot read by the shaders, 2 alternate target, 3 the state
    // before the last applied record, 4 depth-stencil (made on first need).
    struct Plane {
        std::array<SDL_GPUTexture*, 5> textures{};
        std::int32_t width = 0, height = 0; // native words
        std::int32_t scale = 1;
        std::int32_t originX = 0, originY = 0; // native VRAM place of the top-left texel
        bool exists() const { return textures[0] != nullptr; }
    };
    struct Canvas {
        RecordCanvas shape;
        psx::present::HorizontalMargins frameWindow;
        Plane plane;
        std::uint64_t lastUse = 0;
    };
    struct TextureCopy {
        SDL_GPUTexture* source = nullptr;
        RecordRect rect; // native words of the source
        SDL_GPUTexture* destination = nullptr;
        std::int32_t x = 0, y = 0; // native words of the destination
        std::int32_t scale = 1;
    };
    struct Buffer {
        SDL_GPUBuffer* buffer = nullptr;
        std::uint32_t capacity = 0;
    };

    explicit RecordRasterizer(RenderDevice& device);
    RecordRasterizer(const RecordRasterizer&) = delete;
    RecordRasterizer& operator=(const RecordRasterizer&) = delete;
    ~RecordRasterizer();

    // --- planes, canvases and resources ---
    void ensureImage(int scale);
    void releaseImage();
    Plane makePlane(const RecordCanvas& canvas, int scale);
    void releasePlane(Plane& plane);
    // 0 the VRAM image, 1 and 2 the canvases; null past them.
    Plane* plane(int target);
    RecordCanvas viewShape(const RecordView& view) const;
    Canvas* canvasFor(const RecordView& view);
    std::span<const RecordCanvas> canvasShapes(psx::present::HorizontalMargins margins);
    void adoptWindows(const psx::gpu::RecordRasterPlan& plan, const psx::present::RecordWindows& windows);
    RecordRect copiedRect(int target, psx::present::HorizontalMargins margins);
    void showCanvas(SDL_GPUCommandBuffer* cmd, const RecordView& view, const psx::present::RecordWindows& windows);
    void addCanvas(SDL_GPUCommandBuffer* cmd, const RecordCanvas& shape, const psx::present::RecordWindows& windows);
    void seedCanvas(SDL_GPUCommandBuffer* cmd, Canvas& canvas, bool clear);
    void seedCrop(SDL_GPUCommandBuffer* cmd, Canvas& canvas);
    void copyTexture(SDL_GPUCommandBuffer* cmd, const TextureCopy& copy);
    void ensureBuffer(Buffer& buffer, std::uint32_t bytes);
    void ensureTransfer(SDL_GPUTransferBuffer*& transfer, std::uint32_t& capacity, SDL_GPUTransferBufferUsage usage,
                        std::uint32_t bytes);
    // Reads the picture's scaled rectangle back (waits); empty for no texture or an empty rectangle.
    MappedTransfer download(const RecordPicture& picture);
    // The outline-text atlas for the coming shows (none switches the outline path off) and the face
    // colour of each button slot; the atlas's textures are made again only when its version changed.
    void useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces);
    std::vector<CanvasWindows> canvasWindows() const;

    // --- executing a plan ---
    void execute(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordRasterPlan& plan, bool alternate);
    void drawQuads(SDL_GPURenderPass* pass, const psx::gpu::RecordRasterPlan& plan,
                   std::span<const psx::gpu::RecordQuad> quads, std::uint32_t first, std::uint32_t count,
                   std::uint32_t base, bool depth);
    void capture(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordCapture& capture);

    // --- fields, show and restore ---
    // True when an in-between record was shown.
    bool show(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record,
              const psx::present::FrameRecord* inBetween, bool final, bool unsealed,
              std::span<const std::uint16_t> vram, int scale, const RecordView& view,
              const psx::present::DepthTest* depth);
    void advance(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record, bool unsealed,
                 std::span<const std::uint16_t> vram);
    // Draws the record on top of the planes; false, drawing nothing, when the planner refuses it.
    bool apply(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record);
    void present(const RecordView& view, bool alternate, const psx::present::RecordWindows* windows);
    void selectField(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record);
    void restore(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records);
    void redrawRestored(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram, const RecordView& view);
    bool drawInBetween(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record, int scale,
                       const RecordView& view);
    // A show's last step alone (image, canvas selection, advance, present and field selection), without
    // its restore and in-between handling. Nothing in the program calls it; a show does the same itself.
    void update(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record, bool unsealed,
                std::span<const std::uint16_t> vram, int scale, const RecordView& view);

    // --- readouts ---
    const RecordPicture& shownPicture() const { return shown_; }
    const RecordPicture& selectedPicture() const { return selected_; }
    // The VRAM place of the shown texture's first texel (for a canvas, its plane origin).
    std::pair<std::int32_t, std::int32_t> shownOrigin() const { return shownOrigin_; }
    std::uint64_t replayed() const { return replayed_; }
    std::uint64_t resynced() const { return resynced_; }
    const RecordWork& work() const { return work_; }
    void countPixels(bool on) { countPixels_ = on; }
    int scale() const { return scale_; }
    std::size_t canvasCount() const { return canvases_.size(); }
    const Canvas& canvas(std::size_t i) const { return canvases_[i]; }
    bool appliedValid() const { return appliedValid_; }
    SDL_GPUGraphicsPipeline* pipeline(int i) const { return pipelines_[static_cast<std::size_t>(i)]; }
    SDL_GPUTextureFormat depthFormat() const { return depthFormat_; }
    const std::optional<psx::gpu::RecordReadBack>& keptReadBack() const { return readBack_; }

private:
    // Margins limited to [0, capacity] columns on each side.
    static psx::present::HorizontalMargins clampMargins(psx::present::HorizontalMargins m, std::int32_t capacity);
    void reseed(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram);
    void clearTexture(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture);
    void copyWhole(SDL_GPUCommandBuffer* cmd, const Plane& plane, int from, int to);
    void removeCanvas(std::size_t index);

    RenderDevice& device_;
    std::array<SDL_GPUGraphicsPipeline*, kPipelines> pipelines_{};
    psx::gpu::RecordPlanner planner_;
    Plane image_;
    std::vector<Canvas> canvases_;
    std::vector<RecordCanvas> shapes_;
    std::uint64_t useCounter_ = 0;
    std::vector<CanvasWindows> restoredWindows_;
    std::vector<psx::present::FrameRecord> restoredRecords_;
    RecordPicture shown_;
    RecordPicture selected_;
    SDL_GPUTexture* fieldTexture_ = nullptr;
    std::int32_t fieldWidth_ = 0, fieldHeight_ = 0;
    std::int32_t scale_ = 1;
    std::int32_t shownFirstRow_ = 0;
    std::pair<std::int32_t, std::int32_t> shownOrigin_{0, 0};
    std::pair<std::int32_t, std::int32_t> selectedOrigin_{0, 0};
    std::optional<psx::gpu::RecordReadBack> readBack_;
    SDL_GPUTexture* captureTexture_ = nullptr;
    std::int32_t captureWidth_ = 0, captureHeight_ = 0;
    Buffer quadBuffer_, opBuffer_, clutBuffer_, pixelBuffer_;
    SDL_GPUTransferBuffer* upload_ = nullptr;
    std::uint32_t uploadCapacity_ = 0;
    SDL_GPUTransferBuffer* download_ = nullptr;
    std::uint32_t downloadCapacity_ = 0;
    std::optional<std::uint64_t> lastAdvanced_;
    std::optional<std::uint64_t> lastApplied_;
    std::uint64_t replayed_ = 0;
    std::uint64_t resynced_ = 0;
    RecordWork work_;
    SDL_GPUTextureFormat depthFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
    const psx::present::DepthTest* depth_ = nullptr;
    bool appliedValid_ = false;
    bool applyIsShown_ = false;
    bool restoredPending_ = false;
    bool countPixels_ = false;
    // Outline text: the atlas's two textures, the version they hold, and what the shader samples them by.
    SDL_GPUTexture* outlineFields_ = nullptr;
    SDL_GPUTexture* outlineIndices_ = nullptr;
    std::uint64_t outlineVersion_ = 0;
    bool outlineOn_ = false;
    std::int32_t outlineScale_ = 0;
    std::array<psx::present::OutlineFontBox, psx::present::kMaxOutlineFonts> outlineFonts_{};
    std::array<std::uint32_t, 4> outlineFaces_{};
};

} // namespace psx::render
