/*
 * Filters the probed titles once, in the constructor, into panels, a list of indices into titles.
 * Panel numbers and title numbers therefore differ: if title 1 of 3 is not startable, panels is
 * {0, 2} and panelTitle(1) is title(2). The titles are only viewed, so their storage must outlive
 * this object and every reference it returns.
 */
#include "psx/host/picker_content.h"

#include "tallow/format.h"

#include <algorithm>
#include <stdexcept>

namespace psx::host {

PickerContent::PickerContent(std::span<const TitleAvailability> titles_,
                             std::span<const std::string_view> wanted)
    : titles(titles_) {
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const TitleAvailability& title = titles[i];
        if (!startable(title)) continue;
        // Names in the list that match no startable title are ignored, so a list made only of such
        // names leaves no panels.
        if (!wanted.empty() &&
            std::find(wanted.begin(), wanted.end(), title.identity.userDataSlug) == wanted.end())
            continue;
        panels.push_back(static_cast<int>(i));
    }
}

const TitleAvailability& PickerContent::title(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= titles.size())
        throw std::out_of_range("picker entry index outside the probed catalog");
    return titles[static_cast<std::size_t>(i)];
}

const TitleAvailability& PickerContent::panelTitle(int p) const {
    if (p < 0 || p >= panelCount())
        throw std::out_of_range("picker panel index outside the panels that exist");
    return title(panels[static_cast<std::size_t>(p)]);
}

int PickerContent::panelOf(std::string_view slug) const {
    for (int p = 0; p < panelCount(); ++p)
        if (panelTitle(p).identity.userDataSlug == slug) return p;
    return -1;
}

const TitleAvailability* PickerContent::findAvailable(std::string_view slug, std::string& reason) const {
    for (const TitleAvailability& title : titles) {
        // The first title with the slug decides, startable or not; the reason is written only when
        // null is returned.
        if (title.identity.userDataSlug != slug) continue;
        if (startable(title)) return &title;
        reason = tallow::format("{} cannot be started: {}", slug, title.text);
        return nullptr;
    }
    reason = tallow::format("unknown title '{}'", slug);
    return nullptr;
}

std::string PickerContent::listing() const {
    std::string text;
    for (const TitleAvailability& title : titles) {
        const bool available = startable(title);
        tallow::format_to(text, "{} {} {}{}\n", title.identity.userDataSlug, title.identity.serial,
                          available ? "available" : "disabled", available ? "" : " (" + title.text + ")");
    }
    return text;
}

std::vector<std::string_view> splitTitleList(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // An end without a separator becomes the text size, so the next start lies past it and the
    // loop stops. For "a, b" the pieces are "a", an empty one between comma and blank, which is
    // dropped, and "b".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

} // namespace psx::host
