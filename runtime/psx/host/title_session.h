#pragma once
// One run of one catalog title: builds the title's Game, boots it (disc, executable, devices, the title's
// native overrides, the frame loop, the guest start), steps it one display field at a time, decides when
// the run ends and says why with an end code, and tears the machine down with the run-end report.
//
// The product host runs one foreground session at a time and steps it until it holds an end code. A
// panel session (a preview inside a selector panel) never presents at boot, ignores quit requests and
// the run budget, and leaves no report. Main thread only.
#include "psx/host/presented_picture.h"
#include "psx/host/session_services.h"
#include "psx/host/title_availability.h"
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <memory>

class Core;
class Game;

namespace psx::render {
struct PaneHost;
}

namespace psx::host {

class TitleSession {
public:
    enum class Role : std::uint8_t { panel = 0, foreground = 1 };

    // 0 while the session runs; the first end condition that holds is kept for good.
    enum class EndCode : std::uint8_t {
        running = 0,
        returnToSelector = 1,
        guestEnded = 2,
        budgetReached = 3,
        quit = 4,
        notStarted = 5, // never stored: what the host's run loop answers when boot fails
        drawFault = 6,
    };

    TitleSession(const TitleCatalog& catalog, const TitleAvailability& availability, Role role,
                 bool selectorHosted, SessionServices& services);
    ~TitleSession();
    TitleSession(const TitleSession&) = delete;
    TitleSession& operator=(const TitleSession&) = delete;

    // True when the session is booted, also when it already was.
    bool boot();
    // One host step; nothing unless booted, not paused and still running.
    void step();
    // Tests the end conditions in their fixed order and keeps the first that holds.
    bool endRequested(Game& game);
    // The REPL's gate before a step of the foreground session; false once it ended the run.
    bool replGrantsStep(Game& game);
    // Makes the booted Game the holder of the debug endpoint when nobody else holds it; a refusal is
    // logged. False before boot.
    bool claimDebugEndpoint();

    bool booted() const { return booted_; }
    bool returnRequested() const;
    // The booted Game's machine; fatal before boot.
    Core& core();
    // The Game, null before boot started building it.
    Game* game() { return game_.get(); }

    void pause() { paused = true; }
    void resume() { paused = false; }

    // The selector's routing of its sessions: where their pictures go, who composes them, whether they
    // read the player's pads and whether they are heard. Applied at once to a Game that has them, and kept
    // otherwise for boot, which applies them to a selector-hosted session only: a session the selector does
    // not host boots with the Game's own defaults, the window, the pads and the sound. A pane host given
    // before boot moves into the Game's render state there.
    void presentToPane(psx::present::PixelSize size);
    void presentToWindow();
    void setPaneHost(psx::render::PaneHost host);
    void setPlayerInput(bool on);
    void setAudible(bool on);
    // The picture last presented; empty before the session built one.
    PresentedPicture presentedPicture() const;

    const TitleCatalog& catalog;
    const TitleAvailability& availability;
    const Role role;
    const bool selectorHosted;
    SessionServices& services;

    EndCode endCode = EndCode::running;
    bool paused = false;
    std::uint64_t steps = 0;
    std::uint64_t pacedFieldsLastStep = 0;
    // Sticky: a step taken past the title's boot prefix built a picture of an enabled display.
    bool panelReady = false;

private:
    struct Routing;

    bool foreground() const { return role == Role::foreground; }
    // Re-applies the kept picture route to the Game's render state, if there is one.
    void applyPresentRoute();
    void applyRouting();

    std::unique_ptr<Game> game_;
    bool booted_ = false;
    std::unique_ptr<Routing> routing_;
};

} // namespace psx::host
