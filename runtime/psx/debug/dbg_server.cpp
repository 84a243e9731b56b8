/*
 * Carries console commands from the debug channel to the game and holds the game while it is
 * paused. `service` takes a pending line from the channel and passes it to `runCommand`, which
 * handles the server's own verbs first and hands the rest to the shared command table.
 * `honourPause` loops over `idleFrame`, which calls `service` again, so a frozen game still
 * answers and a command can change `paused` or `stepsLeft` under the loop. This all happens on the
 * calling thread, so those two fields need no lock.
 */
#include "psx/debug/dbg_server.h"

#include "psx/config/config.h"
#include "psx/config/number_text.h"
#include "psx/core/core.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_commands.h"
#include "psx/game/game.h"
#include "psx/game/game_runtime.h"
#include "psx/game/title_debug_menu.h"
#include "psx/input/host_input.h"
#include "psx/platform/watchdog.h"
#include "tallow/format.h"

#include <chrono>
#include <thread>

namespace {

// The server's own verbs, listed by "help" ahead of the shared ones.
constexpr psx::debug::VerbUsage kServerVerbs[] = {
    {"pause", "freeze the game; the window holds the last frame"},
    {"step [n]", "advance n frames, then freeze again (default 1)"},
    {"play | resume", "unfreeze"},
    {"frame", "present counters, pause state and display origin"},
    {"quit | q | exit", "end the run"},
};

// Compares against the verbs of this Game's title menu, by exact spelling. No Game or no menu
// counts as no match, which leaves the verb open to redirection in `runCommand`.
bool namesOwnVerb(Core& core, std::string_view verb) {
    if (core.game == nullptr) return false;
    const psx::game::TitleDebugMenu* menu = core.game->runtime.debugMenu();
    if (menu == nullptr) return false;
    for (const psx::game::DebugVerb& candidate : menu->verbs) {
        if (candidate.name == verb) return true;
    }
    return false;
}

} // namespace

void DbgServer::start() {
    startOn(psx::config::debug_server_port());
}

void DbgServer::startOn(int port) {
    if (port <= 0 || port > 65535) return;
    // The claim comes before `listen` because a server may already be running from an earlier
    // Game: `listen` then does nothing, and the claim alone routes commands here.
    if (!channel->claim(this)) return;
    channel->listen(port);
}

void DbgServer::service(Core* core) {
    if (core == nullptr) return;
    channel->serve(this, [&](std::string_view line) {
        // A long command is not a hang; inside the pause loop the watchdog is off already.
        const psx::platform::WatchdogSuspension suspension;
        std::string out;
        // A string_view promises no terminator, so the line is copied to get a C string for
        // `runCommand`.
        runCommand(*core, std::string(line).c_str(), out);
        return out;
    });
}

void DbgServer::runCommand(Core& core, const char* line, std::string& out) {
    const auto reply = [&out](std::string_view piece) {
        out.append(piece);
        out.push_back('\n');
    };
    const psx::debug::CommandArgs args{std::string(line)};
    const std::string_view verb = args.word(0);
    Game* game = core.game;
    const std::uint32_t frame = game != nullptr ? game->presenter.builds : 0;

    if (verb == "pause") {
        paused = true;
        stepsLeft = 0;
        reply(tallow::format("paused at frame {}", frame));
        return;
    }
    if (verb == "play" || verb == "resume") {
        paused = false;
        stepsLeft = 0;
        reply("resumed");
        return;
    }
    if (verb == "step") {
        // A count that does not parse becomes 1, and the next line raises 0 to 1, so "step", "step
        // x" and "step 0" all advance one frame.
        const std::uint64_t n = psx::config::parseUnsigned(args.word(1), 10).value_or(1);
        const std::uint64_t steps = n == 0 ? 1 : n;
        addSteps(steps);
        reply(tallow::format("step +{} (frame {})", steps, frame));
        return;
    }
    if (verb == "frame") {
        const std::uint32_t inBetweens = game != nullptr ? game->presenter.inBetweens : 0;
        const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
        // The total is widened to 64 bits before the addition, so the sum of two 32-bit counters
        // cannot wrap.
        reply(tallow::format("frame={} interp={} total={} paused={} disp=({},{})", frame, inBetweens,
                             std::uint64_t{frame} + inBetweens, paused ? 1 : 0, area.xStart, area.yStart));
        return;
    }

    if (verb == "help") {
        psx::debug::DebugCommands::help(core, kServerVerbs, reply);
        return;
    }

    // A title's own verb always acts on this Game's machine; a machine-reading verb follows the title
    // selector's focus when it asks for that.
    Core* machine = &core;
    // With redirection on, "r" goes to the focused machine while "press" stays on this one, since
    // its table row says it needs no machine. A verb the shared table lacks counts as reaching a
    // machine, so it is redirected too unless this Game's title owns it.
    if (!namesOwnVerb(core, verb) && psx::debug::DebugCommands::reachesMachine(verb) && redirectToFocused) {
        if (focusedMachine == nullptr) {
            reply(tallow::format("focused panel not booted; '{}' has no machine to read yet", verb));
            return;
        }
        machine = focusedMachine;
    }
    // False means that neither the shared table nor the chosen machine's title menu knew the verb,
    // which leads to the "?" line below.
    if (machine->game != nullptr && machine->game->debugCommands.run(*machine, args, reply)) return;
    reply(tallow::format("? {}  (try 'help')", std::string_view(line)));
}

void DbgServer::honourPause(Core* core) {
    if (!paused) return;
    Game* game = core != nullptr ? core->game : nullptr;
    // A closed window asks to quit as the console does; the session takes either flag after this field.
    // Without this a window closed while paused would stay open, frozen, until the game was resumed.
    const auto quitting = [&] {
        const psx::input::HostInput* input = game != nullptr ? game->pad.hostInput : nullptr;
        return quitRequested.load() || (input != nullptr && input->quitRequested());
    };
    psx::platform::Watchdog::suspend();
    while (paused) {
        // Quit is tested before the steps, so a pending quit leaves the loop without spending one.
        if (quitting()) break;
        if (stepsLeft > 0) {
            // `paused` stays true here, so the next field start enters the loop again: with
            // stepsLeft at 3, three fields run and the fourth call holds.
            --stepsLeft;
            break;
        }
        idleFrame(core);
    }
    // Quit, a spent step and a resume all leave the loop to this line, which pairs with the
    // suspend above it.
    psx::platform::Watchdog::resume();
}

void DbgServer::idleFrame(Core* core) {
    if (core != nullptr && core->game != nullptr) {
        core->game->pad.pollHostInput();
        core->game->presenter.repaint();
    }
    service(core);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}
