#pragma once
// Kestrava's main loop, natively. The game's main function runs a short prefix and then loops forever, one
// pass per display field behind a VSync(0) wait. The title performs the prefix once at start-up
// (bootPrefix) and then one pass per frame step (FrameDriver::stepFrame): it delivers the field where the
// game would have waited for it, and makes every call of the loop body as a guest call with that call's
// own return address and the guest instructions the native body stands in for. A music transaction in
// flight, a movie that owns the picture or an update loop parked over budget shorten the pass.
//
// Emulation thread only; the update pass and the music transaction run on coroutines that the step
// resumes and that hand control back before it continues.
#include "execution/guest_execution.h"
#include "psx/game/game_runtime.h"

#include <cstdint>

class Core;

namespace kr {
class StageWarp;
}
namespace kr::bios_threads {
class Service;
}
namespace kr::movie_cleanup {
class State;
}
namespace kr::music_stream {
class State;
}

namespace kr::frame {

// The field services a step uses.
struct FieldServices {
    // Delivers one display field (the game's VBLANK handler, pads, sound) and commits its frame record.
    void (*deliverField)(Core& core) = nullptr;
    // Re-latches the presentation plan before the field is delivered; may be absent.
    void (*synchronizePresentation)(Core& core) = nullptr;
    // Records the view that goes with the buffer just handed to the game's display routines.
    void (*submitFrame)(Core& core) = nullptr;
};

// The game's guest data the loop body uses.
inline constexpr std::uint32_t kCurrentBuffer = 0x80142f80; // pointer to the current display buffer
inline constexpr std::uint32_t kBuffer0 = 0x80166c10;       // two 160-byte display buffers
inline constexpr std::uint32_t kBufferBytes = 160;
inline constexpr std::uint32_t kBufferIndex = 0x1f800000; // scratchpad: bit 0 flips each pass
inline constexpr std::uint32_t kPassCounter = 0x80141bd8;

// The finite prefix of the game's main function, with the given guest-call function.
void bootPrefix(Core& core, guest::CallFunction guestCall);
// The same with kr::guest::callWithoutKnownReturn.
void bootPrefix(Core& core);

class FrameDriver final : public psx::game::FrameDriver {
public:
    FrameDriver(guest::CallFunction guestCall, const FieldServices& services,
                movie_cleanup::State& movieCleanup, music_stream::State& musicStream,
                bios_threads::Service& threads, StageWarp& stageWarp);

    // One pass of the main loop for the session's step `frame`.
    void stepFrame(Core& core, unsigned frame) override;

    guest::CallFunction guestCall;
    FieldServices services;
    movie_cleanup::State& movieCleanup;
    music_stream::State& musicStream;
    bios_threads::Service& threads;
    StageWarp& stageWarp;
};

} // namespace kr::frame
