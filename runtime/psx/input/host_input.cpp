/*
 * Turns SDL's events and device state into the button masks of two console ports, where a cleared
 * bit is a pressed button. Each poll first drains the event queue, which updates the key state,
 * the prompt glyphs, the live overlay, the quit flag and the mark for a controller rescan. It then
 * reads the hotkeys and the keyboard, opens or closes controllers, and merges each open pad into
 * its port's mask. Presses asked for by button mask go the other way, through the same binding
 * table to the injection, whose virtual pads are read beside the physical ones.
 */
#include "psx/input/host_input.h"

#include "psx/config/config.h"
#include "psx/config/diagnostic_config.h"
#include "tallow/log.h"
#include "ui/rml_overlay.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace psx::input {

namespace {

constexpr std::string_view kChannel = "pad";

// SDL scancodes stand for key positions, not for the letters a keyboard layout puts on them.
constexpr int kScancodeP = 19;
constexpr int kScancodePeriod = 55;
constexpr int kScancodeB = 5;
constexpr int kScancodeReturn = 40;
constexpr int kScancodeKeypadEnter = 88;
constexpr int kScancodeF11 = 68;

constexpr std::uint16_t kUp = 0x0010;
constexpr std::uint16_t kRight = 0x0020;
constexpr std::uint16_t kDown = 0x0040;
constexpr std::uint16_t kLeft = 0x0080;
constexpr std::uint16_t kDirections = kUp | kRight | kDown | kLeft;

struct ButtonName {
    std::string_view name;
    std::uint16_t mask;
};

// Several names may share a bit: "t" and "triangle" both give 0x1000. No entry has mask 0, which
// leaves 0 free as the answer for an unknown name.
constexpr std::array<ButtonName, 20> kButtonNames{{
    {"select", 0x0001}, {"l3", 0x0002}, {"r3", 0x0004}, {"start", 0x0008}, {"up", 0x0010},
    {"right", 0x0020}, {"down", 0x0040}, {"left", 0x0080}, {"l2", 0x0100}, {"r2", 0x0200},
    {"l1", 0x0400}, {"r1", 0x0800}, {"t", 0x1000}, {"triangle", 0x1000}, {"o", 0x2000},
    {"circle", 0x2000}, {"x", 0x4000}, {"cross", 0x4000}, {"sq", 0x8000}, {"square", 0x8000},
}};

// Taken as int so that negating an axis at its lowest value, -32768, does not overflow 16 bits.
bool strongAxis(int value) {
    return (value < 0 ? -value : value) > kAxisThreshold;
}

bool fullscreenToggle(const SDL_KeyboardEvent& key) {
    // Repeats do not count, or holding the key would keep flipping the window.
    if (key.type != SDL_EVENT_KEY_DOWN || key.repeat) {
        return false;
    }
    const int scancode = key.scancode;
    if (scancode == kScancodeF11) {
        return true;
    }
    return (scancode == kScancodeReturn || scancode == kScancodeKeypadEnter) && (key.mod & SDL_KMOD_ALT) != 0;
}

} // namespace

std::uint16_t buttonNamed(std::string_view name) {
    for (const ButtonName& entry : kButtonNames) {
        if (entry.name == name) {
            return entry.mask;
        }
    }
    return 0;
}

HostInput::HostInput() {
    // The filler marks a slot as empty, so the search by id in rescanControllers does not match a
    // slot that holds no pad.
    padIds_.fill(static_cast<SDL_JoystickID>(-1));
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        tallow::error(kChannel, "SDL_InitSubSystem(GAMEPAD) failed: {}; controllers disabled", SDL_GetError());
        // The input stays usable without controllers: gamepadsReady_ remains false,
        // rescanControllers returns at once and no slot is ever filled.
        return;
    }
    gamepadsReady_ = true;
}

HostInput::~HostInput() {
    // Pads have to be closed while the gamepad subsystem is still up.
    for (SDL_Gamepad*& pad : pads_) {
        if (pad != nullptr) {
            SDL_CloseGamepad(pad);
            pad = nullptr;
        }
    }
    if (gamepadsReady_) {
        SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    }
    // The injection and the receivers go with the members, in that order.
}

void HostInput::attachOverlay(RmlOverlay* overlay) {
    // The pointer is borrowed and must stay valid until detachOverlay removes it. A new entry
    // starts live but goes to the back, so it receives events only when no earlier entry is live.
    receivers_.push_back({overlay, true});
}

void HostInput::detachOverlay(const RmlOverlay* overlay) {
    std::erase_if(receivers_, [overlay](const AttachedOverlay& entry) { return entry.overlay == overlay; });
}

void HostInput::setOverlayLive(const RmlOverlay* overlay, bool live) {
    for (AttachedOverlay& entry : receivers_) {
        if (entry.overlay == overlay) {
            entry.live = live;
        }
    }
}

RmlOverlay* HostInput::liveOverlay() const {
    for (const AttachedOverlay& entry : receivers_) {
        if (entry.live) {
            return entry.overlay;
        }
    }
    return nullptr;
}

void HostInput::drainEvents() {
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_EVENT_KEY_DOWN && fullscreenToggle(event.key)) {
            // Consumed: neither the key state nor the overlay sees it, so Alt+Enter is never Start.
            if (const int scancode = event.key.scancode; scancode >= 1 && scancode < static_cast<int>(toggleKeys_.size())) {
                // SDL's own keyboard state still shows the key as held. The mark makes keyDown
                // answer false from that state until noteHostKey sees the release.
                toggleKeys_[static_cast<std::size_t>(scancode)] = true;
            }
            psx::config::setFullscreen(!psx::config::fullscreen());
            continue;
        }
        switch (event.type) {
        case SDL_EVENT_KEY_DOWN:
        case SDL_EVENT_KEY_UP:
            noteHostKey(event.key.scancode, event.type == SDL_EVENT_KEY_DOWN);
            // A held key that repeats must not pull the prompts back to the keyboard while the
            // player is using a pad.
            if (event.type == SDL_EVENT_KEY_DOWN && !event.key.repeat) {
                glyphs_.noteKeyboard();
            }
            break;
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
            glyphs_.noteGamepad(SDL_GetGamepadTypeForID(event.gbutton.which));
            break;
        case SDL_EVENT_GAMEPAD_AXIS_MOTION:
            // Slight motion, such as a drifting stick, must not switch the prompts.
            if (strongAxis(event.gaxis.value)) {
                glyphs_.noteGamepad(SDL_GetGamepadTypeForID(event.gaxis.which));
            }
            break;
        case SDL_EVENT_GAMEPAD_ADDED:
        case SDL_EVENT_GAMEPAD_REMOVED:
            // Only marked here; poll rescans after the queue is empty, so several hot-plugs in one
            // drain cost one pass.
            rescanNeeded_ = true;
            break;
        default:
            break;
        }
        if (RmlOverlay* overlay = liveOverlay()) {
            overlay->event(&event);
        }
        // The window's close is taken as it comes, not only through the quit SDL derives from it, which
        // SDL holds back while it counts another window of the process as shown.
        if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) {
            // With no flag to set, a close request ends the process here. Otherwise the loop goes
            // on and drains the rest of the queue.
            if (quitRequest_ == nullptr) {
                std::exit(0);
            }
            *quitRequest_ = true;
        }
    }
    injection_.afterDrain();
}

void HostInput::noteHostKey(int scancode, bool down) {
    // Scancode 0 is SDL's unknown key and is never stored; the upper bound guards the arrays.
    if (scancode >= 1 && scancode < static_cast<int>(hostKeys_.size())) {
        hostKeys_[static_cast<std::size_t>(scancode)] = down;
        if (!down) toggleKeys_[static_cast<std::size_t>(scancode)] = false;
    }
}

bool HostInput::keyDown(int scancode) const {
    if (scancode >= 1 && scancode < static_cast<int>(hostKeys_.size())) {
        const auto index = static_cast<std::size_t>(scancode);
        // The order matters: a press taken from an event wins, then a full-screen toggle hides the
        // key, and only then does SDL's state decide.
        if (hostKeys_[index]) return true;
        if (toggleKeys_[index]) return false;
    }
    int count = 0;
    const bool* state = SDL_GetKeyboardState(&count);
    return state != nullptr && scancode >= 0 && scancode < count && state[scancode];
}

bool HostInput::noPadRequested() {
    // Negative means not read yet. The setting is read once and kept, so a later change of the
    // configuration has no effect on this object.
    if (noPadSetting_ < 0) {
        noPadSetting_ = psx::config::no_host_pads() ? 1 : 0;
    }
    return noPadSetting_ == 1;
}

void HostInput::rescanControllers(bool shown) {
    if (!gamepadsReady_) {
        return;
    }
    // When the window is not shown or pads are turned off, physical controllers are closed and
    // stay closed, while virtual ones remain open.
    const bool allowed = shown && !noPadRequested();
    if (!rescanNeeded_ && allowed == lastAllowed_) {
        return;
    }
    // Cleared before the opening attempts, so a controller that fails to open is not retried on
    // every poll.
    rescanNeeded_ = false;
    lastAllowed_ = allowed;

    for (std::size_t slot = 0; slot < pads_.size(); ++slot) {
        if (pads_[slot] == nullptr) {
            continue;
        }
        // Closing one pad leaves the others in their slots, which keeps their order for the port
        // assignment in poll.
        if (!SDL_GamepadConnected(pads_[slot]) || (!allowed && !SDL_IsJoystickVirtual(padIds_[slot]))) {
            SDL_CloseGamepad(pads_[slot]);
            pads_[slot] = nullptr;
            padIds_[slot] = static_cast<SDL_JoystickID>(-1);
        }
    }

    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    for (int i = 0; ids != nullptr && i < count; ++i) {
        const SDL_JoystickID id = ids[i];
        if (std::find(padIds_.begin(), padIds_.end(), id) != padIds_.end()) {
            continue;
        }
        if (!allowed && !SDL_IsJoystickVirtual(id)) {
            continue;
        }
        const auto empty = std::find(pads_.begin(), pads_.end(), nullptr);
        // With every slot taken, a further controller is left unopened until a later rescan finds
        // room.
        if (empty == pads_.end()) {
            continue;
        }
        SDL_Gamepad* pad = SDL_OpenGamepad(id);
        if (pad == nullptr) {
            continue; // tried again at the next hot-plug or change of allowed
        }
        const auto slot = static_cast<std::size_t>(empty - pads_.begin());
        pads_[slot] = pad;
        padIds_[slot] = SDL_GetGamepadID(pad);
        const char* name = SDL_GetGamepadName(pad);
        tallow::info(kChannel, "controller {} opened in slot {}: {}", id, slot, name != nullptr ? name : "");
        injection_.afterGamepadOpened(id);
        glyphs_.noteGamepad(SDL_GetGamepadType(pad));
    }
    // SDL hands the id list over to the caller.
    SDL_free(ids);
}

HostPads HostInput::poll(bool shown, unsigned ports) {
    drainEvents();
    RmlOverlay* overlay = liveOverlay();
    const bool typing = overlay != nullptr && overlay->typingText();

    // Fires on the press only: a key held for three polls raises its request in the first. A
    // raised request is not lowered here. The previous state is updated even while the player
    // types, so a key still held when typing ends does not fire late.
    const auto hotkey = [&](int scancode, bool& previous, bool& request) {
        const bool down = keyDown(scancode);
        request = request || (!typing && down && !previous);
        previous = down;
    };
    hotkey(kScancodeP, previousP_, pauseRequest_);
    hotkey(kScancodePeriod, previousPeriod_, frameStepRequest_);
    hotkey(kScancodeB, previousB_, bugReportRequest_);

    const bool gateClosed = overlay != nullptr && overlay->holdsInput();
    // All bits set means nothing is pressed; holding Start alone, 0x0008, gives 0xFFF7. While the
    // overlay holds the input, the mask stays like this, but the hotkeys above still work.
    std::uint16_t keyboard = 0xFFFF;
    if (!gateClosed) {
        for (const KeyBinding& row : kKeyboardBindings) {
            if (keyDown(static_cast<int>(row.scancode)) ||
                (row.secondScancode != 0 && keyDown(static_cast<int>(row.secondScancode)))) {
                keyboard &= static_cast<std::uint16_t>(~row.mask);
            }
        }
    }

    // Follows the drain, which sets the rescan mark, and precedes the reading, so a controller
    // just plugged in counts in this same poll.
    rescanControllers(shown);
    SDL_UpdateGamepads();

    HostPads result;
    result.mask[0] = keyboard;
    unsigned next = 0;
    for (std::size_t slot = 0; slot < pads_.size(); ++slot) {
        SDL_Gamepad* pad = pads_[slot];
        if (pad == nullptr) {
            continue;
        }
        unsigned port = 0;
        // With fewer than two ports every pad shares port 0 with the keyboard. Otherwise a virtual
        // pad goes to its own port without using up a number, and the rest are dealt out in slot
        // order: with two ports the first gets 0, the second and third both get 1.
        if (ports >= 2) {
            if (const auto virtualPort = injection_.virtualPadPort(padIds_[slot])) {
                port = *virtualPort;
            } else {
                port = std::min(next, ports - 1);
                ++next;
            }
        }
        // A title reading more than two ports would otherwise index past the two masks a poll returns.
        port = std::min(port, 1u);
        if (!gateClosed) {
            std::uint16_t& mask = result.mask[port];
            for (const GamepadBinding& row : kGamepadBindings) {
                const bool pressed = row.button >= 0
                                         ? SDL_GetGamepadButton(pad, static_cast<SDL_GamepadButton>(row.button))
                                         : SDL_GetGamepadAxis(pad, static_cast<SDL_GamepadAxis>(row.axis)) > kAxisThreshold;
                if (pressed) {
                    mask &= static_cast<std::uint16_t>(~row.mask);
                }
            }
            // The left stick doubles as the direction buttons, and a diagonal presses two of them.
            // SDL's vertical axis grows downwards, so up is the negative side.
            const int x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
            const int y = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY);
            if (y < -kAxisThreshold) mask &= static_cast<std::uint16_t>(~kUp);
            if (x > kAxisThreshold) mask &= static_cast<std::uint16_t>(~kRight);
            if (y > kAxisThreshold) mask &= static_cast<std::uint16_t>(~kDown);
            if (x < -kAxisThreshold) mask &= static_cast<std::uint16_t>(~kLeft);
        }
        if (port == 1) {
            result.secondPresent = true;
        }
    }

    // Logged once, when port 0 has a direction that the keyboard did not give: keyboard 0xFFFF
    // with a pad holding up makes 0xFFEF, whose direction bits are 0xE0 instead of 0xF0.
    if (!directionsWarned_ && (keyboard & kDirections) == kDirections && (result.mask[0] & kDirections) != kDirections) {
        tallow::info(kChannel,
                     "a game controller is driving DIRECTIONS (host pad mask=0x{:04x}). If WASD seems dead, an analog "
                     "stick / phantom pad is the input. Set ZENTRIX_PAD_NOPAD=1 to use the keyboard only.",
                     result.mask[0]);
        directionsWarned_ = true;
    }
    return result;
}

std::string HostInput::padButtons(std::uint16_t mask, InjectedPress press, int turns, unsigned port) {
    std::string out;
    // Takes the lowest bit first and joins the replies: 0x4008 presses start, then cross. A mask
    // of 0, which is also what buttonNamed gives for an unknown name, gets the reply at the end.
    for (unsigned bit = 0; bit < 16; ++bit) {
        const auto button = static_cast<std::uint16_t>(1u << bit);
        if ((mask & button) == 0) {
            continue;
        }
        if (!out.empty()) {
            out += "; ";
        }
        out += padButton(button, press, turns, port);
    }
    return out.empty() ? std::string("pad: no button named") : out;
}

std::string HostInput::padButton(std::uint16_t button, InjectedPress press, int turns, unsigned port) {
    // Searches the table that poll reads pads with, so the injected control is one that poll maps
    // back to this bit. A mask of several bits matches no single-button row and gets the error
    // text.
    for (const GamepadBinding& row : kGamepadBindings) {
        if (row.mask != button) {
            continue;
        }
        if (row.button >= 0) {
            return injection_.gamepadButton(row.button, press, turns, TapClock::padFrame, port);
        }
        return injection_.gamepadTrigger(row.axis, press, turns, TapClock::padFrame, port);
    }
    return fmt::format("pad: 0x{:04X} is not one PSX button", button);
}

} // namespace psx::input
