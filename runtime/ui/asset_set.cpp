/*
 * Finds the UI's asset files under one root directory and keeps a tally of the results. Opening
 * fixes the root and tests that it exists, each required name is then resolved, counted and
 * remembered if missing, and the report turns the tally into a log summary and a verdict. Call
 * them in that order. Two separate helpers escape text for markup and read an element's attribute.
 */
#include "ui/asset_set.h"

#include "psx/config/config.h"
#include "psx/platform/fs_util.h"
#include "rml/core.h"
#include "tallow/log.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace psx::ui {
namespace {

constexpr const char* kChannel = "rmlui";
constexpr const char* kSubdirectory = "assets/rml";

std::string base() {
    const std::string dir = psx::config::asset_dir();
    return dir.empty() ? std::string(kSubdirectory) : dir + "/" + kSubdirectory;
}

// Absolute and lexically normal; kept as given when it cannot be made absolute.
std::string absolutize(const std::string& path) {
    // The error-code overload reports failure without throwing. Normalising works on the text
    // alone, so links are not followed.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    return absolute.lexically_normal().string();
}

std::string workingDirectory() {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return "<cwd unavailable: " + error.message() + ">";
    return cwd.string();
}

} // namespace

bool AssetSet::open() {
    // Made absolute once, so a later change of working directory does not move the root.
    root_ = absolutize(base());
    opened_ = true;
    rootExists_ = Fs::exists(root_);
    if (!rootExists_) {
        const std::string dir = psx::config::asset_dir();
        tallow::error(kChannel,
                      "ASSET DIRECTORY NOT FOUND: {} — the overlay has NO fonts and NO menu. ZENTRIX_ASSET_DIR={} "
                      "(cwd {}). Set ZENTRIX_ASSET_DIR to the directory CONTAINING assets/ (e.g. external/zentrix); "
                      "run.sh exports it, so a binary launched directly needs it in the environment.",
                      root_, dir.empty() ? std::string("<unset, so paths are cwd-relative>") : dir,
                      workingDirectory());
    }
    return rootExists_;
}

std::string AssetSet::resolve(const char* name) const {
    // Before opening, the setting and the working directory are read afresh on each call.
    if (opened_) return root_ + "/" + name;
    return absolutize(base() + "/" + name);
}

// The path is filled in even on a miss. Asking twice for the same name counts twice.
bool AssetSet::require(const char* name, std::string& path) {
    path = resolve(name);
    ++asked_;
    if (Fs::exists(path)) {
        ++found_;
        return true;
    }
    missing_.push_back(path);
    // Without the directory a miss gets no line of its own here: the directory's error already said it,
    // and the summary lists the paths.
    if (rootExists_) tallow::error(kChannel, "asset MISSING: {}", path);
    return false;
}

bool AssetSet::report() const {
    if (rootExists_ && missing_.empty()) {
        tallow::info(kChannel, "assets: {} of {} found in {}", found_, asked_, root_);
        return true;
    }
    // With no root at opening, everything asked for counts as missing, and the verdict is false
    // even if nothing was asked.
    const int missing = rootExists_ ? static_cast<int>(missing_.size()) : asked_;
    tallow::error(kChannel, "assets: {} of {} found in {} — {} MISSING", found_, asked_, root_, missing);
    for (const std::string& path : missing_)
        tallow::error(kChannel, "  missing: {}", path);
    return false;
}

// Escapes markup characters, so that the text is displayed literally and not parsed as elements.
std::string rmlTextMarkup(std::string_view text) {
    return Rml::StringUtilities::EncodeRml(std::string(text));
}

std::string rmlAttributeText(const Rml::Element& element, const std::string& name, std::string_view fallback) {
    // The fallback serves only a null result; an attribute holding empty text is returned empty.
    const std::string* value = element.GetAttribute(name);
    return value ? *value : std::string(fallback);
}

} // namespace psx::ui
