/*
 * Builds the list of titles with the state of each one's executable, by running file selection on
 * every identity's default path. The five selection kinds are folded into three availability
 * states, and selection's own detailed text is replaced by a short line for display. Each entry
 * refers to its identity instead of copying it, so the identities must outlive both the probe and
 * its results.
 */
#include "psx/host/title_availability.h"

#include "psx/host/title_selection.h"

namespace psx::host {

TitleAvailabilityProbe::TitleAvailabilityProbe(std::filesystem::path root,
                                               std::span<const TitleIdentity> identities)
    : root_(std::move(root)), identities_(identities) {}

std::vector<TitleAvailability> TitleAvailabilityProbe::probe() const {
    std::vector<TitleAvailability> entries;
    entries.reserve(identities_.size());
    for (const TitleIdentity& identity : identities_) {
        // The size is read before the entry is added, so the first entry gets index 0 and each
        // index equals the catalog position.
        TitleAvailability& entry = entries.emplace_back(
            TitleAvailability{identity, entries.size(), identity.defaultExecutable(root_)});
        // Selection looks the title up again by the path's file name and takes the first identity
        // with that serial, so serials must be unique within the catalog.
        SelectionResult selection = selectExecutableFile(entry.path, identities_);
        switch (selection.kind) {
        case SelectionKind::selected:
            entry.state = AvailabilityState::authenticated;
            entry.bytes = std::move(selection.bytes);
            break;
        case SelectionKind::unreadable:
            entry.state = AvailabilityState::notProvisioned;
            entry.text = "Not provisioned";
            break;
        // A wrong size, header, digest or start-up judgement arrives as mismatch, and all three
        // kinds mean that a file name or file was judged and refused.
        case SelectionKind::unsupported:
        case SelectionKind::notPsxExe:
        case SelectionKind::mismatch:
            entry.state = AvailabilityState::identityMismatch;
            entry.text =
                "Identity mismatch: the provisioned executable is not " + std::string(identity.serial);
            break;
        }
    }
    return entries;
}

} // namespace psx::host
