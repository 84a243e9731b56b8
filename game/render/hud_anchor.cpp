#include "render/hud_anchor.h"

namespace kr::hud {

void HudAnchor::anchor(Core& core, const std::array<std::uint32_t, arena::kArenas>& before) const {
    if (margins.left + margins.right == 0) return;
    const std::array<std::uint32_t, arena::kArenas> now = arena::positions(core);
    for (std::size_t i = 0; i < arena::kArenas; ++i) {
        for (arena::Packet p = before[i]; p < now[i]; p = arena::nextPacket(core, p)) {
            const std::optional<std::int32_t> x = arena::leftmostX(core, p);
            // Only rectangles, sprites and polygons are placed: lines, draw-mode and other packets stay.
            if (!x) continue;
            arena::moveX(core, p, *x < 160 ? -margins.left : margins.right);
        }
    }
}

} // namespace kr::hud
