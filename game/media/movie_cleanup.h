#pragma once
// The end of a movie: the game's cleanup routine (0x80018E50) as a native transaction, and the title's
// movie state.
//
// The cleanup calls the game's routine at 0x800192F8, pauses the drive, makes the game's four library
// calls, resets the CD state natively and sets double speed, spending the routine's field waits as three
// verified fences of one, three and three fields; each field is one suspension of the guest BIOS thread
// that called the cleanup. The movie state says whether a cleanup is under way and whether a movie stream
// is up: while either holds, the movie owns the picture, so the frame driver runs only the guest tasks and
// the picture is not widened.
//
// The state is touched by the task coroutines that start a movie and run the cleanup, and by the main side,
// never at once: the main side reads it, and resets it when a state is restored, only while the task is
// suspended.
#include <cstdint>
#include <functional>

class Core;

namespace kr::movie_cleanup {

// Spends one display field.
using Suspend = std::function<void(Core&)>;

class State {
public:
    // Each field a suspension of the guest BIOS thread running the cleanup (the session's thread service).
    explicit State(Core& core);
    // Over an injected field service; a missing one is refused.
    State(Core& core, Suspend suspend);

    // The movie start raised or dropped its stream.
    void beginStream() { streaming_ = 1; }
    void abandonStream() { streaming_ = 0; }

    // A cleanup starts; refused while one is under way.
    void begin();
    // One of the cleanup's three field waits, identified by its return address and checked against the
    // machine's ra and a0.
    void yieldFields(unsigned returnAddress, unsigned count);
    // The cleanup ends: all seven fields spent; the movie no longer owns the picture.
    void complete();
    // Back to idle, whatever was under way (a restored state replaced the run that had it).
    void reset() {
        phase_ = 0;
        streaming_ = 0;
    }

    bool pending() const { return phase_ != 0; }
    bool streaming() const { return streaming_ != 0; }
    bool ownsPicture() const { return phase_ != 0 || streaming_ != 0; }
    std::uint8_t phase() const { return phase_; }
    std::uint32_t completedFields() const { return completedFields_; }

private:
    Core* core_;
    Suspend suspend_;
    std::uint8_t phase_ = 0;
    std::uint8_t streaming_ = 0;
    std::uint32_t completedFields_ = 0;
};

// Runs a guest routine to its return, across host turns if need be; answers v0.
using Dispatcher = unsigned (*)(Core* core, unsigned entry);
using ControllerReset = void (*)(Core& core);

inline constexpr unsigned kEntry = 0x80018E50;

// The cleanup over injected services; the caller's return address is in ra, and v0 is 0 afterwards.
void run(Core& core, State& state, Dispatcher dispatcher, ControllerReset reset);
// The override entry: the session's movie state, the title's resumable guest calls and the native
// controller reset.
void run(Core* core);
// Installs the override entry at kEntry.
void registerOverride(Core& core);

} // namespace kr::movie_cleanup
