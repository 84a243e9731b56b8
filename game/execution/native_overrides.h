#pragma once
// The last group of the title's native overrides: the small entries that compose other parts of the
// title layer (the projection entries of the widened picture) and the VRAM queue's entries, installed in
// their fixed order after every other module's overrides. Emulation thread only.
class Core;

namespace kr::native_overrides {

inline constexpr unsigned kSetGeomOffset = 0x800e90c8;
inline constexpr unsigned kSetDefDrawEnv = 0x800e9354;

// Registers the projection entries, then the VRAM queue's three entries.
void install(Core& core);

} // namespace kr::native_overrides
