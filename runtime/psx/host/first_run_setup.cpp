#include "psx/host/first_run_setup.h"

#include "psx/host/provisioning.h"
#include "psx/host/title_selection.h"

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

} // namespace psx::host
