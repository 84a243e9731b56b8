/*
 * Supplies a title's executable from its disc when the file is absent, and remembers the disc
 * image the player chose. provisionExecutable() reads the disc through TitleDisc, whose
 * constructor has SavedDisc::bind() copy the remembered path into the Disc. The choice is kept as
 * one line of text, written by save() and read by both load() and bind(). unrememberablePath()
 * refuses, before writing, paths that this reader would cut, trim or reject.
 */
#include "psx/host/provisioning.h"

#include "psx/host/title_selection.h"
#include "psx/platform/fs_util.h"
#include "tallow/log.h"
#include "tallow/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace psx::host {

namespace fs = std::filesystem;

namespace {

// Comfortably above the saved-choice slot, so that a too-long path is still seen as too long, while a
// "disc-path" file without line feeds cannot make the reader take in an unbounded amount.
constexpr std::size_t kSavedPathReadLimit = 4 * kSavedDiscPathLimit;

// Returns a view into the caller's text, so it is valid only as long as that text. For "  a b\n"
// first is 2 and last is 4, giving the three characters "a b". A NUL byte is not in the set and
// counts as text.
std::string_view trim(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// What the disc named for the title did instead of supplying the executable, as the sentence a run can end
// with; empty when nothing named a disc.
ProvisionReport discFailure(const TitleIdentity& identity, psx::cd::Disc& disc) {
    ProvisionReport report;
    const psx::cd::DiscOrigin origin = disc.origin();
    // The cases run from an image that did not open, through one that opened but had a read fault,
    // to one that was read but did not supply this title's executable. An unopened disc without a
    // recorded failure gives the empty report.
    if (!disc.isOpen()) {
        const std::optional<psx::cd::OpenFailure>& failure = disc.openFailure();
        if (!failure) return report;
        report.origin = origin;
        report.text = tallow::format(
            "{} cannot start: the disc image {}{} could not be read: {}", identity.name, failure->path,
            failure->origin.empty() ? "" : " (from " + failure->origin + ")", failure->reason);
        return report;
    }
    report.origin = origin;
    if (!disc.readFault().empty()) {
        report.text =
            tallow::format("{} cannot start: the disc image {} is damaged ({} could not be read from it)",
                           identity.name, disc.imagePath(), identity.discBootFile);
        return report;
    }
    report.text = tallow::format("{} is not a {} disc image: choose a disc image made from your own {} disc",
                                 fs::path(disc.imagePath()).filename().string(), identity.name, identity.name);
    return report;
}

} // namespace

// Does nothing when the path exists. Otherwise it extracts the boot file and answers `missing` for
// each failure, whether of the disc or of the write; the report tells them apart.
ProvisionResult provisionExecutable(const TitleIdentity& identity, const fs::path& executable,
                                    ProvisionReport* report) {
    ProvisionReport ignored;
    ProvisionReport& out = report != nullptr ? *report : ignored;
    // Cleared first, so a report used for an earlier call cannot carry its old text into this one.
    out = {};
    std::error_code ec;
    const fs::file_status status = fs::status(executable, ec);
    // Existence alone is enough; the contents are not examined here. A status call that fails is
    // handled as if the file were absent.
    if (!ec && fs::exists(status)) return ProvisionResult::present;

    if (identity.discBootFile.empty()) {
        tallow::warn("provision", "{} is missing and {} names no executable on its disc", executable.string(),
                     identity.name);
        return ProvisionResult::missing;
    }
    // Declared outside the block so that the bytes outlive the disc, which is closed before the
    // write. The failure text needs the disc's state and is made inside.
    SelectionResult selection;
    {
        TitleDisc disc(identity);
        selection = selectDiscExecutable(disc.disc(), identity);
        if (!selection.ok()) out = discFailure(identity, disc.disc());
    }
    if (!selection.ok()) {
        tallow::warn("provision", "{} is missing and {}'s disc did not supply it: {}", executable.string(),
                     identity.name, selection.text);
        return ProvisionResult::missing;
    }

    std::string error;
    // Through a file of its own renamed over the path: an existing entry is never rewritten, so a copy cut
    // short under the name by a run that ended mid-write would be kept for good.
    if (!Fs::replaceFile(executable.string(), selection.bytes.data(), selection.bytes.size(), error)) {
        tallow::error("provision", "{}", error);
        // The disc itself served, so only the text is set and the origin keeps its default.
        out.text = tallow::format("{} cannot start: its executable could not be written to {}", identity.name,
                                  executable.string());
        return ProvisionResult::missing;
    }
    tallow::info("provision", "extracted {} from {}'s disc to {}", identity.discBootFile, identity.name,
                 executable.string());
    return ProvisionResult::extracted;
}

// Only works out the path and creates nothing on disk. Without a user-data directory path_ stays
// empty, and replace() answers with an error.
TitleUserFile::TitleUserFile(const TitleIdentity& identity, std::string_view name) {
    if (auto dir = tallow::platform::user_data_directory(identity.userDataSlug))
        path_ = *dir / std::string(name);
}

// Returns the error text, or nullopt on success, so a result that holds a value means failure.
std::optional<std::string> TitleUserFile::replace(std::ios::openmode mode,
                                                  const std::function<void(std::ostream&)>& writer) const {
    if (!path_) return std::string("the title has no user-data directory");
    const fs::path directory = path_->parent_path();
    std::string error;
    if (!tallow::platform::ensure_user_data_directory(directory, error))
        return "cannot create " + directory.string() + ": " + error;

    fs::path pending = *path_;
    // += appends to the file name itself, so "disc-path" becomes "disc-path.pending" in the same
    // directory, where a rename needs no copy across file systems.
    pending += ".pending";
    {
        std::ofstream out(pending, std::ios::out | std::ios::trunc | mode);
        writer(out);
        // Pushes buffered bytes out before the stream is tested; otherwise a full disk might show
        // up only in the destructor, where nothing would notice it. The block then closes the file
        // ahead of the rename.
        out.flush();
        if (!out) return "cannot write " + pending.string();
    }
    if (std::rename(pending.c_str(), path_->c_str()) != 0)
        return "cannot replace " + path_->string() + ": " + std::strerror(errno);
    return std::nullopt;
}

std::string unrememberablePath(const fs::path& path) {
    const std::string& text = path.native();
    // The explicit length of 2 keeps the NUL in the set; as a plain C string the literal would end
    // after the line feed.
    if (text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
        return "the disc image's path holds a line feed or a NUL byte, so it cannot be remembered; rename the "
               "file or its folder and choose it again";
    // The reader trims the line, so a path such as "/discs/a.bin " would come back without its
    // last space and name a different file.
    if (!text.empty() && (trim(text).size() != text.size()))
        return "the disc image's path begins or ends with white space, so it cannot be remembered; rename the "
               "file or its folder and choose it again";
    // The limit includes the terminating NUL, so the longest path accepted is one byte shorter
    // than it.
    if (text.size() >= kSavedDiscPathLimit)
        return tallow::format("the disc image's path is {} bytes long, and a remembered path holds at most {}; "
                              "move the file to a shorter path and choose it again",
                              text.size(), kSavedDiscPathLimit - 1);
    return {};
}

namespace {

// The first line of "disc-path", trimmed, as far as it was read: `cut` when it goes on past the read limit.
struct SavedLine {
    std::string path;
    bool cut = false;
};

// Gives nullopt for a missing file and for a blank first line alike, so callers see both as no
// saved choice.
std::optional<SavedLine> readSavedLine(const std::optional<fs::path>& file) {
    if (!file) return std::nullopt;
    std::ifstream in(*file);
    if (!in) return std::nullopt;
    SavedLine line;
    char c = 0;
    while (in.get(c) && c != '\n') {
        // Tested before the byte is added: a line of exactly kSavedPathReadLimit bytes followed by
        // a line feed is whole, and one more byte marks it as cut.
        if (line.path.size() == kSavedPathReadLimit) {
            line.cut = true;
            break;
        }
        line.path.push_back(c);
    }
    // A cut line is returned untrimmed, since it serves only to let bind() show what it refused.
    if (line.cut) return line;
    line.path = std::string(trim(line.path));
    if (line.path.empty()) return std::nullopt;
    return line;
}

} // namespace

SavedDisc::SavedDisc(const TitleIdentity& identity) : identity_(identity), file_(identity, "disc-path") {}

// Treats a cut line as no choice. The slot size and NUL bytes are checked in bind(), not here.
std::optional<std::string> SavedDisc::load() const {
    std::optional<SavedLine> line = readSavedLine(file_.path());
    if (!line || line->cut) return std::nullopt;
    return std::move(line->path);
}

// An unsuitable path is refused before the file is touched, so an earlier choice stays as it was.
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
    // Cleared ahead of the early returns below, so a missing or refused choice leaves an empty
    // slot rather than an earlier path.
    std::memset(disc.savedChoice, 0, sizeof(disc.savedChoice));
    const std::optional<SavedLine> saved = readSavedLine(file_.path());
    if (!saved) return;
    // >= keeps room for the terminator: a slot of N bytes takes a path of at most N - 1.
    if (saved->cut || saved->path.size() >= sizeof(disc.savedChoice)) {
        tallow::warn("disc", "the saved disc path {}{} is too long to use", saved->path, saved->cut ? "..." : "");
        return;
    }
    // The slot holds a C string: a path cut at its NUL would name another file.
    if (saved->path.find('\0') != std::string::npos) {
        tallow::warn("disc", "the saved disc path {} is not used: it holds a NUL byte", saved->path);
        return;
    }
    // The extra byte copies the terminating NUL along with the path.
    std::memcpy(disc.savedChoice, saved->path.c_str(), saved->path.size() + 1);
}

TitleDisc::TitleDisc(const TitleIdentity& identity) {
    // The SavedDisc can be a temporary because bind() copies the path into the disc's own slot.
    SavedDisc(identity).bind(disc_);
}

TitleDisc::TitleDisc(const fs::path& image) : fromPath_(true) {
    disc_.openImage(image);
}

bool TitleDisc::opened() {
    // For an image given by path the constructor has already made the attempt, so this only
    // reports how it went; for a title's disc the opening happens in the call below.
    if (fromPath_) return disc_.isOpen();
    return disc_.open();
}

} // namespace psx::host
