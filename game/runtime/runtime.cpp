/*
 * Connects the game's start-up, overrides, session and frame driver to the host's runtime
 * interface. Making the frame driver, reporting a run and fetching the state port all go through
 * kr::session, which aborts when the Game holds no session, so the result of createSession must be
 * in place first. The stock services are the Runtime's own members, and the session borrows libcd
 * from them.
 */
#include "runtime/runtime.h"

#include "coop/coop.h"
#include "execution/bios_threads.h"
#include "execution/guest_execution.h"
#include "execution/native_overrides.h"
#include "frame/vsync_sync.h"
#include "frame/frame_driver.h"
#include "input/sequence_skip_overrides.h"
#include "media/movie_cleanup.h"
#include "media/music_stream.h"
#include "media/startup_cd.h"
#include "media/stream_interrupt.h"
#include "media/stream_startup.h"
#include "psx/game/crt0_boot.h"
#include "psx/game/game.h"
#include "render/background_overrides.h"
#include "render/display_init.h"
#include "render/gpu_timeout.h"
#include "render/hud_overrides.h"
#include "render/layer_objects.h"
#include "render/vram_rect_queue.h"
#include "runtime/catalog.h"
#include "runtime/session.h"
#include "tallow/log.h"
#include "title/enhancements.h"
#include "render/cull_overrides.h"
#include "ui/title_quad.h"
#include "widescreen/activity_window.h"
#include "widescreen/view_overrides.h"

namespace kr {

// gameMain relies on the memory and registers that the start-up code prepares, so Crt0Boot runs
// before bootPrefix.
void Runtime::startProgram(Core& core) {
    psx::game::Crt0Boot(kTitleIdentity.entry).run(core);
    tallow::info("boot", "executing the finite prefix of gameMain 0x80012024; kr::frame::FrameDriver owns repetition");
    frame::bootPrefix(core);
}

void Runtime::registerOverrides(Game& game) {
    vsync.bind(game);
    dmaCallbacks.bind(game);
    libcd.bind(game);
    bios_threads::install(game);
    Core& core = game.core;
    display_init::registerOverride(core);
    gpu_timeout::registerOverride(core);
    kr::vsync::registerOverrides(core);
    movie_cleanup::registerOverride(core);
    music_stream::registerOverride(core);
    startup_cd::registerOverride(core);
    stream_interrupt::registerOverride(core);
    stream_startup::registerOverride(core);
    title_quad::registerOverride(core);
    cull::registerOverrides(core);
    activity::registerOverrides(core);
    view_bounds::registerOverrides(core);
    background::registerOverrides(core);
    hud::registerOverrides(core);
    layer_objects::registerOverrides(core);
    sequence_skip::registerOverrides(core);
    coop::registerOverrides(core);
    native_overrides::install(core);
}

// The session keeps a reference to libcd, not a copy, so this Runtime has to outlive the sessions
// it makes.
std::unique_ptr<psx::game::TitleSessionState> Runtime::createSession(Game& game) {
    return std::make_unique<Session>(game.core, libcd);
}

namespace {

// The field services take plain functions; the widescreen controller lives in the session.
void synchronizePresentation(Core& core) {
    // This is the session's WidescreenController, not the Runtime member of the same name, which
    // is a WidescreenPolicy.
    session(core).widescreen.synchronizePresentation(core);
}

void submitFrame(Core& core) {
    session(core).widescreen.submitFrame(core);
}

} // namespace

std::unique_ptr<psx::game::FrameDriver> Runtime::createFrameDriver(Game& game) {
    Session& s = session(game.core);
    const frame::FieldServices services{vsync::deliverField, synchronizePresentation, submitFrame};
    return std::make_unique<frame::FrameDriver>(guest::callWithoutKnownReturn, services, s.movieCleanup,
                                                s.musicStream, s.threads, s.stageWarp);
}

void Runtime::deliverPad(Core& core, const psx::input::PadDelivery& delivery) {
    padBuffers.deliver(core, delivery);
}

// A co-op value of 1 gives two ports, but in a comparison run the gate turns it off and the answer
// is one.
int Runtime::padPorts() const {
    return coopOn() ? 2 : 1;
}

// The VRAM rectangle counters belong to the process and include earlier sessions, while the thread
// census is asked of this core's session.
void Runtime::reportRun(Core& core) const {
    vram_rect::reportCensus("run end");
    session(core).threads.reportCensus("run end");
}

const psx::game::HostIdentity* Runtime::hostIdentity() const {
    return &kHostIdentity;
}

// The kr:: qualifier is needed: the bare name would find this member first and recurse without
// end.
std::span<const psx::game::TitleIntSetting> Runtime::titleIntSettings() const {
    return kr::titleIntSettings();
}

// The pointer leads into the session, so it must not be used once the Game has destroyed that
// session.
psx::state::NativeStatePort* Runtime::nativeState(Core& core) const {
    return &session(core).titleState;
}

} // namespace kr
