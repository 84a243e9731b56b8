#pragma once
// The title selector's previews: one title session per panel, each with its own Game and machine. Only
// the focused preview runs: it boots at its first selector frame in focus, steps once per selector frame, is
// heard through the host audio output and shows its picture in its panel; the others are paused and
// muted, and no preview ever gets the player's input. Each panel also keeps its logo: the one saved on
// disk until the preview's own title screen shows one, seen at two consecutive steps, which is then saved
// and shown instead. A confirmed choice discards every preview and starts the title fresh as the
// foreground session. Main thread only.
#include "psx/host/picker_content.h"
#include "psx/host/presented_picture.h"
#include "psx/host/saved_logo.h"
#include "psx/host/session_services.h"
#include "psx/host/title_session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Core;

namespace psx::host {

class PanelSessions {
public:
    PanelSessions(const TitleCatalog& catalog, const PickerContent& content, SessionServices& services);
    ~PanelSessions();
    PanelSessions(const PanelSessions&) = delete;
    PanelSessions& operator=(const PanelSessions&) = delete;

    int count() const { return static_cast<int>(content.panels.size()); }
    int focused() const { return focused_; }
    // The panel's session; null outside the panels and after confirm().
    TitleSession* session(int i);
    const TitleSession* session(int i) const;
    // The preview shows a picture of its own.
    bool panelReady(int i) const;
    // What the preview last presented while ready; empty otherwise.
    PresentedPicture picture(int i) const;
    // The panel's logo; none while the running preview shows its own.
    const PanelLogo* logo(int i) const;
    void takeLogo(int i, TitleSession& session);

    void focus(int i);
    // Steps wrap around both ways.
    void step(int delta);
    // The focused preview's machine once it has booted; none before or without panels.
    Core* focusedMachine();
    // Boots the focused preview when it never tried, then steps it once; the display fields that step
    // advanced, 0 when it did not step.
    std::uint64_t advance();
    // The focused panel's title as a fresh foreground session routed to the window; none without panels.
    std::unique_ptr<TitleSession> confirm();
    std::uint64_t executedInstructions(int i) const;
    std::string summary() const;
    void report() const;

    const TitleCatalog& catalog;
    const PickerContent& content;
    SessionServices& services;

private:
    std::vector<std::unique_ptr<TitleSession>> sessions_;
    std::vector<bool> bootTried_;
    std::vector<std::unique_ptr<PanelLogo>> logos_;
    std::vector<bool> logoKept_;
    std::vector<bool> logoSeen_;
    int focused_ = 0;
};

} // namespace psx::host
