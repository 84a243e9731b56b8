// The bug-report session on a test machine without a render device: the root it reports under, a
// request without one, and a whole report that cannot show its form (no overlay is up), which removes
// its draft and keeps the root. Reports with pictures and the form are tested on the GPU with the
// overlay.
#include "guest_fixture.h"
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
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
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
