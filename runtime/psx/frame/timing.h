#pragma once
// The emulated clock of a Game. Declared here are the operations the machine core uses; the clock itself
// (emulated time, root counters, display fields and device deadlines) is defined by the game runtime.
// Until it is built these operations have no definition in the product, and tests link doubles.
#include "psx/frame/emulated_time.h"

#include <cstdint>

class Game;

namespace psx::frame {

struct DisplayFieldPosition {
    std::uint64_t field = 0;
    std::uint32_t line = 0;
};

class Timing {
public:
    Game* game = nullptr;

    // "Now": the emulated CPU tick count.
    CpuTicks emulatedCpuTicks() const;
    // Advances by `count` guest instructions, servicing the devices that fall due on the way.
    void advanceGuestInstructionTicks(std::uint32_t count);
    DisplayFieldPosition displayField() const;

    // Root counter 1 (horizontal syncs) and root counter 2 as the guest reads and writes them.
    std::uint32_t hSyncCounter() const;
    void hSyncCounterWrite(std::uint16_t value);
    std::uint32_t rootCounter2() const;
    std::uint32_t rootCounter2Mode() const;
    std::uint32_t rootCounter2Target() const;
    void rootCounter2WriteValue(std::uint16_t value);
    void rootCounter2WriteMode(std::uint32_t mode);
    void rootCounter2WriteTarget(std::uint32_t target);
};

} // namespace psx::frame
