#pragma once
// The game's four on-screen tests and its object draw pass, replaced. Each test gives the object the
// game's own answer (against the 4:3 picture) and remembers the objects that only the presented picture
// shows; the draw pass marks those on screen while the game's pass runs, and only then, so that they are
// drawn into the margins. Game thread only.
#include <cstdint>

class Core;

namespace kr::cull {

inline constexpr std::uint32_t kIsOnScreenTight = 0x8002b288;
inline constexpr std::uint32_t kOnScreenWide = 0x8002b3c0;
inline constexpr std::uint32_t kOnScreenParametric = 0x8002b318;
inline constexpr std::uint32_t kQuadOnScreen = 0x800d46f4;
inline constexpr std::uint32_t kObjectDrawPass = 0x80023db8;

// Point tests of the object at a0 with margins 32 and 32, 96 and 80, or a1 and a2.
void isOnScreenTight(Core* core);
void onScreenWide(Core* core);
void onScreenParametric(Core* core);
// The corner test of the quad object at a0.
void quadOnScreen(Core* core);
// The game's object draw pass with the widened objects raised around it.
void objectDrawPass(Core* core);

// Installs the five in that order.
void registerOverrides(Core& core);

} // namespace kr::cull
