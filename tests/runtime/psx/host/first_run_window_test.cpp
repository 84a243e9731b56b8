// The first-run setup screen in a real window under a virtual X server, over a test title and discs
// made by the disc fixtures. The player's input is given as a player gives it: keys, clicks and the
// window's close button are SDL events the test queues between frames, and the system's file dialog is
// answered by a stand-in of the program SDL runs for it. Screenshots go to output/ beside the test
// program.
#include "fake_file_dialog.h"
#include "host_fixture.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/provisioning.h"
#include "rml/core.h"
#include "setup_session.h"
#include "setup_view.h"
#include "setup_view_testing.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// SDL's X11 video driver connects to the session bus, and the bus library keeps one block for the
// life of the process that it frees only when the process goes. SDL's file dialog answers on a detached
// thread whose record SDL never frees (one small block each time the dialog is shown); SDL is built
// without frame pointers, so its allocator's own frame is all that names the block.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:SDL_calloc_REAL\n";
}

namespace {

namespace fs = std::filesystem;
using psx::host::FirstRunOutcome;
using setup_ui::Status;
using zentrix::test::FakeFileDialog;

void pushKey(SDL_Keycode code) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = code;
    e.key.down = true;
    SDL_PushEvent(&e);
}

void pushCloseButton() {
    SDL_Event e{};
    e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    SDL_PushEvent(&e);
}

Rml::Element* pageElement(const char* id) {
    Rml::Context* context = Rml::GetContext("setup");
    if (context == nullptr || context->GetNumDocuments() == 0) return nullptr;
    return context->GetDocument(0)->GetElementById(id);
}

std::string shownText(const char* id) {
    Rml::Element* e = pageElement(id);
    return e == nullptr ? "<missing>" : Rml::StringUtilities::DecodeRml(e->GetInnerRML());
}

// The setup screen's one window.
SDL_Window* setupWindow() {
    int count = 0;
    SDL_Window** windows = SDL_GetWindows(&count);
    SDL_Window* window = windows != nullptr && count == 1 ? windows[0] : nullptr;
    SDL_free(windows);
    return window;
}

// A click as the player gives it: the pointer moves onto the element, the first button goes down and up.
void pushClick(const Rml::Element* element) {
    SDL_Window* window = setupWindow();
    const float density =
        window != nullptr && SDL_GetWindowPixelDensity(window) > 0 ? SDL_GetWindowPixelDensity(window) : 1;
    const Rml::Vector2f at = element->GetAbsoluteOffset();
    const Rml::Vector2f size = element->GetBoxSize();
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
    e.motion.x = (at.x + size.x / 2) / density;
    e.motion.y = (at.y + size.y / 2) / density;
    SDL_PushEvent(&e);
    SDL_Event down{};
    down.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    down.button.windowID = e.motion.windowID;
    down.button.button = SDL_BUTTON_LEFT;
    down.button.down = true;
    down.button.x = e.motion.x;
    down.button.y = e.motion.y;
    SDL_PushEvent(&down);
    SDL_Event up = down;
    up.type = SDL_EVENT_MOUSE_BUTTON_UP;
    up.button.down = false;
    SDL_PushEvent(&up);
}

// Pixels of an element's box in the page's green (#4fc98a) and red (#ff6b6b).
struct Hues {
    int green = 0;
    int red = 0;
};

Hues huesOf(const std::vector<std::uint32_t>& pixels, int w, int h, const Rml::Element* e) {
    const Rml::Vector2f at = e->GetAbsoluteOffset();
    const Rml::Vector2f size = e->GetBoxSize();
    Hues found;
    for (int y = std::max(0, static_cast<int>(at.y)); y < std::min(h, static_cast<int>(at.y + size.y)); ++y)
        for (int x = std::max(0, static_cast<int>(at.x)); x < std::min(w, static_cast<int>(at.x + size.x));
             ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                           static_cast<std::size_t>(x)];
            found.green += (p & 0xFFFFFF) == 0x4FC98A;
            found.red += (p & 0xFFFFFF) == 0xFF6B6B;
        }
    return found;
}

class FirstRunWindow : public zentrix::test::HostFixture {
protected:
    static void SetUpTestSuite() {
        // Video stays up for the whole program: quitting it unloads the X libraries SDL opened, and
        // their last blocks would then be reported with no module to suppress them by.
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    }
    // SDL keeps its own copy of the environment: the test's home is set there too.
    void SetUp() override {
        HostFixture::SetUp();
        if (const char* home = SDL_getenv("HOME")) savedHome_ = home;
        SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "HOME", (dir_ / "home").c_str(), true);
    }
    void TearDown() override {
        psx::host::setFirstRunTestHooks(nullptr);
        setup_ui::testing::restore_font_candidates();
        if (savedHome_)
            SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "HOME", savedHome_->c_str(), true);
        else
            SDL_UnsetEnvironmentVariable(SDL_GetEnvironment(), "HOME");
        HostFixture::TearDown();
    }

    // Runs the screen with a window, the dialog answering `answers` in turn; each frame's look goes to
    // `onFrame`.
    FirstRunOutcome
    runScreen(const std::vector<FakeFileDialog::Answer>& answers,
              const std::function<void(setup_ui::View&, const setup_ui::Session&, int)>& onFrame) {
        dialog.answer(answers);
        int frames = 0;
        psx::host::FirstRunTestHooks hooks;
        hooks.framed = [&](setup_ui::View& view, const setup_ui::Session& session) {
            // A stuck screen ends the test rather than hanging it.
            if (++frames > 500) {
                ADD_FAILURE() << "the setup screen did not end";
                pushCloseButton();
                return;
            }
            onFrame(view, session, frames);
        };
        psx::host::setFirstRunTestHooks(&hooks);
        const FirstRunOutcome outcome = psx::host::FirstRunSetup(identity_).run(true);
        psx::host::setFirstRunTestHooks(nullptr);
        return outcome;
    }

    void screenshot(setup_ui::View& view, const std::string& name, std::vector<std::uint32_t>& pixels, int& w,
                    int& h) {
        ASSERT_TRUE(view.capture(pixels, w, h));
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        fs::create_directories(FIRST_RUN_TEST_OUTPUT);
        SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(IMG_SavePNG(s, (fs::path(FIRST_RUN_TEST_OUTPUT) / name).c_str()));
        SDL_DestroySurface(s);
    }

    FakeFileDialog dialog{dir_ / "dialog"};
    std::optional<std::string> savedHome_;
};

// The player chooses the disc with the dialog (Return on the first frame): the page carries the title's
// wording, the dialog starts in the home folder and offers the disc images' filter, and the accepted disc
// is saved and then supplies the title's executable.
TEST_F(FirstRunWindow, ChosenDiscIsAcceptedSavedAndSuppliesTheTitle) {
    const fs::path good = dir_ / "good.chd";
    zentrix::test::writeTitleDisc(good, exe_);
    struct Text {
        const char* id;
        std::string text;
    };
    const Text texts[] = {
        {"title", "Testgame setup"},
        {"message", "Testgame needs your TEST_001.01 disc image."},
        {"hint", "A .chd image of the original disc. It is checked before anything is saved."},
        {"footer", "The original game is not included."},
        {"browse", "Choose disc image"},
        {"start", "Start"},
        {"again", "Choose different files"},
        {"status", ""},
    };
    std::string shown;
    bool acceptedLook = false;
    const FirstRunOutcome outcome =
        runScreen({FakeFileDialog::choose(good)},
                  [&](setup_ui::View& view, const setup_ui::Session& session, int frame) {
                      std::vector<std::uint32_t> pixels;
                      int w = 0, h = 0;
                      if (frame == 1) {
                          EXPECT_EQ(SDL_GetWindowTitle(setupWindow()), std::string("Testgame setup"));
                          for (const Text& t : texts)
                              EXPECT_EQ(shownText(t.id), t.text) << t.id;
                          screenshot(view, "first_run_before.png", pixels, w, h);
                          pushKey(SDLK_RETURN); // before a choice: the dialog
                      }
                      if (session.status() == Status::accepted) {
                          shown = shownText("status");
                          acceptedLook = pageElement("status")->IsClassSet("accepted") &&
                                         pageElement("rows")->GetChild(0)->IsClassSet("provided");
                          screenshot(view, "first_run_accepted.png", pixels, w, h);
                          EXPECT_GT(huesOf(pixels, w, h, pageElement("rows")->GetChild(0)).green, 100);
                      }
                  });
    EXPECT_EQ(outcome, FirstRunOutcome::ready);
    ASSERT_EQ(dialog.shown(), 1);
    const std::vector<std::string> arguments = dialog.arguments(1);
    const std::string home = (dir_ / "home").string() + "/";
    for (const std::string& word :
         {std::string("--file-selection"), home, std::string("--file-filter=Disc image (CHD) | *.chd")})
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), word), arguments.end())
            << word << " in " << ::testing::PrintToString(arguments);
    EXPECT_EQ(shown, "Disc accepted.");
    EXPECT_TRUE(acceptedLook);
    EXPECT_EQ(psx::host::SavedDisc(identity_).load(), good.string());
    // The screen is gone and the document layer with it.
    EXPECT_FALSE(Rml::IsInitialised());
    // The remembered disc now supplies the executable.
    const fs::path exe = identity_.defaultExecutable(dir_ / "root");
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exe), psx::host::ProvisionResult::extracted);
}

// A cancelled dialog adds nothing and says nothing, before a choice and after one; each refused image's
// verdict is the status line, in red, while its row shows the file there; "Choose different files" opens
// the dialog again; the close button ends the screen with the disc choice untouched.
TEST_F(FirstRunWindow, RefusedImagesThenTheCloseButton) {
    const fs::path wrong = dir_ / "wrong.chd";
    zentrix::test::writeTitleDisc(wrong, zentrix::test::testExecutable(0x22));
    const fs::path notes = dir_ / "notes.txt";
    zentrix::test::writeFile(notes, std::vector<std::uint8_t>(64, 'n'));
    const std::string wrongVerdict =
        "wrong.chd is not Testgame (TEST_001.01): TEST_001.01 identity mismatch: SHA-256 "
        "expected " +
        digest_ + ", got " + zentrix::test::digestOf(zentrix::test::testExecutable(0x22));
    struct Seen {
        std::string verdict;
        bool rejectedClass, providedRow, againVisible;
        Hues status, row;
    };
    std::vector<Seen> seen;
    std::size_t linesAfterCancel = 99;
    std::string afterSecondCancel;
    int step = 0;
    const FirstRunOutcome outcome = runScreen(
        {FakeFileDialog::cancel(), FakeFileDialog::choose(wrong), FakeFileDialog::cancel(),
         FakeFileDialog::choose(notes)},
        [&](setup_ui::View& view, const setup_ui::Session& session, int frame) {
            const auto look = [&] {
                std::vector<std::uint32_t> pixels;
                int w = 0, h = 0;
                screenshot(view, "first_run_rejected_" + std::to_string(seen.size() + 1) + ".png", pixels, w,
                           h);
                Rml::Element* row = pageElement("rows")->GetChild(0);
                seen.push_back({shownText("status"), pageElement("status")->IsClassSet("rejected"),
                                row->IsClassSet("provided"),
                                pageElement("again")->GetProperty("visibility")->ToString() == "visible",
                                huesOf(pixels, w, h, pageElement("status")), huesOf(pixels, w, h, row)});
            };
            if (frame == 1) {
                pushKey(SDLK_SPACE); // cancelled
            } else if (frame == 2) {
                EXPECT_EQ(session.status(), Status::collecting);
                EXPECT_EQ(shownText("status"), "");
                linesAfterCancel = log_.lines.size();
                pushKey(SDLK_RETURN); // the wrong disc
            } else if (step == 0 && session.status() == Status::rejected) {
                look();
                pushClick(pageElement("again")); // cancelled
                step = 1;
            } else if (step == 1 && dialog.shown() == 3) {
                // The frame after the cancelled dialog was answered.
                afterSecondCancel = shownText("status");
                pushClick(pageElement("again")); // the notes
                step = 2;
            } else if (step == 2 && session.status() == Status::rejected &&
                       shownText("status") != wrongVerdict) {
                look();
                pushCloseButton();
                step = 3;
            }
        });
    EXPECT_EQ(outcome, FirstRunOutcome::closed);
    EXPECT_EQ(dialog.shown(), 4);
    EXPECT_EQ(linesAfterCancel, 0u) << "a cancelled dialog says nothing";
    EXPECT_EQ(afterSecondCancel, wrongVerdict) << "a cancelled dialog leaves the verdict";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].verdict, wrongVerdict);
    EXPECT_EQ(seen[1].verdict, "notes.txt is not a CHD disc image");
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.verdict);
        EXPECT_TRUE(s.rejectedClass);
        EXPECT_TRUE(s.providedRow);
        EXPECT_TRUE(s.againVisible);
        EXPECT_GT(s.status.red, 20) << "the verdict is drawn in red";
        EXPECT_GT(s.row.green, 100) << "the file's mark is drawn green";
        EXPECT_EQ(s.row.red, 0);
    }
    EXPECT_EQ(log_.levelOfOnly("Testgame setup was closed without a disc"), tallow::Level::info);
    EXPECT_FALSE(log_.contains("file picker"));
    EXPECT_FALSE(psx::host::SavedDisc(identity_).load());
}

// A dialog that fails is one warn line and the screen goes on, as it was: the next choice is made with
// the dialog again.
TEST_F(FirstRunWindow, AFailedDialogIsOneWarnLineAndTheScreenGoesOn) {
    const fs::path good = dir_ / "good.chd";
    zentrix::test::writeTitleDisc(good, exe_);
    std::vector<std::string> statusAfterFailure;
    const FirstRunOutcome outcome =
        runScreen({FakeFileDialog::fail(), FakeFileDialog::choose(good)},
                  [&](setup_ui::View&, const setup_ui::Session& session, int frame) {
                      if (frame == 1) pushKey(SDLK_RETURN); // the dialog fails
                      if (frame == 2) {
                          EXPECT_EQ(session.status(), Status::collecting);
                          statusAfterFailure.push_back(shownText("status"));
                          pushKey(SDLK_KP_ENTER); // again: the good disc
                      }
                  });
    EXPECT_EQ(outcome, FirstRunOutcome::ready);
    EXPECT_EQ(dialog.shown(), 2);
    EXPECT_EQ(statusAfterFailure, std::vector<std::string>{""});
    EXPECT_EQ(log_.levelOfOnly("the file picker failed: Could not run zenity: exit code 5"), tallow::Level::warn);
    EXPECT_EQ(log_.count("file picker"), 1u);
    EXPECT_EQ(psx::host::SavedDisc(identity_).load(), good.string());
}

// A path typed on the keyboard and a file dropped on the window are not taken, and a click on the greyed
// Start does nothing: only the dialog chooses.
TEST_F(FirstRunWindow, TypedOrDroppedPathsAreNotTaken) {
    const fs::path good = dir_ / "good.chd";
    zentrix::test::writeTitleDisc(good, exe_);
    const std::string path = good.string();
    std::vector<Status> statuses;
    const FirstRunOutcome outcome =
        runScreen({}, [&](setup_ui::View&, const setup_ui::Session& session, int frame) {
            statuses.push_back(session.status());
            if (frame == 1) {
                EXPECT_EQ(pageElement("path"), nullptr) << "no path field";
                SDL_Event text{};
                text.type = SDL_EVENT_TEXT_INPUT;
                text.text.windowID = SDL_GetWindowID(setupWindow());
                text.text.text = path.c_str();
                SDL_PushEvent(&text);
                SDL_Event drop{};
                drop.type = SDL_EVENT_DROP_FILE;
                drop.drop.windowID = text.text.windowID;
                drop.drop.data = path.c_str();
                SDL_PushEvent(&drop);
            }
            if (frame == 3) pushClick(pageElement("start"));
            if (frame == 5) pushKey(SDLK_ESCAPE);
        });
    EXPECT_EQ(outcome, FirstRunOutcome::closed);
    EXPECT_EQ(dialog.shown(), 0);
    EXPECT_EQ(statuses, std::vector<Status>(statuses.size(), Status::collecting));
    EXPECT_FALSE(psx::host::SavedDisc(identity_).load());
}

// Escape closes the screen, and a disc chosen in an earlier run stays the choice.
TEST_F(FirstRunWindow, EscapeClosesAndKeepsTheEarlierChoice) {
    ASSERT_TRUE(psx::host::SavedDisc(identity_).save("/games/kept.chd"));
    EXPECT_EQ(runScreen({}, [](setup_ui::View&, const setup_ui::Session&, int frame) {
                  if (frame == 2) pushKey(SDLK_ESCAPE);
              }),
              FirstRunOutcome::closed);
    EXPECT_EQ(dialog.shown(), 0);
    EXPECT_EQ(log_.levelOfOnly("Testgame setup was closed without a disc"), tallow::Level::info);
    EXPECT_EQ(psx::host::SavedDisc(identity_).load(), "/games/kept.chd");
}

// An accepted disc that cannot be remembered (a file where the title's folder would be) ends the screen as
// unavailable after the one error line that says why.
TEST_F(FirstRunWindow, AnAcceptedDiscThatCannotBeSavedIsUnavailable) {
    const fs::path good = dir_ / "good.chd";
    zentrix::test::writeTitleDisc(good, exe_);
    fs::create_directories(userDir().parent_path());
    zentrix::test::writeFile(userDir(), std::vector<std::uint8_t>(4, 'x'));
    bool accepted = false;
    const FirstRunOutcome outcome = runScreen(
        {FakeFileDialog::choose(good)}, [&](setup_ui::View&, const setup_ui::Session& session, int frame) {
            if (frame == 1) pushKey(SDLK_RETURN);
            accepted = accepted || session.status() == Status::accepted;
        });
    EXPECT_EQ(outcome, FirstRunOutcome::unavailable);
    EXPECT_TRUE(accepted);
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < log_.lines.size(); ++i)
        if (log_.levels[i] == tallow::Level::error) errors.push_back(log_.lines[i]);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Testgame cannot remember its disc: "), std::string::npos) << errors[0];
    EXPECT_FALSE(Rml::IsInitialised());
}

// Where the screen cannot help, one error line says why: without a window, which setting names the disc;
// a screen that cannot open, why it could not, and nothing more.
TEST_F(FirstRunWindow, WhenTheScreenCannotHelpOneErrorLineSaysWhy) {
    const std::string noDisc = "Testgame has no disc: set ZTEST_HOST_DISC or ZENTRIX_DISC, or set "
                               "ZENTRIX_SHOW_WINDOW=1 to choose one";
    const std::string noFont =
        "the Testgame setup screen could not open: no usable UI font was found; name one in "
        "ViewOptions::font_path";
    struct Case {
        const char* name;
        bool window;
        bool fonts;
        std::string line; // the one error line
    };
    const Case cases[] = {
        {"hidden", false, true, noDisc},
        {"hidden, no font", false, false, noFont},
        {"window, no font", true, false, noFont},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        log_.levels.clear();
        if (!c.fonts) setup_ui::testing::set_font_candidates({});
        EXPECT_EQ(psx::host::FirstRunSetup(identity_).run(c.window), FirstRunOutcome::unavailable);
        setup_ui::testing::restore_font_candidates();
        std::vector<std::string> errors;
        for (std::size_t i = 0; i < log_.lines.size(); ++i)
            if (log_.levels[i] == tallow::Level::error) errors.push_back(log_.lines[i]);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
        EXPECT_EQ(dialog.shown(), 0);
        EXPECT_EQ(setupWindow(), nullptr);
        EXPECT_FALSE(Rml::IsInitialised());
    }
}

} // namespace
