#pragma once
// The game's pad routine, replaced: the game's own body runs first, then, while the briefing-skip setting
// is on (through the enhancement gate), the session's briefing skip edits the pad words it computed. Game
// thread only.
#include <cstdint>

class Core;

namespace kr::sequence_skip {

inline constexpr std::uint32_t kPadRoute = 0x80012328;

// The native routine at kPadRoute.
void padRoute(Core* core);
// Installs it as "sequence_skip::padRoute".
void registerOverrides(Core& core);

} // namespace kr::sequence_skip
