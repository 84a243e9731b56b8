#pragma once
// What the first-run setup decides when a title's executable is missing and its disc was not found: the
// verdict on each disc image the player picks, and the validator the setup screen calls with the files
// the player staged. The screen that shows them belongs to the setup UI. Main thread only.
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace psx::host {

enum class FirstRunOutcome : std::uint8_t {
    ready = 0,       // a disc was accepted and remembered
    closed = 1,      // closed without a disc
    unavailable = 2, // no window allowed, the screen could not open, or the choice could not be saved
};

class FirstRunSetup {
public:
    explicit FirstRunSetup(const TitleIdentity& identity) : identity_(identity) {}

    // Empty when the image at `image` holds this title's executable; otherwise the text to show. Only that
    // file is consulted, never another disc source.
    std::string judge(const std::filesystem::path& image) const;
    // The setup screen's validator: forgets any accepted path, then judges the one staged file and
    // remembers it in `accepted` when its verdict is empty. Zero or several files are refused.
    std::string validate(std::span<const std::filesystem::path> staged,
                         std::optional<std::filesystem::path>& accepted) const;
    // The setup for a title whose executable is missing. Without a window it explains which setting to
    // make. This build has no setup screen, so with a window allowed the screen cannot open either; both
    // answer `unavailable` after one error line.
    FirstRunOutcome run(bool windowAllowed) const;

private:
    const TitleIdentity& identity_;
};

} // namespace psx::host
