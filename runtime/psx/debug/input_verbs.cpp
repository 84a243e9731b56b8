// The verbs that drive the game's input from the console: pad buttons pressed on the title's controller
// ports through the pad's virtual gamepads, the live pad recording cut into a replay, and keyboard, text,
// mouse, gamepad and touch events made into SDL events, which reach the game and the menu as real input
// would. None of them needs the machine: in the title selector they act on the selector's own Game.
#include "psx/debug/command_args.h"
#include "psx/debug/debug_verbs.h"
#include "psx/game/game.h"
#include "psx/input/host_input.h"
#include "psx/input/input_injection.h"
#include "psx/render/render_device.h"
#include "tallow/format.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace psx::debug {

PressWords pressWords(const DebugCommands::Call& call, std::size_t) {
    PressWords out;
    const std::string_view word = call.args.word(2);
    if (word.empty() || word == "tap") {
        out.kind = psx::input::InjectedPress::tap;
    } else if (word == "down") {
        out.kind = psx::input::InjectedPress::down;
    } else if (word == "up") {
        out.kind = psx::input::InjectedPress::up;
    } else {
        out.valid = false;
    }
    out.frames = call.args.integer(3).value_or(PressWords::kDefaultFrames);
    return out;
}

} // namespace psx::debug

namespace psx::debug::verbs {

namespace {

using psx::input::InjectedPress;
using psx::input::WindowXY;

constexpr int kDefaultTapFrames = 4;

// The controller port a pad verb addresses and the number of words that are its own: a last word "p2"
// (on a line of at least two words) picks port 2 and is not an argument.
struct PadTarget {
    unsigned port = 0;
    unsigned long words = 0;
};

PadTarget padTarget(const CommandArgs& args) {
    const unsigned long n = args.size();
    if (n >= 2 && args.word(n - 1) == "p2") return {1, n - 1};
    return {0, n};
}

Pad& padOf(const Call& call) {
    return call.core.game->pad;
}

// The Game's injector, or nothing (with the refusal replied) for a process without host input.
psx::input::InputInjection* injectionOf(const Call& call) {
    psx::input::HostInput* input = call.core.game->pad.hostInput;
    if (input == nullptr) {
        call.reply("input: this process has no host input; nothing was injected");
        return nullptr;
    }
    return &input->injection();
}

// Events are stamped with the game window's id, 0 while the process has no window.
psx::input::WindowId windowOf(const Call& call) {
    const psx::render::RenderDevice* device = call.core.game->renderDevice;
    SDL_Window* window = device != nullptr ? device->window().window() : nullptr;
    return window != nullptr ? SDL_GetWindowID(window) : 0;
}

// The pad takes a signed count: a count past its range would turn negative and tap for a single frame, so
// it holds at the largest the pad can take.
int turnsOf(std::uint32_t n) {
    return static_cast<int>(std::min<std::uint32_t>(n, INT_MAX));
}

void pressOrRelease(const Call& call, InjectedPress press, const char* usage) {
    const PadTarget target = padTarget(call.args);
    if (target.words < 2) {
        call.reply(usage);
        return;
    }
    const std::uint16_t mask = padButtonBit(call.args.word(1));
    call.reply(padOf(call).injectButtons(mask, press, 0, target.port));
}

} // namespace

void press(const Call& call) {
    pressOrRelease(call, InjectedPress::down, "usage: press <button> [p2]");
}

void release(const Call& call) {
    pressOrRelease(call, InjectedPress::up, "usage: release <button> [p2]");
}

void tap(const Call& call) {
    const PadTarget target = padTarget(call.args);
    if (target.words < 2) {
        call.reply("usage: tap <button> [frames] [p2]");
        return;
    }
    const std::uint16_t mask = padButtonBit(call.args.word(1));
    std::uint32_t frames = 0;
    if (target.words > 2) frames = call.args.number(2).value_or(0);
    if (frames == 0) frames = kDefaultTapFrames;
    call.reply(padOf(call).injectButtons(mask, InjectedPress::tap, turnsOf(frames), target.port));
}

void hold(const Call& call) {
    const PadTarget target = padTarget(call.args);
    const std::optional<std::uint32_t> mask = target.words >= 2 ? call.args.hex(1) : std::nullopt;
    if (!mask) {
        call.reply("usage: hold <active-low-hex> [p2]");
        return;
    }
    // Active low: a clear bit is held, a set bit let go.
    const auto low = static_cast<std::uint16_t>(*mask);
    Pad& pad = padOf(call);
    std::string pressed;
    if (low != 0xFFFF)
        pressed = pad.injectButtons(static_cast<std::uint16_t>(~low), InjectedPress::down, 0, target.port);
    const std::string released = pad.injectButtons(low, InjectedPress::up, 0, target.port);
    call.reply(pressed.empty() ? released : pressed + "; " + released);
}

void padrec(const Call& call) {
    const psx::input::PadRecordReplay& recorder = padOf(call).recordReplay;
    const std::uint64_t count = recorder.totalFrames();
    if (call.args.word(1) != "save" || call.args.size() < 3) {
        call.reply(tallow::format("padrec: {} frames captured; 'padrec save <path> [nframes]' cuts a replay",
                                  count));
        return;
    }
    const std::string path(call.args.word(2));
    if (!consoleFile(call, "padrec save", path)) return;
    const std::uint32_t n = call.args.number(3).value_or(0);
    const bool saved = recorder.saveRecording(path.c_str(), n);
    const std::uint64_t cut = n > 0 && n < count ? n : count;
    call.reply(
        tallow::format("padrec save -> {} ({} of {} frames){}", path, cut, count, saved ? "" : " FAILED"));
}

void key(const Call& call) {
    const PressWords press = pressWords(call, 2);
    if (call.args.size() < 2 || !press.valid) {
        call.reply("usage: key <name|scancode> [down|up|tap] [frames]");
        return;
    }
    if (psx::input::InputInjection* injection = injectionOf(call))
        call.reply(injection->key(windowOf(call), call.args.word(1), press.kind, press.frames));
}

void text(const Call& call) {
    if (psx::input::InputInjection* injection = injectionOf(call))
        call.reply(injection->text(windowOf(call), call.args.rest(1)));
}

void mouse(const Call& call) {
    const std::string_view what = call.args.word(1);
    if (what == "move") {
        const std::optional<float> x = call.args.decimal(2);
        const std::optional<float> y = call.args.decimal(3);
        if (!x || !y) {
            call.reply("usage: mouse move <x> <y>");
            return;
        }
        if (psx::input::InputInjection* injection = injectionOf(call))
            call.reply(injection->mouseMove(windowOf(call), WindowXY{*x, *y}));
        return;
    }
    if (what == "wheel") {
        const std::optional<float> dy = call.args.decimal(2);
        if (!dy) {
            call.reply("usage: mouse wheel <dy> [dx]");
            return;
        }
        const float dx = call.args.decimal(3).value_or(0.0f);
        if (psx::input::InputInjection* injection = injectionOf(call))
            call.reply(injection->mouseWheel(windowOf(call), WindowXY{dx, *dy}));
        return;
    }
    const PressWords press = pressWords(call, 2);
    if (what.empty() || !press.valid) {
        call.reply("usage: mouse move <x> <y> | mouse <left|middle|right|x1|x2> [down|up|tap] [frames] | "
                   "mouse wheel <dy> [dx]");
        return;
    }
    if (psx::input::InputInjection* injection = injectionOf(call))
        call.reply(injection->mouseButton(windowOf(call), what, press.kind, press.frames));
}

void gamepad(const Call& call) {
    const std::string_view what = call.args.word(1);
    if (what == "make" && call.args.size() > 2) {
        if (psx::input::InputInjection* injection = injectionOf(call))
            call.reply(injection->gamepadMake(call.args.word(2)));
        return;
    }
    if (what == "axis") {
        const std::optional<std::int32_t> value = call.args.integer(3);
        if (call.args.size() < 3 || !value) {
            call.reply("usage: gamepad axis <name> <value>");
            return;
        }
        if (psx::input::InputInjection* injection = injectionOf(call))
            call.reply(injection->gamepadAxis(call.args.word(2), *value));
        return;
    }
    const PressWords press = pressWords(call, 2);
    if (what.empty() || !press.valid) {
        call.reply("usage: gamepad <button> [down|up|tap] [frames] | gamepad axis <name> <value> | "
                   "gamepad make <xbox|playstation|nintendo|generic>");
        return;
    }
    if (psx::input::InputInjection* injection = injectionOf(call))
        call.reply(injection->gamepadButton(what, press.kind, press.frames));
}

void touch(const Call& call) {
    const std::optional<std::int32_t> finger = call.args.integer(1);
    const std::string_view action = call.args.word(2);
    const std::optional<float> x = call.args.decimal(3);
    const std::optional<float> y = call.args.decimal(4);
    const bool placed = finger && x && y;
    std::optional<InjectedPress> press;
    if (action == "down") press = InjectedPress::down;
    if (action == "up") press = InjectedPress::up;
    if (action == "tap") press = InjectedPress::tap;
    if (!placed || (!press && action != "move")) {
        call.reply("usage: touch <finger> <down|move|up|tap> <x> <y> [frames]");
        return;
    }
    psx::input::InputInjection* injection = injectionOf(call);
    if (injection == nullptr) return;
    if (!press) {
        call.reply(injection->touchMove(windowOf(call), *finger, WindowXY{*x, *y}));
        return;
    }
    const int frames = call.args.integer(5).value_or(PressWords::kDefaultFrames);
    call.reply(injection->touch(windowOf(call), *finger, *press, WindowXY{*x, *y}, frames));
}

} // namespace psx::debug::verbs
