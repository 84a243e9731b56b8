// The bug-report session on a test machine without a render device: the root it reports under, a
// request without one, and a whole report that cannot show its form (no overlay is up), which removes
// its draft and keeps the root; the per-user folders made private, roots that cannot be used, and a
// device picture that cannot be written. Reports whose pictures are written and the form are tested on
// the GPU with the overlay.
#include "guest_fixture.h"
#include "environment.h"
#include "log_capture.h"
#include "temp_dir.h"

#include "psx/debug/bug_report_session.h"
#include "psx/frame/field_turn.h"
#include "psx/game/game.h"
#include "psx/platform/watchdog.h"
#include "psx/present/display_presenter.h"
#include "tallow/cvar.h"
#include "tallow/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;
using psx::debug::BugReportSession;

// Sets an environment variable for one test and puts the old value back.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            zentrix::test::setEnv(name, value);
        else
            zentrix::test::unsetEnv(name);
    }
    ~EnvScope() {
        if (old_)
            zentrix::test::setEnv(name_, old_->c_str());
        else
            zentrix::test::unsetEnv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class BugReportSessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        tallow::cvar::find("ZENTRIX_BUG_REPORT_DIR")->clear(tallow::cvar::Layer::runtime);
    }
    void reportsUnder(const fs::path& root) {
        ASSERT_TRUE(tallow::cvar::find("ZENTRIX_BUG_REPORT_DIR")->apply(root.string(), tallow::cvar::Layer::runtime));
    }
    BugReportSession& session() { return machine.game().bugReport; }
    void boundary() { psx::frame::FieldTurn().beginField(machine.core()); }

    GuestMachine machine;
    TempDir dir{"bug-report-session"};
};

TEST_F(BugReportSessionTest, WithoutARootTheRequestIsDroppedAndTheGameGoesOn) {
    tallow::platform::set_user_data_directory({});
    EnvScope home("HOME", nullptr);
    EnvScope config("XDG_CONFIG_HOME", nullptr);
    LogCapture log;
    session().request();
    session().request();
    EXPECT_EQ(session().phase(), BugReportSession::kRequested);
    boundary();
    EXPECT_TRUE(log.contains("[bugreport:error] no user-data directory on this host; set ZENTRIX_BUG_REPORT_DIR"));
    EXPECT_EQ(session().phase(), BugReportSession::kIdle);
    boundary();
    EXPECT_EQ(session().phase(), BugReportSession::kIdle);
}

// The root without the setting (the tests below report under the setting's root), and a whole report there
// that cannot show its form.
TEST_F(BugReportSessionTest, TheRootIsTheSettingOrTheTitlesUserDirectory) {
    // Without the setting: the per-user directory of the title's name ("zentrix" when it has none).
    EnvScope config("XDG_CONFIG_HOME", dir.str().c_str());
    LogCapture log;
    session().request();
    boundary();
    ASSERT_EQ(session().phase(), BugReportSession::kCapturing);
    const fs::path root = dir / "zentrix" / "bug-reports";
    ASSERT_TRUE(fs::is_directory(root));
    int drafts = 0;
    for (const auto& entry : fs::directory_iterator(root)) drafts += bug_report::Draft::isDraftDirectory(entry.path());
    EXPECT_EQ(drafts, 1);

    // Five boundaries after the request the shot is forced; with no overlay up the form cannot show, and
    // the draft goes.
    for (int i = 0; i < 3; ++i) {
        boundary();
        EXPECT_EQ(session().phase(), BugReportSession::kCapturing) << i;
    }
    boundary();
    EXPECT_EQ(session().phase(), BugReportSession::kIdle);
    EXPECT_TRUE(log.contains("[bugreport:error] the overlay cannot show the report form; nothing saved"));
    EXPECT_TRUE(log.contains("[bugreport] report cancelled; nothing saved"));
    // The draft went; the root it was opened under stays, empty.
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(psx::platform::Watchdog::suspended());
}

// The per-user directory and the reports' folder in it are private whenever a report is started there:
// made so when missing (whatever the umask gives new folders), and made so when an earlier run left them
// open to others. A root the setting names is the developer's own and keeps its mode.
TEST_F(BugReportSessionTest, ThePerUserFoldersAReportIsStartedInArePrivate) {
    constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    const mode_t umaskWas = ::umask(022);
    const struct Case {
        const char* name;
        bool existed;   // both folders were there, open to others
        bool setting;   // the root is named by ZENTRIX_BUG_REPORT_DIR
        fs::perms mode; // of both folders afterwards
    } cases[] = {
        {"made here", false, false, fs::perms::owner_all},
        {"left open by an earlier run", true, false, fs::perms::owner_all},
        {"the setting's root", true, true, kOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path user = dir / c.name / "config" / "zentrix";
        const fs::path root = user / "bug-reports";
        if (c.existed) {
            fs::create_directories(root);
            fs::permissions(user, kOpen);
            fs::permissions(root, kOpen);
        }
        if (c.setting) reportsUnder(root);
        EnvScope config("XDG_CONFIG_HOME", (dir / c.name / "config").c_str());
        BugReportSession& reports = session();
        reports.request();
        boundary();
        EXPECT_EQ(reports.phase(), BugReportSession::kCapturing);
        EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, c.mode);
        EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, c.mode);
        // The rest of the report comes to nothing (no overlay is up); the next case starts afresh.
        for (int i = 0; i < 4; ++i) boundary();
        ASSERT_EQ(reports.phase(), BugReportSession::kIdle);
        tallow::cvar::find("ZENTRIX_BUG_REPORT_DIR")->clear(tallow::cvar::Layer::runtime);
    }
    ::umask(umaskWas);
}

// A per-user folder that cannot be made private (here: a file stands where it goes) drops the request
// with the line of a report that cannot start, naming the folder.
TEST_F(BugReportSessionTest, APerUserFolderThatCannotBeMadePrivateDropsTheRequest) {
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "zentrix") << "a file";
    EnvScope config("XDG_CONFIG_HOME", (dir / "config").c_str());
    LogCapture log;
    session().request();
    boundary();
    EXPECT_EQ(session().phase(), BugReportSession::kIdle);
    const fs::path user = dir / "config" / "zentrix";
    EXPECT_EQ(log.count("[bugreport:error] cannot start a report under " + (user / "bug-reports").string() + ": " +
                        user.string() + ": "),
              1u);
}

TEST_F(BugReportSessionTest, AnUnwritableRootIsLoggedAndTheRequestDropped) {
    std::ofstream(dir / "plain") << "a file";
    reportsUnder(dir / "plain" / "reports");
    LogCapture log;
    session().request();
    boundary();
    EXPECT_EQ(session().phase(), BugReportSession::kIdle);
    EXPECT_TRUE(log.contains("[bugreport:error] cannot start a report under " + (dir / "plain" / "reports").string() +
                             ": cannot create " + (dir / "plain" / "reports").string() + ": "));
}

// The device's picture of a frame shown whole is written into the report; when it cannot be, the image
// writer says why on its own channel and the report goes on without it.
TEST_F(BugReportSessionTest, APictureThatCannotBeWrittenIsTheImageWritersLine) {
    reportsUnder(dir / "reports");
    LogCapture log;
    session().request();
    boundary();
    ASSERT_EQ(session().phase(), BugReportSession::kCapturing);
    session().frameSealed(machine.core(), 7);
    fs::path draft;
    for (const auto& entry : fs::directory_iterator(dir / "reports"))
        if (bug_report::Draft::isDraftDirectory(entry.path())) draft = entry.path();
    ASSERT_FALSE(draft.empty());
    // Without a renderer nothing shoots the screen: a shot left where it goes stands in for one, and a
    // directory takes the picture's name.
    std::ofstream(draft / "screen.png") << "shot";
    fs::create_directories(draft / "psx.png");
    psx::present::PresentNote note;
    note.shown = 7;
    session().presented(machine.core(), note);
    boundary();
    EXPECT_EQ(session().phase(), BugReportSession::kIdle);
    const std::string picture = (draft / "psx.png").string();
    EXPECT_EQ(log.count("[image_write:error] IMG_SavePNG(" + picture + ") failed: Is a directory"), 1u);
    EXPECT_EQ(log.count("[bugreport:error] could not write"), 0u);
}

} // namespace
} // namespace zentrix::test
