#pragma once
// The game's display initialisation (guest 0x800185f8), natively: it runs the game's own ResetGraph,
// ClearImage, DrawSync and SetDispMask and then the draw-environment step once per display buffer, each
// at its guest address with the arguments and return address the guest routine gives it, and does the
// rest of the routine (its stack frame, register moves and stores) itself, charging the routine's own
// instructions in the pieces before each call and after the last. Game thread only, inside guest execution.
#include <cstdint>

class Core;

namespace kr::display_init {

inline constexpr std::uint32_t kRoutine = 0x800185f8;
// The game's routines the initialisation calls.
inline constexpr std::uint32_t kResetGraph = 0x800e9d4c;
inline constexpr std::uint32_t kClearImage = 0x800ea3a0;
inline constexpr std::uint32_t kDrawSync = 0x800ea20c;
inline constexpr std::uint32_t kSetDispMask = 0x800ea170;
inline constexpr std::uint32_t kPutDrawEnv = 0x800e9424;
// The two 160-byte display buffers and the copies of their first five words.
inline constexpr std::uint32_t kBuffer0 = 0x80166c10;
inline constexpr std::uint32_t kBuffer1 = 0x80166cb0;
inline constexpr std::uint32_t kBuffer0Copy = 0x801395a8;
inline constexpr std::uint32_t kBuffer1Copy = 0x801395bc;

// One step: reads its arguments from the guest registers and leaves its results there.
using Step = void (*)(Core* core);

// The re-expression over the five steps; a null Core, Game or step aborts, naming the step, before
// anything changes.
void initialize(Core* core, Step resetGraph, Step clearImage, Step drawSync, Step setDisplayMask,
                Step publishEnvironment);
// Installs the routine over kRoutine as "display_init::initialize", its steps the game's own routines.
void registerOverride(Core& core);

} // namespace kr::display_init
