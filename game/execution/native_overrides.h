#pragma once
// The last group of the title's native overrides: the small entries that compose other parts of the
// title layer (the projection entries of the widened picture; the fast-wait entries over the game's two
// request routines, their CD setups, its loading-presentation wait and its CdReady, CdControl, CdControlB
// and CdGetSector), then the VRAM queue's entries and the music CD steps' CdSync, installed in their fixed
// order after every other module's overrides. Emulation thread only.
class Core;

namespace kr::native_overrides {

inline constexpr unsigned kSetGeomOffset = 0x800e90c8;
inline constexpr unsigned kSetDefDrawEnv = 0x800e9354;

// Registers the projection entries, the fast-wait entries, the VRAM queue's three entries and the CdSync
// entry.
void install(Core& core);

// The game's own CdReady body, its override passed by, returning to the present ra; answers v0.
unsigned originalCdReady(Core* core);
// The game's CdReady as a guest call, which the CdReady override serves.
void cdReady(Core* core);

} // namespace kr::native_overrides
