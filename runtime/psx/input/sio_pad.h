#pragma once
// Serial port 0 as far as a guest that talks to a digital pad directly needs it: the data, status, mode,
// control and baud registers, byte timing in emulated CPU ticks, the pad's replies to the button-read
// exchange on port 1 and the acknowledge pulse with its interrupt (I_STAT bit 7). No memory card is
// attached: every other exchange reads 0xFF, save that a pad command other than the button read gets the
// pad's id byte, unacknowledged.
#include <cstdint>

class Game;

class Sio0 {
public:
    Game* game = nullptr;
    std::uint16_t mode = 0;
    std::uint16_t control = 0;
    std::uint16_t baudReload = 0;
    std::int32_t rx = -1;       // reply byte waiting to be read, -1 when none
    std::int32_t position = -1; // step of the pad exchange, -1 when idle
    std::uint8_t interruptFlag = 0;
    std::uint64_t rxReadyTick = 0;
    std::uint64_t ackTick = 0;         // 0 when no acknowledge is due
    std::uint64_t ackLowUntilTick = 0; // end of the acknowledge pulse, 0 when none

    std::uint64_t now() const;
    std::uint64_t byteTicks() const;
    void dataWrite(std::uint32_t value);
    std::uint8_t dataRead();
    std::uint32_t status();
    void ctrlWrite(std::uint16_t value);
    // Fires a due acknowledge.
    void service();
};
