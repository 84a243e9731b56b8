#include "psx/host/title_session.h"

#include "cpu/store_observer.h"
#include "psx/audio/spu.h"
#include "psx/config/config.h"
#include "psx/debug/dbg_server.h"
#include "psx/debug/debug_channel.h"
#include "psx/debug/repl.h"
#include "psx/frame/field_turn.h"
#include "psx/frame/run_end_report.h"
#include "psx/game/game.h"
#include "psx/host/provisioning.h"
#include "psx/input/host_input.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"
#include "psx/state/state_command.h"
#include "tallow/log.h"

#include <cstdlib>

namespace psx::host {

struct TitleSession::Routing {
    bool toPane = false;
    psx::present::PixelSize paneSize;
    psx::render::PaneHost paneHost;
    bool playerInput = false;
    bool audible = false;
};

TitleSession::TitleSession(const TitleCatalog& catalog_, const TitleAvailability& availability_, Role role_,
                           bool selectorHosted_, SessionServices& services_)
    : catalog(catalog_), availability(availability_), role(role_), selectorHosted(selectorHosted_),
      services(services_), routing_(std::make_unique<Routing>()) {}

TitleSession::~TitleSession() {
    if (game_ != nullptr && booted_) {
        game_->core.hostTurnClock.reset();
        if (foreground()) psx::RunEndReport{*game_}.emit(steps);
        services.shell.forgetCore(game_->core);
    } else if (game_ != nullptr) {
        services.shell.forgetCore(game_->core);
    }
    // A pane host the Game never took is let go before the machine it was kept for.
    routing_->paneHost = {};
    game_.reset();
}

void TitleSession::presentToPane(psx::present::PixelSize size) {
    routing_->toPane = true;
    routing_->paneSize = size;
    applyPresentRoute();
}

void TitleSession::presentToWindow() {
    routing_->toPane = false;
    routing_->paneSize = {};
    applyPresentRoute();
}

void TitleSession::applyPresentRoute() {
    if (game_ == nullptr || !game_->renderState) return;
    if (routing_->toPane)
        game_->renderState->presentToPane(routing_->paneSize);
    else
        game_->renderState->presentToWindow();
}

void TitleSession::setPaneHost(psx::render::PaneHost host) {
    if (game_ != nullptr && game_->renderState)
        game_->renderState->setPaneHost(std::move(host));
    else
        routing_->paneHost = std::move(host);
}

void TitleSession::setPlayerInput(bool on) {
    routing_->playerInput = on;
    if (booted_) game_->pad.setPlayerInputSuppressed(!on);
}

void TitleSession::setAudible(bool on) {
    routing_->audible = on;
    if (booted_) game_->audio.output.setClaimed(on);
}

void TitleSession::applyRouting() {
    Game& game = *game_;
    applyPresentRoute();
    if (game.renderState) {
        game.renderState->setPaneHost(std::move(routing_->paneHost));
        routing_->paneHost = {};
    }
    game.pad.setPlayerInputSuppressed(!routing_->playerInput);
    game.audio.output.setClaimed(routing_->audible);
}

PresentedPicture TitleSession::presentedPicture() const {
    if (game_ == nullptr || !game_->renderState || game_->renderState->presentImage() == nullptr) return {};
    const psx::render::RenderState& state = *game_->renderState;
    return {state.presentImage(), state.presentSize(), state.presentSize()};
}

bool TitleSession::returnRequested() const {
    return game_ != nullptr && game_->run.returnRequested;
}

Core& TitleSession::core() {
    if (!booted_) {
        tallow::error("session",
                      "{} asked for its Core before boot() — a session has no machine until it has booted",
                      availability.identity.userDataSlug);
        std::abort();
    }
    return game_->core;
}

bool TitleSession::boot() {
    if (booted_) return true;
    const TitleIdentity& title = availability.identity;
    psx::game::GameRuntime& runtime = catalog.runtime(availability.index);
    if (availability.state != AvailabilityState::authenticated) {
        tallow::error("boot", "{} has no authenticated executable", title.name);
        return false;
    }

    if (game_ != nullptr) services.shell.forgetCore(game_->core);
    game_.reset();
    // The Game is built over the process's render device and host input; the pads' input takes the
    // Game's menu overlay in from the start.
    game_ = std::make_unique<Game>(runtime, services.config);
    Game& game = *game_;
    if (services.device != nullptr) {
        game.attachRenderDevice(*services.device);
        game.audio.renderDevice = services.device;
    }
    game.pad.hostInput = services.input;
    if (services.input) services.input->attachOverlay(&game.overlay);
    game.run.selectorHosted = selectorHosted;
    game.run.panel = role == Role::panel;
    game.productName = catalog.productName();
    game.title = &title;
    game.executablePath = availability.path.string();
    if (selectorHosted) applyRouting();

    SavedDisc(title).bind(game.disc);
    game.disc.open();

    const psx::cpu::PsxExeLoadResult admitted = runtime.admitExecutable(game.core, availability.bytes);
    if (!admitted.error.empty()) {
        tallow::error("boot", "{} refused its executable {}: {}", title.name, availability.path.string(),
                      admitted.error);
        return false;
    }
    tallow::info("boot", "admitted {}: entry 0x{:08X} load 0x{:08X} text 0x{:X} sp 0x{:08X}",
                 availability.path.string(), admitted.image.entryPc, admitted.image.textAddress,
                 admitted.image.textSize, game.core.regs.r[psx::cpu::kSp]);

    psx::config::report_once();

    psx::audio::spu::init();
    services.shell.bindRunningCore(game.core);
    game.audio.init();
    game.pad.init();
    // The card device joins the guest's device table at every boot; its file opens on first use.
    game.memcard.install();

    game.core.regs.r[psx::cpu::kA0] = 1;
    game.core.regs.r[psx::cpu::kA1] = 0;

    runtime.registerOverrides(game);
    game.mods.widescreenAvailable = runtime.cropUiLayers(game.core) != nullptr;

    // A runtime that installed no frame driver cannot run: preparing the frame loop ends the process.
    services.shell.prepareProduct(game);
    // Only one session of the process holds the debug endpoint; a later one takes it here, or when the
    // host starts its run, if it is free by then.
    game.dbgServer.start();
    // A server that cannot listen has said so, the HTTP layer why and the console that it could not, and
    // drives nothing.
    const int port = psx::config::debug_server_port();
    const bool serverDown = foreground() && port > 0 && game.dbgServer.channel->port() == 0;
    psx::cpu::configureStoreObserver(game.core);
    tallow::info("boot", "live control channel {}, store observer armed", port > 0 ? "attached" : "not requested");

    // The played session puts its first picture up before the guest runs. Showing it is start-up
    // progress for the watchdog, not a completed frame. A run with no render device presents nothing.
    if (foreground() && services.device != nullptr) {
        game.presenter.build(psx::present::PresentCompletion::progress);
        game.presenter.show();
    }

    // Without its debug server a run goes on as whatever else drives it (a shown window, the REPL, a pad
    // replay), or ends by itself at a limit: the one set for it, else a hidden run's cap once nothing else
    // drives it.
    if (serverDown) services.budget.debugServerUnavailable();

    runtime.startProgram(game.core);

    // The configured start-up state replaces the machine the program just started, once per process and
    // only in the first foreground session. A machine that could not take it must not run on.
    if (foreground() && services.loadStatePending) {
        services.loadStatePending = false;
        std::string error;
        if (!psx::state::applyConfiguredState(game.core, error)) {
            tallow::error("boot", "{}", error);
            std::exit(1);
        }
    }

    // The boot's own presents are not part of the present series the run-end report judges.
    game.gpuPerf.restartPresentSeries();
    booted_ = true;
    tallow::info("session", "{} ({}) booted{}", title.name, title.serial,
                 paused ? " — paused, waiting in its picker panel" : "");
    return true;
}

bool TitleSession::claimDebugEndpoint() {
    if (!booted_) return false;
    if (game_->dbgServer.claimEndpoint()) return true;
    tallow::warn("host", "another session still holds the debug endpoint; {} cannot claim it",
                 availability.identity.name);
    return false;
}

bool TitleSession::endRequested(Game& game) {
    const TitleIdentity& title = availability.identity;
    if (services.device != nullptr && services.device->latched()) {
        endCode = EndCode::drawFault;
        return true;
    }
    if (game.run.returnRequested) {
        endCode = EndCode::returnToSelector;
        return true;
    }
    if (game.run.guestEnded) {
        tallow::info("session", "{} ended its run after {} step(s)", title.name, steps);
        endCode = EndCode::guestEnded;
        return true;
    }
    if (!foreground()) return false;
    // The window's flag is taken first; the console's is taken only when the window asked for nothing, so a
    // quit asked for both ways leaves the console's set.
    const bool windowQuit = services.quitRequested.exchange(false);
    if (windowQuit || game.dbgServer.quitRequested.exchange(false)) {
        tallow::info("session", "{} was asked to quit after {} step(s)", title.name, steps);
        endCode = EndCode::quit;
        return true;
    }
    // What was asked for but drives nothing stops attending the run, which then takes a hidden run's cap
    // unless something else drives it or a limit is set: a pad replay refused (the pad service drops a
    // refused one before its first frame is delivered), or one that has played out.
    if (services.budget.attendance.padReplay && game.pad.recordReplay.configured() &&
        !game.pad.recordReplay.replayPending()) {
        if (game.pad.recordReplay.replay() == nullptr)
            services.budget.replayRefused();
        else
            services.budget.replayEnded();
    }
    if (services.budget.reached()) {
        tallow::info("session", "{} reached its run budget of {} step(s)", title.name, steps);
        endCode = EndCode::budgetReached;
        return true;
    }
    return false;
}

bool TitleSession::replGrantsStep(Game& game) {
    return game.repl.beforeStep(&game.core, static_cast<unsigned>(steps), Repl::readStdinLine);
}

void TitleSession::step() {
    if (!booted_ || paused || endCode != EndCode::running) return;
    Game& game = *game_;
    if (endRequested(game)) return;
    if (foreground() && game.config.repl && !replGrantsStep(game)) {
        endCode = EndCode::quit;
        return;
    }

    const psx::frame::FieldTurn turn;
    turn.beginField(game.core);
    ++steps;
    const std::uint64_t pacedBefore = game.pacer.pacedFields();
    const bool pastBootPrefix = game.requireFrameDriver().pastBootPrefix();
    const std::uint64_t buildsBefore = game.renderState ? game.renderState->builds() : 0;
    services.shell.step(game.core, static_cast<unsigned>(steps));
    // A panel's picture counts once the title is past its boot prefix and shows a display it built.
    if (!panelReady && pastBootPrefix && game.core.gpuDevice().displayArea().enabled && game.renderState &&
        game.renderState->builds() != buildsBefore)
        panelReady = true;
    if (foreground()) ++services.budget.used;
    turn.endField(game.core, static_cast<unsigned>(steps));
    pacedFieldsLastStep = game.pacer.pacedFields() - pacedBefore;

    endRequested(game);
}

} // namespace psx::host
