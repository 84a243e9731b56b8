#include "psx/game/game.h"

Game::Game(psx::game::GameRuntime& runtime_) : core(runtime_), runtime(runtime_) {
    core.game = this;
    timing.game = this;
    hle.game = this;
    sio0.game = this;
    pad.game = this;
    platformHle.game = this;
}
