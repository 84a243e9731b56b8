#pragma once
// The first-run setup's model: the files a player chooses, placed (copied into a private staging
// directory, or used where they lie), matched against the wanted files, and judged by the caller's
// validator once the set is complete. It knows nothing of what the files are; the caller supplies the
// wording, the wanted files and the verdict. Refusals come back as text and nothing throws to the
// caller. One thread (the caller's) uses a session.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace setup_ui {

struct FileSpec {
    std::string key;
    // The exact name (no folders) a chosen file must have. Empty in a set of exactly one wanted file:
    // any single file or folder is taken.
    std::string file_name;
    std::string label;
};

// The caller's wording and wanted files.
struct Config {
    std::string title;   // screen heading (the window's title is ViewOptions::title)
    std::string message; // lead text under the heading
    std::string hint;    // under the choose button
    std::string footer;
    std::vector<FileSpec> files; // in display order
    bool accept_archive = false; // one ".zip" may stand for the whole set
    bool adopt_in_place = false; // chosen files are used where they are; nothing is copied
    std::string browse_label = "Choose files";
    std::string accepted_message = "Files accepted.";
};

struct SessionOptions {
    // Where staging directories are made; created with its parents when first needed.
    std::filesystem::path staging_root;
    std::uint64_t max_file_size = 64ull << 20;
};

// One wanted file as the screen shows it.
struct Entry {
    std::string key;
    std::string file_name;
    std::string label;
    bool provided = false;
    std::uint64_t size = 0;
};

struct StagedFile {
    FileSpec spec;              // the wanted file it satisfies, or for an archive one keyed "archive"
    std::filesystem::path path; // the staged copy, or the chosen path when adopted in place
    std::uint64_t size = 0;     // 0 for a folder or an unreadable size
    bool archive = false;
};

enum class Status : std::uint8_t {
    collecting = 0, // not everything is there
    ready = 1,      // everything is there, verdict pending
    rejected = 2,
    accepted = 3,
};

// Every staged file in staging order; an empty answer accepts, anything else is the reason to show.
using Validator = std::function<std::string(const std::vector<StagedFile>&)>;

class Session {
public:
    Session(Config config, SessionOptions options, Validator validator);
    // Removes the staging directory with everything in it.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes what the player chose. The result counts the files placed by name; a single any-file
    // choice or an archive counts one. `error` is cleared, then holds the reason when something was
    // refused (or what is still needed).
    std::size_t add_selected(const std::vector<std::filesystem::path>& paths, std::string& error);
    // Forgets every staged file and removes the staging directory.
    void reset();
    // Asks the validator once about a complete set; a rejected set is asked about again once a later
    // add_selected finds it complete.
    void validate_if_ready();

    const Config& config() const;
    const std::vector<Entry>& entries() const;
    Status status() const;
    const std::string& message() const;
    double progress() const;
    const std::filesystem::path& staging_directory() const;
    // Clamped to 0..1.
    void set_progress(double value);

    // Removes every entry under `root` whose name begins "setup-", a live session's too: meant for the
    // leftovers of sessions that did not end. Errors are not reported; one while listing spares the
    // entries not yet listed.
    static void discard_stale_staging(const std::filesystem::path& root);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace setup_ui
