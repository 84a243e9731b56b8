#include "psx/game/game.h"

#include "psx/cd/disc_file_reader.h"
#include "psx/hle/bios_libc_leaf.h"
#include "psx/input/host_input.h"
#include "psx/present/render_path.h"
#include "psx/render/render_state.h"
#include "tallow/log.h"

#include <cstdlib>

namespace {

const char* renderPathName(psx::present::RenderPath path) {
    switch (path) {
    case psx::present::RenderPath::record:
        return "record";
    case psx::present::RenderPath::device:
        return "device";
    }
    return "?";
}

} // namespace

Game::Game(psx::game::GameRuntime& runtime_, const psx::config::Config& config_)
    : config(config_), core(runtime_), runtime(runtime_) {
    wireRuntimeMembers();
}

Game::~Game() {
    if (pad.hostInput) pad.hostInput->detachOverlay(&overlay);
    releaseHardwareBindings();
    // A run that never opened its disc (the executable already extracted) still reports, as 0 lookups.
    disc.readReport("disc hunk cache at shutdown");
    memcard.syscallLog().report("at shutdown");
}

void Game::wireRuntimeMembers() {
    core.game = this;
    // No dispatch decision cached before this Game existed may survive it.
    core.dispatchEpoch.bump();

    // The sound pump holds its Game from construction; the field digest is handed it at each field.
    timing.game = this;
    pad.game = this;
    hle.game = this;
    sio0.game = this;
    fmv.game = this;
    overlay.bindGame(this);
    platformHle.game = this;
    memcard.game = this;

    mods.titleSettings = runtime.titleIntSettings();
    mods.init(runtime.interpolates());

    core.renderPath = psx::config::render_path(psx::present::RenderPath::record);
    tallow::info("render", "render path: {}", renderPathName(core.renderPath));

    cdController.reset();
    timing.bindCdcClock(&cdController);
    xa.reset();

    hle.loadExecReader = psx::hle::discFileReader(disc);

    core.mem_w32(psx::hle::kRandSeedAddress, 1, psx::cpu::ExecutableWriteSource::mapped_store);

    cdController.disc = &disc;
    cdController.xa = &xa;
    xa.controller = &cdController;
    xa.disc = &disc;

    // Every device exists and points back here before the title's objects are made, so they may reach
    // any of them from their constructors on; the session state exists before the frame driver.
    session = runtime.createSession(*this);
    frameDriver = runtime.createFrameDriver(*this);
}

void Game::attachRenderDevice(psx::render::RenderDevice& device) {
    renderState.reset();
    renderDevice = &device;
    renderState = std::make_unique<psx::render::RenderState>(*this, device);
}

void Game::releaseHardwareBindings() {
    core.gte.release();
    spu.unbind();
    mdecCore.release();
    xa.releaseSamplePull();
}

psx::game::HostIdentity Game::hostIdentity() const {
    const psx::game::HostIdentity* identity = runtime.hostIdentity();
    return identity != nullptr ? *identity : psx::game::HostIdentity{};
}

bool Game::fastForwarding() const {
    return pad.fastForwarding();
}

psx::game::FrameDriver& Game::requireFrameDriver() const {
    if (frameDriver == nullptr) {
        tallow::error("frame-loop", "the title runtime installed no FrameDriver");
        std::abort();
    }
    return *frameDriver;
}
