#pragma once
// Widescreen: the display window widened on both sides, and the host presenting the wider picture. A title
// declares its widescreen behaviour through a GuestWidescreenProjection; the projection plan turns the
// persisted aspect selector, the native display size, the guest's projection geometry and the output size
// into a widened presentation width, or (in crop mode) a crop band.
//
// Main thread only.
#include "psx/present/frame_record.h"
#include "psx/present/pixel_size.h"
#include "psx/present/video_status.h"

#include <array>
#include <cstdint>
#include <span>

class Core;
struct Mods;

namespace psx::present {

// The persisted aspect selector: 0 native, 1 16:9, 2 21:9, 3 fit the output.
using PresentationAspect = std::uint8_t;
inline constexpr PresentationAspect kAspectAuto = 3;

class GuestWidescreenProjection {
public:
    virtual ~GuestWidescreenProjection() = default;
    // The Game's persisted selector (0 without a Game); a value above 3 is a corrupt setting and ends the
    // process.
    virtual std::uint32_t presentationAspect(const Core& core) const;
    // How far the guest's picture reaches beyond its buffer on each side (left, right, then the second
    // window's left and right); no limit by default.
    virtual std::array<std::int32_t, 4> pictureBeyondBuffer(Core& core) const;
};

struct GuestProjectionGeometry {
    std::int32_t projectionWidth = 0, projectionHeight = 0;
    std::int32_t drawWidth = 0;
};

struct GuestProjectionInputs {
    bool devicePath = false;
    std::uint8_t selector = 0;
    std::int32_t nativeWidth = 0, nativeHeight = 0;
    std::int32_t projectionWidth = 0, projectionHeight = 0;
    std::int32_t drawWidth = 0;
    PixelSize output;
    std::int32_t widthLimit = 1024;
    bool crops = false;
};

struct CropBand {
    std::int32_t numerator = 0, denominator = 0;
    bool active() const { return denominator > 0 && numerator > 0 && numerator < denominator; }
    friend bool operator==(const CropBand&, const CropBand&) = default;
};

struct GuestProjectionPlan {
    std::uint8_t selector = 0;
    std::int32_t nativeWidth = 0, nativeHeight = 0;
    std::int32_t presentationWidth = 0, presentationHeight = 0;
    std::int32_t projectionWidth = 0, projectionHeight = 0;
    std::int32_t wideProjectionWidth = 0, wideProjectionHeight = 0;
    std::int32_t draw = 0;
    std::int32_t drawAgain = 0;
    std::int32_t margin = 0;
    std::int32_t projectionMargin = 0, projectionHalf = 0;
    std::int32_t wideProjectionLast = 0;
    std::int32_t presentationRest = 0;
    std::int32_t drawLast = 0;
    CropBand band;
};

// The selector of these settings; a value above 3 ends the process.
PresentationAspect presentationAspectFor(const Mods& mods);

// A width v widened by the selector's factor, rounded up to even and held under a positive limit; a
// factor of 1 or less leaves v as it is.
std::int32_t guestWideExtentWidth(std::int32_t v, std::uint8_t selector, PixelSize output, std::int32_t limit);
GuestProjectionPlan guestProjectionPlan(const GuestProjectionInputs& in);
CropBand cropBandForShare(double share);

// --- The latched plan of a machine --------------------------------------------------------------------
// The title's projection hook latches a plan from the guest's projection geometry; a title without a
// Game or with a non-positive geometry is a programming fault and ends the process.
void latchGuestProjection(Core& core, GuestProjectionGeometry geometry);
// A plan from the displayed size, latched at each record-path build.
void latchRecordDisplay(Core& core, PixelSize size);
// False on the device path or without a Game; else whether the latched presentation is wider than the
// latched native width.
bool widePresentation(const Core& core);
std::int32_t widePresentationWidth(const Core& core);
// The GPU's display area, 320x240 for a side that is not positive.
PixelSize nativeDisplaySize(Core& core);
// The frame windows a sealed record carries: (0, 0) pairs unless the presentation is widened.
FrameWindows frameWindows(Core& core);
// The title's crop-UI verdict for a primitive's model key; false without a classifier, for key 0, or
// while no crop band is active.
bool cropShowsUi(Core& core, std::uint32_t key);
// The key of a primitive's GTE places when all its vertices share one, else 0.
std::uint32_t primitiveModelKey(const DrawPrimitive& primitive);
// Marks each draw primitive's crop-layer flag while a crop band is active.
void classifyCropLayers(Core& core, std::span<RecordEntry> entries);

} // namespace psx::present
