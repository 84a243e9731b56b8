#pragma once
// Injected input: a script or a developer drives the host as a player would. Keys, text, mouse and
// touch become SDL events on SDL's own queue, so the host input drains them like real ones; gamepad
// input goes to up to two SDL virtual joysticks of gamepad type, which the host input opens and reads
// like real gamepads. Every operation answers with a text for the caller to show: what was injected,
// or why nothing was. Main thread only.
#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::input {

enum class InjectedPress : std::uint8_t { down = 0, up = 1, tap = 2 };
enum class TapClock : std::uint8_t { inputTurn = 0, padFrame = 1 };

using WindowId = std::uint32_t;
struct WindowXY {
    float x = 0.0f;
    float y = 0.0f;
};

class InputInjection {
public:
    enum class Device : std::uint8_t { key = 0, mouseButton = 1, gamepadButton = 2, gamepadTrigger = 3, finger = 4 };

    struct PendingRelease {
        Device device = Device::key;
        std::int32_t code = 0;
        WindowId window = 0;
        TapClock clock = TapClock::inputTurn;
        std::int32_t turnsLeft = 1;
        std::uint32_t port = 0;
    };

    struct VirtualPad {
        SDL_Joystick* joystick = nullptr;
        SDL_JoystickID id = 0;
        bool opened = false;
        std::array<std::int16_t, 6> axes{};
        std::array<bool, 26> buttons{};
    };

    struct PadMake {
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
    };

    static constexpr int kFingers = 10;

    InputInjection() = default;
    InputInjection(const InputInjection&) = delete;
    InputInjection& operator=(const InputInjection&) = delete;
    ~InputInjection();

    std::string key(WindowId window, std::string_view name, InjectedPress press, int turns);
    std::string text(WindowId window, std::string_view text);
    std::string mouseMove(WindowId window, WindowXY p);
    std::string mouseButton(WindowId window, std::string_view name, InjectedPress press, int turns);
    std::string mouseWheel(WindowId window, WindowXY amount);
    std::string touch(WindowId window, int finger, InjectedPress press, WindowXY p, int turns);
    std::string touchMove(WindowId window, int finger, WindowXY p);
    std::string gamepadButton(std::string_view name, InjectedPress press, int turns);
    std::string gamepadButton(int button, InjectedPress press, int turns, TapClock clock, unsigned port);
    std::string gamepadTrigger(int axis, InjectedPress press, int turns, TapClock clock, unsigned port);
    std::string gamepadAxis(std::string_view name, int value);
    std::string gamepadMake(std::string_view name);

    // Hooks of the pad service and the host input.
    void afterInputTurn() { releaseExpired(TapClock::inputTurn); }
    void afterPadFrame() { releaseExpired(TapClock::padFrame); }
    void afterDrain() { texts_.clear(); }
    void afterGamepadOpened(SDL_JoystickID id);
    std::optional<unsigned> virtualPadPort(SDL_JoystickID id) const;

    const std::vector<PendingRelease>& pending() const { return pending_; }
    const VirtualPad& virtualPad(unsigned port) const { return pads_[port]; }
    PadMake make() const { return make_; }

private:
    // False when SDL refused the event; the state they keep (modifiers, buttons, fingers) then stays as it was.
    bool pushKey(WindowId window, int scancode, bool down);
    bool pushMouseButton(WindowId window, int button, bool down);
    bool pushFinger(WindowId window, int finger, bool down, WindowXY n);
    void schedule(Device device, int code, WindowId window, int turns, TapClock clock, unsigned port);
    std::optional<WindowXY> normalise(WindowId window, WindowXY p) const;
    bool setGamepadButton(int button, bool down, unsigned port);
    bool setGamepadTrigger(int axis, bool down, unsigned port);
    bool setGamepadAxis(unsigned port, SDL_GamepadAxis axis, std::int16_t value);
    bool ensureVirtualPad(unsigned port);
    void detachVirtualPad(VirtualPad& pad);
    void releaseExpired(TapClock clock);

    std::vector<PendingRelease> pending_;
    PadMake make_{};
    std::deque<std::string> texts_;
    WindowXY mousePosition_{};
    std::uint32_t mouseButtons_ = 0;
    std::array<bool, kFingers> fingerDown_{};
    std::array<WindowXY, kFingers> fingerPosition_{};
    std::array<VirtualPad, 2> pads_{};
};

} // namespace psx::input
