#pragma once
// The Game's pad. So far only its button word exists, which the SIO0 port answers to a guest that polls
// the pad directly; host input and the per-field service come with the input subsystem.
#include <cstdint>

class Game;

class Pad {
public:
    Game* game = nullptr;
    // Port 1's buttons, active low: 0xFFFF when nothing is pressed.
    std::uint16_t buttons = 0xFFFF;
};
