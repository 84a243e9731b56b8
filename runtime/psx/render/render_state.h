#pragma once
// The per-Game presentation state on the host GPU: the present image the display builds produce, the
// route that decides whether it is made for the window or for a pane another screen composes, the pane
// build, and the present clip. Built by the Game with the process's render device; no GPU work until
// the first build. Main thread only.
//
// A display build draws either the record path's picture (the record rasterizer replays the current
// frame record at the internal resolution) or the device's VRAM itself (the device path).
#include "psx/gpu/gpu_device.h"
#include "psx/present/display_presenter.h"
#include "psx/present/pixel_size.h"
#include "psx/present/present_plan.h"
#include "psx/present/video_status.h"
#include "psx/render/present_clip.h"
#include "psx/render/record_rasterizer.h"

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Core;
class Game;

namespace psx::render {

class RenderDevice;

// The sink's idle bookkeeping: shows (fields, and repaints while paused) that got no swapchain image,
// shows presented, and whether the sink is idle now. Never reset, so its lines report totals.
struct SinkIdleState {
    std::uint64_t skipped = 0;
    std::uint64_t presented = 0;
    bool idle = false;
};

// The window's swapchain image for this show, or null (counted and logged once per idle spell).
SDL_GPUTexture* acquireSink(SinkIdleState& idle, SDL_GPUCommandBuffer* cmd, SDL_Window* window,
                            std::uint32_t* width, std::uint32_t* height);

// One entry of a pane build: a textured rectangle in present-image pixels, cut by two slanted seams,
// tinted and greyed.
struct Pane {
    SDL_GPUTexture* texture = nullptr;
    // Drawn with the device's white texture instead (the dividers between panels).
    bool solid = false;
    float x = 0.0f, y = 0.0f;
    float width = 0.0f, height = 0.0f;
    // x of the left edge at the present image's top and bottom, then of the right edge at its top and
    // bottom.
    std::array<float, 4> seam{};
    // Red, green and blue multipliers, then the amount of greying 0..1.
    std::array<float, 4> tint{1.0f, 1.0f, 1.0f, 0.0f};
};

// The two callbacks of a pane screen; attached when both are set.
struct PaneHost {
    std::function<void(bool built)> built;
    std::function<void()> show;
    bool attached() const { return built && show; }
};

// The canvases and records of a loaded state, held until a rasterizer exists to receive them.
struct RestoredPicture {
    std::vector<CanvasWindows> windows;
    std::vector<psx::present::FrameRecord> records;
};

class RenderState {
public:
    RenderState(Game& game, RenderDevice& device);
    RenderState(const RenderState&) = delete;
    RenderState& operator=(const RenderState&) = delete;
    ~RenderState();

    // Device bring-up.
    void bringUp();

    // The presentation route.
    void presentToPane(psx::present::PixelSize size);
    void presentToWindow();
    // The pane size when routed to a pane of at least 1x1, else the render device's sink size.
    psx::present::PixelSize presentImageSize();
    void setPaneHost(PaneHost host) { paneHost_ = std::move(host); }

    // One display build: the displayed VRAM rectangle drawn letter-boxed into the present image, or
    // cropped to cover a pane's; nothing is drawn into a sink of no size.
    void buildDisplay(psx::gpu::VramRect rect, psx::present::ScanoutWindow window);
    // Shows an armed build (into the window, or through the pane host).
    void show();
    // Redraws the last present image into the window.
    void repaint();
    // Draws the present image, fitted and centred, into any target of the given size.
    void recordScreen(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, psx::present::PixelSize size);
    // The screen pass drawn into an offscreen target of the sink's size, read back and written by the image
    // writer, which picks the format by name (PPM for a ".ppm" path, PNG otherwise); false when nothing was
    // written.
    bool presentShot(const char* path);
    // Arms the present-sequence capture: the shots of the next `count` display builds, in-between ones
    // included, as "p%04d.ppm" in `dir` (numbered from 0), replacing a capture still running. When the
    // folder cannot be made, one error and nothing armed.
    void preseqArm(std::uint32_t count, std::string dir);
    // After every display build: the armed capture's next shot (see `shot`).
    void preseqCapture();
    std::uint32_t preseqLeft() const { return preseqLeft_; }
    // The screen pass read back as RGBA rows at the given size; empty when the device is down or not live,
    // the GPU gives nothing back, or the size is empty (a minimised window's): a shot target of no size
    // cannot be made, and a failed creation would end the process.
    std::vector<std::uint8_t> readScreen(psx::present::PixelSize size);

    // --- The record path ---
    // The core's render path is "record" and the display is not in 24-bit mode.
    bool recordPresents();
    // Draws the current record through the rasterizer when the record path applies and turns its shown
    // picture into the present inputs; sets recordPresented.
    void presentRecord(psx::present::PresentInputs& inputs);
    // The shown record picture against the device's VRAM over the display area: one "recordcheck" line,
    // none when the display area is empty or begins outside the shown picture or the GPU gives nothing back.
    void checkRecord(const psx::present::FrameRecord& record, bool composed, bool ahead, int scale);
    // The shown record picture as a 24-bit image; false when nothing was written: one error line when no
    // record picture was presented, the writer's line on "image_write" and then this one's when the write
    // fails, none when the GPU gives nothing back.
    bool recordShot(const char* path);
    // Latches the displayed size into the widescreen projection while the record path applies.
    void latchDisplay(psx::gpu::VramRect rect);
    void latchRestoredDisplay();
    // The canvas windows a state saves: pending restored ones, else the rasterizer's, else none.
    std::vector<CanvasWindows> canvasWindows() const;
    // A loaded state's canvases and records: into the rasterizer now, or when the first record build
    // creates it.
    void restoreRecords(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records);
    RecordRasterizer* rasterizer() const { return rasterizer_.get(); }
    bool recordPresented() const { return recordPresented_; }
    bool restorePending() const { return restored_.has_value(); }

    // The device shot: the record picture when the last build came from the record path (see
    // `recordShot`), else the latched display rectangle of VRAM, whose failed write is the writer's line on
    // "image_write" followed by this one's. False when nothing was written.
    bool shot(const char* path);

    // A present image made of panes instead of the emulated display, drawn in list order.
    void buildPanes(std::span<const Pane> panes);
    // A present image made of a host picture (width x height RGBA bytes) at an opacity clamped to 0..1:
    // drawn into a centred 4:3 viewport, or cropped to cover a pane's image at 4:3. Nothing for an empty
    // size, no bytes, more bytes than one upload buffer holds, or a device that is not live.
    void buildImage(const std::uint8_t* rgba, psx::present::PixelSize size, float alpha);

    // Creates the present image, or re-creates it at a new positive size.
    void ensurePresentImage(psx::present::PixelSize size);
    // Records the present image into the clip unless the picture goes to a pane.
    void clipPresent(SDL_GPUCommandBuffer* cmd);
    // Counts the build and arms the show (a pane screen's, when routed to a pane).
    void finishBuild(bool built);

    bool toPane() const { return toPane_; }
    psx::present::PixelSize paneSize() const { return paneSize_; }
    SDL_GPUTexture* presentImage() const { return presentImage_; }
    psx::present::PixelSize presentSize() const { return presentSize_; }
    bool showPending() const { return showPending_; }
    std::uint64_t builds() const { return builds_; }
    // Where the picture lies inside the present image: x, y, width, height.
    const std::array<std::int32_t, 4>& placement() const { return placement_; }
    PresentClip& clip() { return clip_; }
    RenderDevice& device() { return device_; }
    Game& game() { return game_; }
    const SinkIdleState& sinkIdle() const { return sinkIdle_; }
    // The last built display rectangle, with the widened width.
    const std::array<std::int32_t, 4>& display() const { return display_; }
    const std::array<std::int32_t, 4>& viewport() const { return viewport_; }
    SDL_GPUTexture* vramTexture() const { return vramTexture_; }
    psx::present::PixelSize hostSize() const { return hostSize_; }

private:
    void ensureVramTexture();
    // Creates the host picture's texture and upload buffer, or re-creates them at another size.
    void ensureHostImage(psx::present::PixelSize size);
    void buildHostImage(SDL_GPUCommandBuffer* cmd, float alpha);
    void uploadDeviceVram(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram);
    void buildPresentImage(SDL_GPUCommandBuffer* cmd, const psx::present::PresentPlan& plan);
    void showPresentImage(SDL_GPUCommandBuffer* cmd);
    std::string preseqPath(std::uint32_t index) const;
    void takeHostEvents();

    Game& game_;
    RenderDevice& device_;
    bool broughtUp_ = false;
    bool overlayInitialised_ = false;
    SDL_GPUTexture* vramTexture_ = nullptr;
    SDL_GPUTransferBuffer* vramTransfer_ = nullptr;
    SDL_GPUTexture* hostImage_ = nullptr;
    SDL_GPUTransferBuffer* hostTransfer_ = nullptr;
    psx::present::PixelSize hostSize_;
    std::array<std::int32_t, 4> viewport_{};
    SinkIdleState sinkIdle_;
    SDL_GPUTexture* shotTarget_ = nullptr;
    SDL_GPUTransferBuffer* shotTransfer_ = nullptr;
    psx::present::PixelSize shotSize_;
    std::unique_ptr<RecordRasterizer> rasterizer_;
    std::optional<RestoredPicture> restored_;
    bool recordPresented_ = false;
    psx::present::PresentFade fade_;
    std::array<std::int32_t, 4> display_{0, 0, 320, 240};
    SDL_GPUTexture* presentImage_ = nullptr;
    psx::present::PixelSize presentSize_;
    bool toPane_ = false;
    psx::present::PixelSize paneSize_;
    PaneHost paneHost_;
    bool showPending_ = false;
    std::uint64_t builds_ = 0;
    std::array<std::int32_t, 4> placement_{};
    PresentClip clip_;
    std::uint32_t preseqLeft_ = 0;
    std::uint32_t preseqNext_ = 0;
    std::string preseqDir_;
};

// The video readout: the menu's size and readout row, and the record path's canvas scale.
psx::present::VideoStatus videoStatus(Core& core);

} // namespace psx::render
