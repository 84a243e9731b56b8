#pragma once
// The first run of a title whose executable is missing and whose disc was not found, or a later run whose
// saved or found disc can no longer serve: the setup screen (the setup UI's session and view) in which the
// player picks the disc image, the verdict on each image picked, and remembering the accepted one. The
// verdict is selection's whole judgement (the start-up code's among it while the title has no digest
// pinned), so that no choice is saved that the start would refuse. Main thread only.
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace setup_ui {
class Session;
class View;
} // namespace setup_ui

namespace psx::host {

enum class FirstRunOutcome : std::uint8_t {
    ready = 0,       // a disc was accepted and remembered
    closed = 1,      // closed without a disc
    unavailable = 2, // no window allowed, the screen could not open, or the choice could not be saved
};

// For tests of the setup screen: a look at the screen after each frame it draws with a window.
struct FirstRunTestHooks {
    std::function<void(setup_ui::View&, const setup_ui::Session&)> framed;
};
// Null removes the look.
void setFirstRunTestHooks(const FirstRunTestHooks* hooks);

class FirstRunSetup {
public:
    explicit FirstRunSetup(const TitleIdentity& identity) : identity_(identity) {}

    // Empty when the image at `image` holds this title's executable; otherwise the text to show. Only that
    // file is consulted, never another disc source.
    std::string judge(const std::filesystem::path& image) const;
    // The setup screen's validator: forgets any accepted path, then judges the one staged file and
    // remembers it in `accepted` when its verdict is empty. Zero or several files are refused ("choose
    // one disc image"), and so is a path the saved choice could not hold, before the disc is read.
    std::string validate(std::span<const std::filesystem::path> staged,
                         std::optional<std::filesystem::path>& accepted) const;
    // With a window allowed, the setup screen until the player's disc is accepted (saved as the title's
    // disc: ready) or the window is closed (closed); the player picks each image with the system's file
    // dialog. Without one, the screen (in a build that has one) draws one frame offscreen and the error line
    // says which setting to make (unavailable). A screen that cannot open, or a choice that cannot be saved,
    // is unavailable after its one error line.
    FirstRunOutcome run(bool windowAllowed) const;

private:
    const TitleIdentity& identity_;
};

} // namespace psx::host
