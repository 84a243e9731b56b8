/*
 * Binds native handlers to guest addresses and gives those handlers a way back to the guest code
 * they cover. Two templates make that link: original runs the game's own body with its override
 * passed by, while guestRoutine enters an address as a guest call that an installed override still
 * answers. The handlers mostly pass instances of these as callbacks to the widescreen, fast_wait
 * and CD control code, which works out the actual result. The bindings take effect once install
 * has run on the machine.
 */
#include "execution/native_overrides.h"

#include "execution/guest_execution.h"
#include "media/cd_control_boundary.h"
#include "media/cd_controller.h"
#include "media/fast_wait.h"
#include "media/music_cd.h"
#include "media/stream_interrupt.h"
#include "render/vram_rect_queue.h"
#include "runtime/session.h"

#include "cpu/native_dispatch.h"
#include "cpu/resumable_guest_call.h"
#include "psx/core/core.h"

namespace kr::native_overrides {
namespace {

// The game's own body at an overridden address, its override suppressed, returning to the present r31
// within at most 8 host turns; answers the guest's v0.
template <std::uint32_t kAddress, const char* kOwner>
unsigned original(Core* core) {
    // r31 is read at the moment of this call, so a handler that makes other guest calls first must
    // have the caller's return address back in r31 by then.
    return psx::cpu::callOriginalResumingToReturn(*core, kOwner, kAddress, core->regs.r[psx::cpu::kRa], 8);
}

// The game's routine at an address as a guest call: an override installed there still serves it.
template <std::uint32_t kAddress>
void guestRoutine(Core* core) {
    // Has to finish within the current host turn, unlike original with its 8; any other exit ends
    // the process.
    guest::callWithoutKnownReturn(core, kAddress);
}

// Named arrays are needed because a string literal cannot be a template argument, and original
// takes its owner name as one.
constexpr char kSetGeomOffsetOriginal[] = "projection::SetGeomOffset original";
constexpr char kSetDefDrawEnvOriginal[] = "projection::SetDefDrawEnv original";
constexpr char kDirectRequestOriginal[] = "fast_wait::directRequest original";
constexpr char kDirectCdSetupOriginal[] = "fast_wait::directCdSetup original";
constexpr char kArchiveRequestOriginal[] = "fast_wait::archiveRequest original";
constexpr char kArchiveCdSetupOriginal[] = "fast_wait::archiveCdSetup original";
constexpr char kLoadingWaitOriginal[] = "fast_wait::loadingPresentation original";
constexpr char kCdReadyOriginal[] = "fast_wait::CdReady original";
constexpr char kCdControlOriginal[] = "fast_wait::CdControl original";
constexpr char kCdControlBlockingOriginal[] = "fast_wait::CdControlB original";
constexpr char kCdGetSectorOriginal[] = "fast_wait::CdGetSector original";

std::uint32_t originalSetGeomOffset(Core& core) {
    return original<kSetGeomOffset, kSetGeomOffsetOriginal>(&core);
}
std::uint32_t originalSetDefDrawEnv(Core& core) {
    return original<kSetDefDrawEnv, kSetDefDrawEnvOriginal>(&core);
}

void publishProjection(Core* core) {
    session(*core).widescreen.publishProjection(*core, originalSetGeomOffset);
}

void publishDrawEnvironment(Core* core) {
    session(*core).widescreen.publishDrawEnvironment(*core, originalSetDefDrawEnv);
}

// The request routines run as the loads' issuers.
void issueDirectRequest(Core* core) {
    // Goes through original because runDirectRequest is the override at this address: guestRoutine
    // would enter that handler again instead of the game's body.
    original<fast_wait::kDirectRequest, kDirectRequestOriginal>(core);
}
void issueArchiveRequest(Core* core) {
    original<fast_wait::kArchiveRequest, kArchiveRequestOriginal>(core);
}

// The ready callback is given twice, as a function that runs it and as its guest address. The null
// fills the place where the archive load names its postprocess routine.
void runDirectRequest(Core* core) {
    static constexpr fast_wait::SynchronousLoad kLoad{issueDirectRequest,
                                                      guestRoutine<fast_wait::kDirectReadyCallback>, nullptr,
                                                      fast_wait::kDirectReadyCallback, "direct CD request 0x80013890"};
    fast_wait::load_synchronously(core, kLoad);
}

// The setup body itself runs with its override passed by, but CdReady and CdControl are entered as
// guest calls, so they reach synchronousCdReady and synchronousCdControl once those are installed.
void runDirectCdSetup(Core* core) {
    fast_wait::direct_cd_setup(core, original<fast_wait::kDirectCdSetup, kDirectCdSetupOriginal>,
                               guestRoutine<fast_wait::kIssueLocation>, guestRoutine<fast_wait::kCdReady>,
                               guestRoutine<fast_wait::kCdControl>, guestRoutine<fast_wait::kPublishDirectReady>);
}

void runArchiveRequest(Core* core) {
    static constexpr fast_wait::SynchronousLoad kLoad{
        issueArchiveRequest, guestRoutine<fast_wait::kArchiveReadyCallback>,
        guestRoutine<fast_wait::kArchivePostprocess>, fast_wait::kArchiveReadyCallback,
        "archive CD request 0x80013AD8"};
    fast_wait::load_synchronously(core, kLoad);
}

// The guest routines passed here share one function type, so the compiler cannot catch two of them
// being swapped; keep the order that archive_cd_setup expects.
void runArchiveCdSetup(Core* core) {
    fast_wait::archive_cd_setup(core, original<fast_wait::kArchiveCdSetup, kArchiveCdSetupOriginal>,
                                guestRoutine<fast_wait::kIssueLocation>, guestRoutine<fast_wait::kArchiveStatus>,
                                guestRoutine<fast_wait::kCdReady>, guestRoutine<fast_wait::kCdControl>);
}

void removeLoadingPresentationWait(Core* core) {
    fast_wait::loading_presentation_wait(core, original<fast_wait::kLoadingPresentationWait, kLoadingWaitOriginal>);
}

// A completed stream callback is taken first; when there is one, neither cd_ready nor the game's
// body runs for this call.
void synchronousCdReady(Core* core) {
    if (stream_interrupt::consumeCompletedCallback(*core)) return;
    fast_wait::cd_ready(core, original<fast_wait::kCdReady, kCdReadyOriginal>);
}

// music_cd is asked first, and a true answer ends the call. Otherwise the boundary code receives
// the game's body along with the native control and mode functions.
void synchronousCdControl(Core* core) {
    if (music_cd::serveCdControl(core, stockCdControl)) return;
    cd_control_boundary::control(core, original<fast_wait::kCdControl, kCdControlOriginal>, fast_wait::cd_control,
                                 cd_controller::setMode);
}

void synchronousCdControlBlocking(Core* core) {
    cd_control_boundary::blocking(core, original<fast_wait::kCdControlB, kCdControlBlockingOriginal>, stockCdControl,
                                  fast_wait::cd_control);
}

void synchronousCdGetSector(Core* core) {
    fast_wait::cd_get_sector(core, original<fast_wait::kCdGetSector, kCdGetSectorOriginal>);
}

} // namespace

// Handlers reach one another through these bindings: the CD setups' guest calls to CdReady and
// CdControl get the native versions because those addresses are bound here too.
void install(Core& core) {
    psx::cpu::installNativeOverride(core, kSetGeomOffset, "projection::SetGeomOffset", publishProjection);
    psx::cpu::installNativeOverride(core, kSetDefDrawEnv, "projection::SetDefDrawEnv", publishDrawEnvironment);
    psx::cpu::installNativeOverride(core, fast_wait::kDirectRequest, "fast_wait::directRequest", runDirectRequest);
    psx::cpu::installNativeOverride(core, fast_wait::kDirectCdSetup, "fast_wait::directCdSetup", runDirectCdSetup);
    psx::cpu::installNativeOverride(core, fast_wait::kArchiveRequest, "fast_wait::archiveRequest", runArchiveRequest);
    psx::cpu::installNativeOverride(core, fast_wait::kArchiveCdSetup, "fast_wait::archiveCdSetup", runArchiveCdSetup);
    psx::cpu::installNativeOverride(core, fast_wait::kLoadingPresentationWait, "fast_wait::loadingPresentation",
                                    removeLoadingPresentationWait);
    psx::cpu::installNativeOverride(core, fast_wait::kCdReady, "fast_wait::CdReady", synchronousCdReady);
    psx::cpu::installNativeOverride(core, fast_wait::kCdControl, "fast_wait::CdControl", synchronousCdControl);
    psx::cpu::installNativeOverride(core, fast_wait::kCdControlB, "fast_wait::CdControlB",
                                    synchronousCdControlBlocking);
    psx::cpu::installNativeOverride(core, fast_wait::kCdGetSector, "fast_wait::CdGetSector", synchronousCdGetSector);
    vram_rect::install(core);
    // The CdSync override comes with the CdControl one: the music steps are served by both or by neither.
    music_cd::registerOverrides(core);
}

// Needs the return address in r31 on entry, and skips the completed-callback check that
// synchronousCdReady makes.
unsigned originalCdReady(Core* core) {
    return original<fast_wait::kCdReady, kCdReadyOriginal>(core);
}

// Returns nothing itself, so a caller that wants the routine's answer reads v0 from the register
// file.
void cdReady(Core* core) {
    guestRoutine<fast_wait::kCdReady>(core);
}

} // namespace kr::native_overrides
