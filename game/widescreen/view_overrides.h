#pragma once
// The widened view is stepped right after the game's last layer update of each game update: the
// override runs the game's own routine, then the session's widescreen controller steps the view.
// Game thread only.
#include <cstdint>

class Core;

namespace kr::view_bounds {

inline constexpr std::uint32_t kLastLayerUpdate = 0x800281e8;

// The native routine at kLastLayerUpdate.
void lastLayerUpdate(Core* core);
// Installs it as "view_bounds::lastLayerUpdate".
void registerOverrides(Core& core);

} // namespace kr::view_bounds
