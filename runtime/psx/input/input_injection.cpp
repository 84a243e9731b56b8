/*
 * Turns written commands for keys, text, mouse, touch and gamepads into SDL input, and answers
 * each command with a line of text that says what was done or why it was refused. Keyboard, text,
 * mouse and touch input becomes events pushed on SDL's queue, while gamepad input sets the state
 * of virtual joysticks that are attached on first use. A tap is a press plus an entry in pending_,
 * and releaseExpired, called once per turn of a clock, counts the entry down and sends the
 * release. The mouse position, held mouse buttons and finger states kept here follow the events
 * SDL accepted, so later events can carry correct steps and button masks. Gamepad state is stored
 * until afterGamepadOpened reports that the pad has been opened, and from then on is also passed
 * straight to SDL.
 */
#include "psx/input/input_injection.h"

#include "tallow/log.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace psx::input {

namespace {

constexpr std::string_view kInputInjectionChannel = "input";
constexpr int kLastFinger = InputInjection::kFingers - 1;

struct NamedMake {
    std::string_view name;
    InputInjection::PadMake make;
};

// gamepadMake looks names up here, but its error text lists them by hand, so a new row means
// changing that text too.
constexpr std::array<NamedMake, 4> kMakes{{
    {"xbox", {0x045E, 0x02EA}},
    {"playstation", {0x054C, 0x09CC}},
    {"nintendo", {0x057E, 0x2009}},
    {"generic", {0x0000, 0x0000}},
}};

struct ModifierKey {
    int scancode;
    SDL_Keymod bit;
};

// Scancodes 224 to 231 are the left and then the right Ctrl, Shift, Alt and GUI keys. pushKey
// needs their bits because a pushed event does not pass through the SDL code that updates the
// modifier state for a real key.
constexpr std::array<ModifierKey, 8> kModifiers{{
    {224, SDL_KMOD_LCTRL}, {225, SDL_KMOD_LSHIFT}, {226, SDL_KMOD_LALT}, {227, SDL_KMOD_LGUI},
    {228, SDL_KMOD_RCTRL}, {229, SDL_KMOD_RSHIFT}, {230, SDL_KMOD_RALT}, {231, SDL_KMOD_RGUI},
}};

// The unit named for a tap follows the clock that will count it down, so the answer tells the
// caller which kind of turn has to pass before the release.
std::string actionText(InjectedPress press, int turns, TapClock clock) {
    switch (press) {
    case InjectedPress::down: return "down";
    case InjectedPress::up: return "up";
    default:
        return fmt::format("tap for {} {}", turns, clock == TapClock::inputTurn ? "input turn(s)" : "pad frame(s)");
    }
}

// False when SDL refused the event; the warning also covers the releases, which answer no one.
bool push(SDL_Event& event) {
    if (!SDL_PushEvent(&event)) {
        tallow::warn(kInputInjectionChannel, "injected event 0x{:x} refused: {}", event.type, SDL_GetError());
        return false;
    }
    return true;
}

// The answer to an operation whose event SDL refused. SDL clears its error when an event filter drops the
// event, and sets one when the push itself fails (a full queue).
std::string refused(std::string_view device) {
    const char* error = SDL_GetError();
    if (error == nullptr || *error == '\0') return fmt::format("{}: an SDL event filter dropped the event", device);
    return fmt::format("{}: SDL refused the event: {}", device, error);
}

std::string noVirtualPad() {
    return fmt::format("gamepad: no virtual pad: {}", SDL_GetError());
}

// Ports count from 0 in the code and from 1 in the answers. The first port goes unnamed, so port 1
// reads "gamepad port 2 ..." and port 0 just "gamepad ...".
std::string portPrefix(unsigned port) {
    return port == 1 ? "port 2 " : "";
}

} // namespace

// SDL must still be running here, because detaching a pad closes its joystick and gives back the
// gamepad subsystem reference taken when it was attached. Releases still pending are dropped
// without being sent.
InputInjection::~InputInjection() {
    for (VirtualPad& pad : pads_) {
        if (pad.joystick != nullptr) {
            detachVirtualPad(pad);
        }
    }
}

// Accepts a decimal scancode or an SDL key name, and tries the number first. A name made of digits
// is therefore a scancode: "4" presses A, and the 1 key is reached with "30".
std::string InputInjection::key(WindowId window, std::string_view name, InjectedPress press, int turns) {
    int scancode = 0;
    long long number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    // The number must use up the whole name, so a name that merely starts with a digit still goes
    // to the lookup by name. The range test comes before the cast because narrowing could turn a
    // huge number into a valid key: 4294967300 would become 4.
    if (!name.empty() && error == std::errc{} && end == name.data() + name.size() && number >= INT32_MIN &&
        number <= INT32_MAX) {
        scancode = static_cast<int>(number);
    } else {
        // The copy supplies the terminating zero that SDL expects and a string_view does not
        // promise.
        scancode = SDL_GetScancodeFromName(std::string(name).c_str());
    }
    // SDL answers 0 for a name it does not know, so this one test catches unknown names as well as
    // numbers out of range. The upper limit also fits the 512-entry key tables in HostInput.
    if (scancode < 1 || scancode > 511) {
        std::string names;
        // SDL's named keys begin at scancode 4, the A key. Codes without a name are left out of
        // the list.
        for (int i = 4; i <= 511; ++i) {
            const char* keyName = SDL_GetScancodeName(static_cast<SDL_Scancode>(i));
            if (keyName != nullptr && *keyName != '\0') {
                if (!names.empty()) {
                    names += ", ";
                }
                names += keyName;
            }
        }
        return fmt::format("key: \"{}\" is not a key; names: {}", name, names);
    }
    // Both down and tap send a press here; what sets a tap apart is the release scheduled below.
    if (!pushKey(window, scancode, press != InjectedPress::up)) {
        return refused("key");
    }
    // Scheduled after the push has succeeded, so a refused press leaves no stray release behind.
    if (press == InjectedPress::tap) {
        schedule(Device::key, scancode, window, turns, TapClock::inputTurn, 0);
    }
    return fmt::format("key {} {}", SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode)),
                       actionText(press, turns, TapClock::inputTurn));
}

// Sends one key event and keeps SDL's modifier state in step with it. After scancode 225 goes
// down, a following K carries left Shift in its mod field until 225 is released.
bool InputInjection::pushKey(WindowId window, int scancode, bool down) {
    const SDL_Keymod before = SDL_GetModState();
    for (const ModifierKey& modifier : kModifiers) {
        if (modifier.scancode == scancode) {
            const SDL_Keymod state = SDL_GetModState();
            SDL_SetModState(down ? (state | modifier.bit) : (state & ~modifier.bit));
        }
    }
    SDL_Event event{};
    event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    event.key.windowID = window;
    event.key.scancode = static_cast<SDL_Scancode>(scancode);
    // Read after the change above, so a modifier's own press already includes its bit and its
    // release no longer does. The key code below is worked out from the same state.
    event.key.mod = SDL_GetModState();
    event.key.key = SDL_GetKeyFromScancode(event.key.scancode, event.key.mod, true);
    event.key.down = down;
    event.key.repeat = false;
    if (!push(event)) {
        SDL_SetModState(before); // the modifier was never pressed or released
        return false;
    }
    return true;
}

std::string InputInjection::text(WindowId window, std::string_view text) {
    if (text.empty()) {
        return "text: nothing to type";
    }
    // The event carries a bare pointer and SDL does not copy the characters, so the string has to
    // outlive this call, until the event has been read. That also requires a container whose
    // growth does not move its strings, since short ones keep their characters inside the object.
    texts_.emplace_back(text);
    SDL_Event event{};
    event.type = SDL_EVENT_TEXT_INPUT;
    event.text.windowID = window;
    event.text.text = texts_.back().c_str();
    if (!push(event)) {
        // The refused event never reached the queue, so nothing points at this string and it can
        // go.
        texts_.pop_back();
        return refused("text");
    }
    return fmt::format("text \"{}\"", text);
}

// Takes window coordinates and derives the relative step from the last accepted position: going
// from 100,50 to 130,40 gives a step of 30,-10. The held buttons travel with the motion, which
// lets a reader see it as a drag.
std::string InputInjection::mouseMove(WindowId window, WindowXY p) {
    SDL_Event event{};
    event.type = SDL_EVENT_MOUSE_MOTION;
    event.motion.windowID = window;
    event.motion.which = 0;
    event.motion.state = mouseButtons_;
    event.motion.x = p.x;
    event.motion.y = p.y;
    event.motion.xrel = p.x - mousePosition_.x;
    event.motion.yrel = p.y - mousePosition_.y;
    if (!push(event)) {
        return refused("mouse");
    }
    // Moved on only after SDL took the event, so the next step starts from the last position that
    // was queued.
    mousePosition_ = p;
    return fmt::format("mouse at {},{}", p.x, p.y);
}

std::string InputInjection::mouseButton(WindowId window, std::string_view name, InjectedPress press, int turns) {
    static constexpr std::array<std::string_view, 5> kNames{"left", "middle", "right", "x1", "x2"};
    const auto found = std::find(kNames.begin(), kNames.end(), name);
    if (found == kNames.end()) {
        return fmt::format("mouse: \"{}\" is not a button; buttons: left, middle, right, x1, x2", name);
    }
    // SDL numbers mouse buttons from 1 in the order of kNames, so "right" at index 2 becomes
    // button 3. Reordering the names would press the wrong button.
    const int button = static_cast<int>(found - kNames.begin()) + 1;
    if (!pushMouseButton(window, button, press != InjectedPress::up)) {
        return refused("mouse");
    }
    if (press == InjectedPress::tap) {
        schedule(Device::mouseButton, button, window, turns, TapClock::inputTurn, 0);
    }
    return fmt::format("mouse {} {} at {},{}", name, actionText(press, turns, TapClock::inputTurn), mousePosition_.x,
                       mousePosition_.y);
}

// The event happens at the last injected position. If the mouse moves while a tap is pending, the
// release lands at the new place and the tap becomes a drag.
bool InputInjection::pushMouseButton(WindowId window, int button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    event.button.windowID = window;
    event.button.which = 0;
    event.button.button = static_cast<Uint8>(button);
    event.button.down = down;
    event.button.clicks = 1;
    event.button.x = mousePosition_.x;
    event.button.y = mousePosition_.y;
    if (!push(event)) {
        return false;
    }
    // SDL's button mask gives button n the bit n - 1, so right, button 3, is 4. mouseMove sends
    // this mask as the motion's state.
    const std::uint32_t bit = 1u << (button - 1);
    mouseButtons_ = down ? (mouseButtons_ | bit) : (mouseButtons_ & ~bit);
    return true;
}

// The amount is in wheel steps, although it shares its type with window positions. The event is
// placed at the last injected mouse position.
std::string InputInjection::mouseWheel(WindowId window, WindowXY amount) {
    SDL_Event event{};
    event.type = SDL_EVENT_MOUSE_WHEEL;
    event.wheel.windowID = window;
    event.wheel.which = 0;
    event.wheel.x = amount.x;
    event.wheel.y = amount.y;
    event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    event.wheel.mouse_x = mousePosition_.x;
    event.wheel.mouse_y = mousePosition_.y;
    // This SDL's wheel event carries no whole-step amounts; readers take them from x and y.
    if (!push(event)) {
        return refused("mouse");
    }
    return fmt::format("mouse wheel {},{} at {},{}", amount.x, amount.y, mousePosition_.x, mousePosition_.y);
}

// SDL touch events give positions as fractions of the window, so 320,120 in a 640 by 480 window
// becomes 0.5,0.25. Points outside the window are not clamped and fall outside 0 to 1. An unknown
// window or an empty size gives no value, which also keeps the division from meeting zero.
std::optional<WindowXY> InputInjection::normalise(WindowId window, WindowXY p) const {
    SDL_Window* handle = SDL_GetWindowFromID(window);
    int width = 0;
    int height = 0;
    if (handle == nullptr || !SDL_GetWindowSize(handle, &width, &height) || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return WindowXY{p.x / static_cast<float>(width), p.y / static_cast<float>(height)};
}

// A press needs a lifted finger and an up needs one that is down, so a finger's events stay
// paired. A tapped finger counts as down until its release has been sent, and a second tap on it
// before then is refused. An explicit up lifts at the point given here, not at the stored one.
std::string InputInjection::touch(WindowId window, int finger, InjectedPress press, WindowXY p, int turns) {
    if (finger < 0 || finger > kLastFinger) {
        return fmt::format("touch: finger {} is outside 0..{}", finger, kLastFinger);
    }
    const bool down = fingerDown_[static_cast<std::size_t>(finger)];
    if (press != InjectedPress::up && down) {
        return fmt::format("touch: finger {} is already {}", finger, "down; `move` it");
    }
    if (press == InjectedPress::up && !down) {
        return fmt::format("touch: finger {} is already {}", finger, "up");
    }
    const std::optional<WindowXY> n = normalise(window, p);
    if (!n) {
        return fmt::format("touch: the window has no size: {}", SDL_GetError());
    }
    if (!pushFinger(window, finger, press != InjectedPress::up, *n)) {
        return refused("touch");
    }
    if (press == InjectedPress::tap) {
        schedule(Device::finger, finger, window, turns, TapClock::inputTurn, 0);
    }
    return fmt::format("touch {} {} at {},{}", finger, actionText(press, turns, TapClock::inputTurn), p.x, p.y);
}

bool InputInjection::pushFinger(WindowId window, int finger, bool down, WindowXY n) {
    const auto index = static_cast<std::size_t>(finger);
    SDL_Event event{};
    event.tfinger.touchID = 1;
    // Fingers count from 0 in commands, but SDL reserves id 0 as invalid, hence the shift by one.
    // touchMove and releaseExpired must use the same touch and finger ids, or readers would take
    // their events for another finger.
    event.tfinger.fingerID = static_cast<SDL_FingerID>(finger + 1);
    event.tfinger.x = n.x;
    event.tfinger.y = n.y;
    event.tfinger.pressure = down ? 1.0f : 0.0f;
    event.tfinger.windowID = window;
    // A press on a finger that is already down goes out as a motion with its step from the stored
    // position, so readers do not get a second down for the same contact.
    if (down && fingerDown_[index]) {
        event.type = SDL_EVENT_FINGER_MOTION;
        event.tfinger.dx = n.x - fingerPosition_[index].x;
        event.tfinger.dy = n.y - fingerPosition_[index].y;
    } else {
        event.type = down ? SDL_EVENT_FINGER_DOWN : SDL_EVENT_FINGER_UP;
    }
    if (!push(event)) {
        return false;
    }
    fingerDown_[index] = down;
    fingerPosition_[index] = n;
    return true;
}

// Moves a finger that is already down and leaves its pending release alone, so a tap followed by
// moves makes a swipe that ends by itself at the last point.
std::string InputInjection::touchMove(WindowId window, int finger, WindowXY p) {
    if (finger < 0 || finger > kLastFinger) {
        return fmt::format("touch: finger {} is outside 0..{}", finger, kLastFinger);
    }
    const auto index = static_cast<std::size_t>(finger);
    if (!fingerDown_[index]) {
        return fmt::format("touch: finger {} is not down; `down` or `tap` it first", finger);
    }
    const std::optional<WindowXY> n = normalise(window, p);
    if (!n) {
        return fmt::format("touch: the window has no size: {}", SDL_GetError());
    }
    SDL_Event event{};
    event.type = SDL_EVENT_FINGER_MOTION;
    event.tfinger.touchID = 1;
    event.tfinger.fingerID = static_cast<SDL_FingerID>(finger + 1);
    event.tfinger.x = n->x;
    event.tfinger.y = n->y;
    // The step is in window fractions, like the position: in a window 640 wide, going from x 320
    // to 384 gives 0.1.
    event.tfinger.dx = n->x - fingerPosition_[index].x;
    event.tfinger.dy = n->y - fingerPosition_[index].y;
    event.tfinger.pressure = 1.0f;
    event.tfinger.windowID = window;
    if (!push(event)) {
        return refused("touch");
    }
    fingerPosition_[index] = *n;
    return fmt::format("touch {} moved to {},{}", finger, p.x, p.y);
}

// The count is raised to at least 1, so a tap of 0 or fewer turns still stays pressed until the
// next releaseExpired call for its clock.
void InputInjection::schedule(Device device, int code, WindowId window, int turns, TapClock clock, unsigned port) {
    pending_.push_back({device, code, window, clock, std::max(turns, 1), port});
}

// Attaches the port's virtual pad on first use and does nothing when it is already there. It
// returns false for a port without a slot or when SDL fails, with the slot left empty so that a
// later call can try again.
bool InputInjection::ensureVirtualPad(unsigned port) {
    if (port >= pads_.size()) {
        return false;
    }
    VirtualPad& pad = pads_[port];
    if (pad.joystick != nullptr) {
        return true;
    }
    // SDL counts these calls, so each attached pad holds one reference of its own. The failure
    // paths below give it back, and detachVirtualPad does so for a pad that was attached.
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        return false;
    }
    SDL_VirtualJoystickDesc desc;
    // Zeroes the description and fills in its version, which SDL checks before it attaches
    // anything.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = make_.vendor;
    desc.product_id = make_.product;
    // Six axes need six mask bits, 0x3F, and 26 buttons need 26, 0x3FFFFFF. With every bit set,
    // SDL's gamepad numbers serve directly as joystick numbers, which the setters rely on. These
    // counts also appear as limits in the setters, the name lists and afterGamepadOpened, and must
    // change together.
    desc.naxes = 6;
    desc.axis_mask = 0x3F;
    desc.nbuttons = 26;
    desc.button_mask = 0x3FFFFFF;
    desc.name = port == 0 ? "zentrix injected gamepad" : "zentrix injected gamepad 2";
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    if (id == 0) {
        SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
        return false;
    }
    // The virtual state setters take an open joystick, not an id, so this code keeps its own
    // handle to the device.
    SDL_Joystick* joystick = SDL_OpenJoystick(id);
    if (joystick == nullptr) {
        SDL_DetachVirtualJoystick(id);
        SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
        return false;
    }
    pad.joystick = joystick;
    pad.id = id;
    // Until afterGamepadOpened sets this flag, the setters just store their values.
    pad.opened = false;
    tallow::info(kInputInjectionChannel, "virtual gamepad {} attached for injected port {} input", id, port + 1);
    return true;
}

// Needs an attached pad; both callers check for one. The joystick is closed and detached before
// the subsystem reference is dropped, since both calls need the subsystem. The reset also forgets
// held buttons and axis values, and lets ensureVirtualPad attach a new pad in the slot.
void InputInjection::detachVirtualPad(VirtualPad& pad) {
    SDL_CloseJoystick(pad.joystick);
    SDL_DetachVirtualJoystick(pad.id);
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    pad = VirtualPad{};
}

// A button or axis number past the pad's 26 buttons and 6 axes has no stored state: refused before
// anything attaches.
bool InputInjection::setGamepadButton(int button, bool down, unsigned port) {
    if (button < 0 || button >= 26 || !ensureVirtualPad(port)) {
        return false;
    }
    VirtualPad& pad = pads_[port];
    pad.buttons[static_cast<std::size_t>(button)] = down;
    // Before the pad is opened, storing the value counts as success, since afterGamepadOpened will
    // hand it to SDL. Afterwards the result is SDL's own.
    return !pad.opened || SDL_SetJoystickVirtualButton(pad.joystick, button, down);
}

// A trigger press is all or nothing: it stores the axis's top value, 32767, well past the 22000 of
// kAxisThreshold.
bool InputInjection::setGamepadTrigger(int axis, bool down, unsigned port) {
    return setGamepadAxis(port, static_cast<SDL_GamepadAxis>(axis), down ? 32767 : 0);
}

bool InputInjection::setGamepadAxis(unsigned port, SDL_GamepadAxis axis, std::int16_t value) {
    if (axis < 0 || axis >= 6 || !ensureVirtualPad(port)) {
        return false;
    }
    VirtualPad& pad = pads_[port];
    pad.axes[static_cast<std::size_t>(axis)] = value;
    return !pad.opened || SDL_SetJoystickVirtualAxis(pad.joystick, axis, value);
}

// The caller picks the clock and the port. No event is pushed here: the press is a change of pad
// state, which is why the scheduled release carries window 0.
std::string InputInjection::gamepadButton(int button, InjectedPress press, int turns, TapClock clock, unsigned port) {
    if (!setGamepadButton(button, press != InjectedPress::up, port)) {
        return noVirtualPad();
    }
    if (press == InjectedPress::tap) {
        schedule(Device::gamepadButton, button, 0, turns, clock, port);
    }
    const char* name = SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(button));
    return fmt::format("gamepad {}{} {}", portPrefix(port), name != nullptr ? name : "", actionText(press, turns, clock));
}

std::string InputInjection::gamepadTrigger(int axis, InjectedPress press, int turns, TapClock clock, unsigned port) {
    if (!setGamepadTrigger(axis, press != InjectedPress::up, port)) {
        return noVirtualPad();
    }
    if (press == InjectedPress::tap) {
        schedule(Device::gamepadTrigger, axis, 0, turns, clock, port);
    }
    const char* name = SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(axis));
    return fmt::format("gamepad {}{} {}", portPrefix(port), name != nullptr ? name : "", actionText(press, turns, clock));
}

// The form for SDL's own button names. It works on the first port and counts taps in input turns.
std::string InputInjection::gamepadButton(std::string_view name, InjectedPress press, int turns) {
    const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(std::string(name).c_str());
    if (button == SDL_GAMEPAD_BUTTON_INVALID) {
        std::string names;
        for (int i = 0; i < 26; ++i) {
            if (const char* buttonName = SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(i))) {
                if (!names.empty()) {
                    names += ", ";
                }
                names += buttonName;
            }
        }
        return fmt::format("gamepad: \"{}\" is not a button; buttons: {}; or `gamepad axis <name> <value>`", name, names);
    }
    return gamepadButton(button, press, turns, TapClock::inputTurn, 0);
}

// Sets an axis of the first port's pad. The value holds until another command changes it, as no
// release is scheduled.
std::string InputInjection::gamepadAxis(std::string_view name, int value) {
    const SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(std::string(name).c_str());
    if (axis == SDL_GAMEPAD_AXIS_INVALID) {
        std::string names;
        for (int i = 0; i < 6; ++i) {
            if (const char* axisName = SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(i))) {
                if (!names.empty()) {
                    names += ", ";
                }
                names += axisName;
            }
        }
        return fmt::format("gamepad axis: \"{}\" is not an axis; axes: {}", name, names);
    }
    // Checked before the cast to 16 bits, which would otherwise flip the direction: 40000 would
    // become -25536.
    if (value < -32768 || value > 32767) {
        return fmt::format("gamepad axis: {} is outside {}..{}", value, -32768, 32767);
    }
    if (!setGamepadAxis(0, axis, static_cast<std::int16_t>(value))) {
        return noVirtualPad();
    }
    return fmt::format("gamepad axis {} = {}", SDL_GetGamepadStringForAxis(axis), value);
}

// SDL reads the vendor and product ids when a device is attached, so a pad that is already there
// has to be detached and attached again. It comes back with a new id, nothing held, and waiting to
// be opened. Ports without a pad pick the make up on first use. The answer for xbox ends in
// "(045e:02ea)".
std::string InputInjection::gamepadMake(std::string_view name) {
    const auto found = std::find_if(kMakes.begin(), kMakes.end(), [name](const NamedMake& m) { return m.name == name; });
    if (found == kMakes.end()) {
        return fmt::format("gamepad make: \"{}\" is not one of xbox, playstation, nintendo, generic", name);
    }
    // Set before the loop because ensureVirtualPad reads it for the new pad.
    make_ = found->make;
    for (unsigned port = 0; port < pads_.size(); ++port) {
        VirtualPad& pad = pads_[port];
        if (pad.joystick == nullptr) {
            continue;
        }
        detachVirtualPad(pad);
        if (!ensureVirtualPad(port)) {
            return fmt::format("gamepad make: no virtual pad: {}", SDL_GetError());
        }
    }
    return fmt::format("gamepad make {} ({:04x}:{:04x})", name, make_.vendor, make_.product);
}

// To be called when a gamepad has been opened, with its id; an id that is not one of the virtual
// pads is ignored. It hands over the state stored since the pad was attached and lets later
// changes go straight to SDL. Without this call, injected presses would stay in the stored state
// and never reach the joystick.
void InputInjection::afterGamepadOpened(SDL_JoystickID id) {
    for (VirtualPad& pad : pads_) {
        if (pad.joystick == nullptr || pad.id != id) {
            continue;
        }
        pad.opened = true;
        for (int axis = 0; axis < 6; ++axis) {
            SDL_SetJoystickVirtualAxis(pad.joystick, axis, pad.axes[static_cast<std::size_t>(axis)]);
        }
        // Held buttons are enough here, since a new pad's buttons start released.
        for (int button = 0; button < 26; ++button) {
            if (pad.buttons[static_cast<std::size_t>(button)]) {
                SDL_SetJoystickVirtualButton(pad.joystick, button, true);
            }
        }
        return;
    }
}

// Tells an injected pad from a real one and gives the port it was made for; a real pad gives no
// value. Empty slots are skipped, so their unset id cannot match.
std::optional<unsigned> InputInjection::virtualPadPort(SDL_JoystickID id) const {
    for (unsigned port = 0; port < pads_.size(); ++port) {
        if (pads_[port].joystick != nullptr && pads_[port].id == id) {
            return port;
        }
    }
    return std::nullopt;
}

// Call once per turn of the given clock; taps on the other clock keep their count. With 2 turns
// left, the first call lowers the count to 1 and the second sends the release.
void InputInjection::releaseExpired(TapClock clock) {
    // The entry is copied out and removed before its release runs; a release schedules nothing, so the
    // walk's index stays on the next entry. A key, mouse button or finger whose release event SDL refuses
    // stays held, for an explicit `up` to lift.
    for (std::size_t i = 0; i < pending_.size();) {
        PendingRelease& entry = pending_[i];
        if (entry.clock != clock) {
            ++i;
            continue;
        }
        const int before = entry.turnsLeft--;
        if (before > 1) {
            ++i;
            continue;
        }
        const PendingRelease done = entry;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        switch (done.device) {
        // The release goes to the window that took the press, and passes through the same function
        // as the press, so the stored state is updated the same way.
        case Device::key: pushKey(done.window, done.code, false); break;
        case Device::mouseButton: pushMouseButton(done.window, done.code, false); break;
        case Device::gamepadButton: setGamepadButton(done.code, false, done.port); break;
        case Device::gamepadTrigger: setGamepadTrigger(done.code, false, done.port); break;
        // Lifts the finger where it was last, which touchMove may have changed since the press.
        // The stored position is already a fraction of the window, so the release does not depend
        // on reading the window's size.
        case Device::finger: {
            const auto index = static_cast<std::size_t>(done.code);
            SDL_Event event{};
            event.type = SDL_EVENT_FINGER_UP;
            event.tfinger.touchID = 1;
            event.tfinger.fingerID = static_cast<SDL_FingerID>(done.code + 1);
            event.tfinger.x = fingerPosition_[index].x;
            event.tfinger.y = fingerPosition_[index].y;
            event.tfinger.pressure = 0.0f;
            event.tfinger.windowID = done.window;
            if (push(event)) {
                fingerDown_[index] = false;
            }
            break;
        }
        }
    }
}

} // namespace psx::input
