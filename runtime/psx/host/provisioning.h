#pragma once
// Supplying a title's boot executable as a plain file before it boots, from the title's disc image, and
// the player's remembered disc choice ("disc-path" in the title's per-user directory) that every default
// lookup of the title's disc is told about. Per-user files are replaced through a ".pending" sibling and a
// rename, so a failed write never leaves a half-written file under the real name. Main thread only.
#include "psx/cd/disc.h"
#include "psx/host/title_catalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace psx::host {

enum class ProvisionResult : std::uint8_t {
    present = 0,   // the file (or any entry, a link followed) already exists; selection judges it later
    extracted = 1, // written from the disc just now
    missing = 2,   // absent and could not be supplied
};

// What a `missing` answer means when a disc was named and could not serve (it did not open, did not
// decode, held no executable of this title) or the executable taken from it could not be written: one
// true sentence to end a run with when no setup screen can be shown, where "has no disc" would be false.
// Empty when nothing named a disc, and after `present` or `extracted`.
struct ProvisionReport {
    std::string text;
    // What named the disc.
    psx::cd::DiscOrigin origin = psx::cd::DiscOrigin::none;
};

// Never throws or aborts. Any existing entry at `executable` is `present`, with nothing logged and no disc
// consulted: a wrong file there is not replaced here (selection refuses it when it is run); a link is
// followed, so one that leads nowhere counts as absent. Otherwise the executable is read from the title's
// disc through the disc's default lookup, checked by selection and written through a file of its own
// renamed over the path, so no copy is ever left cut short. Every failure is one warn or error line on
// "provision" and `missing`.
ProvisionResult provisionExecutable(const TitleIdentity& identity, const std::filesystem::path& executable,
                                    ProvisionReport* report = nullptr);

// A file in the title's per-user directory; no path when no per-user directory can be determined.
class TitleUserFile {
public:
    TitleUserFile(const TitleIdentity& identity, std::string_view name);

    const std::optional<std::filesystem::path>& path() const { return path_; }
    // Writes through "<name>.pending" and renames it over the file; the open mode is added to writing with
    // truncation. An empty result means success; otherwise the error text, and the old file is untouched.
    std::optional<std::string> replace(std::ios::openmode mode,
                                       const std::function<void(std::ostream&)>& writer) const;

private:
    std::optional<std::filesystem::path> path_;
};

// Paths this long or longer do not fit the disc's saved-choice slot.
inline constexpr std::size_t kSavedDiscPathLimit = sizeof(psx::cd::Disc::savedChoice);

// Why a disc image path cannot be remembered in "disc-path" (one line, read back trimmed) and come back as
// it was: it holds a line feed or a NUL byte, begins or ends with white space, or is kSavedDiscPathLimit
// bytes or longer. Empty when it can; a tab or a carriage return inside the path comes back unchanged.
std::string unrememberablePath(const std::filesystem::path& path);

class SavedDisc {
public:
    explicit SavedDisc(const TitleIdentity& identity);

    // The first line of "disc-path", trimmed; none when the file is absent, unreadable or blank. Only a
    // bounded number of bytes is read: a longer first line gives none (bind says it is too long).
    std::optional<std::string> load() const;
    // Logs its outcome on "disc"; false after an error line. A path unrememberablePath refuses is refused
    // and the file left as it was.
    bool save(const std::filesystem::path& path) const;
    // Names the title's disc variable on the disc and puts the saved path in its slot; a path too long
    // for the slot, or one holding a NUL byte, is warned about on "disc" and leaves the slot empty.
    void bind(psx::cd::Disc& disc) const;
    // The "disc-path" file; none without a per-user directory.
    const std::optional<std::filesystem::path>& file() const { return file_.path(); }

private:
    const TitleIdentity& identity_;
    TitleUserFile file_;
};

// A disc prepared for provisioning or judging: from the identity (the title's disc variable and the saved
// choice bound, nothing opened yet) or from one explicit image, opened at once.
class TitleDisc {
public:
    explicit TitleDisc(const TitleIdentity& identity);
    explicit TitleDisc(const std::filesystem::path& image);

    // From an identity with no image yet: runs the disc's default lookup. From a path: whether it opened.
    bool opened();
    psx::cd::Disc& disc() { return disc_; }

private:
    psx::cd::Disc disc_;
    bool fromPath_ = false;
};

} // namespace psx::host
