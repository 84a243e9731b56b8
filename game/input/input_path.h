#pragma once
// A developer's view of the pad path at one point of a display field: what the host gave, what the pad
// service resolved, whether the BIOS pad driver lets the delivery run, and what the game's pad buffers and
// button words hold. Debug channel "kr-input-path" only; nothing is read when it is off. Game thread only.
class Core;

namespace kr::input_path {

// The game's pad data.
inline constexpr unsigned kPort1Buffer = 0x80166d68;
inline constexpr unsigned kPort2Buffer = 0x8012f46c;
inline constexpr unsigned kHeldButtons = 0x80166c08;
inline constexpr unsigned kPressedButtons = 0x80166c0c;

void observeField(Core& core, const char* label);

} // namespace kr::input_path
