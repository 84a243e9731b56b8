#pragma once
// The block of lines a booted foreground session leaves when it is torn down, in this order: the step and
// fence counts, the executor's ledger, the guest-call census, the GPU timing, the frame presenter's
// stability, the in-between frames (for a title that has them), the owner journal flushed, the sound
// queue, the RAM dump when ZENTRIX_RAMDUMP names a file, and the title's own report, always last. Panel
// sessions emit none. Main thread only.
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
