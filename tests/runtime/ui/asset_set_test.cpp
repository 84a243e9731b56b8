// The UI asset directory: where it is looked for, what is said when it or a file is missing, and the two
// RML text helpers.
#include "log_capture.h"
#include "psx/config/config.h"
#include "psx/present/outline_worker.h"
#include "rml/core.h"
#include "tallow/cvar.h"
#include "temp_dir.h"
#include "ui/asset_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using psx::ui::AssetSet;
using zentrix::test::LogCapture;
using zentrix::test::TempDir;

namespace {

// Gives each test a temporary working directory, because relative asset paths are resolved against
// it. Both the working directory and the setting belong to the whole process, so TearDown has to
// put them back.
class AssetSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the change, as TearDown needs the old directory.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.path());
        dir_ = tallow::cvar::find("ZENTRIX_ASSET_DIR");
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override {
        // Clears the runtime layer that assetDir writes, so a value from one test does not reach
        // the next.
        dir_->clear(tallow::cvar::Layer::runtime);
        // Done before work_ is destroyed with the fixture, so the process is no longer inside the
        // temporary directory by then.
        std::filesystem::current_path(previous_);
    }
    void assetDir(const std::string& value) { ASSERT_TRUE(dir_->apply(value, tallow::cvar::Layer::runtime)); }

    TempDir work_{"zentrix-assets"};
    std::filesystem::path previous_;
    tallow::cvar::VarBase* dir_ = nullptr;
};

TEST_F(AssetSetTest, NoDirectoryIsOneErrorThenTheMissingSummaryWithEveryPath) {
    // The setting has no default outside a package; the working directory holds no assets/rml.
    ASSERT_TRUE(psx::config::asset_dir().empty());
    LogCapture log;
    AssetSet set;
    EXPECT_FALSE(set.open());
    // Canonical, because the temporary path may contain symbolic links while the working directory
    // is reported with them resolved.
    const std::string root = (std::filesystem::canonical(work_.path()) / "assets/rml").string();
    EXPECT_EQ(set.root(), root);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.levels[0], tallow::Level::error);
    const std::string said = "[rmlui:error] ASSET DIRECTORY NOT FOUND: " + root +
                             " — the overlay has NO fonts and NO menu. ZENTRIX_ASSET_DIR=<unset, so paths are "
                             "cwd-relative> (cwd " + std::filesystem::current_path().string() +
                             "). Set ZENTRIX_ASSET_DIR to the directory CONTAINING assets/ (e.g. external/zentrix); "
                             "run.sh exports it, so a binary launched directly needs it in the environment.";
    // Only the end is compared, which leaves room for a prefix that the logger may put before the
    // message.
    EXPECT_TRUE(log.lines[0].ends_with(said)) << log.lines[0];

    std::string path;
    for (const char* name : {"FiraSans-Regular.ttf", "FiraSans-Bold.ttf", "FiraSansCondensed-Bold.ttf", "promptfont.ttf"})
        EXPECT_FALSE(set.require(name, path));
    EXPECT_EQ(log.lines.size(), 1u) << "the misses are not logged one by one without a directory";
    EXPECT_FALSE(set.report());
    // The error from open, one summary line and one line for each of the four names make 6.
    ASSERT_EQ(log.lines.size(), 6u);
    EXPECT_NE(log.lines[1].find("assets: 0 of 4 found in " + root + " — 4 MISSING"), std::string::npos) << log.lines[1];
    for (std::size_t i = 1; i < log.lines.size(); ++i) EXPECT_EQ(log.levels[i], tallow::Level::error) << log.lines[i];
    EXPECT_NE(log.lines[2].find("  missing: " + root + "/FiraSans-Regular.ttf"), std::string::npos);
    EXPECT_NE(log.lines[5].find("  missing: " + root + "/promptfont.ttf"), std::string::npos);
}

// The outline worker's faces are found through the same set: a missing directory is the set's own
// error, a missing face its MISSING line, and a present face its path under the root.
TEST_F(AssetSetTest, OutlineFacesAreFoundThroughTheSet) {
    // Made once and used both before and after the setting changes, so it has to look at the
    // directory when called and not when created.
    const psx::present::FontResolver resolve = psx::present::assetFontResolver();
    {
        // The scope ends this capture before the second part, which checks that the directory
        // error does not appear in its own log.
        LogCapture log;
        EXPECT_EQ(resolve("FiraSans-Regular.ttf"), "");
        const std::string root = (std::filesystem::canonical(work_.path()) / "assets/rml").string();
        EXPECT_TRUE(log.contains("ASSET DIRECTORY NOT FOUND: " + root));
    }
    const auto base = work_.path() / "share";
    std::filesystem::create_directories(base / "assets/rml");
    // The temporary stream closes the file at the end of the statement. Its content is no real
    // font, which is enough here: the test looks at the path alone. The Regular face is left out
    // on purpose for the missing case.
    std::ofstream(base / "assets/rml/FiraSans-Bold.ttf") << "face";
    assetDir(base.string());
    const std::string root = (std::filesystem::canonical(base) / "assets/rml").string();
    LogCapture log;
    EXPECT_EQ(resolve("FiraSans-Regular.ttf"), "");
    EXPECT_TRUE(log.contains("asset MISSING: " + root + "/FiraSans-Regular.ttf"));
    EXPECT_FALSE(log.contains("ASSET DIRECTORY NOT FOUND"));
    EXPECT_EQ(resolve("FiraSans-Bold.ttf"), root + "/FiraSans-Bold.ttf");
}

TEST_F(AssetSetTest, FoundAndMissingFilesUnderAGivenDirectory) {
    const auto base = work_.path() / "share";
    std::filesystem::create_directories(base / "assets/rml");
    std::ofstream(base / "assets/rml/menu.rml") << "<rml/>";
    // A trailing separator, or a doubled one, leaves no doubled separator in the root.
    for (const std::string& setting : {base.string(), base.string() + "/", base.string() + "//"}) {
        SCOPED_TRACE(setting);
        // Each pass overwrites the value of the one before, in the same layer.
        assetDir(setting);
        LogCapture log;
        // A new set for each setting, since a set keeps count of what was required of it: the
        // report below goes from 1 of 1 to 1 of 2 after the second name.
        AssetSet set;
        EXPECT_TRUE(set.open());
        const std::string root = (std::filesystem::canonical(base) / "assets/rml").string();
        EXPECT_EQ(set.root(), root);
        EXPECT_EQ(set.root().find("//"), std::string::npos);
        std::string path;
        EXPECT_TRUE(set.require("menu.rml", path));
        EXPECT_EQ(path, root + "/menu.rml");
        EXPECT_TRUE(set.report());
        EXPECT_TRUE(log.contains("assets: 1 of 1 found in " + root));
        EXPECT_FALSE(set.require("menu.rcss", path));
        EXPECT_TRUE(log.contains("asset MISSING: " + root + "/menu.rcss"));
        // One missing file is enough to make the report fail, although the same set passed before
        // it was asked for menu.rcss.
        EXPECT_FALSE(set.report());
        EXPECT_TRUE(log.contains("assets: 1 of 2 found in " + root + " — 1 MISSING"));
    }
}

// The path is the lexically normal absolute form and nothing more: a name that ends in a separator (or
// in "/.", which normalises to one) keeps it.
TEST_F(AssetSetTest, ResolveBeforeOpenIsAbsoluteAndNormal) {
    // Neither x nor y exists. The path is shortened as text, so "./x/../y/" becomes y under the
    // working directory without touching the disk.
    assetDir("./x/../y/");
    // Never opened: resolve has to work from the setting alone, and the check at the end shows
    // that it did not open the set on the way.
    const AssetSet set;
    const std::string base = (std::filesystem::canonical(work_.path()) / "y/assets/rml").string();
    struct Case {
        const char* name;
        std::string path;
    };
    // The empty name yields the root with a separator at its end, as joining a path with an empty
    // one does.
    for (const Case& c : {Case{"menu.rml", base + "/menu.rml"}, Case{"fonts/", base + "/fonts/"},
                          Case{"fonts/.", base + "/fonts/"}, Case{"", base + "/"}}) {
        SCOPED_TRACE(c.name);
        const std::string path = set.resolve(c.name);
        EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
        EXPECT_EQ(path, c.path);
    }
    EXPECT_FALSE(set.opened());
}

TEST(RmlText, MarkupEscapesTheFourCharactersOnly) {
    // An ampersand that is part of a replacement must not be escaped again: "<" has to give "&lt;"
    // and not "&amp;lt;". The apostrophe and the non-ASCII dot pass through unchanged.
    EXPECT_EQ(psx::ui::rmlTextMarkup("a<b & \"c\" > d's \u00B7"), "a&lt;b &amp; &quot;c&quot; &gt; d's \u00B7");
    EXPECT_EQ(psx::ui::rmlTextMarkup(""), "");
}

TEST(RmlText, AttributeTextOrTheFallback) {
    Rml::Element element("input");
    element.SetAttribute("type", "password");
    EXPECT_EQ(psx::ui::rmlAttributeText(element, "type", "text"), "password");
    // The attribute is not set, so the fallback is returned as given, even when it is empty as in
    // the next line.
    EXPECT_EQ(psx::ui::rmlAttributeText(element, "name", "text"), "text");
    EXPECT_EQ(psx::ui::rmlAttributeText(element, "name", ""), "");
}

} // namespace
