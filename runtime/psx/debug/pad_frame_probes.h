#pragma once
// Probes at chosen pad frames of a run, mostly of a pad replay, where a pad-frame number names the same
// moment of play every time: a screenshot of the display (ZENTRIX_PAD_SHOT_AT), a RAM dump
// (ZENTRIX_PAD_DUMP_AT), and guest pokes written into guest memory on every pad frame
// (ZENTRIX_GUEST_POKE), e.g. to hold a cheat or a debug flag of the title on.
//
// A member of every Game; the pad service calls it once per pad frame, after record and replay and the
// edges, before anything is delivered to the guest. The settings are read on the first call. Game thread
// only.
#include "psx/config/diagnostic_config.h"

#include <cstdint>
#include <vector>

class Game;

namespace psx::debug {

class PadFrameProbes {
public:
    // `padFrame` is the recorder's index of the frame just serviced (0 before the first). In order: the
    // shot, the dump, then every poke.
    void service(Game& game, unsigned padFrame);

    bool configured = false;
    std::vector<psx::config::GuestPoke> pokes;
    std::vector<std::uint32_t> shotFrames; // ascending
    std::vector<std::uint32_t> dumpFrames; // ascending

private:
    void configure();
};

} // namespace psx::debug
