// The host input in a shown window under a virtual X server, with keys pressed as a person presses them:
// through the X server's test extension into the focused window, then read back as the first port's pad
// mask, the full-screen setting and the hotkey requests.
//
// Each key is in SDL's hands before the poll that reads it: the test's own connection waits until the
// server has taken the key (and sent it on to the window), then SDL's connection makes a round trip of
// its own, which it can only finish after reading every event the server sent before the reply.
#include "psx/config/config.h"
#include "psx/input/host_input.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// SDL's X11 video driver connects to the session bus, and the bus library keeps one block for the
// life of the process that it frees only when the process goes.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

using psx::input::HostInput;

class X11Environment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() / ("zentrix-input-window-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << SDL_GetError();
    }
    void TearDown() override {
        SDL_Quit();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

private:
    std::filesystem::path home_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new X11Environment);

class HostInputWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_ = XOpenDisplay(nullptr);
        ASSERT_NE(desktop_, nullptr) << "no X server";
        window_ = SDL_CreateWindow("input window test", 320, 240, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        ASSERT_TRUE(SDL_SyncWindow(window_)) << "the window is not mapped";
        const SDL_PropertiesID props = SDL_GetWindowProperties(window_);
        sdlDisplay_ = static_cast<Display*>(SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
        xid_ = static_cast<Window>(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
        ASSERT_NE(sdlDisplay_, nullptr);
        ASSERT_NE(xid_, 0u);
        XSetInputFocus(desktop_, xid_, RevertToParent, CurrentTime);
        XSync(desktop_, False);
        input_ = std::make_unique<HostInput>();
        input_->setQuitRequest(&quit_);
        settle();
    }
    void TearDown() override {
        input_.reset();
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        if (desktop_ != nullptr) XCloseDisplay(desktop_);
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    }

    // Every event the server sent to SDL's connection so far is in that connection's Xlib queue once this
    // returns, where SDL's next pump reads it.
    void settle() {
        XSync(desktop_, False);
        XSync(sdlDisplay_, False);
    }
    void press(KeySym key, bool down) {
        XTestFakeKeyEvent(desktop_, XKeysymToKeycode(desktop_, key), down ? True : False, CurrentTime);
        settle();
    }
    std::uint16_t firstPort() { return input_->poll(true, 1).mask[0]; }

    Display* desktop_ = nullptr;
    Display* sdlDisplay_ = nullptr;
    Window xid_ = 0;
    SDL_Window* window_ = nullptr;
    std::unique_ptr<HostInput> input_;
    std::atomic<bool> quit_{false};
};

TEST_F(HostInputWindowTest, EveryBoundKeyPressesItsButton) {
    const std::vector<std::pair<KeySym, std::uint16_t>> keys{
        {XK_Up, 0xFFEF},      {XK_w, 0xFFEF},     {XK_Right, 0xFFDF}, {XK_d, 0xFFDF}, {XK_Down, 0xFFBF},
        {XK_s, 0xFFBF},       {XK_Left, 0xFF7F},  {XK_a, 0xFF7F},     {XK_Return, 0xFFF7},
        {XK_Shift_R, 0xFFFE}, {XK_Tab, 0xFFFE},   {XK_k, 0xBFFF},     {XK_l, 0xDFFF}, {XK_i, 0xEFFF},
        {XK_j, 0x7FFF},       {XK_q, 0xFBFF},     {XK_e, 0xF7FF},     {XK_1, 0xFEFF}, {XK_3, 0xFDFF},
        {XK_z, 0xFFFF},
    };
    for (const auto& [key, mask] : keys) {
        press(key, true);
        EXPECT_EQ(firstPort(), mask) << XKeysymToString(key);
        press(key, false);
        EXPECT_EQ(firstPort(), 0xFFFF) << XKeysymToString(key) << " let go";
    }
}

TEST_F(HostInputWindowTest, TwoKeysOfOneButtonPressItOnce) {
    press(XK_w, true);
    press(XK_Up, true);
    press(XK_k, true);
    EXPECT_EQ(firstPort(), 0xBFEF);
    press(XK_w, false);
    EXPECT_EQ(firstPort(), 0xBFEF) << "the Up arrow still holds Up";
    press(XK_Up, false);
    press(XK_k, false);
    EXPECT_EQ(firstPort(), 0xFFFF);
}

TEST_F(HostInputWindowTest, AltReturnTogglesFullScreenAndIsNeverStart) {
    const bool before = psx::config::fullscreen();
    press(XK_Alt_L, true);
    press(XK_Return, true);
    EXPECT_EQ(firstPort(), 0xFFFF) << "Alt+Return is not Start";
    EXPECT_NE(psx::config::fullscreen(), before);
    press(XK_Return, false);
    press(XK_Alt_L, false);
    press(XK_F11, true);
    EXPECT_EQ(firstPort(), 0xFFFF);
    EXPECT_EQ(psx::config::fullscreen(), before);
    press(XK_F11, false);
    press(XK_Return, true);
    EXPECT_EQ(firstPort(), 0xFFF7) << "Return alone is Start";
    EXPECT_EQ(psx::config::fullscreen(), before);
    press(XK_Return, false);
}

TEST_F(HostInputWindowTest, HotkeysAskOncePerPress) {
    struct Case {
        KeySym key;
        bool pause;
        bool step;
        bool report;
    };
    for (const Case c : {Case{XK_p, true, false, false}, Case{XK_period, false, true, false},
                         Case{XK_b, false, false, true}}) {
        press(c.key, true);
        firstPort();
        firstPort();
        EXPECT_EQ(input_->takePauseRequest(), c.pause) << XKeysymToString(c.key);
        EXPECT_EQ(input_->takeFrameStepRequest(), c.step) << XKeysymToString(c.key);
        EXPECT_EQ(input_->takeBugReportRequest(), c.report) << XKeysymToString(c.key);
        firstPort();
        EXPECT_FALSE(input_->takePauseRequest() || input_->takeFrameStepRequest() || input_->takeBugReportRequest())
            << XKeysymToString(c.key) << ": a held key is one press";
        press(c.key, false);
    }
}

} // namespace
