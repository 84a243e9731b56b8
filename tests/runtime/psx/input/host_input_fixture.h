#pragma once
// Shared by the host input, injection, pad and debug input-verb tests: SDL on the offscreen video driver
// with a settings directory of its own, a window, a host input with a quit flag, test-attached virtual
// gamepads, a recording overlay double and captured log lines.
#include "psx/input/host_input.h"
#include "tallow/log.h"
#include "ui/rml_overlay.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace psx::input;
using psx::ui::RmlOverlay;

namespace zentrix::test {

struct OverlayState {
    bool holdsInput = false;
    bool typingText = false;
    std::vector<Uint32> events;
};

// A menu overlay that records the events the host input hands it and answers its two questions as the
// test sets them; never brought up.
class FakeOverlay : public RmlOverlay {
public:
    RmlOverlay* get() { return this; }
    OverlayState& state() { return state_; }

    void event(const SDL_Event* event) override { state_.events.push_back(event->type); }
    bool holdsInput() const override { return state_.holdsInput; }
    bool typingText() const override { return state_.typingText; }

private:
    OverlayState state_;
};

class SdlEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const auto home = std::filesystem::temp_directory_path() / ("zentrix-input-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        home_ = home;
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


// A gamepad-type virtual joystick attached and opened as a test's "real" pad: the injection does not own it,
// so the host input gives it a port as it would a physical pad (though, being virtual, it stays open while
// the window is hidden); the caller closes the joystick and detaches the id.
inline SDL_Joystick* attachTestPad(SDL_JoystickID& id, Uint16 vendor = 0x045E, Uint16 product = 0x02EA) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.naxes = 6;
    desc.nbuttons = 26;
    desc.axis_mask = 0x3F;
    desc.button_mask = 0x3FFFFFF;
    desc.name = "test pad";
    id = SDL_AttachVirtualJoystick(&desc);
    EXPECT_NE(id, 0u) << SDL_GetError();
    SDL_Joystick* joystick = SDL_OpenJoystick(id);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
    return joystick;
}

constexpr int kReturn = 40;
constexpr int kKeyW = 26;
constexpr int kUpArrow = 82;
constexpr int kKeyP = 19;
constexpr int kLeftAlt = 226;

class HostInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = SDL_CreateWindow("input test", 320, 240, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        windowId_ = SDL_GetWindowID(window_);
        input_ = std::make_unique<HostInput>();
        input_->setQuitRequest(&quit_);
        input_->drainEvents(); // window events of the set-up
        tallow::set_sink([this](tallow::Level, std::string_view line) { logs_.emplace_back(line); });
    }
    void TearDown() override {
        tallow::set_sink(nullptr);
        input_.reset();
        for (SDL_JoystickID id : attached_) {
            SDL_DetachVirtualJoystick(id);
        }
        SDL_SetModState(SDL_KMOD_NONE);
        SDL_DestroyWindow(window_);
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    }

    void key(int scancode, bool down, SDL_Keymod mod = SDL_KMOD_NONE) {
        SDL_Event event{};
        event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        event.key.windowID = windowId_;
        event.key.scancode = static_cast<SDL_Scancode>(scancode);
        event.key.mod = mod;
        event.key.down = down;
        ASSERT_TRUE(SDL_PushEvent(&event));
    }

    // A gamepad-type virtual joystick attached as the test's "real" pad.
    SDL_Joystick* attachPad(Uint16 vendor = 0x045E, Uint16 product = 0x02EA) {
        SDL_JoystickID id = 0;
        SDL_Joystick* joystick = attachTestPad(id, vendor, product);
        attached_.push_back(id);
        joysticks_.push_back(joystick);
        return joystick;
    }

    void closePads() {
        for (SDL_Joystick* joystick : joysticks_) {
            SDL_CloseJoystick(joystick);
        }
        joysticks_.clear();
    }

    HostPads poll(unsigned ports = 1, bool shown = true) { return input_->poll(shown, ports); }

    bool logged(std::string_view text) const {
        for (const std::string& line : logs_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    SDL_Window* window_ = nullptr;
    SDL_WindowID windowId_ = 0;
    std::unique_ptr<HostInput> input_;
    std::atomic<bool> quit_{false};
    std::vector<SDL_JoystickID> attached_;
    std::vector<SDL_Joystick*> joysticks_;
    std::vector<std::string> logs_;
};

} // namespace zentrix::test
