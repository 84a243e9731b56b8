#pragma once
// The process's one view of the host keyboard and gamepads, through SDL3. It drains SDL's event queue
// (real and injected events alike), keeps its own key state, passes events to the live menu overlay,
// toggles full screen, watches the developer hotkeys and the window's quit, opens up to four gamepads,
// and turns the keyboard and gamepads into the pad masks of one or two console ports through two fixed
// binding tables and a gamepad's left stick, which steers the directions. Main thread only.
#include "psx/input/glyph_set.h"
#include "psx/input/input_injection.h"

#include <SDL3/SDL.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace psx::ui {
class RmlOverlay;
}

namespace psx::input {

using psx::ui::RmlOverlay;

// Pad masks are active low (0 = pressed), in the console's digital pad bit order.
std::uint16_t buttonNamed(std::string_view name);

struct KeyBinding {
    std::uint32_t mask;
    std::uint32_t scancode;
    std::uint32_t secondScancode; // 0 = none
};

struct GamepadBinding {
    std::uint32_t mask;
    std::int32_t button; // SDL gamepad button, or -1
    std::int32_t axis;   // SDL gamepad axis, or -1
};

// The row order is part of the interface: the menu overlay takes the first keyboard row that binds a
// key, and the glyph set looks rows up by mask.
inline constexpr std::array<KeyBinding, 14> kKeyboardBindings{{
    {0x0010, 82, 26}, // Up: Up arrow, W
    {0x0020, 79, 7},  // Right: Right arrow, D
    {0x0040, 81, 22}, // Down: Down arrow, S
    {0x0080, 80, 4},  // Left: Left arrow, A
    {0x0008, 40, 0},  // Start: Return
    {0x0001, 229, 43}, // Select: Right Shift, Tab
    {0x4000, 14, 0},  // Cross: K
    {0x2000, 15, 0},  // Circle: L
    {0x1000, 12, 0},  // Triangle: I
    {0x8000, 13, 0},  // Square: J
    {0x0400, 20, 0},  // L1: Q
    {0x0800, 8, 0},   // R1: E
    {0x0100, 30, 0},  // L2: 1
    {0x0200, 32, 0},  // R2: 3
}};

inline constexpr std::array<GamepadBinding, 16> kGamepadBindings{{
    {0x0010, SDL_GAMEPAD_BUTTON_DPAD_UP, -1},
    {0x0020, SDL_GAMEPAD_BUTTON_DPAD_RIGHT, -1},
    {0x0040, SDL_GAMEPAD_BUTTON_DPAD_DOWN, -1},
    {0x0080, SDL_GAMEPAD_BUTTON_DPAD_LEFT, -1},
    {0x0008, SDL_GAMEPAD_BUTTON_START, -1},
    {0x0001, SDL_GAMEPAD_BUTTON_BACK, -1},
    {0x4000, SDL_GAMEPAD_BUTTON_SOUTH, -1},
    {0x2000, SDL_GAMEPAD_BUTTON_EAST, -1},
    {0x8000, SDL_GAMEPAD_BUTTON_WEST, -1},
    {0x1000, SDL_GAMEPAD_BUTTON_NORTH, -1},
    {0x0400, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, -1},
    {0x0800, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, -1},
    {0x0002, SDL_GAMEPAD_BUTTON_LEFT_STICK, -1},
    {0x0004, SDL_GAMEPAD_BUTTON_RIGHT_STICK, -1},
    {0x0100, -1, SDL_GAMEPAD_AXIS_LEFT_TRIGGER},
    {0x0200, -1, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER},
}};

// Beyond this a stick or trigger counts as pressed.
inline constexpr int kAxisThreshold = 22000;

struct HostPads {
    std::array<std::uint16_t, 2> mask{0xFFFF, 0xFFFF};
    bool secondPresent = false;
};

class HostInput {
public:
    struct AttachedOverlay {
        RmlOverlay* overlay;
        bool live;
    };

    HostInput();
    HostInput(const HostInput&) = delete;
    HostInput& operator=(const HostInput&) = delete;
    ~HostInput();

    void attachOverlay(RmlOverlay* overlay);
    void detachOverlay(const RmlOverlay* overlay);
    void setOverlayLive(const RmlOverlay* overlay, bool live);
    RmlOverlay* liveOverlay() const;

    void drainEvents();
    void noteHostKey(int scancode, bool down);
    bool keyDown(int scancode) const;
    bool noPadRequested();
    void rescanControllers(bool shown);
    HostPads poll(bool shown, unsigned ports);

    bool takePauseRequest() { return take(pauseRequest_); }
    bool takeFrameStepRequest() { return take(frameStepRequest_); }
    bool takeBugReportRequest() { return take(bugReportRequest_); }

    // The owner's quit flag, set when the window is closed or SDL delivers a quit. Without one, either
    // ends the process.
    void setQuitRequest(std::atomic<bool>* quit) { quitRequest_ = quit; }
    // A close or quit came and the owner has not taken the request yet.
    bool quitRequested() const { return quitRequest_ != nullptr && quitRequest_->load(); }

    InputInjection& injection() { return injection_; }
    const GlyphSet& glyphs() const { return glyphs_; }
    bool gamepadsReady() const { return gamepadsReady_; }
    SDL_JoystickID padId(unsigned slot) const { return padIds_[slot]; }

    std::string padButtons(std::uint16_t mask, InjectedPress press, int turns, unsigned port);
    std::string padButton(std::uint16_t button, InjectedPress press, int turns, unsigned port);

private:
    static bool take(bool& request) {
        const bool was = request;
        request = false;
        return was;
    }

    std::vector<AttachedOverlay> receivers_;
    InputInjection injection_;
    GlyphSet glyphs_;
    std::array<bool, 512> hostKeys_{};
    std::array<SDL_Gamepad*, 4> pads_{};
    std::array<SDL_JoystickID, 4> padIds_{};
    bool gamepadsReady_ = false;
    bool rescanNeeded_ = true;
    bool lastAllowed_ = false;
    int noPadSetting_ = -1;
    bool previousP_ = false;
    bool previousPeriod_ = false;
    bool previousB_ = false;
    bool directionsWarned_ = false;
    bool pauseRequest_ = false;
    bool frameStepRequest_ = false;
    bool bugReportRequest_ = false;
    std::atomic<bool>* quitRequest_ = nullptr;
    // Keys whose press toggled full screen, until they are let go. SDL's own keyboard state has seen that
    // press, so keyDown must not fall back to it: Alt+Enter would otherwise press Start.
    std::array<bool, 512> toggleKeys_{};
};

} // namespace psx::input
