#pragma once
// Which probed titles become the title selector's panels, and lookups by title slug for the selector's
// verbs. Every startable title gets a panel in catalog order, unless the player's title list
// (ZENTRIX_PICKER_TITLES) has any entry, in which case only the startable titles it names do, still in
// catalog order. Slugs compare exactly. Main thread only.
#include "psx/host/title_availability.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::host {

class PickerContent {
public:
    PickerContent(std::span<const TitleAvailability> titles, std::span<const std::string_view> wanted);

    // The i-th probed title; std::out_of_range outside them.
    const TitleAvailability& title(int i) const;
    // The title of panel p; std::out_of_range outside the panels.
    const TitleAvailability& panelTitle(int p) const;
    // The first panel whose title's slug is exactly `slug`, else -1.
    int panelOf(std::string_view slug) const;
    // The startable probed title with that slug (panel or not), or null with the reason in `reason`.
    const TitleAvailability* findAvailable(std::string_view slug, std::string& reason) const;
    // One line per probed title: slug, serial, "available" or "disabled (reason)".
    std::string listing() const;

    int panelCount() const { return static_cast<int>(panels.size()); }

    std::span<const TitleAvailability> titles;
    // Indices into `titles`, one per panel in panel order.
    std::vector<int> panels;
};

// The player's title list split at commas, blanks and tabs, empty pieces dropped; views into `text`.
std::vector<std::string_view> splitTitleList(std::string_view text);

// A probed title can be started: its executable passed title selection.
inline bool startable(const TitleAvailability& title) {
    return title.state == AvailabilityState::authenticated;
}

} // namespace psx::host
