// Keeping the planes in step with the emulated VRAM field by field: applying each next record, re-seeding
// from VRAM whenever continuity is lost, naming the picture to show with its interlaced rows filled in, and
// rebuilding the canvases and the picture after a state load.
#include "psx/render/record_rasterizer.h"

#include "tallow/log.h"

#include <algorithm>

namespace psx::render {

using psx::present::FrameRecord;
using psx::present::HorizontalMargins;
using psx::present::RecordWindows;

// Returns true when the in-between picture is shown and false when the field itself is. The
// in-between has to come before advance because it may need its record still unapplied: with the
// planes at record 41, one built from record 42 starts from 41. A refused in-between falls through
// to the plain field.
bool RecordRasterizer::show(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, const FrameRecord* inBetween,
                            bool final, bool unsealed, std::span<const std::uint16_t> vram, int scale,
                            const RecordView& view, const psx::present::DepthTest* depth) {
    work_ = {};
    depth_ = depth;
    if (restoredPending_) {
        ensureImage(std::max(scale, 1));
        redrawRestored(cmd, vram, view);
    }
    if (inBetween && drawInBetween(cmd, *inBetween, scale, view)) {
        if (final) advance(cmd, record, unsealed, vram);
        return true;
    }
    ensureImage(std::max(scale, 1));
    // apply draws into the canvases held at that moment, so showCanvas comes before advance.
    showCanvas(cmd, view, record.frameWindows);
    advance(cmd, record, unsealed, vram);
    present(view, false, nullptr);
    selectField(cmd, record);
    return false;
}

// With lastAdvanced_ at 41, record 41 changes nothing, a complete record 42 is applied on top, and
// a record 43 or an incomplete 42 is loaded from VRAM instead. An empty record 42 only moves the
// sequence on, so lastApplied_ and copy 3 stay with the earlier record.
void RecordRasterizer::advance(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, bool unsealed,
                               std::span<const std::uint16_t> vram) {
    if (appliedValid_) {
        if (lastAdvanced_ && record.sequence == *lastAdvanced_) return;
        if (lastAdvanced_ && record.sequence == *lastAdvanced_ + 1 && record.complete) {
            lastAdvanced_ = record.sequence;
            ++replayed_;
            if (record.entries.empty() || apply(cmd, record)) return;
            // The planner refused the record and nothing of it was drawn: the planes would show the field
            // before it, so the field is shown from VRAM, re-seeded as when continuity is lost.
        }
    }
    reseed(cmd, vram);
    lastAdvanced_ = record.sequence;
    applyIsShown_ = false;
    // After an unsealed field the next advance re-seeds whatever its sequence, and drawInBetween
    // refuses until then.
    appliedValid_ = !unsealed;
}

// The first canvas decides for the whole list. With a crop band, the shapes go to the planner with
// their margins at zero; otherwise the planner gets no shapes and seedCanvas handles each canvas
// after the upload.
void RecordRasterizer::reseed(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram) {
    const bool cropFirst = !canvases_.empty() && canvases_.front().shape.cropBand();
    shapes_.clear();
    if (cropFirst)
        for (const Canvas& c : canvases_) {
            RecordCanvas s = c.shape;
            s.marginLeft = s.marginRight = 0;
            shapes_.push_back(s);
        }
    execute(cmd, planner_.planVramUpload(vram, scale_, shapes_), false);
    readBack_.reset();
    for (Canvas& c : canvases_) {
        if (cropFirst)
            copyWhole(cmd, c.plane, 0, 3);
        else
            seedCanvas(cmd, c, false); // the margins keep their last content
    }
    ++resynced_;
}

// Keeps the field before the record in copy 3, where drawInBetween can start from it, then draws
// the record into the planes. Target 0 is the image, so canvas i is target i + 1. A refused plan
// returns before execute, with readBack_ and lastApplied_ unchanged.
bool RecordRasterizer::apply(SDL_GPUCommandBuffer* cmd, const FrameRecord& record) {
    const HorizontalMargins margins = record.frameWindows[1];
    copyWhole(cmd, image_, 0, 3);
    for (std::size_t i = 0; i < canvases_.size(); ++i) {
        Plane& p = canvases_[i].plane;
        const RecordRect r = copiedRect(static_cast<int>(i) + 1, margins);
        copyTexture(cmd, {p.textures[0], r, p.textures[3], r.x0, r.y0, p.scale});
    }
    const auto& plan = planner_.plan(record, scale_, canvasShapes(margins), readBack_, true, depth_);
    if (!plan.complete) return false;
    execute(cmd, plan, false);
    adoptWindows(plan, record.frameWindows);
    // The next plan is given this read-back. drawInBetween passes it to the planner too but stores
    // none, as its drawing is not a step in the sequence.
    readBack_ = plan.readBackOut;
    lastApplied_ = record.sequence;
    applyIsShown_ = true;
    return true;
}

// Copy 2 holds an in-between and copy 0 the field. With no canvas for the view, the picture is the
// view's rectangle of the image; null windows mean the margins stored with the canvas.
void RecordRasterizer::present(const RecordView& view, bool alternate, const RecordWindows* windows) {
    const std::size_t t = alternate ? 2 : 0;
    RecordPicture picture;
    if (Canvas* c = canvasFor(view)) {
        const Plane& p = c->plane;
        picture.texture = p.textures[t];
        if (c->shape.cropBand()) {
            picture.frame = picture.field = {0, 0, p.width, p.height};
            picture.scale = p.scale;
        } else {
            // The canvas has marginCapacity columns on each side of the picture. With a capacity
            // of 64, a 320 wide picture and a frame window of 40 on both sides, the frame runs
            // from 64 - 40 = 24 to 64 + 320 + 40 = 424.
            const std::int32_t m = c->shape.marginCapacity, width = c->shape.x1 - c->shape.x0;
            const HorizontalMargins frame = clampMargins(windows ? (*windows)[0] : c->frameWindow, m);
            const HorizontalMargins used = clampMargins(
                windows ? (*windows)[1] : HorizontalMargins{c->shape.marginLeft, c->shape.marginRight}, m);
            picture.frame = {m - frame.left, 0, m + width + frame.right, p.height};
            picture.field = {m - used.left, 0, m + width + used.right, p.height};
            picture.scale = scale_;
        }
        shownFirstRow_ = p.originY;
        shownOrigin_ = {p.originX, p.originY};
    } else {
        picture.texture = image_.textures[t];
        picture.frame = picture.field = view.rect;
        picture.scale = scale_;
        shownFirstRow_ = view.rect.y0;
        shownOrigin_ = {0, 0};
    }
    shown_ = picture;
    // selected_ stays the picture before rows are filled in: selectField reads it and writes
    // shown_, so running it again does not build on its own result.
    selected_ = picture;
    selectedOrigin_ = shownOrigin_;
}

// Copies the picture whole, then overwrites the rows of the undrawn parity with their neighbours.
// shown_ stays as present left it when no parity is undrawn, the picture is empty or its scale
// differs from scale_.
void RecordRasterizer::selectField(SDL_GPUCommandBuffer* cmd, const FrameRecord& record) {
    const std::optional<std::int32_t> parity = record.undrawnRowParity();
    if (!parity || !selected_.texture || selected_.frame.empty() || selected_.scale != scale_) return;
    const std::int32_t s = scale_;
    const RecordRect& f = selected_.frame;
    const std::int32_t width = f.x1 - f.x0, rows = f.y1 - f.y0;
    if (!fieldTexture_ || fieldWidth_ != width || fieldHeight_ != rows) {
        device_.release(fieldTexture_);
        fieldTexture_ = device_.makeTexture({width * s, rows * s}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM,
                                            SDL_GPU_TEXTUREUSAGE_SAMPLER);
        fieldWidth_ = width;
        fieldHeight_ = rows;
    }
    copyTexture(cmd, {selected_.texture, f, fieldTexture_, 0, 0, s});

    SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
    for (std::int32_t i = 0; i < rows; ++i) {
        if (((i + shownFirstRow_) & 1) != *parity) continue;
        // An even row takes the row below and an odd one the row above, so VRAM rows 16 and 17
        // pair up. If the picture starts at row 17 and odd rows are undrawn, its first row would
        // need row -1; it is skipped and keeps what the whole copy put there.
        const std::int32_t from = (*parity == 0) ? i + 1 : i - 1;
        if (from < 0 || from >= rows) continue;
        SDL_GPUTextureLocation src{};
        src.texture = selected_.texture;
        src.x = static_cast<Uint32>(f.x0 * s);
        src.y = static_cast<Uint32>((f.y0 + from) * s);
        SDL_GPUTextureLocation dst{};
        dst.texture = fieldTexture_;
        dst.y = static_cast<Uint32>(i * s);
        SDL_CopyGPUTextureToTexture(pass, &src, &dst, static_cast<Uint32>(width * s), static_cast<Uint32>(s), 1,
                                    false);
        work_.texelsCopied += std::uint64_t(width) * s * s;
    }
    SDL_EndGPUCopyPass(pass);
    ++work_.copyPasses;

    shown_.texture = fieldTexture_;
    // The rectangles now start at the field texture's corner, so the frame's offset moves into
    // shownOrigin_.
    shown_.frame = {0, 0, width, rows};
    shown_.field = {selected_.field.x0 - f.x0, 0, selected_.field.x1 - f.x0, rows};
    shown_.scale = s;
    shownOrigin_ = {selectedOrigin_.first + f.x0, selectedOrigin_.second + f.y0};
}

// With no command buffer at hand, this only stores the saved state and invalidates the planes; the
// next show does the drawing.
void RecordRasterizer::restore(std::vector<CanvasWindows> windows, std::vector<FrameRecord> records) {
    for (Canvas& c : canvases_)
        releasePlane(c.plane);
    canvases_.clear();
    appliedValid_ = false;
    applyIsShown_ = false;
    readBack_.reset();
    restoredWindows_ = std::move(windows);
    restoredRecords_ = std::move(records);
    restoredPending_ = true;
}

// Loads VRAM first, then adds the saved canvases, then applies the saved records in order. Only
// when all of them are complete and accepted does lastAdvanced_ take the last sequence, so that
// showing that same record again finds nothing left to apply.
void RecordRasterizer::redrawRestored(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram,
                                      const RecordView& view) {
    restoredPending_ = false;
    std::vector<CanvasWindows> windows = std::move(restoredWindows_);
    std::vector<FrameRecord> records = std::move(restoredRecords_);
    restoredWindows_.clear();
    restoredRecords_.clear();

    shapes_.clear();
    execute(cmd, planner_.planVramUpload(vram, scale_, shapes_), false);
    readBack_.reset();
    ++resynced_;
    if (view.marginCapacity > 0 && !view.hasBand()) {
        for (const CanvasWindows& w : windows) {
            bool exists = false;
            for (const Canvas& c : canvases_)
                exists = exists || (c.shape.x0 == w.picture.x0 && c.shape.y0 == w.picture.y0 &&
                                    c.shape.x1 == w.picture.x1 && c.shape.y1 == w.picture.y1);
            RecordCanvas shape;
            shape.x0 = w.picture.x0;
            shape.y0 = w.picture.y0;
            shape.x1 = w.picture.x1;
            shape.y1 = w.picture.y1;
            shape.marginCapacity = view.marginCapacity;
            if (exists || !psx::gpu::canvasSurvives(shape, view.rect.x1 - view.rect.x0, view.marginCapacity))
                continue;
            addCanvas(cmd, shape, RecordWindows{w.frameWindow, w.margins});
            canvases_.back().lastUse = ++useCounter_;
        }
    }
    // A state saved before any record was held restores none: there is no last record to show, and the
    // next advance re-seeds.
    const bool allComplete =
        !records.empty() && std::all_of(records.begin(), records.end(), [](const FrameRecord& r) { return r.complete; });
    bool redrawn = allComplete;
    if (allComplete) {
        showCanvas(cmd, view, records.back().frameWindows);
        // A record the planner refuses ends the redraw like an incomplete one: the next advance re-seeds.
        for (const FrameRecord& r : records)
            if (!r.entries.empty() && !apply(cmd, r)) {
                redrawn = false;
                break;
            }
    }
    if (redrawn) {
        lastAdvanced_ = records.back().sequence;
        appliedValid_ = true;
    } else {
        appliedValid_ = false;
    }
}

// The record after lastAdvanced_ starts from copy 0. The record last applied starts from copy 3,
// the field before it, because copy 0 already contains it. Any other record, a missing canvas or a
// changed scale returns false before anything is drawn.
bool RecordRasterizer::drawInBetween(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, int scale,
                                     const RecordView& view) {
    if (!image_.exists() || image_.scale != std::max(scale, 1) || !appliedValid_ || !record.complete) return false;
    Canvas* canvas = canvasFor(view);
    if ((view.marginCapacity > 0 || view.hasBand()) && !canvas) return false;
    const bool onCurrent = lastAdvanced_ && record.sequence == *lastAdvanced_ + 1;
    const bool onPrevious = applyIsShown_ && lastApplied_ && record.sequence == *lastApplied_;
    if (!onCurrent && !onPrevious) return false;

    const HorizontalMargins margins = record.frameWindows[1];
    const int from = onCurrent ? 0 : 3;
    copyWhole(cmd, image_, from, 2);
    if (!onCurrent) copyWhole(cmd, image_, 3, 1);
    for (std::size_t i = 0; i < canvases_.size(); ++i) {
        Plane& p = canvases_[i].plane;
        const RecordRect r = copiedRect(static_cast<int>(i) + 1, margins);
        copyTexture(cmd, {p.textures[static_cast<std::size_t>(from)], r, p.textures[2], r.x0, r.y0, p.scale});
        if (!onCurrent) copyTexture(cmd, {p.textures[3], r, p.textures[1], r.x0, r.y0, p.scale});
    }
    const auto& plan = planner_.plan(record, scale_, canvasShapes(margins), readBack_, false, depth_);
    execute(cmd, plan, true);
    // Copy 1 is set back to the current planes, for the image and every canvas, since it may have
    // been loaded from copy 3 above.
    copyWhole(cmd, image_, 0, 1);
    bool drewCanvas = false;
    for (std::size_t i = 0; i < canvases_.size(); ++i) {
        copyWhole(cmd, canvases_[i].plane, 0, 1);
        if (canvas == &canvases_[i] && !plan.quads[i + 1].empty()) drewCanvas = true;
    }
    present(view, true, drewCanvas ? &record.frameWindows : nullptr);
    selectField(cmd, record);
    return true;
}

// Takes the same steps in the same order as show does without an in-between, but adds to the work_
// counters instead of starting them again.
void RecordRasterizer::update(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, bool unsealed,
                              std::span<const std::uint16_t> vram, int scale, const RecordView& view) {
    ensureImage(std::max(scale, 1));
    showCanvas(cmd, view, record.frameWindows);
    advance(cmd, record, unsealed, vram);
    present(view, false, nullptr);
    selectField(cmd, record);
}

} // namespace psx::render
