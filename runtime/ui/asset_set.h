#pragma once
// The overlay's loose files (the menu document, its style sheets and images, the four fonts) live in one
// asset directory, "assets/rml" under the asset setting (ZENTRIX_ASSET_DIR; a package's share directory
// by default there), else under the working directory. A set finds that directory, turns asset names into
// paths, counts what it found and says what is missing, loudly, as errors: without the directory the
// overlay has no fonts and no menu. Each user opens its own short-lived set, on its own thread (the menu's
// library for its fonts and the overlay for its document on the main thread, the outline worker for its
// faces). Also the two helpers that keep text safe inside RML, main thread only.
#include <string>
#include <string_view>
#include <vector>

namespace Rml {
class Element;
}

namespace psx::ui {

class AssetSet {
public:
    // Locates the root; true when the directory exists (else one line naming it).
    bool open();
    // The path of an asset: under the opened root, else under the base made absolute.
    std::string resolve(const char* name) const;
    // Resolves and counts; an absent file is recorded (and logged while the root exists). True when the
    // file exists.
    bool require(const char* name, std::string& path);
    // One summary line, plus a line per missing path; true only when the root exists and nothing is
    // missing.
    bool report() const;

    const std::string& root() const { return root_; }
    const std::vector<std::string>& missing() const { return missing_; }
    int found() const { return found_; }
    int asked() const { return asked_; }
    bool rootExists() const { return rootExists_; }
    bool opened() const { return opened_; }

private:
    std::string root_;
    std::vector<std::string> missing_;
    int found_ = 0;
    int asked_ = 0;
    bool rootExists_ = false;
    bool opened_ = false;
};

// The text with &, <, > and " escaped: safe as element content and in a double-quoted attribute.
std::string rmlTextMarkup(std::string_view text);
// The attribute's text, or a copy of the fallback when the element does not have it.
std::string rmlAttributeText(const Rml::Element& element, const std::string& name, std::string_view fallback);

} // namespace psx::ui
