#pragma once
// The on-screen test of the game's objects, against the 4:3 picture (margins 0, no layer shift: the
// game's own answer) or against the presented, widened picture (the presented margins and the layers'
// shifts of the widened view). The cull overrides and the activity windows share it. Reads guest RAM;
// writes only an object's on-screen mark. Game thread only.
#include "psx/present/frame_record.h"

#include <array>
#include <cstdint>

class Core;

namespace kr::cull {

// Where an object keeps its layer byte.
enum class ObjectLayout : std::int32_t { Sprite = 0, Quad = 1 };

// Fields of an object record.
inline constexpr std::uint32_t kObjectLive = 0;     // raise skips an object whose byte 0 is 0
inline constexpr std::uint32_t kObjectSerial = 1;   // recorded with a widened object
inline constexpr std::uint32_t kObjectOnScreen = 3; // the on-screen mark
inline constexpr std::uint32_t kObjectX = 10, kObjectY = 14;
inline constexpr std::uint32_t kSpriteLayer = 20, kQuadLayer = 55;
inline constexpr std::uint32_t kQuadCorners = 22; // four corners 8 bytes apart: dx halfword at +0, dy at +4

// The layer records' scroll: x and y halfwords of the record of each layer.
inline constexpr std::uint32_t kLayerRecords = 0x801419b0;
inline constexpr std::uint32_t kLayerRecordSize = 84;
inline constexpr std::uint32_t kScrollX = 0x0a, kScrollY = 0x0e;

// A band of 16-bit screen values: v is inside when (v + offset) & 0xffff is below size & 0xffff.
struct ScreenWindow {
    std::int32_t offset = 0;
    std::int32_t size = 0;

    static ScreenWindow horizontal(int margin, psx::present::HorizontalMargins m);
    static ScreenWindow vertical(int margin);
    bool contains(int v) const;
};

struct LayoutOffsets {
    std::uint32_t layer = 0, x = 0, y = 0;
};

class VisibilityCull {
public:
    static LayoutOffsets offsetsFor(ObjectLayout layout);
    // -1 for an object in screen coordinates (layer byte bit 7), else its layer byte.
    static std::int8_t layerOf(Core& core, std::uint32_t object, ObjectLayout layout);

    // The halfword at `offset` of the layer's record.
    std::uint16_t scrollBits(Core& core, int layer, std::uint32_t offset) const;
    // The object's 16-bit screen position: its layer's scroll taken off and, horizontally, the layer's
    // shift added (layers 0 to 2); unchanged for an object without a layer.
    std::int16_t screenX(Core& core, std::uint32_t object, ObjectLayout layout) const;
    std::int16_t screenY(Core& core, std::uint32_t object, ObjectLayout layout) const;
    // Inside the picture widened by this cull's margins plus marginX on each side, and inside 240 rows
    // plus marginY above and below.
    bool inside(int x, int y, int marginX, int marginY) const;
    // Any corner of a quad object inside the picture with this cull's margins (no further margin).
    bool quadOnScreen(Core& core, std::uint32_t object) const;
    // The answer as the object's on-screen mark.
    void publishOnScreen(Core& core, std::uint32_t object, bool onScreen) const;

    psx::present::HorizontalMargins margins{};
    std::array<std::int32_t, 3> shifts{};
};

// The cull of the presented picture: the widescreen controller's presented margins and layer shifts.
VisibilityCull presentedCull(Core& core);

} // namespace kr::cull
