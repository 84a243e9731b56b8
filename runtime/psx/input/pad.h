#pragma once
// The Game's pad service. Once per display field it turns the host's keyboard and gamepads into the two
// active-low pad masks the guest sees (bit 0 Select ... bit 15 Square, 0xFFFF nothing pressed), applies
// the developer's forced input and the player-input suppression, passes the first port through record
// and replay, keeps the edge masks and, unless the guest has initialised its BIOS pad driver without
// arming it, hands the field's bytes to the title runtime, which writes them into the guest's pad buffers
// (StockPadBuffers). The SIO0 port answers a guest that polls the pad itself from the same live mask.
//
// Only the first port is forced, recorded and replayed; the second carries the live host mask, or
// nothing pressed while this Game does not hold the player's input.
// One per Game, by value; the host input it samples is borrowed from the product host. Main thread only.
#include "psx/config/diagnostic_config.h"
#include "psx/input/pad_record_replay.h"

#include <array>
#include <cstdint>
#include <string>

class Core;
class Game;

namespace psx::input {

class HostInput;
enum class InjectedPress : std::uint8_t;

// One field's pad bytes as a digital pad answers them: per port a status byte (0x00), an id byte (0x41)
// and the mask's low and high bytes; then whether a pad answers on the second port.
struct PadDelivery {
    static constexpr std::uint8_t kStatusPresent = 0x00;
    static constexpr std::uint8_t kStatusAbsent = 0xFF;
    static constexpr std::uint8_t kDigitalPadId = 0x41;

    std::array<std::uint8_t, 8> bytes{};
    bool secondPresent = false;

    static PadDelivery of(std::uint16_t first, std::uint16_t second, bool secondPresent);
};

// Where a stock BIOS pad driver keeps its two receive buffers: fixed addresses, or a table of buffer
// pointers that wins when it is set and its entry is not 0.
struct StockPadBuffers {
    std::uint32_t firstBuffer = 0;  // 0: none
    std::uint32_t secondBuffer = 0; // 0: none
    std::uint32_t bufferTable = 0;  // 0: no table
    std::uint32_t secondOffset = 0; // byte offset of the second pointer in the table; 0 means 4

    // One byte store per delivered byte, tagged as mapped stores. An absent second pad gets the status
    // 0xFF in its first byte only; the three bytes after it keep what the guest left there.
    void deliver(Core& core, const PadDelivery& delivery) const;
};

} // namespace psx::input

class Pad {
public:
    Game* game = nullptr;
    // The first port's mask for this field; the SIO0 port answers from it.
    std::uint16_t liveMask = 0xFFFF;
    // Borrowed for the whole process; none when the process has no host input (nothing is pressed then).
    psx::input::HostInput* hostInput = nullptr;
    // The first port's mask of the last field, after record and replay.
    std::uint16_t previousMask = 0xFFFF;
    // Pressed this field and released last field, and the other way round.
    std::uint16_t pressedEdges = 0;
    std::uint16_t releasedEdges = 0;
    bool forcedLoaded = false;
    psx::config::ForcedInput forced;
    // Fields serviced so far: the forced input's clock.
    std::uint32_t fieldCount = 0;
    // The first port as the host poll gave it this field, before forcing, suppression and replay.
    std::uint16_t hostMask = 0xFFFF;
    std::uint16_t secondMask = 0xFFFF;
    // A host gamepad is mapped to the second port.
    bool secondPresent = false;
    // Records every pad frame of the first port and may replay or resume a recording in its place;
    // configured at the first field.
    psx::input::PadRecordReplay recordReplay;
    // Set by a title selector: record and replay then run on live input only.
    bool hostOnlyScreen = false;
    // This Game does not hold the player's input: both ports read 0xFFFF, save a replay on the first.
    bool inputSuppressed = false;

    // The live mask back to nothing pressed; the session calls it while it boots the Game.
    void init();
    // Once per display field: sample, force, suppress, record and replay, edges, then the delivery into
    // the guest unless it has initialised its BIOS pad driver without arming it.
    void serviceFrame();
    // One host poll with the hotkeys; also run while the machine is paused.
    void pollHostInput();
    void setPlayerInputSuppressed(bool suppressed);

    // The sampling point of record and replay: the first port's mask of this pad frame goes in, the
    // mask the guest is given comes out. `shown` is whether the run shows a window.
    std::uint16_t recordAndReplay(bool shown, std::uint16_t mask);
    // A replay still owns the first port.
    bool replaying() const;
    // A resume is fast-forwarding through its recording.
    bool fastForwarding() const;

    // The debug console's press, release, hold and tap: refused for a port the title does not read, while
    // a replay owns the input or this Game does not hold it (a release never is), and without host input;
    // otherwise a virtual gamepad presses the buttons.
    std::string injectButtons(std::uint16_t mask, psx::input::InjectedPress press, int turns, unsigned port);

private:
    void applyForcedInput();
};
