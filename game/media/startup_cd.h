#pragma once
// Kestrava's CD start-up (the game's routine at 0x80013588) as native code: the game library's
// initialisation calls made one by one with the return addresses the game's own call sites leave in ra,
// the controller reset and the first Setmode (double speed, whole sectors) done natively, and the loader's
// request bytes cleared.
//
// Runs on the thread that runs guest code; no state.
class Core;

namespace kr::startup_cd {

// Makes one guest call of the routine at the address (ra already set).
using Dispatcher = void (*)(Core* core, unsigned entry);
// Resets the emulated controller and publishes the Setmode byte.
using ControllerService = void (*)(Core& core, unsigned char mode);

inline constexpr unsigned kEntry = 0x80013588;
inline constexpr unsigned char kStartupMode = 0xA0;

// The start-up over injected services; aborts without either.
void run(Core& core, Dispatcher dispatcher, ControllerService controller);
// The override entry: each call through the title's guest-call service, the controller reset and Setmode
// done natively.
void run(Core* core);
// Installs the override entry at kEntry.
void registerOverride(Core& core);

} // namespace kr::startup_cd
