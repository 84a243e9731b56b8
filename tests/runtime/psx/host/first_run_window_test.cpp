// The first-run setup screen in a real window under a virtual X server, over a test title and discs
// made by the disc fixtures. The file dialog is replaced by the test's choice; keys and the window's
// close button are SDL events the test queues between frames. Screenshots go to output/ beside the
// test program.
#include "host_fixture.h"
#include "psx/host/first_run_setup.h"
#include "psx/host/provisioning.h"
#include "rml/core.h"
#include "setup_session.h"
#include "setup_view.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// SDL's X11 video driver connects to the session bus, and the bus library keeps one block for the
// life of the process that it frees only when the process goes.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using psx::host::FirstRunOutcome;
using setup_ui::Status;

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

class FirstRunWindow : public zentrix::test::HostFixture {
protected:
    static void SetUpTestSuite() {
        // Video stays up for the whole program: quitting it unloads the X libraries SDL opened, and
        // their last blocks would then be reported with no module to suppress them by.
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    }
    void TearDown() override {
        psx::host::setFirstRunTestHooks(nullptr);
        HostFixture::TearDown();
    }

    // Runs the screen with a window: each frame's look goes to `onFrame`, each dialog takes the next
    // of `choices` (none = cancelled).
    FirstRunOutcome runScreen(std::deque<std::optional<fs::path>> choices,
                              std::function<void(setup_ui::View&, const setup_ui::Session&, int)> onFrame,
                              const std::string& pickerError = {}) {
        int frames = 0;
        psx::host::FirstRunTestHooks hooks;
        hooks.pickerError = pickerError;
        hooks.choose = [&]() -> std::optional<fs::path> {
            ++dialogs;
            if (choices.empty()) return std::nullopt;
            auto next = choices.front();
            choices.pop_front();
            return next;
        };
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

    void screenshot(setup_ui::View& view, const std::string& name) {
        std::vector<std::uint32_t> pixels;
        int w = 0, h = 0;
        ASSERT_TRUE(view.capture(pixels, w, h));
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        fs::create_directories(FIRST_RUN_TEST_OUTPUT);
        SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(IMG_SavePNG(s, (fs::path(FIRST_RUN_TEST_OUTPUT) / name).c_str()));
        SDL_DestroySurface(s);
        shots.push_back(name);
    }

    int dialogs = 0;
    std::vector<std::string> shots;
};

std::string statusText() {
    Rml::Context* context = Rml::GetContext("setup");
    if (context == nullptr || context->GetNumDocuments() == 0) return "<no page>";
    Rml::Element* status = context->GetDocument(0)->GetElementById("status");
    return Rml::StringUtilities::DecodeRml(status->GetInnerRML());
}

TEST_F(FirstRunWindow, ChosenDiscIsAcceptedSavedAndSuppliesTheTitle) {
    const fs::path good = dir_ / "good.chd";
    zentrix::test::writeTitleDisc(good, exe_);
    std::string shown;
    const FirstRunOutcome outcome = runScreen({good}, [&](setup_ui::View& view, const setup_ui::Session& session, int frame) {
        if (frame == 1) {
            screenshot(view, "first_run_before.png");
            EXPECT_EQ(statusText(), "");
            pushKey(SDLK_RETURN); // before a choice: the dialog
        }
        if (session.status() == Status::accepted) {
            shown = statusText();
            screenshot(view, "first_run_accepted.png");
        }
    });
    EXPECT_EQ(outcome, FirstRunOutcome::ready);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(shown, "Disc accepted.");
    EXPECT_EQ(shots, (std::vector<std::string>{"first_run_before.png", "first_run_accepted.png"}));
    EXPECT_EQ(psx::host::SavedDisc(identity_).load(), good.string());
    // The screen is gone and the document layer with it.
    EXPECT_FALSE(Rml::IsInitialised());
    // The remembered disc now supplies the executable.
    const fs::path exe = identity_.defaultExecutable(dir_ / "root");
    EXPECT_EQ(psx::host::provisionExecutable(identity_, exe), psx::host::ProvisionResult::extracted);
}

TEST_F(FirstRunWindow, RejectedDiscThenTheCloseButton) {
    const fs::path wrong = dir_ / "wrong.chd";
    zentrix::test::writeTitleDisc(wrong, zentrix::test::testExecutable(0x22));
    const fs::path notes = dir_ / "notes.txt";
    zentrix::test::writeFile(notes, std::vector<std::uint8_t>(64, 'n'));
    std::vector<std::string> verdicts;
    const FirstRunOutcome outcome =
        runScreen({std::nullopt, wrong, notes}, [&](setup_ui::View& view, const setup_ui::Session& session, int frame) {
            if (frame == 1) {
                pushKey(SDLK_SPACE);  // cancelled
                pushKey(SDLK_RETURN); // the wrong disc
            }
            if (session.status() == Status::rejected && (verdicts.empty() || verdicts.back() != statusText())) {
                verdicts.push_back(statusText());
                // The refused disc's row is not shown as a good one.
                Rml::Element* row = Rml::GetContext("setup")->GetDocument(0)->GetElementById("rows")->GetChild(0);
                EXPECT_TRUE(row->IsClassSet("refused"));
                EXPECT_FALSE(row->IsClassSet("provided"));
                if (verdicts.size() == 1) {
                    screenshot(view, "first_run_rejected.png");
                    pushKey(SDLK_RETURN); // try again: the notes
                } else {
                    pushCloseButton();
                }
            }
        });
    EXPECT_EQ(outcome, FirstRunOutcome::closed);
    EXPECT_EQ(dialogs, 3);
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[0], "This is not a Testgame disc image (wrong.chd).");
    EXPECT_EQ(verdicts[1], "notes.txt could not be read as a disc image.");
    EXPECT_TRUE(log_.contains("Testgame setup was closed without a disc"));
    EXPECT_FALSE(psx::host::SavedDisc(identity_).load());
}

Rml::Element* pageElement(const char* id) {
    Rml::Context* context = Rml::GetContext("setup");
    if (context == nullptr || context->GetNumDocuments() == 0) return nullptr;
    return context->GetDocument(0)->GetElementById(id);
}

std::string noticeText() {
    Rml::Element* notice = pageElement("notice");
    return notice == nullptr ? "<no page>" : Rml::StringUtilities::DecodeRml(notice->GetInnerRML());
}

void pushText(const std::string& text) {
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.text = text.c_str();
    SDL_PushEvent(&e);
}

void pushDrop(const std::string& path) {
    SDL_Event e{};
    e.type = SDL_EVENT_DROP_FILE;
    e.drop.data = path.c_str();
    SDL_PushEvent(&e);
}

// With no file picker on the system, choosing says so on the screen and the disc is given another way:
// its path typed into the field (a wrong one first), or the file dropped on the window.
TEST_F(FirstRunWindow, WithoutAFilePickerTheDiscIsTypedOrDropped) {
    const fs::path good = dir_ / "good.chd";
    zentrix::test::writeTitleDisc(good, exe_);
    const std::string goodPath = good.string();
    const std::string nowhere = (dir_ / "nowhere.chd").string();
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "typed");
        std::filesystem::remove(userDir() / "disc-path");
        std::vector<std::string> notices;
        const FirstRunOutcome outcome = runScreen(
            {},
            [&](setup_ui::View& view, const setup_ui::Session&, int frame) {
                if (frame == 1) pushKey(SDLK_RETURN); // the picker, which fails
                const std::string shown = noticeText();
                if (shown.empty() || (!notices.empty() && notices.back() == shown)) return;
                notices.push_back(shown);
                if (notices.size() == 1) {
                    std::vector<std::uint32_t> pixels;
                    int w = 0, h = 0;
                    ASSERT_TRUE(view.capture(pixels, w, h));
                    screenshot(view, drop ? "first_run_no_picker_drop.png" : "first_run_no_picker.png");
                    // The notice is drawn on the page, not only set.
                    Rml::Element* notice = pageElement("notice");
                    const Rml::Vector2f at = notice->GetAbsoluteOffset();
                    int lit = 0;
                    for (int y = static_cast<int>(at.y); y < static_cast<int>(at.y + notice->GetBoxSize().y) && y < h; ++y)
                        for (int x = static_cast<int>(at.x); x < static_cast<int>(at.x + notice->GetBoxSize().x) && x < w; ++x)
                            lit += ((pixels[static_cast<std::size_t>(y) * w + x] >> 16) & 0xFF) > 0x80;
                    EXPECT_GT(lit, 100);
                    if (drop) {
                        pushDrop(goodPath);
                    } else {
                        pushText(nowhere); // the keyboard is already in the path field
                        pushKey(SDLK_RETURN);
                    }
                } else if (notices.size() == 2) {
                    for (std::size_t i = 0; i < nowhere.size(); ++i) pushKey(SDLK_BACKSPACE);
                    pushText(goodPath);
                    pushKey(SDLK_RETURN);
                }
            },
            "File dialog driver unsupported");
        EXPECT_EQ(outcome, FirstRunOutcome::ready);
        EXPECT_EQ(dialogs, 0);
        ASSERT_GE(notices.size(), 1u);
        EXPECT_EQ(notices[0], "The file picker is not available here. Type or paste the disc image's path below, "
                              "or drop the file on this window.");
        if (!drop) {
            ASSERT_EQ(notices.size(), 2u);
            EXPECT_EQ(notices[1], "There is no file at " + nowhere + ". Check the path and try again.");
        }
        EXPECT_EQ(psx::host::SavedDisc(identity_).load(), goodPath);
        EXPECT_TRUE(log_.contains("the file picker failed: File dialog driver unsupported"));
    }
}

TEST_F(FirstRunWindow, EscapeClosesAndAHiddenRunSaysWhatToSet) {
    EXPECT_EQ(runScreen({}, [](setup_ui::View&, const setup_ui::Session&, int frame) {
                  if (frame == 2) pushKey(SDLK_ESCAPE);
              }),
              FirstRunOutcome::closed);
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(log_.contains("Testgame setup was closed without a disc"));

    EXPECT_EQ(psx::host::FirstRunSetup(identity_).run(false), FirstRunOutcome::unavailable);
    EXPECT_TRUE(log_.contains("Testgame has no disc: set ZTEST_HOST_DISC or ZENTRIX_DISC, or set "
                              "ZENTRIX_SHOW_WINDOW=1 to choose one"));
    EXPECT_FALSE(log_.contains("could not open"));
}

} // namespace
