#pragma once
// The game's layer drawing and layer splice, replaced: each runs the game's own routine, then the margin
// pass of the background tiles (collect after the drawing, hand over after the splice) with the
// widescreen controller's presented margins and layer shifts. Game thread only.
#include <cstdint>

class Core;

namespace kr::background {

inline constexpr std::uint32_t kDrawLayer = 0x80026aa0;
inline constexpr std::uint32_t kSpliceLayer = 0x80026894;

// The native routines.
void drawLayer(Core* core);
void spliceLayer(Core* core);

// Installs them as "background::drawLayer" and "background::spliceLayer".
void registerOverrides(Core& core);

} // namespace kr::background
