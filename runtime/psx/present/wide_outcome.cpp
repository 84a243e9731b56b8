/*
 * Decides whether a wide picture came about and logs it when the picture changes. announceOnChange
 * gathers the machine's values and hands them to announcePicture, which compares them with the
 * record kept in the core and stays silent if they match. On a change it logs the picture, then
 * has classifyWide pick an outcome and wideOutcomeReason turn that into text. An empty text means
 * there is nothing to warn about.
 */
#include "psx/present/wide_outcome.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/gpu/gpu_device.h"
#include "tallow/log.h"

#include <algorithm>

namespace psx::picture {

// The order of the tests decides which cause is named when several apply: with neither a
// projection nor the record path, the answer is NoProjection.
WideOutcome classifyWide(psx::present::PresentationAspect aspect, bool cropping, bool hasProjection,
                         bool recordPath, int nativeWidth, int renderWidth) {
    // The result counts before any setting, so 427 against a native 320 is Wide even while
    // cropping.
    if (renderWidth > nativeWidth) return WideOutcome::Wide;
    if (cropping) return WideOutcome::Cropped;
    if (aspect == 0) return WideOutcome::NotRequested;
    if (!hasProjection) return WideOutcome::NoProjection;
    if (!recordPath) return WideOutcome::DevicePath;
    if (aspect == psx::present::kAspectAuto) return WideOutcome::NoWideSink;
    return WideOutcome::NotWider;
}

const char* wideOutcomeReason(WideOutcome outcome) {
    switch (outcome) {
    case WideOutcome::NoProjection: return "this title declares no guest widescreen projection";
    case WideOutcome::DevicePath: return "RenderPath::Device presents the GPU device's own 4:3 picture";
    case WideOutcome::NoWideSink:
        return "aspect=3 is ASPECT_AUTO, which resolves to the SINK's aspect, and this run has no wide sink to "
               "resolve to";
    case WideOutcome::NotWider:
        return "a non-4:3 aspect was requested and possible, but the render width did not exceed the native "
               "width";
    // Wide, Cropped and NotRequested come here; the caller reads the empty string as no warning.
    default: return "";
    }
}

bool announcePicture(AnnouncedPicture& last, psx::present::PresentationAspect aspect, bool cropping,
                     bool hasProjection, bool recordPath, int nativeWidth, int renderWidth) {
    if (last.aspect == aspect && last.nativeWidth == nativeWidth && last.renderWidth == renderWidth)
        return false;
    // Stored before logging, so the next call with the same three values returns early and a
    // steady picture is logged once.
    last = {aspect, nativeWidth, renderWidth};
    tallow::info("wide", "native picture: aspect={} native_width={} render_width={}", static_cast<int>(aspect),
                 nativeWidth, renderWidth);
    const char* reason =
        wideOutcomeReason(classifyWide(aspect, cropping, hasProjection, recordPath, nativeWidth, renderWidth));
    if (*reason != '\0')
        tallow::warn("wide",
                     "a wide picture was REQUESTED and did not happen: render_width={} is not greater than "
                     "native_width={} because {}; any widescreen claim from this run is void",
                     renderWidth, nativeWidth, reason);
    return true;
}

void announceOnChange(Core& core, int renderWidth) {
    const int nativeWidth = core.gpuDevice().displayArea().width;
    int effective = renderWidth;
    // The larger width wins: a render of 320 with a wide presentation of 427 is announced as 427.
    if (psx::present::widePresentation(core))
        effective = std::max(renderWidth, static_cast<int>(psx::present::widePresentationWidth(core)));
    const psx::present::GuestWidescreenProjection* projection = core.runtime.guestWidescreenProjection();
    psx::present::PresentationAspect aspect = 0;
    if (projection) {
        const std::uint32_t selector = projection->presentationAspect(core);
        // The announced aspect is 8 bits. A selector past that saturates instead of wrapping, so that 256
        // is not announced as 4:3 (0) with its warning silenced, nor 259 as the automatic aspect (3).
        aspect = static_cast<psx::present::PresentationAspect>(std::min<std::uint32_t>(selector, 255));
    } else if (core.game) {
        // Without a title projection the aspect comes from the game's mods, so a wide request is
        // still seen and can be answered with NoProjection.
        aspect = psx::present::presentationAspectFor(core.game->mods);
    }
    const bool cropping = core.game && core.game->mods.crops();
    announcePicture(core.announcedPicture, aspect, cropping, projection != nullptr,
                    core.renderPath == psx::present::RenderPath::record, nativeWidth, effective);
}

} // namespace psx::picture
