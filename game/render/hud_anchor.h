#pragma once
// Anchors the HUD at the edges of the presented picture: every rectangle, sprite and polygon the HUD pass
// appended to an arena moves outward by the presented margin of its side, so that elements in the left
// half of the 320-pixel picture sit at the left edge of the widened picture and those in the right half at
// the right edge. Moves go through host packets only. Game thread only.
#include "render/arena_packets.h"

#include "psx/present/frame_record.h"

#include <array>
#include <cstdint>

class Core;

namespace kr::hud {

struct HudAnchor {
    // Moves the rectangles, sprites and polygons appended since `before` (each arena's cursor then);
    // nothing with margins 0 and 0.
    void anchor(Core& core, const std::array<std::uint32_t, arena::kArenas>& before) const;

    psx::present::HorizontalMargins margins{};
};

} // namespace kr::hud
