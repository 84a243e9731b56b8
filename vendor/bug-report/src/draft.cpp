// Drafts on disk: a draft directory is claimed by creating it, marked as a draft by an empty marker
// file, filled by the caller, and either committed (report files written atomically, the directory
// renamed to a name where nothing lay; the rename refuses to replace what appeared there meanwhile
// wherever the file system can promise that, and is a plain rename elsewhere) or removed. Removal follows
// no symbolic link beneath the root: an entry that is a link is never taken for a draft, so nothing
// behind it is touched.
#include "bug_report/report.h"

#include "tallow/platform.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace bug_report {

struct Draft::State {
    fs::path directory;
    std::string stamp;
    Report report;
};

namespace {

bool writeFile(const fs::path& path, std::string_view bytes, std::string& error) {
    std::string reason;
    if (tallow::platform::write_file_atomically(path, bytes, reason)) return true;
    error = "cannot write " + path.string();
    return false;
}

std::string formatUtc(std::time_t seconds, const char* format) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, n);
}

std::string candidateName(const std::string& base, unsigned n, std::string_view suffix) {
    std::string name = base;
    if (n > 1) {
        name += '-';
        name += std::to_string(n);
    }
    name += suffix;
    return name;
}

// An entry at the path, whatever it is (a dangling link included).
bool entryExists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Renames without replacing what lies at the target. Where the file system cannot promise that, a plain
// rename follows the existence test the caller already made, and may replace an empty directory that
// appeared at the target in between.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A NUL would cut the file's name short of the one report.json records.
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    const fs::path path(name);
    return !path.has_parent_path() && !path.has_root_path();
}

// Removes a draft directory found at `path`, never through a link at `path` or inside the draft.
void removeDraft(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() != fs::file_type::directory) return;
    if (!Draft::isDraftDirectory(path)) return;
    fs::remove_all(path, ec);
}

} // namespace

Draft::Draft(std::unique_ptr<State> state) : state_(std::move(state)) {}

Draft::Draft(Draft&& other) noexcept = default;

Draft& Draft::operator=(Draft&& other) noexcept {
    if (this != &other) {
        discard();
        state_ = std::move(other.state_);
    }
    return *this;
}

Draft::~Draft() {
    discard();
}

std::optional<Draft> Draft::open(const fs::path& root, std::string_view application,
                                 std::chrono::system_clock::time_point now, std::string& error) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        error = "cannot create " + root.string() + ": " + ec.message();
        return std::nullopt;
    }
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    auto state = std::make_unique<State>();
    state->stamp = formatUtc(seconds, "%Y%m%d-%H%M%S");

    // Creating the directory is what claims its name: a name another process took first (in the same
    // second) sends us to the next candidate, so no two drafts ever share a directory.
    for (unsigned n = 1;; ++n) {
        const fs::path candidate = root / candidateName(state->stamp, n, ".draft");
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            state->directory = candidate;
            break;
        }
        const int err = errno;
        if (err == EEXIST) continue;
        error = "cannot create " + candidate.string() + ": " + std::generic_category().message(err);
        return std::nullopt;
    }

    if (!writeFile(state->directory / kMarkerFile, {}, error)) {
        fs::remove_all(state->directory, ec);
        return std::nullopt;
    }
    state->report.application = std::string(application);
    state->report.created = formatUtc(seconds, "%Y-%m-%dT%H:%M:%SZ");
    return Draft(std::move(state));
}

bool Draft::isDraftDirectory(const fs::path& path) {
    const std::string name = path.filename().string();
    constexpr std::string_view suffix = ".draft";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::error_code ec;
    return fs::is_regular_file(path / kMarkerFile, ec);
}

void Draft::pruneAbandoned(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) removeDraft(entry);
}

const fs::path& Draft::directory() const {
    static const fs::path none;
    return state_ ? state_->directory : none;
}

const Report& Draft::report() const {
    static const Report none;
    return state_ ? state_->report : none;
}

std::optional<fs::path> Draft::pathFor(std::string_view name, std::string& error) const {
    if (!state_) {
        error = "this draft was already committed or discarded";
        return std::nullopt;
    }
    if (!isPlainName(name)) {
        error = "attachment name must be one plain file name: '" + std::string(name) + "'";
        return std::nullopt;
    }
    if (name == kReadmeFile || name == kJsonFile || name == kMarkerFile) {
        error = "attachment name is reserved for the report itself: " + std::string(name);
        return std::nullopt;
    }
    return state_->directory / std::string(name);
}

bool Draft::attach(std::string_view name, AttachmentRole role, std::string_view label, std::string& error) {
    const std::optional<fs::path> path = pathFor(name, error);
    if (!path) return false;
    for (const Attachment& a : state_->report.attachments) {
        if (a.file == name) {
            error = "already attached: " + std::string(name);
            return false;
        }
    }
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
        error = "attachment was not written: " + path->string();
        return false;
    }
    state_->report.attachments.push_back({std::string(name), role, std::string(label)});
    return true;
}

void Draft::addFact(std::string name, std::string value) {
    if (state_) state_->report.facts.push_back({std::move(name), std::move(value)});
}

void Draft::setReproduction(Reproduction reproduction) {
    if (state_) state_->report.reproduction = std::move(reproduction);
}

std::string Draft::slug(std::string_view summary) {
    constexpr std::size_t kLongest = 48;
    std::string slug;
    bool gap = false;
    for (const char c : summary) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter) {
            gap = true;
            continue;
        }
        if (gap && !slug.empty()) slug += '-';
        gap = false;
        slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (slug.size() >= kLongest) break;
    }
    return slug.empty() ? "report" : slug;
}

std::optional<fs::path> Draft::commit(const PlayerText& text, std::string& error) {
    if (!state_) {
        error = "this draft was already committed or discarded";
        return std::nullopt;
    }
    if (text.summary.find_first_not_of(" \t\n\r") == std::string::npos) {
        error = "write a one-line summary first";
        return std::nullopt;
    }
    State& s = *state_;
    s.report.summary = text.summary;
    s.report.description = text.description;
    if (!writeFile(s.directory / kJsonFile, toJson(s.report), error)) return std::nullopt;
    if (!writeFile(s.directory / kReadmeFile, toMarkdown(s.report), error)) return std::nullopt;

    const fs::path parent = s.directory.parent_path();
    const std::string base = s.stamp + "-" + slug(text.summary);
    fs::path target;
    for (unsigned n = 1;; ++n) {
        target = parent / candidateName(base, n, "");
        if (entryExists(target)) continue;
        const int err = renameNoReplace(s.directory, target);
        if (err == 0) break;
        // Taken between the test and the rename: the next candidate.
        if (err == EEXIST || err == ENOTEMPTY) continue;
        error = "cannot move the report to " + target.string() + ": " + std::generic_category().message(err);
        return std::nullopt;
    }
    std::error_code ec;
    fs::remove(target / kMarkerFile, ec);
    state_.reset();
    return target;
}

void Draft::discard() {
    if (!state_) return;
    removeDraft(state_->directory);
    state_.reset();
}

} // namespace bug_report
