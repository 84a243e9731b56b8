#pragma once
// The title selector: a window of up to eight slanted panels side by side, one per title PickerContent gives
// a panel, each with a live preview of its title under the title's logo. Left and Right move the selection;
// the selected panel takes the selected share (wider, by default) and runs its preview with sound; Start or
// Cross confirms it, whereupon the previews are discarded and the chosen title is handed back to boot fresh
// into the window.
//
// The selector owns a Game of its own over the PickerRuntime: it boots no guest program but gives the
// window presentation, the overlay menu, the selector's own pad (live input only) and the frame pacer,
// while the previews run in Games of their own. Main thread only.
#include "psx/host/panel_sessions.h"
#include "psx/host/picker_content.h"
#include "psx/host/picker_layout.h"
#include "psx/host/picker_runtime.h"
#include "psx/host/session_services.h"
#include "psx/host/title_session.h"

#include <cstdint>
#include <memory>
#include <vector>

class Game;

namespace psx::host {

class PickerSession {
public:
    enum class Outcome : std::uint8_t { Confirmed = 0, Ended = 1, DrawFault = 2 };

    struct Result {
        Outcome outcome = Outcome::Ended;
        // Set only for a confirmed choice: the chosen title, not yet booted.
        std::unique_ptr<TitleSession> session;
    };

    PickerSession(PickerRuntime& runtime, const TitleCatalog& catalog, const PickerContent& content,
                  SessionServices& services);
    ~PickerSession();
    PickerSession(const PickerSession&) = delete;
    PickerSession& operator=(const PickerSession&) = delete;

    Result run();
    // Composes the selector's picture from every panel's preview and logo.
    void build(const PickerLayout& layout);
    // Hands the pane host to the focused panel's session.
    void attachPaneHost(const PickerLayout& layout);
    // The panel to confirm this frame, or -1.
    int serviceInput(PickerLayout& layout);

    PanelSessions& panelSessions() { return *sessions; }
    // The selector's own Game; null outside run().
    Game* selectorGame() { return game.get(); }

    // Composites built so far: one a finished selector frame, or one for each picture the focused preview
    // builds in it.
    std::uint64_t composites = 0;

    PickerRuntime& runtime;
    const TitleCatalog& catalog;
    const PickerContent& content;
    SessionServices& services;

private:
    Result runFrames(PickerLayout& layout);

    std::unique_ptr<Game> game;
    PickerPanes panes;
    std::unique_ptr<PanelSessions> sessions;
    std::vector<PanelSource> sources;
    bool builtThisFrame = false;
    std::int32_t paneHostPanel = -1;
};

} // namespace psx::host
