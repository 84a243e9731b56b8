#pragma once
// Whether an asked-for wide picture came about, and if not, why: a wide picture can quietly fail to
// happen (no title projection, the device path, no wide output, a render no wider than native), so the
// outcome is named in the log.
#include "psx/present/announced_picture.h"
#include "psx/present/guest_widescreen.h"

#include <cstdint>

namespace psx::picture {

enum class WideOutcome : std::uint8_t {
    NotRequested = 0,
    Wide = 1,
    Cropped = 2,
    NoProjection = 3,
    DevicePath = 4,
    NoWideSink = 5,
    NotWider = 6,
};

WideOutcome classifyWide(psx::present::PresentationAspect aspect, bool cropping, bool hasProjection,
                         bool recordPath, int nativeWidth, int renderWidth);
const char* wideOutcomeReason(WideOutcome outcome);

// Logs the picture when aspect, native width or render width changed, and a warning when a wide picture
// was asked for and did not come about. True when it logged.
bool announcePicture(AnnouncedPicture& last, psx::present::PresentationAspect aspect, bool cropping,
                     bool hasProjection, bool recordPath, int nativeWidth, int renderWidth);

// At each display build: gathers the machine's aspect, native display width and effective render width
// (the wide presentation width while it is active) and announces the picture when they changed.
void announceOnChange(Core& core, int renderWidth);

} // namespace psx::picture
