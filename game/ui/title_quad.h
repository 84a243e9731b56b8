#pragma once
// The white quad of the title logo: a native form of the game's routine that initialises the quad object
// (guest 0x800d6f94). The quad is fixed to the screen (no scroll layer); its four corner offsets come
// from a per-variant table in guest RAM. The visibility cull reads the corners and the layer byte it
// writes. Game thread only.
#include <cstdint>

class Core;

namespace kr::title_quad {

inline constexpr std::uint32_t kRoutine = 0x800d6f94;
// Eight halfwords (four corners, dx then dy) per variant.
inline constexpr std::uint32_t kCornerTable = 0x8010fccc;
inline constexpr std::uint32_t kCornerRowSize = 16;
// The halfword the routine copies into the quad at +0x34.
inline constexpr std::uint32_t kQuadTag = 0x8010fd94;

// The native routine: a0 = the quad object. Leaves v0, v1 and a1 as the game's routine does.
void initializeWhiteLogoQuad(Core* core);
// Installs it over the game's routine as "title::initializeWhiteLogoQuad".
void registerOverride(Core& core);

} // namespace kr::title_quad
