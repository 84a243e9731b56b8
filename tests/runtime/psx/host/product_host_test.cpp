// The product host's decisions before a title runs: when the first-run setup screen comes and what follows
// its answer, for the only title and for every title of a larger catalog. The screen is stood in for by a
// script of answers; an accepted disc is remembered as the real screen does. No case boots a title, so no
// per-process service is ever made.
#include "host_fixture.h"
#include "environment.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/product_host.h"
#include "psx/host/provisioning.h"
#include "tallow/cvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;
using psx::host::FirstRunOutcome;
using psx::host::TitleIdentity;

class ListCatalog final : public psx::host::TitleCatalog {
public:
    ListCatalog(std::vector<TitleIdentity> titles, fs::path root) : titles_(std::move(titles)), root_(std::move(root)) {}
    std::string_view productName() const override { return "Testbox"; }
    fs::path provisioningRoot() const override { return root_; }
    std::span<const TitleIdentity> titles() const override { return titles_; }
    psx::game::GameRuntime& runtime(std::size_t) const override {
        ADD_FAILURE() << "no case here runs a title";
        std::abort();
    }

private:
    std::vector<TitleIdentity> titles_;
    fs::path root_;
};

// One answer of the setup screen: on `ready` with a disc, the disc is remembered first, as the screen does.
struct Answer {
    FirstRunOutcome outcome;
    std::optional<fs::path> disc;
};

class ScriptedHost final : public psx::host::ProductHost {
public:
    ScriptedHost(const psx::host::TitleCatalog& catalog, std::vector<Answer> answers)
        : ProductHost(catalog), answers_(std::move(answers)) {}

    // Each screen shown: the title's slug, and "window" or "hidden".
    mutable std::vector<std::string> screens;

protected:
    FirstRunOutcome setupScreen(const TitleIdentity& title, bool windowAllowed) const override {
        screens.push_back(std::string(title.userDataSlug) + (windowAllowed ? " window" : " hidden"));
        if (screens.size() > answers_.size()) {
            ADD_FAILURE() << "an unscripted setup screen for " << title.name;
            return FirstRunOutcome::unavailable;
        }
        const Answer& answer = answers_[screens.size() - 1];
        if (answer.outcome == FirstRunOutcome::ready && answer.disc) {
            EXPECT_TRUE(psx::host::SavedDisc(title).save(*answer.disc));
        }
        return answer.outcome;
    }

private:
    std::vector<Answer> answers_;
};

class WindowSetting {
public:
    explicit WindowSetting(bool on) : var_(tallow::cvar::find("ZENTRIX_SHOW_WINDOW")) {
        EXPECT_NE(var_, nullptr);
        if (var_ != nullptr) {
            EXPECT_TRUE(var_->apply(on ? "1" : "0", tallow::cvar::Layer::runtime));
        }
    }
    ~WindowSetting() {
        if (var_ != nullptr) var_->clear(tallow::cvar::Layer::runtime);
    }
    WindowSetting(const WindowSetting&) = delete;
    WindowSetting& operator=(const WindowSetting&) = delete;

private:
    tallow::cvar::VarBase* var_;
};

class ProductHostTest : public HostFixture {
protected:
    fs::path root() const { return dir_ / "root"; }
    // The title's own disc, holding its executable under its serial.
    fs::path discOf(const TitleIdentity& title) {
        const fs::path disc = dir_ / (std::string(title.userDataSlug) + ".chd");
        if (!fs::exists(disc)) writeTitleDisc(disc, exe_, title.serial);
        return disc;
    }
};

// A catalog of three titles that differ only in serial, boot file and slug; discOf gives each its own disc.
std::vector<TitleIdentity> threeTitles(const TitleIdentity& base) {
    std::vector<TitleIdentity> titles(3, base);
    const char* serials[] = {"TEST_001.01", "TEST_002.01", "TEST_003.01"};
    const char* boot[] = {"TEST_001.01;1", "TEST_002.01;1", "TEST_003.01;1"};
    const char* slugs[] = {"alpha", "beta", "gamma"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        titles[i].serial = serials[i];
        titles[i].discBootFile = boot[i];
        titles[i].userDataSlug = slugs[i];
    }
    return titles;
}

// Every title gets its screen, whatever the others answered; the answer is whether any provisioning that
// followed a `ready` found or extracted the executable.
TEST_F(ProductHostTest, FirstRunShowsEveryTitlesScreenAndAnswersWhetherOneWasSupplied) {
    const ListCatalog catalog(threeTitles(identity_), root());
    const auto titles = catalog.titles();
    const fs::path alpha = discOf(titles[0]), beta = discOf(titles[1]), gamma = discOf(titles[2]);
    const auto ready = [](const fs::path& disc) { return Answer{FirstRunOutcome::ready, disc}; };
    const Answer readyWithoutDisc{FirstRunOutcome::ready, std::nullopt};
    const Answer closed{FirstRunOutcome::closed, std::nullopt};
    const Answer unavailable{FirstRunOutcome::unavailable, std::nullopt};
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        bool supplied;
        std::vector<bool> provisioned;
    };
    const Case cases[] = {
        {"one title set up between two that were not", {closed, ready(beta), closed}, true, {false, true, false}},
        {"a ready whose provisioning stays missing", {readyWithoutDisc, closed, unavailable}, false, {false, false, false}},
        {"every title ready", {ready(alpha), ready(beta), ready(gamma)}, true, {true, true, true}},
        {"a supplied title after a ready that supplied nothing",
         {readyWithoutDisc, ready(beta), unavailable},
         true,
         {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove_all(dir_ / "home");
        const ScriptedHost host(catalog, c.answers);
        EXPECT_EQ(host.firstRun(), c.supplied);
        EXPECT_EQ(host.screens, (std::vector<std::string>{"alpha hidden", "beta hidden", "gamma hidden"}));
        for (std::size_t i = 0; i < titles.size(); ++i)
            EXPECT_EQ(fs::exists(titles[i].defaultExecutable(root())), c.provisioned[i]) << titles[i].name;
        EXPECT_FALSE(host.hasProcess());
    }

    const ListCatalog empty({}, root());
    const ScriptedHost none(empty, {});
    EXPECT_FALSE(none.firstRun());
    EXPECT_TRUE(none.screens.empty());
}

// The only title: the setup screen comes only when provisioning answers `missing`, at most once, and after
// `ready` the run goes on to the executable whatever the second provisioning gave; selection's text is then
// the whole last line. Without a window, a disc that was named but could not serve ends the run with what
// went wrong with it, and no screen is asked for.
TEST_F(ProductHostTest, TheOnlyTitlesSetupScreenComesOnlyForAMissingExecutable) {
    const ListCatalog catalog({identity_}, root());
    const fs::path exe = identity_.defaultExecutable(root());
    const fs::path good = discOf(identity_);
    const fs::path gone = dir_ / "gone.chd";
    const std::string cannotRead = "[boot:error] cannot read " + exe.string() + ": No such file or directory";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool window;
        std::vector<Answer> answers;
        int status;
        std::vector<std::string> screens;
        std::vector<std::string> errors; // every error line, in order, but the disc layer's own
        std::size_t provisionings;       // "did not supply it" warnings
    };
    const Case cases[] = {
        {"an executable on file that is not the title's, with its disc named",
         [&] {
             fs::create_directories(exe.parent_path());
             writeFile(exe, std::vector<std::uint8_t>(100, 7));
             zentrix::test::setEnv(kTitleDiscVar, good.c_str());
         },
         true,
         {},
         2,
         {},
         {"[boot:error] TEST_001.01 identity mismatch: expected 4096 bytes, got 100"},
         0},
        {"nothing named, hidden, the screen cannot help", [] {}, false, {{FirstRunOutcome::unavailable, {}}}, 2,
         {"testgame hidden"}, {}, 1},
        {"nothing named, the screen closed", [] {}, true, {{FirstRunOutcome::closed, {}}}, 0, {"testgame window"}, {},
         1},
        {"nothing named, the screen ready but nothing supplied",
         [] {},
         false,
         {{FirstRunOutcome::ready, {}}},
         2,
         {"testgame hidden"},
         {cannotRead},
         2},
        {"a named disc that is gone, hidden",
         [&] { zentrix::test::setEnv(kTitleDiscVar, gone.c_str()); },
         false,
         {},
         2,
         {},
         {"[host:error] Testgame cannot start: the disc image " + gone.string() +
              " (from ZTEST_HOST_DISC) could not be read: No such file or directory"},
         1},
        {"a named disc that is gone, with a window",
         [&] { zentrix::test::setEnv(kTitleDiscVar, gone.c_str()); },
         true,
         {{FirstRunOutcome::closed, {}}},
         0,
         {"testgame window"},
         {},
         1},
        {"an executable that cannot be written, hidden",
         [&] {
             zentrix::test::setEnv(kTitleDiscVar, good.c_str());
             writeFile(root(), std::vector<std::uint8_t>(1, 0));
         },
         false,
         {},
         2,
         {},
         {"[provision:error] cannot create the directory for '" + exe.string() + "': ",
          "[host:error] Testgame cannot start: its executable could not be written to " + exe.string()},
         0},
        {"an executable that cannot be written, with a window: the screen once, then the run ends",
         [&] {
             zentrix::test::setEnv(kTitleDiscVar, good.c_str());
             writeFile(root(), std::vector<std::uint8_t>(1, 0));
         },
         true,
         {{FirstRunOutcome::ready, {}}},
         2,
         {"testgame window"},
         {"[provision:error] cannot create the directory for '" + exe.string() + "': ",
          "[provision:error] cannot create the directory for '" + exe.string() + "': ",
          "[boot:error] cannot read " + exe.string() + ": Not a directory"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        zentrix::test::unsetEnv(kTitleDiscVar);
        c.arrange();
        settingsChanged();
        const std::size_t before = log_.snapshot().size();
        const WindowSetting window(c.window);
        ScriptedHost host(catalog, c.answers);
        char program[] = "zentrix";
        char* argv[] = {program, nullptr};
        EXPECT_EQ(host.run(1, argv), c.status);
        EXPECT_EQ(host.screens, c.screens);
        EXPECT_FALSE(host.hasProcess());
        std::vector<std::string> errors;
        const std::vector<std::string> lines = log_.snapshot();
        std::size_t warnings = 0;
        for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i].find(":error] ") != std::string::npos && lines[i].find("[disc:") == std::string::npos)
                errors.push_back(lines[i].substr(lines[i].find("] ") + 2));
            if (lines[i].find("[provision:warn] " + exe.string() + " is missing and Testgame's disc did not supply it: ") !=
                std::string::npos)
                ++warnings;
        }
        ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
        // The last line is selection's or the host's whole message.
        if (!c.errors.empty()) {
            EXPECT_EQ(errors.back(), c.errors.back());
        }
        EXPECT_EQ(warnings, c.provisionings);
        EXPECT_FALSE(log_.contains("even after the setup screen"));
    }
}

} // namespace
} // namespace zentrix::test
