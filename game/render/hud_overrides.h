#pragma once
// The game's HUD pass, replaced: the game's own pass runs, player two's HUD is drawn after it (when
// shown), and then the packets both appended are anchored at the edges of the presented picture. Game
// thread only.
#include <cstdint>

class Core;

namespace kr::hud {

inline constexpr std::uint32_t kHudPass = 0x80024e70;

// The native routine at kHudPass.
void hudPass(Core* core);
// Installs it as "hud::hudPass".
void registerOverrides(Core& core);

} // namespace kr::hud
