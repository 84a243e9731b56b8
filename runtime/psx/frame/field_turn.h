#pragma once
// The host services between two fields of a booted title or two frames of the title selector. Before a
// field: a debug pause holds the game (serving host input, the picture and debug commands) until it may
// run, a bug report takes its turn (which may hold the game in its form), then the watchdog counts again.
// After it: the RAM snapshot schedule, then one pending debug command. No state. Main thread only.
class Core;

namespace psx::frame {

class FieldTurn {
public:
    // Refuses a machine that belongs to no Game: one error line, then abort.
    void beginField(Core& core) const;
    // `frame` is the session's step count, counted from 1 (from 0 in the title selector).
    void endField(Core& core, unsigned frame) const;
};

} // namespace psx::frame
