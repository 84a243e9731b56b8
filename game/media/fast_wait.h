#pragma once
// Fast disc waits: with the title's fast-wait setting on, the game's two request routines (direct and
// archive) load their data within the one guest call of the request. The game's own request routine runs
// first with its drive commands acknowledged here, then every sector of the request is read straight from
// the disc image and handed to the game's ready callback, which copies it with CdGetSector as it would from
// the drive. The game's loading-presentation wait is removed. What the game does with the data (the
// copying, the archive post-processing, the request's completion state) stays guest code.
//
// The request routines, the CD setups and the loading-presentation wait read the setting at every call
// and, with it off, run the game's own routine. The CdReady, CdControl, CdControlB and CdGetSector policies
// go by the load alone: they and the CD setups run the game's own routine for every call made while no
// synchronous load is active, and a load begins only with the setting on. Every refusal ends the process,
// so no load is left half-done.
//
// Runs on whichever thread runs guest code at the moment (a load runs to its end within one guest call);
// the state lives in the title session.
#include <array>
#include <cstdint>
#include <string_view>

class Core;

namespace kr::fast_wait {

// Phases of the session's synchronous load.
inline constexpr std::uint8_t kIdle = 0;
inline constexpr std::uint8_t kIssuing = 1;
inline constexpr std::uint8_t kDelivering = 2;

inline constexpr std::uint32_t kRawSectorBytes = 2352;
// The first byte after a raw sector's sync pattern: where CdGetSector starts reading.
inline constexpr std::uint64_t kFirstSectorByte = 12;
inline constexpr std::uint32_t kMaxSectorWords = 588;
inline constexpr std::uint32_t kMaxPostprocessCalls = 16;

// The game's data the loads use.
inline constexpr std::uint32_t kRequestTable = 0x800F0E18; // 12-byte entries: LBA, byte count, unused
inline constexpr std::uint32_t kRequestEntryBytes = 12;
inline constexpr std::uint32_t kRequestCount = 256;
inline constexpr std::uint32_t kReadyCallbackWord = 0x8011DD20; // the CD library's data-ready callback
inline constexpr std::uint32_t kRequestState = 0x801406AC;      // 0 idle, 1 issued, 2 complete
inline constexpr std::uint32_t kSetupLba = 0x80137CCC;
inline constexpr std::uint32_t kLocation = 0x80137CF8;
inline constexpr std::uint32_t kSetupWord = 0x80137CEC;
inline constexpr std::uint32_t kRingPending = 0x8013BD40;
inline constexpr std::uint32_t kRingProducer = 0x80137CF0;
inline constexpr std::uint32_t kRingConsumer = 0x80137CF4;

// The game's routines.
inline constexpr std::uint32_t kDirectRequest = 0x80013890;
inline constexpr std::uint32_t kDirectCdSetup = 0x80013968;
inline constexpr std::uint32_t kDirectReadyCallback = 0x80013A20;
inline constexpr std::uint32_t kArchiveRequest = 0x80013AD8;
inline constexpr std::uint32_t kArchiveCdSetup = 0x80013DA8;
inline constexpr std::uint32_t kArchiveReadyCallback = 0x80013E68;
inline constexpr std::uint32_t kArchivePostprocess = 0x80014780;
inline constexpr std::uint32_t kArchiveStatus = 0x8001385C;
inline constexpr std::uint32_t kPublishDirectReady = 0x80013650;
inline constexpr std::uint32_t kLoadingPresentationWait = 0x80013530;
inline constexpr std::uint32_t kIssueLocation = 0x800E61BC;
inline constexpr std::uint32_t kCdReady = 0x800E5D40;
inline constexpr std::uint32_t kCdControl = 0x800E5D90;
inline constexpr std::uint32_t kCdControlB = 0x800E5FF4;
inline constexpr std::uint32_t kCdGetSector = 0x800E6158;

// The session's synchronous load, all 0 at construction. Not part of save states.
struct State {
    std::uint8_t phase = kIdle;
    std::array<std::uint8_t, kRawSectorBytes> sector{};
    std::uint64_t cursor = 0;
    std::uint32_t request = 0;
    std::uint32_t lba = 0;
    std::uint32_t bytes = 0;
    std::uint32_t sectors = 0;
    std::uint64_t completed = 0;
    std::uint64_t removedWaits = 0;
};

// A game routine run natively: arguments and results in the guest registers.
using Routine = void (*)(Core* core);
// The game's own routine behind an override; answers its v0.
using Super = unsigned (*)(Core* core);

// One of the game's request routines.
struct SynchronousLoad {
    Routine issuer = nullptr;        // the game's own request routine, run to its return
    Routine readyCallback = nullptr; // the request's guest ready callback
    Routine postprocess = nullptr;   // the archive post-processing; none for a direct request
    std::uint32_t expectedCallback = 0;
    std::string_view name;
};

// Whether the fast-wait setting is on (through the enhancement gate).
bool enabled();

// The request routines: a0 holds the request id.
void load_synchronously(Core* core, const SynchronousLoad& load);
// The CD setups; the services are the game's issue-location, CdReady, CdControl, callback-publication and
// archive-status routines.
void direct_cd_setup(Core* core, Super super, Routine issueLocation, Routine cdReady, Routine cdControl,
                     Routine publishReady);
void archive_cd_setup(Core* core, Super super, Routine issueLocation, Routine status, Routine cdReady,
                      Routine cdControl);
void loading_presentation_wait(Core* core, Super super);
// The policies behind CdReady, CdControl/CdControlB and CdGetSector.
void cd_ready(Core* core, Super super);
void cd_control(Core* core, Super super, bool blocking);
void cd_get_sector(Core* core, Super super);

} // namespace kr::fast_wait
