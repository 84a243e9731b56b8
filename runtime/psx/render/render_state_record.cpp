// The render state's record-path half: whether the record path applies, drawing the current record
// through the rasterizer into the present inputs, the record check against the device's VRAM, the record
// and device shots, latching the display into the widescreen projection, and carrying the rasterizer's
// canvases across a state load.
#include "psx/render/render_state.h"

#include "psx/core/core.h"
#include "psx/debug/gpu_perf.h"
#include "psx/game/game.h"
#include "psx/input/glyph_set.h"
#include "psx/input/host_input.h"
#include "psx/present/outline_text.h"
#include "psx/present/guest_widescreen.h"
#include "psx/gpu/record_geometry.h"
#include "psx/render/gpu_work.h"
#include "psx/render/readback.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstring>

namespace psx::render {

using psx::present::FrameRecord;
using psx::present::PresentInputs;

// Both conditions are read from the core at each call, so a change of render path or a switch to
// 24-bit colour takes effect at the next call. Record pictures hold 16-bit words of five bits per
// channel, as recordShot() unpacks them.
bool RenderState::recordPresents() {
    Core& core = game_.core;
    return core.renderPath == psx::present::RenderPath::record && !core.gpuDevice().displayArea().colour24;
}

void RenderState::presentRecord(PresentInputs& inputs) {
    // Cleared before the test below, so that after a present that does not take the record path
    // shot() reads the device's VRAM and not an older record picture.
    recordPresented_ = false;
    if (!recordPresents()) return;
    Core& core = game_.core;
    const int scale = videoStatus(core).scale;
    // Made on the first present that takes the record path. Until then restoreRecords() has
    // nowhere to put loaded state and parks it in restored_.
    if (!rasterizer_) rasterizer_ = std::make_unique<RecordRasterizer>(device_);
    // The parked state is moved into the rasterizer once, before anything is drawn. Dropping it
    // afterwards makes canvasWindows() ask the rasterizer again instead of returning the emptied
    // vectors.
    if (restored_) {
        rasterizer_->restore(std::move(restored_->windows), std::move(restored_->records));
        restored_.reset();
    }
    RecordView view;
    view.rect = psx::gpu::clampedVramRect({inputs.x, inputs.y, inputs.nativeWidth, inputs.height});
    view.marginCapacity = psx::present::widePresentation(core) ? 2 * game_.guestProjection.margin : 0;
    view.bandNumerator = game_.guestProjection.band.numerator;
    view.bandDenominator = game_.guestProjection.band.denominator;

    // Before the first committed record there is nothing to apply: an incomplete record re-seeds from VRAM.
    static const FrameRecord kNoRecord = [] {
        FrameRecord r;
        r.complete = false;
        return r;
    }();
    const FrameRecord* current = game_.framePresenter.currentRecord();
    const FrameRecord& record = current ? *current : kNoRecord;
    const FrameRecord* composed = game_.framePresenter.composedRecord();
    const bool advances = game_.framePresenter.composedAdvances();
    const bool ahead = core.gpuDevice().hasUnsealedWork();
    const bool depth = game_.mods.depth != 0;
    // Vertex places are tracked from scale 2 upwards or with the depth mod on; at scale 1 without
    // the mod tracking is switched off.
    core.vertexPlaces.track(scale >= 2 || depth);

    const psx::present::OutlineAtlas* atlas = game_.outlineText.atlas();
    std::array<std::uint32_t, 4> faces{};
    // Without an atlas the four face colours stay zero. Without a host input behind the pad, a
    // default glyph set takes its place.
    if (atlas != nullptr) {
        const psx::input::GlyphSet noInput;
        faces = psx::present::buttonFaceColours(*atlas, game_.pad.hostInput ? game_.pad.hostInput->glyphs() : noInput);
    }
    rasterizer_->useOutline(atlas, faces);

    SDL_GPUCommandBuffer* cmd = device_.acquire();
    // Set whether or not show() draws, so shot() follows the picture the rasterizer shows for this
    // present. The fade is kept beside it because recordShot() must apply it to the downloaded
    // words itself.
    recordPresented_ = true;
    fade_ = inputs.fade;
    // Covered pixels cost a sum per draw, so they are counted only while the meter takes them.
    rasterizer_->countPixels(game_.gpuPerf.onState > 0);
    // The core keeps no depth table in this system, so the record path draws without depth tests.
    const bool drawn = rasterizer_->show(cmd, record, composed, advances, ahead, core.gpuDevice().vram(), scale, view,
                                         nullptr);
    game_.gpuPerf.presentWork(gpuWork(rasterizer_->work()));

    const RecordPicture& picture = rasterizer_->shownPicture();
    // The inputs now describe the picture shown, which need not match the rectangle that came in.
    // The right and bottom edges are exclusive, and the band is measured from the frame's left
    // edge: a frame of 0 to 426 with a field of 53 to 373 gives width 426, bandX 53 and bandWidth
    // 320.
    inputs.x = picture.frame.x0;
    inputs.y = picture.frame.y0;
    inputs.width = picture.frame.x1 - picture.frame.x0;
    inputs.height = picture.frame.y1 - picture.frame.y0;
    inputs.bandX = picture.field.x0 - picture.frame.x0;
    inputs.bandWidth = picture.field.x1 - picture.field.x0;
    inputs.nativePictureWidth = 0;
    inputs.scale = picture.scale >= 2 ? picture.scale : 0;
    // A banded picture at another scale than the one asked for gets its own aspect: 4:3 stretched
    // by the view's rows over the frame's rows. With 240 rows in both it is 960:720, which is 4:3;
    // a 224-row frame gives 960:672.
    if (view.hasBand() && picture.scale != scale) {
        inputs.aspectWidth = 4 * (view.rect.y1 - view.rect.y0);
        inputs.aspectHeight = 3 * (picture.frame.y1 - picture.frame.y0);
        inputs.scanLines = inputs.firstLine = 0;
    }
    tallow::debug("recordcheck", "composed seq={} over current seq={} final={} drawn={}",
                  composed ? composed->sequence : 0, record.sequence, advances, drawn);
    // Submitted before the check below, which downloads the picture these commands draw.
    device_.submit(cmd, drawn ? "record composed" : "record");
    if (tallow::channel_on("recordcheck") && (!drawn || (advances && view.marginCapacity <= 0)))
        checkRecord(record, drawn, ahead, scale);
}

// Compares one texel per native pixel, the top left of its scale by scale block, with the device's
// VRAM word. The result is only logged; neither side is changed.
void RenderState::checkRecord(const FrameRecord& record, bool composed, bool ahead, int scale) {
    if (!rasterizer_) return;
    Core& core = game_.core;
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    const psx::gpu::RecordRect rect = psx::gpu::clampedVramRect(
        {std::int32_t(area.xStart), std::int32_t(area.yStart), area.width, area.height});
    const std::int32_t w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    const RecordPicture& shown = rasterizer_->shownPicture();
    // The display rectangle in the shown texture's own words.
    const auto [originX, originY] = rasterizer_->shownOrigin();
    // Copies the shown picture to keep its texture, then narrows the frame to the display
    // rectangle, counted in native pixels from the texture's origin.
    RecordPicture region = shown;
    region.frame = {rect.x0 - originX, rect.y0 - originY, rect.x1 - originX, rect.y1 - originY};
    region.scale = scale;
    // An empty rectangle, or one that begins left of or above the texture's origin, has no texels
    // to compare.
    if (w <= 0 || h <= 0 || region.frame.x0 < 0 || region.frame.y0 < 0) return;
    MappedTransfer mapped = rasterizer_->download(region);
    if (!mapped) return;
    const auto* texels = static_cast<const std::uint16_t*>(mapped.data());
    const std::span<const std::uint16_t> vram = core.gpuDevice().vram();
    std::uint64_t mismatched = 0;
    std::int32_t firstX = -1, firstY = -1;
    std::uint16_t recordValue = 0, deviceValue = 0;
    // Texels per row of the download. At width 320 and scale 2 it is 640, so the native pixel one
    // right and one down from the corner is read at 1 * 2 * 640 + 1 * 2 = 1282.
    const std::size_t stride = std::size_t(w) * std::size_t(scale);
    for (std::int32_t y = rect.y0; y < rect.y1; ++y)
        for (std::int32_t x = rect.x0; x < rect.x1; ++x) {
            const std::uint16_t r =
                texels[std::size_t(y - rect.y0) * std::size_t(scale) * stride + std::size_t(x - rect.x0) * std::size_t(scale)];
            // VRAM rows are 1024 words long, and x and y are absolute here, unlike in the texel
            // index above: x 5, y 2 is word 2053.
            const std::uint16_t d = vram[std::size_t(y) * 1024 + std::size_t(x)];
            if (r == d) continue;
            // Every mismatch is counted, but only the first in row order is kept for the log.
            // Without one, the position stays at -1,-1.
            if (mismatched++ == 0) {
                firstX = x;
                firstY = y;
                recordValue = r;
                deviceValue = d;
            }
        }
    const std::optional<std::int32_t> undrawn = record.undrawnRowParity();
    tallow::debug("recordcheck",
                  "seq={} composed={} complete={} entries={} ahead={} replayed={} resynced={} scale={} undrawn={} "
                  "display {}x{}@{},{} mismatched={} first=({},{}) record={:#06x} device={:#06x}",
                  record.sequence, composed, record.complete, record.entries.size(), ahead, rasterizer_->replayed(),
                  rasterizer_->resynced(), scale, undrawn ? *undrawn : -1, w, h, rect.x0, rect.y0, mismatched, firstX,
                  firstY, recordValue, deviceValue);
}

// Downloads the shown picture at its full scale and turns its words into 8-bit RGB, with band and
// fade applied on the CPU. Returns false if no picture exists, the download fails or the file is
// not written.
bool RenderState::recordShot(const char* path) {
    if (!rasterizer_ || !rasterizer_->shownPicture().texture) {
        tallow::error("shot", "no record picture has been presented, nothing written to {}", path);
        return false;
    }
    const RecordPicture& picture = rasterizer_->shownPicture();
    MappedTransfer mapped = rasterizer_->download(picture);
    if (!mapped) return false;
    const std::int32_t scale = picture.scale;
    const std::int32_t x0 = picture.frame.x0;
    const std::int32_t width = (picture.frame.x1 - x0) * scale, height = (picture.frame.y1 - picture.frame.y0) * scale;
    const auto* texels = static_cast<const std::uint16_t*>(mapped.data());
    // Starts out black, and the loop skips columns outside the band, so the margins stay black in
    // the file.
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3, 0);
    // Band edges in texel columns of the picture: at scale 2, with the frame at 0 and a field of
    // 53 to 373, columns 106 to 745 are kept.
    const std::int32_t bandLo = scale * (picture.field.x0 - x0), bandHi = scale * (picture.field.x1 - x0);
    // Mode 1 adds and stops at 255, mode 2 subtracts and stops at 0, and other modes leave the
    // value alone. It works on widened values, so the amounts are in 8-bit steps.
    const auto fade = [&](int v, std::int32_t amount) {
        if (fade_.mode == 1) return std::min(v + amount, 255);
        if (fade_.mode == 2) return std::max(v - amount, 0);
        return v;
    };
    for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i) {
        const auto c = static_cast<std::int32_t>(i % std::size_t(width));
        if (c < bandLo || c >= bandHi) continue;
        const std::uint16_t word = texels[i];
        // Repeats the top three bits at the bottom so that the full range is reached: 31 becomes
        // 255, 16 becomes 132 and 0 stays 0. Bit 15 of the word is not used.
        const auto widen = [](int v) { return (v << 3) | (v >> 2); };
        rgb[i * 3 + 0] = std::uint8_t(fade(widen(word & 31), fade_.red));
        rgb[i * 3 + 1] = std::uint8_t(fade(widen((word >> 5) & 31), fade_.green));
        rgb[i * 3 + 2] = std::uint8_t(fade(widen((word >> 10) & 31), fade_.blue));
    }
    if (writePicture(path, rgb, width, height)) {
        tallow::info("shot", "record picture -> {} ({}x{} at {}x, from {},{})", path, width, height, scale, x0,
                     picture.frame.y0);
        return true;
    }
    tallow::error("shot", "record picture not written to {}", path);
    return false;
}

// Follows the path the last present took, not the current setting. The VRAM branch passes on the
// colour depth, since 24-bit displays are never presented from records.
bool RenderState::shot(const char* path) {
    if (recordPresented_) return recordShot(path);
    Core& core = game_.core;
    const psx::gpu::VramRect rect{display_[0], display_[1], display_[2], display_[3]};
    return writeVramPicture("gpu_shot", path,
                            core.gpuDevice().picture(rect, core.gpuDevice().displayArea().colour24), rect);
}

// Hands on only the size, clamped by the same function that presentRecord() uses for its view. Off
// the record path the projection is left as it was.
void RenderState::latchDisplay(psx::gpu::VramRect rect) {
    if (!recordPresents()) return;
    const psx::gpu::RecordRect r = psx::gpu::clampedVramRect(rect);
    psx::present::latchRecordDisplay(game_.core, {r.x1 - r.x0, r.y1 - r.y0});
}

void RenderState::latchRestoredDisplay() { latchDisplay(psx::present::DisplayPresenter::presentedRect(game_.core)); }

// Parked state comes first: between a state load and the next record present it is the only copy
// of the loaded windows. With neither parked state nor a rasterizer the list is empty.
std::vector<CanvasWindows> RenderState::canvasWindows() const {
    if (restored_) return restored_->windows;
    if (rasterizer_) return rasterizer_->canvasWindows();
    return {};
}

// Takes ownership of both vectors. With a rasterizer they go straight in; otherwise they wait for
// presentRecord(), and a second load before then replaces the first.
void RenderState::restoreRecords(std::vector<CanvasWindows> windows, std::vector<FrameRecord> records) {
    if (rasterizer_) {
        rasterizer_->restore(std::move(windows), std::move(records));
        return;
    }
    restored_ = RestoredPicture{std::move(windows), std::move(records)};
}

} // namespace psx::render
