#pragma once
// The native side of Kestrava's CD transactions: clearing the command state of the game's own CD library,
// resetting the emulated CD-ROM controller the way the title needs it, and handing a Setmode byte to the
// controller. Used by the CD start-up, the movie start and cleanup and the CdControl boundary.
//
// Runs on whichever thread runs guest code at the moment (the game thread or a task coroutine that holds
// the turn); no locks.
class Core;

namespace kr::cd_controller {

// Zeroes the game CD library's pending-command bytes and words, its data-ready callback among them.
void clearCommandState(Core& core);
// Returns the Game's controller to power-on state while keeping its XA stream link and tick source, with
// the title's interrupt-enable mask (7, where the power-on state has 0x1F), and stops every running read:
// the native library's read flags and the XA stream. Aborts on a Core without a Game.
void reset(Core& core);
// Hands a Setmode byte to the Game's controller. Aborts on a Core without a Game.
void setMode(Core& core, unsigned char mode);

} // namespace kr::cd_controller
