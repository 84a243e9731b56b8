/*
 * Takes chosen paths, places each as a StagedFile and moves the session from collecting to ready,
 * then to accepted or rejected. Session::add_selected() makes the staging directory, picks one of
 * three routes (one choice of any name, one archive, files matched by name) and brings status and
 * message into line with the staged list. validate_if_ready() hands that list to the validator.
 * The staging path stays empty until a directory of the session's own exists, and removal depends
 * on that, so the player's originals are not deleted.
 */
#include "setup_session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <random>
#include <system_error>
#include <utility>

namespace setup_ui {

namespace fs = std::filesystem;

namespace {

// No i, l, o, 0 or 1: the names are read by people looking into the staging root.
constexpr std::string_view kSuffixAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// Eight characters of kSuffixAlphabet from a freshly seeded generator. The random device may be
// unavailable (it throws then); `error` says why and the answer is false.
bool random_suffix(std::string& out, std::string& error) {
    try {
        std::random_device device("/dev/urandom");
        std::array<std::uint32_t, 4> seeds{};
        for (auto& s : seeds)
            s = device();
        std::seed_seq sequence(seeds.begin(), seeds.end());
        std::mt19937 generator(sequence);
        // Both bounds are inclusive, hence the -1. With 31 characters to pick from, eight picks
        // give about 850 thousand million names.
        std::uniform_int_distribution<std::size_t> pick(0, kSuffixAlphabet.size() - 1);
        out.clear();
        for (int i = 0; i < 8; ++i)
            out.push_back(kSuffixAlphabet[pick(generator)]);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// Wants at least one character before the ending and compares case exactly: "a.zip" passes, ".zip"
// and "a.ZIP" do not.
bool is_archive_name(const std::string& name) {
    return name.size() >= 5 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

} // namespace

struct Session::Impl {
    Config config;
    SessionOptions options;
    Validator validator;
    std::vector<Entry> entries;
    std::vector<StagedFile> staged;
    Status status = Status::collecting;
    std::string message;
    fs::path staging;
    double progress = 0;
    bool validated = false;

    // Makes the session's directory once; later calls find the path set and return at once, until
    // remove_staging() clears it. Adopting in place needs no directory, so the path stays empty
    // then.
    bool ensure_staging() {
        if (config.adopt_in_place || !staging.empty()) return true;
        const fs::path& root = options.staging_root;
        std::error_code ec;
        fs::create_directories(root, ec);
        // create_directories() also returns false when the root already exists, so only the error
        // code tells a failure.
        if (ec) return staging_failed(ec.message());
        std::string suffix, why;
        if (!random_suffix(suffix, why)) return staging_failed(why);
        const fs::path candidate = root / ("setup-" + suffix);
        // A name already taken belongs to someone else, whose files the session would remove at its end.
        if (!fs::create_directory(candidate, ec))
            return staging_failed((ec ? ec : std::make_error_code(std::errc::file_exists)).message());
        // Recorded only after the directory was created here, so a failed attempt leaves
        // remove_staging() nothing to delete.
        staging = candidate;
        return true;
    }

    // Returns false so that ensure_staging() can fail in one statement; add_selected() copies the
    // message into its error.
    bool staging_failed(const std::string& why) {
        message = "The setup area could not be created: " + why;
        return false;
    }

    void remove_staging() {
        // Without a staging path there is nothing of the session's own on disk, as when files are
        // adopted in place.
        if (staging.empty()) return;
        std::error_code ec;
        fs::remove_all(staging, ec);
        // Cleared even if the removal failed, so the next ensure_staging() starts with a new
        // directory.
        staging.clear();
    }

    bool place_file(const FileSpec& spec, const fs::path& path, bool archive, std::string& reason) {
        return config.adopt_in_place ? adopt_file(spec, path, reason)
                                     : copy_into_staging(spec, path, archive, reason);
    }

    // Places a file or folder by recording its own path. A folder, or a file whose size cannot be
    // read, is taken with size 0 instead of being refused.
    bool adopt_file(const FileSpec& spec, const fs::path& path, std::string& reason) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            staged.push_back({spec, path, 0, false});
            return true;
        }
        if (!fs::is_regular_file(path, ec)) {
            reason = "the selected location could not be read";
            return false;
        }
        std::uint64_t size = fs::file_size(path, ec);
        if (ec) size = 0;
        staged.push_back({spec, path, size, false});
        return true;
    }

    bool copy_into_staging(const FileSpec& spec, const fs::path& path, bool archive, std::string& reason) {
        // Two error codes, because a successful status() call would clear an error left by
        // file_size().
        std::error_code size_ec, status_ec;
        const std::uintmax_t size = fs::file_size(path, size_ec);
        const fs::file_status file = fs::status(path, status_ec);
        if (size_ec || status_ec || !fs::is_regular_file(file)) {
            reason = "the selected file could not be read";
            return false;
        }
        // The limit itself is allowed: at the default of 64 << 20, a file of 67108864 bytes passes
        // and one byte more is refused.
        if (size > options.max_file_size) {
            reason = "the selected file is larger than this setup accepts";
            return false;
        }
        std::string name = spec.file_name;
        if (archive) {
            std::string suffix, why;
            if (!random_suffix(suffix, why)) {
                reason = "the selected file could not be copied: " + why;
                return false;
            }
            // An archive is stored under a generated name, so the name the player's file had plays
            // no part in the staging path.
            name = "archive-" + suffix + ".zip";
        }
        const fs::path target = staging / name;
        std::error_code ec;
        fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            reason = "the selected file could not be copied: " + ec.message();
            return false;
        }
        staged.push_back({spec, target, size, archive});
        return true;
    }

    // Rebuilds the provided marks from nothing, so entries cannot keep a mark for a file no longer
    // staged. An archive stands for no single entry and is passed over.
    void apply_staged_to_entries() {
        for (Entry& entry : entries) {
            entry.provided = false;
            entry.size = 0;
        }
        for (const StagedFile& file : staged) {
            if (file.archive) continue;
            for (Entry& entry : entries)
                if (entry.key == file.spec.key) {
                    entry.provided = true;
                    entry.size = file.size;
                }
        }
    }

    bool has_archive() const {
        return std::any_of(staged.begin(), staged.end(), [](const StagedFile& f) { return f.archive; });
    }

    // Derives status and message from the entries. A staged archive counts as the whole set. Of
    // three wanted files a, b and c with only a provided, the message becomes "Still needed: b,
    // c"; with none provided it is empty. An incomplete set leaves the status as it was.
    void refresh_ready() {
        const bool archive = has_archive();
        if (entries.empty() && !archive) {
            message.clear();
            return;
        }
        const std::size_t provided =
            archive ? entries.size()
                    : static_cast<std::size_t>(
                          std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.provided; }));
        if (provided >= entries.size()) {
            // An accepted set stays accepted, while a rejected one becomes ready and so can be
            // judged again.
            if (status != Status::accepted) status = Status::ready;
            message.clear();
        } else if (provided > 0) {
            std::string needed;
            for (const Entry& entry : entries) {
                if (entry.provided) continue;
                if (!needed.empty()) needed += ", ";
                needed += entry.file_name;
            }
            message = "Still needed: " + needed;
        } else {
            message.clear();
        }
    }

    bool staged_for(const std::string& key) const {
        return std::any_of(staged.begin(), staged.end(),
                           [&](const StagedFile& f) { return !f.archive && f.spec.key == key; });
    }
};

// Entries follow the order of config.files and keep that length for the session's life; later only
// their provided and size fields change.
Session::Session(Config config, SessionOptions options, Validator validator) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->options = std::move(options);
    impl_->validator = std::move(validator);
    for (const FileSpec& spec : impl_->config.files)
        impl_->entries.push_back({spec.key, spec.file_name, spec.label, false, 0});
}

// Staged copies go with the session, so whatever the caller needs from them must be taken out
// before.
Session::~Session() {
    impl_->remove_staging();
}

std::size_t Session::add_selected(const std::vector<fs::path>& paths, std::string& error) {
    Impl& s = *impl_;
    error.clear();
    if (paths.empty()) {
        error = "no files were selected";
        return 0;
    }
    if (!s.ensure_staging()) {
        error = s.message;
        return 0;
    }

    if (s.config.files.size() == 1 && s.config.files.front().file_name.empty()) {
        // Refused before reset(), so the earlier choice survives a selection of several.
        if (paths.size() > 1) {
            error = "choose a single file or folder";
            return 0;
        }
        reset();
        // reset() has just removed the directory made above, so a new one is needed before
        // placing. The earlier choice is gone by now, even if placing the new one fails.
        if (!s.ensure_staging()) {
            error = s.message;
            return 0;
        }
        if (!s.place_file(s.config.files.front(), paths.front(), false, error)) return 0;
        s.apply_staged_to_entries();
        s.refresh_ready();
        return 1;
    }

    if (paths.size() == 1 && s.config.accept_archive) {
        const std::string name = paths.front().filename().string();
        if (is_archive_name(name)) {
            reset();
            if (!s.ensure_staging()) {
                error = s.message;
                return 0;
            }
            // The validator recognises this by the key "archive" and finds the player's own file
            // name in the spec.
            if (!s.place_file(FileSpec{"archive", name, name}, paths.front(), true, error)) return 0;
            s.status = Status::ready;
            s.message.clear();
            return 1;
        }
    }

    std::size_t placed = 0;
    // One refused file does not stop the others, and the first reason is the one kept. Choosing a,
    // b and an unknown notes.txt places two and reports notes.txt.
    for (const fs::path& path : paths) {
        const std::string name = path.filename().string();
        const auto spec = std::find_if(s.config.files.begin(), s.config.files.end(),
                                       [&](const FileSpec& f) { return f.file_name == name; });
        if (spec == s.config.files.end()) {
            if (error.empty()) error = "the selection contains a file that is not part of the set: " + name;
            continue;
        }
        // The first file staged under a key stays until reset(); another of the same name is
        // skipped, neither counted nor reported.
        if (s.staged_for(spec->key)) continue;
        std::string reason;
        if (s.place_file(*spec, path, false, reason))
            ++placed;
        else if (error.empty())
            error = reason;
    }
    s.apply_staged_to_entries();
    if (placed > 0 && error.empty()) s.message.clear();
    s.refresh_ready();
    // With nothing refused but files still missing, the "Still needed" text becomes the error, so
    // a count above 0 and a filled error can come together.
    if (error.empty() && s.status != Status::ready && s.status != Status::accepted) error = s.message;
    return placed;
}

void Session::reset() {
    Impl& s = *impl_;
    s.remove_staging();
    s.staged.clear();
    s.validated = false;
    s.status = Status::collecting;
    s.message.clear();
    s.progress = 0;
    // Runs after staged is emptied, which is what turns the entries back to not provided.
    s.apply_staged_to_entries();
}

void Session::validate_if_ready() {
    Impl& s = *impl_;
    // Only the ready status gets through, so calling this every frame costs nothing while files
    // are missing or once a verdict is in.
    if (s.status != Status::ready || s.validated || (s.entries.empty() && s.staged.empty())) return;
    s.validated = true;
    if (!s.validator) {
        s.status = Status::accepted;
        return;
    }
    // Runs on the calling thread, and the call returns only when the verdict is there.
    std::string verdict = s.validator(s.staged);
    if (!verdict.empty()) {
        s.status = Status::rejected;
        s.message = std::move(verdict);
        // Lets the set be judged again; until add_selected() makes it ready, the rejected status
        // keeps the validator from being called.
        s.validated = false;
    } else {
        s.status = Status::accepted;
        s.message = s.config.accepted_message;
    }
}

const Config& Session::config() const { return impl_->config; }
const std::vector<Entry>& Session::entries() const { return impl_->entries; }
Status Session::status() const { return impl_->status; }
const std::string& Session::message() const { return impl_->message; }
double Session::progress() const { return impl_->progress; }
const fs::path& Session::staging_directory() const { return impl_->staging; }

void Session::set_progress(double value) {
    // Both comparisons are false for NaN, which is how it ends as 0. The bounds also keep the
    // view's percentage between 0 and 100.
    impl_->progress = value > 1 ? 1 : (value > 0 ? value : 0); // NaN as 0
}

void Session::discard_stale_staging(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    // Names are gathered first and removed afterwards, since deleting while listing leaves it open
    // what the iterator will still see.
    std::vector<fs::path> stale;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Searching back from position 0 tests the beginning only: "setup-ab" matches,
        // "my-setup-ab" does not.
        if (it->path().filename().string().rfind("setup-", 0) == 0) stale.push_back(it->path());
    }
    for (const fs::path& path : stale) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

} // namespace setup_ui
