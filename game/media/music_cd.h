#pragma once
// The CD steps of Kestrava's XA/BGM machine: the game streams its background music under a small state
// machine whose handlers each issue one CdSync and one CdControl. The three handlers below are served
// natively by the native CD library: each call is recognised by its return address, every argument is
// checked against the literal the game's code passes there, and the answer is checked before the guest
// sees it. Every other CdSync runs the game's own routine; every other CdControl goes on to the CdControl
// boundary. The state-7 handler (Setmode for XA streaming) is the music stream's.
//
// Every address here is from DISC_001.01. Runs on whichever thread runs guest code; the tally is touched
// only from there.
#include <array>
#include <cstdint>

class Core;

namespace kr::music_cd {

// One handler of the machine and the two leaf calls it makes.
struct Step {
    std::uint32_t state;
    std::uint32_t handler;
    std::uint32_t syncCall;
    std::uint32_t syncEdge; // syncCall + 8
    std::uint32_t commandCall;
    std::uint32_t commandEdge; // commandCall + 8
    std::uint32_t command;
    std::uint32_t parameter;
    std::uint32_t result;
};

inline constexpr std::uint32_t kStepCount = 3;
inline constexpr std::array<Step, kStepCount> kSteps = {{
    {6, 0x80016E34, 0x80016E40, 0x80016E48, 0x80016E5C, 0x80016E64, 0x0D, 0x80175EE8, 0},          // Setfilter
    {5, 0x80016DAC, 0x80016DB8, 0x80016DC0, 0x80016DE8, 0x80016DF0, 0x15, 0x80139514, 0},          // SeekL
    {1, 0x80016B58, 0x80016B74, 0x80016B7C, 0x80016BA4, 0x80016BAC, 0x1B, 0, 0x80139554},          // ReadS
}};

inline constexpr std::uint32_t kCommandComplete = 2; // CdlComplete
inline constexpr std::uint32_t kCdSyncEntry = 0x800E5D20;
inline constexpr std::uint32_t kCommandEntry = 0x800E5D90; // CdControl
inline constexpr std::uint32_t kMachineState = 0x80139530;
inline constexpr std::uint32_t kMusicActive = 0x80141BD4;
inline constexpr std::uint32_t kError = 0x8013952C;
inline constexpr std::uint32_t kStepTable = 0x800F1AB0;
// The result buffer; its first byte is the drive status the handlers publish.
inline constexpr std::uint32_t kResultBuffer = 0x80139554;

// Offered and served counts, for the debug lines: [0] CdSync offered, [1..3] CdSync served per step,
// [4] CdControl offered, [5..7] CdControl served per step. Never reset.
extern std::array<std::uint32_t, 8> g_tally;

const Step* stepForSyncReturn(std::uint32_t ra);
const Step* stepForCommandReturn(std::uint32_t ra);

// The native library's sync or control: answer in v0.
using StockService = void (*)(Core* core);
// The game's own CdSync; answers v0.
using OwnSync = unsigned (*)(Core* core);

// Serves a CdSync of a step (true) or declines it (false, nothing changed but the offered count).
bool serveCdSync(Core* core, StockService stockSync, OwnSync ownSync);
// Serves a CdControl of a step (true) or declines it.
bool serveCdControl(Core* core, StockService stockControl);

// The CdSync override: a step's call served by the session's native library, any other by the game's own
// CdSync.
void serveCdSyncEntry(Core* core);
// The game's own CdSync, its override passed by, returning to the present ra; answers v0.
unsigned originalCdSync(Core* core);
// Installs serveCdSyncEntry at kCdSyncEntry.
void registerOverrides(Core& core);

} // namespace kr::music_cd
