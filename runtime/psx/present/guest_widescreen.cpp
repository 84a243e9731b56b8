/*
 * Works out how a 4:3 guest picture fills a wider output, either by widening it or by cropping to
 * a band, and keeps the answer in the game's guestProjection. The arithmetic in
 * guestProjectionPlan depends only on its inputs; latchPlan gathers those from the core and
 * replaces the stored plan whole. The queries further down read whatever was latched last, so a
 * latch has to come before them. Widening and cropping exclude each other: an active band leaves
 * the widths native, which also leaves the frame windows at their default.
 */
#include "psx/present/guest_widescreen.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/game/mods.h"
#include "psx/gpu/gpu_device.h"
#include "psx/render/render_device.h"
#include "tallow/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace psx::present {

namespace {

// Far above the width limit of 1024 that latchPlan sets, so it never cuts a margin short.
constexpr std::int32_t kNoLimit = 1048576;

[[noreturn]] void invalidSelector(long value) {
    tallow::error("wide", "invalid aspect selector {}", value);
    std::abort();
}

// The selector's widening factor p/q; false when it has none (0, an unknown selector, or 3 before the
// output has a size). A fit-the-output factor of 1 or less is the caller's to refuse.
bool wideningFactor(std::uint8_t selector, PixelSize output, std::int64_t& p, std::int64_t& q) {
    switch (selector) {
    // The factor is the target shape over 4:3, so 16:9 gives 4/3, and 21:9 below gives 7/4.
    case 1: p = 4, q = 3; return true;
    case 2: p = 7, q = 4; return true;
    case 3:
        if (output.width <= 0 || output.height <= 0) return false;
        // The same ratio taken from the output: 1920x1080 gives 5760/4320, again 4/3.
        p = static_cast<std::int64_t>(output.width) * 3;
        q = static_cast<std::int64_t>(output.height) * 4;
        return true;
    default: return false;
    }
}

} // namespace

std::uint32_t GuestWidescreenProjection::presentationAspect(const Core& core) const {
    long selector = core.game ? core.game->mods.aspect : 0;
    // Checked while still signed, so a negative setting ends here and does not become a large
    // unsigned selector.
    if (selector < 0 || selector > 3) invalidSelector(selector);
    return static_cast<std::uint32_t>(selector);
}

std::array<std::int32_t, 4> GuestWidescreenProjection::pictureBeyondBuffer(Core&) const {
    return {kNoLimit, kNoLimit, kNoLimit, kNoLimit};
}

PresentationAspect presentationAspectFor(const Mods& mods) {
    if (mods.aspect < 0 || mods.aspect > 3) invalidSelector(mods.aspect);
    return static_cast<PresentationAspect>(mods.aspect);
}

// 320 at 4/3 is 426.67, rounded up to 427 and then to the even 428. 640 at 7/4 would be 1120, and
// a limit of 1024 holds it there.
std::int32_t guestWideExtentWidth(std::int32_t v, std::uint8_t selector, PixelSize output, std::int32_t limit) {
    std::int64_t p = 1, q = 1;
    if (selector == 0 || v < 1 || !wideningFactor(selector, output, p, q)) return v;
    // Compares the factor with 1 without dividing. A 1280x960 output gives 3840/3840 and leaves v
    // unchanged.
    if (v * q >= v * p) return v;
    std::int64_t e = (static_cast<std::int64_t>(v) * p + q - 1) / q;
    e += e & 1;
    // An odd limit drops to the even number below it, so the result stays even without passing the
    // limit.
    if (limit > 0 && limit < e) return limit & ~1;
    return static_cast<std::int32_t>(e);
}

// Finds the fraction n/d nearest to the share, with d from 2 to 8. For 0.75, d = 2 rounds to 2/2
// and is skipped, 2/3 is taken with an error of 0.083, and 3/4 then replaces it with an error of
// 0.
CropBand cropBandForShare(double share) {
    // Written as a negated comparison so that NaN is turned away too.
    if (!(share > 0.0) || share >= 1.0) return {};
    CropBand best;
    double bestError = 0.0;
    for (std::int32_t d = 2; d <= 8; ++d) {
        auto n = static_cast<std::int32_t>(std::round(share * d));
        // Leaves out fractions of 0 and 1. A share below 0.0625 or from 0.9375 up finds no
        // fraction at all, and the band returned is inactive.
        if (n <= 0 || n >= d) continue;
        double error = std::fabs(share - static_cast<double>(n) / d);
        // A denominator of 0 means nothing has been taken yet. After that a candidate must be
        // better by more than 1e-12, so 6/8 does not displace an equal 3/4 and the smallest
        // denominator stays.
        bool take = best.denominator == 0 ? (d != 2 || error < 0.999999999999) : error < bestError - 1e-12;
        if (take) {
            best = {n, d};
            bestError = error;
        }
    }
    return best;
}

GuestProjectionPlan guestProjectionPlan(const GuestProjectionInputs& in) {
    GuestProjectionPlan plan{};
    plan.nativeWidth = in.nativeWidth;
    plan.nativeHeight = in.nativeHeight;
    plan.projectionWidth = in.projectionWidth;
    plan.projectionHeight = in.projectionHeight;
    plan.draw = plan.drawAgain = in.drawWidth;
    // On the device path the selector becomes 0, which rules out both widening and a band.
    const std::uint8_t s = in.devicePath ? 0 : in.selector;
    plan.selector = s;

    if (in.crops) {
        // The bands are the inverses of the widening factors: 4/3 wider becomes 3/4 of the
        // picture.
        if (s == 1) plan.band = {3, 4};
        else if (s == 2) plan.band = {4, 7};
        else if (s == 3 && in.output.width >= 1 && in.output.height >= 1)
            plan.band = cropBandForShare(static_cast<double>(in.output.height) * 4.0 /
                                         (static_cast<double>(in.output.width) * 3.0));
    }
    std::int32_t w = in.nativeWidth, wp = in.projectionWidth;
    // Tests the band, not in.crops: when cropping is asked for but no band results, as with a
    // share of 0.95, the picture is widened instead.
    if (!plan.band.active()) {
        w = guestWideExtentWidth(in.nativeWidth, s, in.output, in.widthLimit);
        wp = guestWideExtentWidth(in.projectionWidth, s, in.output, in.widthLimit);
    }
    plan.presentationWidth = w;
    plan.presentationHeight = in.nativeHeight;
    plan.wideProjectionWidth = wp;
    plan.wideProjectionHeight = in.projectionHeight;
    // Half of the added width, for each side: 320 widened to 428 gives 54.
    plan.margin = (w - in.nativeWidth) / 2;
    plan.projectionMargin = (wp - in.projectionWidth) / 2;
    plan.projectionHalf = in.projectionWidth / 2;
    plan.wideProjectionLast = wp - 1;
    // Measured from the draw width, not the native width; the two may differ.
    plan.presentationRest = w - in.drawWidth;
    plan.drawLast = in.drawWidth - 1;
    return plan;
}

} // namespace psx::present

namespace psx::present {

namespace {

PixelSize outputSize(Core& core) {
    psx::render::RenderDevice* device = core.game ? core.game->renderDevice : nullptr;
    return device ? device->sinkSize() : PixelSize{};
}

// Uses core.game unchecked, so both callers test it first.
void latchPlan(Core& core, PixelSize native, GuestProjectionGeometry geometry) {
    Game& game = *core.game;
    const bool devicePath = core.renderPath == RenderPath::device;
    // Stays 0 when the title has installed no projection hook, so the persisted setting alone
    // widens nothing.
    std::uint8_t selector = 0;
    if (!devicePath) {
        // The hook's answer is the selector as given: one the plan does not know widens nothing. Held at
        // the top of the byte, so that a larger answer never wraps round to a selector that widens.
        if (const GuestWidescreenProjection* hook = core.runtime.guestWidescreenProjection())
            selector = static_cast<std::uint8_t>(std::min<std::uint32_t>(hook->presentationAspect(core), 255));
    }
    GuestProjectionInputs in;
    in.devicePath = devicePath;
    in.selector = selector;
    in.nativeWidth = native.width;
    in.nativeHeight = native.height;
    in.projectionWidth = geometry.projectionWidth;
    in.projectionHeight = geometry.projectionHeight;
    in.drawWidth = geometry.drawWidth;
    in.output = outputSize(core);
    in.widthLimit = 1024;
    in.crops = game.mods.crops();
    game.guestProjection = guestProjectionPlan(in);
}

} // namespace

void latchGuestProjection(Core& core, GuestProjectionGeometry geometry) {
    if (!core.game || geometry.projectionWidth <= 0 || geometry.projectionHeight <= 0 || geometry.drawWidth <= 0) {
        tallow::error("wide",
                      "guest projection latch requires a bound Core/Game and positive projection/draw geometry "
                      "({}x{}, draw={})",
                      geometry.projectionWidth, geometry.projectionHeight, geometry.drawWidth);
        std::abort();
    }
    latchPlan(core, nativeDisplaySize(core), geometry);
}

// Uses the displayed size for projection and draw alike, and replaces any plan that
// latchGuestProjection stored before.
void latchRecordDisplay(Core& core, PixelSize size) {
    if (!core.game) return;
    latchPlan(core, size, {size.width, size.height, size.width});
}

bool widePresentation(const Core& core) {
    if (core.renderPath == RenderPath::device || !core.game) return false;
    const GuestProjectionPlan& plan = core.game->guestProjection;
    return plan.presentationWidth > plan.nativeWidth;
}

std::int32_t widePresentationWidth(const Core& core) {
    return core.game ? core.game->guestProjection.presentationWidth : 0;
}

PixelSize nativeDisplaySize(Core& core) {
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    // Each side falls back on its own, so a valid width is kept even when the height is not
    // positive.
    return {area.width > 0 ? area.width : 320, area.height > 0 ? area.height : 240};
}

FrameWindows frameWindows(Core& core) {
    if (!core.game) return {};
    const GuestProjectionPlan& plan = core.game->guestProjection;
    // Also true for a crop plan, whose presentation width equals the native one.
    if (plan.presentationWidth <= plan.nativeWidth) return {};
    std::int32_t beyond[4] = {kNoLimit, kNoLimit, kNoLimit, kNoLimit};
    if (const GuestWidescreenProjection* hook = core.runtime.guestWidescreenProjection()) {
        const std::array<std::int32_t, 4> given = hook->pictureBeyondBuffer(core);
        for (int i = 0; i < 4; ++i)
            beyond[i] = given[static_cast<std::size_t>(i)];
    }
    return frameWindowsFor(true, plan.margin, beyond);
}

bool cropShowsUi(Core& core, std::uint32_t key) {
    const psx::game::CropUiLayers* classifier = core.runtime.cropUiLayers(core);
    // Key 0 is what primitiveModelKey returns for vertices that disagree, so it cannot name a
    // model and is not put to the classifier.
    if (!classifier || key == 0 || !core.game || !core.game->guestProjection.band.active()) return false;
    return classifier->showsUi(key);
}

// Vertex tags 7, 7, 7 give 7, while 7, 7, 9 give 0. The count is clamped to 0..4 before it indexes
// the vertices.
std::uint32_t primitiveModelKey(const DrawPrimitive& primitive) {
    const std::int32_t n = std::clamp(primitive.vertexCount, 0, 4);
    if (n == 0) return 0;
    const std::uint32_t key = primitive.vertices[0].placeTag;
    for (std::int32_t i = 1; i < n; ++i)
        if (primitive.vertices[static_cast<std::size_t>(i)].placeTag != key) return 0;
    return key;
}

void classifyCropLayers(Core& core, std::span<RecordEntry> entries) {
    // Returns without touching the entries, so crop flags set earlier are not cleared.
    if (!core.game || !core.game->guestProjection.band.active()) return;
    // An entry can hold other kinds of record; get_if gives null for those and they are passed
    // over.
    for (RecordEntry& entry : entries)
        if (auto* primitive = std::get_if<DrawPrimitive>(&entry))
            primitive->cropLayer = cropShowsUi(core, primitiveModelKey(*primitive));
}

} // namespace psx::present
