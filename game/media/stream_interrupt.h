#pragma once
// The streaming library's sector completion (StCdInterrupt, 0x800E84D8), called from the CD library's
// data-ready callback with the completed interrupt code and result. The game's own code runs, inside a
// completion scope: while the scope is open, the one nonblocking CdReady the routine makes (returning to
// 0x800E856C) is answered natively instead of from the drive: from the result the CD library parked for
// CdReady when there is one, otherwise from the completed result.
//
// The scope is per host thread: a scope opened on a task coroutine is not seen by guest code on another.
class Core;

namespace kr::stream_interrupt {

inline constexpr unsigned kEntry = 0x800E84D8;
// Where the routine's CdReady returns to.
inline constexpr unsigned kCdReadyReturn = 0x800E856C;

// Runs the routine's own guest code to its return.
using GuestBody = void (*)(Core& core);

// The completion over an injected guest body; the scope closes however the body is left.
void run(Core& core, GuestBody body);
// The override entry: the game's own routine as the body.
void run(Core* core);
// Installs the override entry at kEntry.
void registerOverride(Core& core);

// First say on the game's CdReady: true when the call is the completion routine's own and was answered
// (v0 and the 8 result bytes set, the parked code or the ready flag cleared); false when it is any other
// CdReady, and nothing changed.
bool consumeCompletedCallback(Core& core);

} // namespace kr::stream_interrupt
