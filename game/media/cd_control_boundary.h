#pragma once
// Who serves each call of the game's CdControl (0x800E5D90) and CdControlB (0x800E5FF4) that reaches the
// boundary; the music machine's three step calls to CdControl are served by music_cd before it. Two title
// transactions own a Setmode of their own (the movie cleanup and the music stream's switch to XA
// streaming): theirs goes straight to the emulated controller. A Pause through CdControlB goes to the native
// CD library, so that a drive stop never waits on a load in progress. Everything else goes to the policy
// behind the boundary, which runs the game's own routine unless it serves a synchronous load itself.
//
// Runs on whichever thread runs guest code at the moment; no state, no locks.
class Core;

namespace kr::cd_control_boundary {

// Runs the game's own routine behind the override and answers its v0.
using Super = unsigned (*)(Core* core);
// Serves a call the boundary does not keep: given the game's routine and whether the call is the blocking
// form (CdControlB). Leaves its answer in v0.
using Policy = void (*)(Core* core, Super super, bool blocking);
// The native CD library's control; leaves its answer in v0.
using StockPolicy = void (*)(Core* core);
// Publishes a Setmode byte to the emulated controller.
using SetmodeOwner = void (*)(Core& core, unsigned char mode);

// Return addresses of the two calls whose Setmode the title keeps, and the result address the music
// stream's passes (the movie cleanup's passes none).
inline constexpr unsigned kMovieCleanupSetmodeReturn = 0x80018ECC;
inline constexpr unsigned kMusicStreamSetmodeReturn = 0x80016EC4;
inline constexpr unsigned kMusicStreamSetmodeResult = 0x80139554;

// CdControlB: Pause to the native library, the rest to the policy as the blocking form.
void blocking(Core* core, Super super, StockPolicy stockPolicy, Policy policy);
// CdControl: an owned Setmode to the Setmode owner (v0 = 1, the game's routine not run), the rest to the
// policy. An owned Setmode without a parameter, or with a result address other than its caller's, is
// refused.
void control(Core* core, Super super, Policy policy, SetmodeOwner setmodeOwner);

} // namespace kr::cd_control_boundary
