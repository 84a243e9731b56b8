#pragma once
// The composition root's movie state. Movies play through the game's own code and the MDEC registers; the
// host-side frame decoder is here for a caller that turns a movie's sectors into codes and hands them to it,
// and costs only its tables.
#include "psx/movie/frame_decoder.h"

class Game;

struct Fmv {
    Game* game = nullptr;
    psx::movie::FrameDecoder decoder;
};
