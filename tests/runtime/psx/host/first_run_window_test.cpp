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

#include <algorithm>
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
    const float density = window != nullptr && SDL_GetWindowPixelDensity(window) > 0 ? SDL_GetWindowPixelDensity(window) : 1;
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

struct Box {
    float left, top, right, bottom;
};

Box boxOf(const Rml::Element* e) {
    const Rml::Vector2f at = e->GetAbsoluteOffset();
    const Rml::Vector2f size = e->GetBoxSize();
    return {at.x, at.y, at.x + size.x, at.y + size.y};
}

struct Size {
    int width, height;
};

// The window sizes the path field, and a notice about a long path, are tried at.
const std::vector<Size> kTriedSizes = {{960, 540}, {320, 480}, {480, 360}, {640, 480}, {1280, 800}, {700, 300}, {420, 320}};

// One step of the wheel as the player turns it with the pointer in the middle of the setup window:
// positive away from them (the page goes up), negative towards them.
void pushWheel(float steps) {
    SDL_Window* window = setupWindow();
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.windowID = SDL_GetWindowID(window);
    e.wheel.y = steps;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    e.wheel.mouse_x = static_cast<float>(w) / 2;
    e.wheel.mouse_y = static_cast<float>(h) / 2;
    SDL_PushEvent(&e);
}

// One frame of taking the setup window to `size`: the first (`waited` 0) asks for it; each later one says
// whether the page has followed the window's size, which it does at the frame after the window took it.
// After 50 frames it stops waiting, and the caller's check of the page's size fails.
bool pageTookSize(const Size& size, int& waited) {
    SDL_Window* window = setupWindow();
    if (waited++ == 0) {
        SDL_SetWindowSize(window, size.width, size.height);
        SDL_SyncWindow(window);
        return false;
    }
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    const Rml::Context* context = Rml::GetContext("setup");
    return (w == size.width && h == size.height && context->GetDimensions() == Rml::Vector2i{w, h}) || waited > 50;
}

// A path typed into the field that is longer than the field is wide stays inside the field's box at every
// window size: the field and "Use" stay inside the panel, the text's end is in view with the caret after
// typing, its start after Home, and every pixel outside the field is drawn as it is with the field empty.
TEST_F(FirstRunWindow, ALongTypedPathStaysInsideItsFieldAtEverySize) {
    const std::string typed = (dir_ / "my discs" / "PlayStation" / "Kestrava (Europe) (En,Fr,De,Es,It)" /
                               "a very long folder name the player keeps their disc images in" /
                               "kestrava-disc-one-made-from-my-own-disc.chd")
                                  .string();
    std::size_t at = 0;   // the size being looked at
    int step = 0;         // what happens at it next
    int waited = 0;       // frames spent taking the window to its size
    std::vector<std::string> checked;
    std::deque<std::string> pieces;
    const FirstRunOutcome outcome = runScreen({}, [&](setup_ui::View& view, const setup_ui::Session&, int frame) {
        Rml::Element* path = pageElement("path");
        ASSERT_NE(path, nullptr);
        auto* field = Rml::AsTextField(path);
        ASSERT_NE(field, nullptr);
        if (frame == 1) {
            pushClick(path); // the keyboard goes to the field
            return;
        }
        if (frame == 2) {
            // Typed as a person pastes or types it: in pieces (kept until the screen has read them).
            for (std::size_t i = 0; i < typed.size(); i += 17) pieces.push_back(typed.substr(i, 17));
            for (const std::string& piece : pieces) pushText(piece);
            return;
        }
        if (at >= kTriedSizes.size()) return;
        if (frame == 3) {
            ASSERT_EQ(field->GetValue(), typed) << "the click put the keyboard in the field";
        }
        const Size size = kTriedSizes[at];
        ASSERT_NE(setupWindow(), nullptr);
        if (step == 0) {
            if (!pageTookSize(size, waited)) return;
            ASSERT_EQ(Rml::GetContext("setup")->GetDimensions(), (Rml::Vector2i{size.width, size.height}));
            const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
            SCOPED_TRACE(name);
            const Box panel = boxOf(pageElement("panel"));
            const Box box = boxOf(path);
            const Box use = boxOf(pageElement("use"));
            EXPECT_GE(box.left, panel.left);
            EXPECT_LE(box.right, use.left + 0.5f) << "the field ends before Use";
            EXPECT_LE(use.right, panel.right + 0.5f) << "Use stays inside the panel";
            EXPECT_LE(box.right, panel.right + 0.5f);
            // The caret is at the end: the end of the path is in view, inside the field.
            const auto& run = field->GetTextRuns().at(0);
            EXPECT_LE(run.origin.x + run.width, box.right);
            EXPECT_GT(run.origin.x + run.width, box.left + (box.right - box.left) / 2);
            EXPECT_GT(field->GetScrollLeft(), 0.f);
            // Every pixel outside the field is as it is with the field empty; inside it, the path is drawn.
            std::vector<std::uint32_t> full, empty;
            int fw = 0, fh = 0, ew = 0, eh = 0;
            ASSERT_TRUE(view.capture(full, fw, fh));
            screenshot(view, "first_run_long_path_" + name + ".png");
            field->SetValue("");
            ASSERT_TRUE(view.capture(empty, ew, eh));
            field->SetValue(typed);
            ASSERT_EQ(fw, ew);
            ASSERT_EQ(fh, eh);
            int outside = 0, inside = 0;
            for (int y = 0; y < fh; ++y)
                for (int x = 0; x < fw; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * fw + x;
                    const bool within = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
                    (within ? inside : outside) += full[i] != empty[i];
                }
            EXPECT_EQ(outside, 0) << "pixels changed outside the field";
            EXPECT_GT(inside, 100);
            pushKey(SDLK_HOME);
            step = 1;
            return;
        }
        if (step == 1) {
            // Home: the start is in view at the field's left.
            const auto& run = field->GetTextRuns().at(0);
            EXPECT_EQ(field->GetScrollLeft(), 0.f);
            EXPECT_GT(run.origin.x, boxOf(path).left);
            pushKey(SDLK_END);
            step = 2;
            return;
        }
        // End: the end again.
        const auto& run = field->GetTextRuns().at(0);
        EXPECT_LE(run.origin.x + run.width, boxOf(path).right);
        EXPECT_GT(field->GetScrollLeft(), 0.f);
        checked.push_back(std::to_string(size.width) + "x" + std::to_string(size.height));
        step = 0;
        waited = 0;
        if (++at == kTriedSizes.size()) pushCloseButton();
    });
    EXPECT_EQ(outcome, FirstRunOutcome::closed);
    EXPECT_EQ(checked.size(), kTriedSizes.size());
    EXPECT_EQ(dialogs, 0);
}

// A typed path that leads nowhere and is far wider than the panel, with no blank in it: its notice shows
// the whole path, broken across lines inside the panel at every window size the field was tried at.
// Nothing of it is drawn outside the panel: every pixel there is as it is with the notice laid out but
// not drawn, so the page around it is compared in the same places. However many lines it takes, the
// player still reaches "Use", the path field and "Start": each is brought into the window with the wheel
// where it lies outside, and a click on it lands there (it takes the keyboard).
TEST_F(FirstRunWindow, ANoticeAboutALongPathLeavesTheControlsInReachAtEverySize) {
    std::string nowhere = (dir_ / "my-discs" / "PlayStation" / "Kestrava-(Europe)-(En,Fr,De,Es,It)" /
                           "a-very-long-folder-name-the-player-keeps-their-disc-images-in" / "kestrava-disc-one")
                              .string();
    ASSERT_LT(nowhere.size(), 172u);
    const std::string more = "-made-from-my-own-disc";
    for (std::size_t i = 0; nowhere.size() < 172; ++i) nowhere += more[i % more.size()];
    nowhere += ".chd";
    ASSERT_EQ(nowhere.size(), 176u);
    ASSERT_EQ(nowhere.find(' '), std::string::npos) << "one word to the page";
    const std::string expected = "There is no file at " + nowhere + ". Check the path and try again.";
    const std::vector<const char*> controls = {"use", "path", "start"};
    std::size_t at = 0;      // the size being looked at
    int waited = 0;          // frames spent taking the window to its size
    std::size_t control = 0; // the control being reached at this size, once the notice is checked
    bool noticed = false;    // the notice is checked at this size
    bool clicked = false;    // the control was clicked at the last frame
    int wheeled = 0;         // wheel steps taken towards the control
    std::vector<std::string> checked;
    std::vector<std::string> scrolled; // the sizes at which a control had to be scrolled to
    std::deque<std::string> pieces;
    const FirstRunOutcome outcome = runScreen({}, [&](setup_ui::View& view, const setup_ui::Session&, int frame) {
        if (frame == 1) {
            pushClick(pageElement("path")); // the keyboard goes to the field
            return;
        }
        if (frame == 2) {
            // Typed in pieces (kept until the screen has read them), then "Use" pressed.
            for (std::size_t i = 0; i < nowhere.size(); i += 17) pieces.push_back(nowhere.substr(i, 17));
            for (const std::string& piece : pieces) pushText(piece);
            pushClick(pageElement("use"));
            return;
        }
        if (at >= kTriedSizes.size() || noticeText().empty()) return;
        const Size size = kTriedSizes[at];
        ASSERT_NE(setupWindow(), nullptr);
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(name);
        if (noticed) {
            Rml::Element* target = pageElement(controls[control]);
            SCOPED_TRACE(controls[control]);
            const auto next = [&] {
                clicked = false;
                wheeled = 0;
                if (++control < controls.size()) return;
                checked.push_back(name);
                noticed = false;
                control = 0;
                waited = 0;
                if (++at == kTriedSizes.size()) pushCloseButton();
            };
            if (clicked) {
                // The click landed on the control, and the notice stays.
                EXPECT_EQ(Rml::GetContext("setup")->GetFocusElement(), target);
                EXPECT_EQ(noticeText(), expected);
                next();
                return;
            }
            const Box box = boxOf(target);
            if (box.top < 0 || box.bottom > static_cast<float>(size.height)) {
                // Past an edge of the window: the player turns the wheel towards it.
                if (++wheeled > 40) {
                    ADD_FAILURE() << "40 steps of the wheel do not bring it into the window";
                    next();
                    return;
                }
                if (scrolled.empty() || scrolled.back() != name) scrolled.push_back(name);
                pushWheel(box.top < 0 ? 1.f : -1.f);
                return;
            }
            EXPECT_GE(box.left, 0.f);
            EXPECT_LE(box.right, static_cast<float>(size.width));
            pushClick(target);
            clicked = true;
            return;
        }
        if (!pageTookSize(size, waited)) return;
        ASSERT_EQ(Rml::GetContext("setup")->GetDimensions(), (Rml::Vector2i{size.width, size.height}));
        EXPECT_EQ(noticeText(), expected);
        Rml::Element* notice = pageElement("notice");
        const Box panel = boxOf(pageElement("panel"));
        const Box box = boxOf(notice);
        EXPECT_GE(box.left, panel.left - 0.5f);
        EXPECT_GE(box.top, panel.top - 0.5f);
        EXPECT_LE(box.right, panel.right + 0.5f);
        EXPECT_LE(box.bottom, panel.bottom + 0.5f);
        // Every line of the notice lies inside the panel, and the lines hold the whole text. Lines are
        // placed on the page before it scrolls; the boxes above are where the page has scrolled them to.
        ASSERT_EQ(notice->GetNumChildren(), 1);
        const auto& runs = notice->GetChild(0)->GetTextRuns();
        const float scroll = notice->GetOwnerDocument()->GetScrollTop();
        std::string drawn;
        for (const auto& run : runs) {
            EXPECT_LT(run.text.size(), nowhere.size()) << "the path is broken across lines";
            EXPECT_GE(run.origin.x, box.left - 0.5f) << run.text;
            EXPECT_LE(run.origin.x + run.width, box.right + 0.5f) << run.text;
            EXPECT_GE(run.line_top - scroll, box.top - 0.5f) << run.text;
            EXPECT_LE(run.line_top - scroll + run.line_height, box.bottom + 0.5f) << run.text;
            drawn += run.text;
        }
        std::string unblanked = expected;
        std::erase(unblanked, ' ');
        EXPECT_EQ(drawn, unblanked);
        // Drawn, the notice changes pixels inside the panel only.
        std::vector<std::uint32_t> shown, unshown;
        int sw = 0, sh = 0, uw = 0, uh = 0;
        ASSERT_TRUE(view.capture(shown, sw, sh));
        screenshot(view, "first_run_long_notice_" + name + ".png");
        notice->SetProperty("visibility", "hidden");
        ASSERT_TRUE(view.capture(unshown, uw, uh));
        notice->RemoveProperty("visibility");
        ASSERT_EQ(sw, uw);
        ASSERT_EQ(sh, uh);
        int outside = 0, inside = 0;
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * sw + x;
                const bool within = x >= panel.left && x < panel.right && y >= panel.top && y < panel.bottom;
                (within ? inside : outside) += shown[i] != unshown[i];
            }
        EXPECT_EQ(outside, 0) << "pixels of the notice outside the panel";
        if (box.top + 20 < static_cast<float>(sh) && box.bottom > 20) {
            EXPECT_GT(inside, 100) << "the notice is drawn";
        }
        noticed = true;
    });
    EXPECT_EQ(outcome, FirstRunOutcome::closed);
    EXPECT_EQ(checked.size(), kTriedSizes.size());
    EXPECT_EQ(dialogs, 0);
    // The small windows needed the wheel; the largest showed everything without it.
    EXPECT_NE(std::find(scrolled.begin(), scrolled.end(), "320x480"), scrolled.end());
    EXPECT_NE(std::find(scrolled.begin(), scrolled.end(), "420x320"), scrolled.end());
    EXPECT_EQ(std::find(scrolled.begin(), scrolled.end(), "1280x800"), scrolled.end());
}

// A notice that comes after a verdict replaces it: the refused disc's red line (and its row's red mark)
// gives way to the notice about the path that leads nowhere, and the next verdict comes back in its place.
TEST_F(FirstRunWindow, ANewNoticeReplacesTheOldVerdict) {
    const fs::path wrong = dir_ / "wrong.chd";
    zentrix::test::writeTitleDisc(wrong, zentrix::test::testExecutable(0x22));
    const std::string nowhere = (dir_ / "nowhere.chd").string();
    const std::string notes = (dir_ / "notes.txt").string();
    zentrix::test::writeFile(notes, std::vector<std::uint8_t>(64, 'n'));
    int step = 0;
    struct Seen {
        std::string status, notice;
        bool refusedRow;
        int red; // pixels of the verdict's red on the screen
    };
    std::vector<Seen> seen;
    const FirstRunOutcome outcome = runScreen({wrong}, [&](setup_ui::View& view, const setup_ui::Session& session, int frame) {
        auto look = [&] {
            std::vector<std::uint32_t> pixels;
            int w = 0, h = 0;
            EXPECT_TRUE(view.capture(pixels, w, h));
            int red = 0;
            for (const std::uint32_t p : pixels)
                red += (p & 0xFFFFFF) == 0xFF6B6B;
            Rml::Element* row = pageElement("rows")->GetChild(0);
            seen.push_back({statusText(), noticeText(), row != nullptr && row->IsClassSet("refused"), red});
        };
        if (frame == 1) {
            pushKey(SDLK_RETURN); // the dialog: the wrong disc
            return;
        }
        if (step == 0 && session.status() == Status::rejected) {
            look();
            screenshot(view, "first_run_verdict.png");
            pushClick(pageElement("path"));
            pushText(nowhere);
            pushKey(SDLK_RETURN);
            step = 1;
            return;
        }
        if (step == 1 && !noticeText().empty()) {
            look();
            screenshot(view, "first_run_notice_over_verdict.png");
            // The field is emptied and another file typed: its verdict takes the line again.
            for (std::size_t i = 0; i < nowhere.size(); ++i) pushKey(SDLK_BACKSPACE);
            pushText(notes);
            pushKey(SDLK_RETURN);
            step = 2;
            return;
        }
        if (step == 2 && noticeText().empty() && statusText().find("notes.txt") != std::string::npos) {
            look();
            pushCloseButton();
            step = 3;
        }
    });
    EXPECT_EQ(outcome, FirstRunOutcome::closed);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].status, "This is not a Testgame disc image (wrong.chd).");
    EXPECT_EQ(seen[0].notice, "");
    EXPECT_TRUE(seen[0].refusedRow);
    EXPECT_GT(seen[0].red, 100);
    EXPECT_EQ(seen[1].notice, "There is no file at " + nowhere + ". Check the path and try again.");
    EXPECT_EQ(seen[1].status, "") << "the notice replaces the verdict";
    EXPECT_FALSE(seen[1].refusedRow);
    EXPECT_EQ(seen[1].red, 0) << "nothing of the old verdict is left on the screen";
    EXPECT_EQ(seen[2].status, "notes.txt could not be read as a disc image.");
    EXPECT_TRUE(seen[2].refusedRow);
    EXPECT_GT(seen[2].red, 100);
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
