#pragma once
// A Game's front of the debug console: its pause, step and quit state, and the commands it runs for the
// process's debug channel while it holds it. The host keys (P and ".") drive pause and step as well, so
// both work without the HTTP endpoint.
//
// Pause state: running (not paused), paused (no steps left) or stepping (steps left). Every field start
// while stepping spends one step, unless a quit is pending; at 0 the game stays paused. Everything but the
// quit flag belongs to the game thread; the quit flag is set by an HTTP thread under the channel's mutex
// and taken with an exchange by the session that runs the Game (the title's or the title selector's).
#include "psx/debug/debug_channel.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

class Core;

class DbgServer {
public:
    DbgServer() = default;
    ~DbgServer() { channel->release(this); }
    DbgServer(const DbgServer&) = delete;
    DbgServer& operator=(const DbgServer&) = delete;

    // Listens on the port ZENTRIX_DEBUG_SERVER selects (none: nothing at all) and takes the endpoint
    // unless another Game holds it. The first start of the process creates the server; later ones feed
    // the running server to their Game.
    void start();
    // `start` with the port already chosen; 0 selects none.
    void startOn(int port);
    // Takes the endpoint when nobody else holds it; whether this Game holds it now.
    bool claimEndpoint() { return channel->claim(this); }

    // Runs at most one pending command, with the watchdog suspended while it runs.
    void service(Core* core);
    // Runs one command line on the game thread and appends its reply lines to `out`.
    void runCommand(Core& core, const char* line, std::string& out);
    // At a field start: while paused, holds the game in idle turns until a step is left, the game is
    // resumed or a quit is asked for (the console's, or the window's close), with the watchdog suspended.
    void honourPause(Core* core);
    // One idle turn of a frozen game: host input, the last picture again, one command, then a 15 ms sleep.
    // The caller keeps the watchdog suspended.
    void idleFrame(Core* core);

    // The pause key: the pause flag flips and the pending steps are dropped.
    void togglePause() {
        paused = !paused;
        stepsLeft = 0;
    }
    // The step key: paused, with one more field to run.
    void addStep() { addSteps(1); }
    // Steps add up, saturating: a count past the largest one never wraps into a frozen negative count.
    void addSteps(std::uint64_t n) {
        paused = true;
        const std::uint64_t room =
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() - stepsLeft);
        stepsLeft += static_cast<std::int32_t>(n < room ? n : room);
    }

    // Set by the title selector: machine-reading verbs go to the focused panel's machine.
    bool redirectToFocused = false;
    Core* focusedMachine = nullptr;
    bool paused = false;
    std::int32_t stepsLeft = 0;
    std::atomic<bool> quitRequested{false};
    // The process's channel; tests give a server a channel of its own.
    psx::debug::DebugChannel* channel = &psx::debug::DebugChannel::process;
};
