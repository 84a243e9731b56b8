#include "psx/host/first_run_setup.h"

#include "psx/host/provisioning.h"
#include "psx/host/title_selection.h"
#include "tallow/log.h"

namespace psx::host {

std::string FirstRunSetup::judge(const std::filesystem::path& image) const {
    TitleDisc disc(image);
    if (!disc.opened()) return image.filename().string() + " is not a CHD disc image";
    const SelectionResult selection = selectDiscExecutable(disc.disc(), identity_);
    if (!selection.ok())
        return image.filename().string() + " is not " + std::string(identity_.name) + " (" +
               std::string(identity_.serial) + "): " + selection.text;
    return {};
}

std::string FirstRunSetup::validate(std::span<const std::filesystem::path> staged,
                                    std::optional<std::filesystem::path>& accepted) const {
    accepted.reset();
    if (staged.size() != 1) return "choose one disc image";
    std::string verdict = judge(staged.front());
    if (verdict.empty()) accepted = staged.front();
    return verdict;
}

FirstRunOutcome FirstRunSetup::run(bool windowAllowed) const {
    if (windowAllowed) {
        tallow::error("setup", "the {} setup screen could not open: {}", identity_.name,
                      "this build has no setup screen");
        return FirstRunOutcome::unavailable;
    }
    tallow::error("setup", "{} has no disc: set {} or ZENTRIX_DISC, or set ZENTRIX_SHOW_WINDOW=1 to choose one",
                  identity_.name, identity_.discEnvVar != nullptr ? identity_.discEnvVar : "ZENTRIX_DISC");
    return FirstRunOutcome::unavailable;
}

} // namespace psx::host
