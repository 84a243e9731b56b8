#pragma once
// Kestrava's VSync and its display field, owned by the title. On the console the game waits for fields in
// the libetc routine VSync and is driven by the VBLANK interrupt, whose handler advances a field counter in
// RAM. Here deliverField is the field: once per main-loop step it runs the game's own VBLANK handler as an
// interrupt would, then hands the field to the pad service, the sound pump and the frame presenter.
// serveVSync replaces VSync: queries are answered at once, and a field wait inside a guest task becomes
// field yields of that task's coroutine followed by a frame-boundary exit that ends the task's turn. A wait
// anywhere else is refused: the main loop's own wait is the frame driver's, never executed.
//
// Every address here was measured in the game's boot executable. Game thread, or a task coroutine while
// it holds control.
#include <cstdint>

class Core;

namespace kr::bios_threads {
class Service;
}

namespace kr::vsync {

inline constexpr std::uint32_t kVSync = 0x800e4db0;
// The VBLANK field counter the handler advances.
inline constexpr std::uint32_t kVblankCounter = 0x8011dc50;
// The game's interrupt-class handlers, class 0 (VBLANK) first.
inline constexpr std::uint32_t kSetInterruptTable = 0x8011cb98;
inline constexpr std::uint32_t kIrqClassCount = 11;
// The class-0 handler the game registers at boot; named in messages only.
inline constexpr std::uint32_t kVblankHandler = 0x800e56fc;
// Words of libetc's VSync state: where the GPU status and the hsync counter are read, the hsync count and
// the field at the last wait.
inline constexpr std::uint32_t kGpuStatusPointer = 0x8011cb84;
inline constexpr std::uint32_t kHsyncCounterPointer = 0x8011cb88;
inline constexpr std::uint32_t kHsyncBaseline = 0x8011cb8c;
inline constexpr std::uint32_t kLastVSyncField = 0x8011cb90;
inline constexpr std::uint32_t kIrqCensusStride = 64;

// Installs serveVSync over the game's VSync.
void registerOverrides(Core& core);
// The override: a0 is the mode, r31 the caller's return address; the answer is in v0.
void serveVSync(Core* core);
// One display field: the VBLANK handler, the pad service, the sound pump and one frame commit.
void deliverField(Core& core);
// One field yield of the running task: r31 must still be `ra`; when main next switches to the task, v0
// is 0.
void yieldField(Core& core, unsigned ra, kr::bios_threads::Service& threads);
// Every 64th field: which interrupt classes have handlers, and whether each lies in a code image.
void censusIrqTable(Core* core, unsigned field);

// VSync calls with mode 0 and above that found the GPU status retrace bit set, and all of them; for the
// process.
std::uint32_t retraceGateHits();
std::uint32_t vsyncCalls();

} // namespace kr::vsync
