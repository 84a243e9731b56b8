#pragma once
// The bug-report library: one report becomes one self-contained directory. A caller opens a draft under
// a root directory, writes its attachment files at the paths the draft hands out, adds facts and
// reproduction instructions, and commits the draft with the player's text: "report.json" ("bug-report/1")
// and "README.md" are written, and the directory is renamed from its draft name to one made of the
// creation time and the summary. A draft that is discarded, or destroyed before its commit, is removed
// from disk; drafts a crash left behind are removed by `Draft::pruneAbandoned`.
//
// The library knows nothing of the console or the host. It never logs and never throws on expected
// failures: `open`, `pathFor`, `attach` and `commit` answer a refusal with false or an empty optional and
// one sentence in the caller's error text; a draft's other operations answer nothing (a closed draft
// drops facts and a reproduction, and removal ignores its errors). Strings are byte strings, expected to
// hold UTF-8 and never validated.
// A draft is used from one thread; the library takes no locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bug_report {

enum class AttachmentRole : std::uint8_t { screenshot = 0, reference = 1, reproduction = 2, context = 3 };

// "screenshot", "reference", "reproduction", and "context" for every other value.
const char* roleName(AttachmentRole role);
// The roles shown as pictures: screenshot and reference.
bool isPicture(AttachmentRole role);

struct Attachment {
    std::string file; // one plain file name inside the report directory
    AttachmentRole role = AttachmentRole::context;
    std::string label;
};

struct Fact {
    std::string name;
    std::string value;
};

struct Reproduction {
    std::string summary;
    std::vector<std::string> steps;
    std::string command;
};

struct Report {
    std::string application;
    std::string created; // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::string summary;
    std::string description;
    std::vector<Fact> facts;
    std::vector<Attachment> attachments;
    Reproduction reproduction;
};

// What the player typed into the form.
struct PlayerText {
    std::string summary;
    std::string description;
};

// The two report files, pure functions of the record.
std::string toJson(const Report& report);
std::string toMarkdown(const Report& report);

// The file names no attachment may take.
inline constexpr std::string_view kMarkerFile = ".bug-report-draft";
inline constexpr std::string_view kJsonFile = "report.json";
inline constexpr std::string_view kReadmeFile = "README.md";

// One report on its way to disk. Move-only; open while it holds its state, closed after a commit or a
// discard. Destroying an open draft discards it.
class Draft {
public:
    struct State;

    // Creates the root (with its parents) and a fresh draft directory "<stamp>.draft" (or
    // "<stamp>-<n>.draft") under it, holding the marker file. `now` gives the stamp, in UTC.
    static std::optional<Draft> open(const std::filesystem::path& root, std::string_view application,
                                     std::chrono::system_clock::time_point now, std::string& error);
    // Removes every draft directory directly under `root`; keeps reports, directories without the marker
    // and symbolic links. Every error is ignored.
    static void pruneAbandoned(const std::filesystem::path& root);
    // A directory whose name ends in ".draft" (and is longer than that) and that holds the marker file; a
    // link to one answers true as well, which is why removal looks for a link first.
    static bool isDraftDirectory(const std::filesystem::path& path);

    Draft(Draft&& other) noexcept;
    // Discards this draft's own directory first, then takes the other's.
    Draft& operator=(Draft&& other) noexcept;
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    ~Draft();

    bool isOpen() const { return state_ != nullptr; }
    // Only for an open draft; a closed one answers an empty path and an empty record.
    const std::filesystem::path& directory() const;
    const Report& report() const;

    // Where the caller is to write the attachment `name`: one plain file name that is not reserved.
    // Nothing is created.
    std::optional<std::filesystem::path> pathFor(std::string_view name, std::string& error) const;
    // Records a file the caller has written at `pathFor(name)`.
    bool attach(std::string_view name, AttachmentRole role, std::string_view label, std::string& error);
    void addFact(std::string name, std::string value);
    void setReproduction(Reproduction reproduction);

    // Writes the two report files and renames the directory to "<stamp>-<slug>" (or with "-<n>"); the
    // final directory, or nothing when refused (the draft then stays open and may be committed again).
    std::optional<std::filesystem::path> commit(const PlayerText& text, std::string& error);
    // Removes an uncommitted draft's directory and closes the draft; a closed draft is left alone.
    void discard();

    // The slug of a summary: its ASCII letters and digits lower-cased, each run of other bytes between
    // two of them one "-", at most 48 characters (49 when the last step added "-" and one), else "report".
    static std::string slug(std::string_view summary);

private:
    explicit Draft(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace bug_report
