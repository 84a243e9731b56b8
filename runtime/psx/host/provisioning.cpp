#include "psx/host/provisioning.h"

#include "psx/host/title_selection.h"
#include "psx/platform/fs_util.h"
#include "tallow/log.h"
#include "tallow/platform.h"
#include "tallow/sha.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <system_error>

namespace psx::host {

namespace fs = std::filesystem;

namespace {

// Comfortably above the saved-choice slot, so that a too-long path is still seen as too long, while a
// "disc-path" file without line feeds cannot make the reader take in an unbounded amount.
constexpr std::size_t kSavedPathReadLimit = 4 * kSavedDiscPathLimit;

std::string_view trim(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

} // namespace

namespace {

// What the disc did when it did not supply the executable, as the sentence a run ends with.
ProvisionReport discFailure(const TitleIdentity& identity, psx::cd::Disc& disc,
                            const SelectionResult& selection) {
    ProvisionReport report;
    if (!disc.isOpen()) {
        const std::optional<psx::cd::OpenFailure>& failure = disc.openFailure();
        if (!failure) {
            report.reason = MissingReason::noDisc;
            return report;
        }
        report.reason = MissingReason::discUnreadable;
        report.text = tallow::format(
            "{} cannot start: the disc image {}{} could not be read: {}", identity.name, failure->path,
            failure->origin.empty() ? "" : " (from " + failure->origin + ")", failure->reason);
        return report;
    }
    const std::string image = fs::path(disc.imagePath()).filename().string();
    if (!disc.readFault().empty()) {
        report.reason = MissingReason::discDamaged;
        report.text =
            tallow::format("{} cannot start: the disc image {} is damaged ({} could not be read from it)",
                           identity.name, disc.imagePath(), identity.discBootFile);
        return report;
    }
    report.reason = MissingReason::wrongDisc;
    // The player is told what to do; what the disc held instead goes to the log.
    tallow::info("provision", "{} is not {} ({}): {}", image, identity.name, identity.serial, selection.text);
    report.text = tallow::format("{} is not a {} disc image: choose a disc image made from your own {} disc", image,
                                 identity.name, identity.name);
    return report;
}

std::string digestOf(std::span<const std::uint8_t> bytes) {
    return tallow::content::sha256_hex(tallow::content::sha256(bytes));
}

// The executable already on file, held against the disc's copy when a disc image is named. Equal
// copies are the common case and cost one read of each, without a selection.
ProvisionResult refreshExecutable(const TitleIdentity& identity, const fs::path& executable) {
    const std::string name(identity.discBootFile);
    std::vector<std::uint8_t> fromDisc;
    std::string image;
    {
        TitleDisc disc(identity);
        if (disc.disc().lookup().path.empty()) return ProvisionResult::present;
        if (!psx::cd::readDiscFile(disc.disc(), name.c_str(), fromDisc)) {
            tallow::warn("provision", "kept {}: {}'s disc did not supply {}: {}", executable.string(),
                         identity.name, name, selectDiscExecutable(disc.disc(), identity).text);
            return ProvisionResult::present;
        }
        image = disc.disc().imagePath();
    }
    std::string error;
    const std::optional<std::vector<std::uint8_t>> onFile = Fs::readFile(executable.string(), error);
    if (onFile && onFile->size() == fromDisc.size() && digestOf(*onFile) == digestOf(fromDisc))
        return ProvisionResult::present;

    const SelectionResult disc = selectExecutable(identity.serial, fromDisc, std::span(&identity, 1));
    if (!disc.ok()) {
        tallow::warn("provision", "kept {}: {}'s disc did not supply {}: {}", executable.string(),
                     identity.name, name, disc.text);
        return ProvisionResult::present;
    }
    std::string why;
    if (!onFile) {
        why = error;
    } else {
        const SelectionResult own = selectExecutable(identity.serial, *onFile, std::span(&identity, 1));
        why = own.ok() ? "it is not the " + name + " of " + image : own.text;
    }
    if (!Fs::replaceFile(executable.string(), fromDisc.data(), fromDisc.size(), error)) {
        tallow::error("provision", "{} differs from {}'s disc ({}) and could not be replaced: {}",
                      executable.string(), identity.name, why, error);
        return ProvisionResult::present;
    }
    tallow::info("provision", "{} differed from {}'s disc ({}): extracted {} again from {}",
                 executable.string(), identity.name, why, name, image);
    return ProvisionResult::extracted;
}

} // namespace

ProvisionResult provisionExecutable(const TitleIdentity& identity, const fs::path& executable,
                                    ProvisionReport* report) {
    ProvisionReport ignored;
    ProvisionReport& out = report != nullptr ? *report : ignored;
    out = {};
    std::error_code ec;
    const fs::file_status status = fs::status(executable, ec);
    if (!ec && fs::exists(status)) {
        if (!fs::is_regular_file(status) || identity.discBootFile.empty()) return ProvisionResult::present;
        return refreshExecutable(identity, executable);
    }

    if (identity.discBootFile.empty()) {
        tallow::warn("provision", "{} is missing and {} names no executable on its disc", executable.string(),
                     identity.name);
        out.reason = MissingReason::noBootFile;
        return ProvisionResult::missing;
    }

    SelectionResult selection;
    {
        TitleDisc disc(identity);
        selection = selectDiscExecutable(disc.disc(), identity);
        if (!selection.ok()) out = discFailure(identity, disc.disc(), selection);
    }
    if (!selection.ok()) {
        // Not the player's line: the setup screen, or the sentence the run ends with, says what happened.
        if (out.reason == MissingReason::noDisc)
            tallow::info("provision", "{} is missing and no disc image was found to extract it from",
                         executable.string());
        else
            tallow::info("provision", "{} is missing and {}'s disc did not supply it: {}", executable.string(),
                         identity.name, selection.text);
        return ProvisionResult::missing;
    }

    std::string error;
    if (!Fs::replaceFile(executable.string(), selection.bytes.data(), selection.bytes.size(), error)) {
        tallow::error("provision", "{}", error);
        out.reason = MissingReason::notWritten;
        out.text = tallow::format("{} cannot start: its executable could not be written to {}", identity.name,
                                  executable.string());
        return ProvisionResult::missing;
    }
    tallow::info("provision", "extracted {} from {}'s disc to {}", identity.discBootFile, identity.name,
                 executable.string());
    return ProvisionResult::extracted;
}

TitleUserFile::TitleUserFile(const TitleIdentity& identity, std::string_view name) {
    if (auto dir = tallow::platform::user_data_directory(identity.userDataSlug))
        path_ = *dir / std::string(name);
}

std::optional<std::string> TitleUserFile::replace(std::ios::openmode mode,
                                                  const std::function<void(std::ostream&)>& writer) const {
    if (!path_) return std::string("the title has no user-data directory");
    const fs::path directory = path_->parent_path();
    std::string error;
    if (!tallow::platform::ensure_user_data_directory(directory, error))
        return "cannot create " + directory.string() + ": " + error;

    fs::path pending = *path_;
    pending += ".pending";
    {
        std::ofstream out(pending, std::ios::out | std::ios::trunc | mode);
        if (out) {
            writer(out);
            out.flush();
        }
        if (!out) return "cannot write " + pending.string();
    }
    if (std::rename(pending.c_str(), path_->c_str()) != 0)
        return "cannot replace " + path_->string() + ": " + std::strerror(errno);
    return std::nullopt;
}

std::string unrememberablePath(const fs::path& path) {
    const std::string& text = path.native();
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "the disc image's path holds a line break or another control character, so it cannot be "
                   "remembered; rename the file or its folder and choose it again";
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return "the disc image's path begins or ends with a blank, so it cannot be remembered; rename the file "
               "or its folder and choose it again";
    return {};
}

SavedDisc::SavedDisc(const TitleIdentity& identity) : identity_(identity), file_(identity, "disc-path") {}

std::optional<std::string> SavedDisc::load() const {
    if (!file_.path()) return std::nullopt;
    std::ifstream in(*file_.path());
    if (!in) return std::nullopt;
    std::string line;
    char c = 0;
    while (line.size() < kSavedPathReadLimit && in.get(c) && c != '\n')
        line.push_back(c);
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool SavedDisc::save(const fs::path& path) const {
    if (const std::string why = unrememberablePath(path); !why.empty()) {
        tallow::error("disc", "{} cannot remember its disc: {}", identity_.name, why);
        return false;
    }
    const std::optional<std::string> error =
        file_.replace(std::ios::openmode{}, [&](std::ostream& out) { out << path.native() << '\n'; });
    if (error) {
        tallow::error("disc", "{} cannot remember its disc: {}", identity_.name, *error);
        return false;
    }
    tallow::info("disc", "{} will read its disc from {}", identity_.name, path.string());
    return true;
}

void SavedDisc::bind(psx::cd::Disc& disc) const {
    disc.titleDiscVar = identity_.discEnvVar;
    std::memset(disc.savedChoice, 0, sizeof(disc.savedChoice));
    const std::optional<std::string> saved = load();
    if (!saved) return;
    if (saved->size() >= kSavedDiscPathLimit) {
        tallow::warn("disc", "the saved disc path {} is too long to use", *saved);
        return;
    }
    std::memcpy(disc.savedChoice, saved->c_str(), saved->size() + 1);
}

TitleDisc::TitleDisc(const TitleIdentity& identity) {
    SavedDisc(identity).bind(disc_);
}

TitleDisc::TitleDisc(const fs::path& image) : fromPath_(true) {
    disc_.openImage(image);
}

bool TitleDisc::opened() {
    if (fromPath_) return disc_.isOpen();
    return disc_.open();
}

} // namespace psx::host
