#pragma once
// The block of lines a booted foreground session leaves when it is torn down: the step and fence counts,
// the executor's ledger, the guest-call census, the frame presenter's stability, and the title's own
// report, always last. Panel sessions emit none. Main thread only.
#include <cstdint>

class Game;

namespace psx {

class RunEndReport {
public:
    explicit RunEndReport(Game& game) : game(game) {}

    // Called after the core's host-turn clock is reset and before the Game is destroyed.
    void emit(std::uint64_t steps) const;

    Game& game;
};

} // namespace psx
