#pragma once
// Supplying a title's boot executable as a plain file before it boots, from the title's disc image, and
// the player's remembered disc choice ("disc-path" in the title's per-user directory) that every disc the
// title opens is told about. Per-user files are replaced through a ".pending" sibling and a rename, so a
// failed write never leaves a half-written file under the real name. Main thread only.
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
    present = 0,   // the file already exists and no disc says otherwise (selection judges it later)
    extracted = 1, // written from the disc just now, or written again over a copy that differed
    missing = 2,   // absent and could not be supplied
};

// Why provisioning could not supply the executable, or why the disc named cannot serve the title, for the
// line a run ends with.
enum class MissingReason : std::uint8_t {
    none = 0,
    noDisc = 1,         // nothing names a disc image: the first-run setup's case
    noBootFile = 2,     // the title names no executable on its disc
    discUnreadable = 3, // the image that was named does not open
    discDamaged = 4,    // it opened, but sectors the executable needs do not decode
    wrongDisc = 5,      // it holds no executable of this title (or one its start cannot perform)
    notWritten = 6,     // the executable could not be written
    savedUnusable = 7,  // the saved disc choice breaks the saved-path rule (unrememberablePath) and
                        // nothing after it in the disc's lookup names a disc
};

struct ProvisionReport {
    MissingReason reason = MissingReason::none;
    // The sentence to end the run with; empty with none, noDisc and noBootFile.
    std::string text;
    // What named the disc that failed; the saved choice for savedUnusable.
    psx::cd::DiscOrigin origin = psx::cd::DiscOrigin::none;
    // The failure in the player's words, handed to the setup screen as why it comes again; empty when
    // `text` is.
    std::string screen;

    // A disc the player chose before, or one found in the working directory, failed: choosing another on
    // the setup screen mends it (a disc variable would still win over a new choice). An executable that
    // could not be written is not mended by another disc.
    bool choosable() const {
        return reason != MissingReason::none && (origin == psx::cd::DiscOrigin::savedChoice ||
                                                 origin == psx::cd::DiscOrigin::dropIn);
    }
};

// Never throws or aborts: every failure is a line on "provision" and `missing`, with the reason in
// `report` when one is given. An existing executable is compared with the disc's copy when a disc image is
// named (size and digest) and extracted again, replacing it, when the two differ; a named disc that cannot
// supply its copy leaves the file as it is (`present`), and the report says why the disc cannot serve.
// Extraction writes a new file and renames it over the old one. A saved disc choice the saved-path rule
// refuses is passed over by the disc's lookup; only when nothing after it names a disc is it the reason
// reported (savedUnusable).
// An executable that cannot be written is `notWritten`, with the writer's reason in `screen` as well: only
// the player can make room for it, so the setup screen comes back however often it comes.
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

// The one rule for a saved disc choice, at choice, at save and at load: why a disc image path cannot be
// remembered byte for byte in "disc-path" (one line, read back trimmed) and used from the disc's slot: it
// begins or ends with a blank, holds a line break or another control character (a NUL among them), or is
// kSavedDiscPathLimit bytes or longer. Empty when it can.
std::string unrememberablePath(const std::filesystem::path& path);

class SavedDisc {
public:
    explicit SavedDisc(const TitleIdentity& identity);

    // What "disc-path" holds: its first line, trimmed, when the saved-path rule takes it; otherwise no
    // path, and `refusal` says why when the file holds a line the rule refuses. At most a bounded number
    // of bytes is read: anything longer is too long to use anyway.
    struct Choice {
        std::optional<std::string> path;
        std::string refusal;
    };
    Choice read() const;
    // read()'s path: none when absent, unreadable, blank or refused.
    std::optional<std::string> load() const;
    // Logs its outcome on "disc"; false after an error line. A path unrememberablePath refuses is refused
    // and the file left as it was.
    bool save(const std::filesystem::path& path) const;
    // Names the title's disc variable on the disc, puts the saved choice, if usable, in its slot (a refused
    // one leaves the slot empty, so the lookup goes on past it, and is warned about once per run), and,
    // when nothing before the drop-in stage names a disc, picks among several drop-in images the first, by
    // name, that holds this title (else the first by name).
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
    // `quiet`: a probe; a failure to open or decode the image is not logged (see psx::cd::Disc::quiet).
    explicit TitleDisc(const std::filesystem::path& image, bool quiet = false);

    // From an identity with no image yet: runs the disc's default lookup. From a path: whether it opened.
    bool opened();
    psx::cd::Disc& disc() { return disc_; }

private:
    psx::cd::Disc disc_;
    bool fromPath_ = false;
};

} // namespace psx::host
