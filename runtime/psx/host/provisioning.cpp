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
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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

// The player's words for a disc that cannot serve the title, for the setup screen.
std::string screenWords(const TitleIdentity& identity, MissingReason reason, psx::cd::DiscOrigin origin,
                        const std::string& image) {
    const std::string name(identity.name);
    const std::string file = fs::path(image).filename().string();
    const std::string lead = origin == psx::cd::DiscOrigin::dropIn
                                 ? "The disc image in the working folder (" + file + ")"
                                 : "The disc image chosen before (" + file + ")";
    std::error_code ec;
    switch (reason) {
    case MissingReason::discUnreadable:
        if (!fs::exists(fs::symlink_status(image, ec)))
            return lead + " is not there any more. Choose the " + name + " disc image again.";
        return lead + " could not be read as a disc image. Choose the " + name + " disc image.";
    case MissingReason::discDamaged:
        return lead + " is damaged. Make it again from your " + name + " disc, or choose another.";
    case MissingReason::wrongDisc:
        return lead + " is not a " + name + " disc image. Choose the " + name + " disc image.";
    default:
        return {};
    }
}

// What the disc did when it did not supply the executable, as the sentence a run ends with.
ProvisionReport discFailure(const TitleIdentity& identity, psx::cd::Disc& disc, const SelectionResult& selection,
                            psx::cd::DiscOrigin origin) {
    ProvisionReport report;
    if (!disc.isOpen()) {
        const std::optional<psx::cd::OpenFailure>& failure = disc.openFailure();
        if (!failure) {
            report.reason = MissingReason::noDisc;
            return report;
        }
        report.reason = MissingReason::discUnreadable;
        report.origin = origin;
        report.text = tallow::format(
            "{} cannot start: the disc image {}{} could not be read: {}", identity.name, failure->path,
            failure->origin.empty() ? "" : " (from " + failure->origin + ")", failure->reason);
        report.screen = screenWords(identity, report.reason, origin, failure->path);
        return report;
    }
    report.origin = origin;
    const std::string image = fs::path(disc.imagePath()).filename().string();
    if (!disc.readFault().empty()) {
        report.reason = MissingReason::discDamaged;
        report.text =
            tallow::format("{} cannot start: the disc image {} is damaged ({} could not be read from it)",
                           identity.name, disc.imagePath(), identity.discBootFile);
        report.screen = screenWords(identity, report.reason, origin, disc.imagePath());
        return report;
    }
    report.reason = MissingReason::wrongDisc;
    // The player is told what to do; what the disc held instead goes to the log.
    tallow::info("provision", "{} is not {} ({}): {}", image, identity.name, identity.serial, selection.text);
    report.text = tallow::format("{} is not a {} disc image: choose a disc image made from your own {} disc", image,
                                 identity.name, identity.name);
    report.screen = screenWords(identity, report.reason, origin, disc.imagePath());
    return report;
}

// When the disc's lookup found nothing: a saved choice the saved-path rule refused (the lookup passed over
// it) is what the player can mend, so it is the reason given.
bool refusedSavedChoice(const TitleIdentity& identity, ProvisionReport& out) {
    const SavedDisc::Choice choice = SavedDisc(identity).read();
    if (choice.refusal.empty()) return false;
    out.reason = MissingReason::savedUnusable;
    out.origin = psx::cd::DiscOrigin::savedChoice;
    out.text = tallow::format("{} cannot start: the saved disc choice cannot be used: {}", identity.name,
                              choice.refusal);
    out.screen = "The disc choice saved before cannot be used. Choose the " + std::string(identity.name) +
                 " disc image again.";
    return true;
}

std::string digestOf(std::span<const std::uint8_t> bytes) {
    return tallow::content::sha256_hex(tallow::content::sha256(bytes));
}

// The executable already on file, held against the disc's copy when a disc image is named. A disc that
// cannot supply a copy the title accepts leaves the file as it is and says why in `out`.
ProvisionResult refreshExecutable(const TitleIdentity& identity, const fs::path& executable, ProvisionReport& out) {
    const std::string name(identity.discBootFile);
    SelectionResult disc;
    std::string image;
    {
        TitleDisc titleDisc(identity);
        const psx::cd::DiscSource source = titleDisc.disc().lookup();
        if (source.path.empty()) {
            // The game needs its disc: a refused saved choice with nothing after it is said, not run past.
            refusedSavedChoice(identity, out);
            return ProvisionResult::present;
        }
        disc = selectDiscExecutable(titleDisc.disc(), identity);
        if (!disc.ok()) {
            out = discFailure(identity, titleDisc.disc(), disc, source.kind);
            tallow::info("provision", "kept {}: {}'s disc did not supply {}: {}", executable.string(), identity.name,
                         name, disc.text);
            return ProvisionResult::present;
        }
        image = titleDisc.disc().imagePath();
    }
    std::string error;
    const std::optional<std::vector<std::uint8_t>> onFile = Fs::readFile(executable.string(), error);
    if (onFile && onFile->size() == disc.bytes.size() && digestOf(*onFile) == digestOf(disc.bytes))
        return ProvisionResult::present;

    std::string why;
    if (!onFile) {
        why = error;
    } else {
        const SelectionResult own = selectExecutable(identity.serial, *onFile, std::span(&identity, 1));
        why = own.ok() ? "it is not the " + name + " of " + image : own.text;
    }
    if (!Fs::replaceFile(executable.string(), disc.bytes.data(), disc.bytes.size(), error)) {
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
        return refreshExecutable(identity, executable, out);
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
        const psx::cd::DiscOrigin origin = disc.disc().lookup().kind;
        selection = selectDiscExecutable(disc.disc(), identity);
        if (!selection.ok()) out = discFailure(identity, disc.disc(), selection, origin);
    }
    if (!selection.ok() && out.reason == MissingReason::noDisc && refusedSavedChoice(identity, out))
        return ProvisionResult::missing;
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
        std::error_code ec;
        const fs::path folder = fs::current_path(ec);
        out.screen = tallow::format("The disc image is fine, but {}'s start-up file could not be written to {}{}: "
                                    "{}. Mend that, or start {} from a folder it can write to, then choose the disc "
                                    "image again.",
                                    identity.name, executable.string(),
                                    ec || executable.is_absolute() ? std::string() : " in " + folder.string(), error,
                                    identity.name);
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
    if (text.size() >= kSavedDiscPathLimit)
        return tallow::format("the disc image's path is {} bytes long, and a remembered path holds at most {}; "
                              "move the file to a shorter path and choose it again",
                              text.size(), kSavedDiscPathLimit - 1);
    return {};
}

namespace {

// A refused saved choice is said once per run, naming the file and why: every disc the title opens binds it
// again, and each time the lookup goes on past it.
void warnRefusedChoice(const fs::path& file, const std::string& refusal) {
    static std::mutex lock;
    static auto* warned = new std::set<std::string>;
    {
        std::lock_guard guard(lock);
        if (!warned->insert(file.string() + '\n' + refusal).second) return;
    }
    tallow::warn("disc", "the saved disc path in {} is not used: {}", file.string(), refusal);
}

} // namespace

SavedDisc::SavedDisc(const TitleIdentity& identity) : identity_(identity), file_(identity, "disc-path") {}

SavedDisc::Choice SavedDisc::read() const {
    Choice choice;
    if (!file_.path()) return choice;
    std::ifstream in(*file_.path(), std::ios::binary);
    if (!in) return choice;
    std::string line;
    char c = 0;
    bool ended = false; // the line feed or the file's end came before the read limit
    while (line.size() < kSavedPathReadLimit) {
        if (!in.get(c) || c == '\n') {
            ended = true;
            break;
        }
        line.push_back(c);
    }
    if (!ended && in.peek() != std::char_traits<char>::eof() && in.peek() != '\n') {
        // Only the limit is known of its length, not the length itself.
        choice.refusal = tallow::format("the disc image's path is longer than {} bytes, and a remembered path holds "
                                        "at most {}; move the file to a shorter path and choose it again",
                                        kSavedPathReadLimit, kSavedDiscPathLimit - 1);
        return choice;
    }
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) return choice;
    if (std::string why = unrememberablePath(std::string(trimmed)); !why.empty()) {
        choice.refusal = std::move(why);
        return choice;
    }
    choice.path = std::string(trimmed);
    return choice;
}

std::optional<std::string> SavedDisc::load() const {
    return read().path;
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
    const Choice saved = read();
    if (!saved.refusal.empty()) warnRefusedChoice(*file_.path(), saved.refusal);
    if (saved.path) {
        // The rule keeps a path below the slot's size.
        std::memcpy(disc.savedChoice, saved.path->c_str(), saved.path->size() + 1);
    }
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
