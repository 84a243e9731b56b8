#pragma once
// The game's activity windows, widened. The game wakes stage objects when they enter a box around the
// camera and asks per object whether it has left the screen; both boxes are sized for the 320-pixel
// picture. These native forms of its two scans and three outside tests widen the boxes by the presented
// margins of the widescreen controller, so that what wakes and what sleeps follows what the player sees.
// The placement itself stays the game's code, called as resumable guest calls. Game thread only.
#include "psx/present/frame_record.h"

#include <cstdint>

class Core;

namespace kr::activity {

// The replaced routines.
inline constexpr std::uint32_t kStripScan = 0x80028e24;
inline constexpr std::uint32_t kViewScan = 0x80028f58;
inline constexpr std::uint32_t kOutsideLoose = 0x8002b160;
inline constexpr std::uint32_t kOutsideParametric = 0x8002b1e8;
inline constexpr std::uint32_t kOutsideLooseLayer0 = 0x800b8490;
// The game's routines they call: placement in a box (a0..a3 the box, the kind on the stack) and the
// placement of a stage's object group (a0 its table entry).
inline constexpr std::uint32_t kPlaceInBox = 0x80028fec;
inline constexpr std::uint32_t kPlaceStageGroup = 0x800292d0;

// The camera now and as the game kept it at the previous scan (16-bit values).
inline constexpr std::uint32_t kCameraX = 0x801419ba;
inline constexpr std::uint32_t kCameraY = 0x801419be;
inline constexpr std::uint32_t kPreviousX = 0x801419c6;
inline constexpr std::uint32_t kPreviousY = 0x801419ca;
// The stage number, its area (signed) and the table of object groups, 8 bytes per stage.
inline constexpr std::uint32_t kStage = 0x801721cc;
inline constexpr std::uint32_t kArea = 0x801721cd;
inline constexpr std::uint32_t kStageGroups = 0x800f4430;

struct ScanStep {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t previousX = 0;
    std::int32_t previousY = 0;
};

struct Box {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
    std::uint8_t kind = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

struct Strip {
    bool present = false;
    Box box;
    friend bool operator==(const Strip&, const Strip&) = default;
};

// The strips a camera step uncovered: the column left or right, the row above or below.
struct StripBoxes {
    Strip horizontal;
    Strip vertical;
};

// The boxes the native scans hand the game, for callers outside the title: the scans build their own
// inline and pass each edge truncated to 16 bits; these give the same boxes untruncated.
// The strips of a step, widened by the presented margins.
StripBoxes stripBoxes(const ScanStep& step, psx::present::HorizontalMargins margins);
// The whole view box of a camera, kind 0.
Box viewBox(int x, int y, psx::present::HorizontalMargins margins);

// The native routines.
void stripScan(Core* core);
void viewScan(Core* core);
void outsideLoose(Core* core);
void outsideParametric(Core* core);
void outsideLooseLayer0(Core* core);

// Installs the five as "activity::stripScan", "activity::viewScan", "activity::outsideLoose",
// "activity::outsideParametric" and "activity::outsideLooseLayer0".
void registerOverrides(Core& core);

} // namespace kr::activity
