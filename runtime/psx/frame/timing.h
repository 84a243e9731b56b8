#pragma once
// The emulated clock of a Game. Declared here are the operations the machine core uses; the clock itself
// (emulated time, root counters, display fields and device deadlines) is defined by the game runtime.
// Until it is built these operations have no definition in the product, and tests link doubles.
#include "psx/frame/emulated_time.h"

#include "psx/core/neighbour_op.h"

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
    ZENTRIX_NEIGHBOUR_OP CpuTicks emulatedCpuTicks() const;
    // Advances by `count` guest instructions, servicing the devices that fall due on the way.
    ZENTRIX_NEIGHBOUR_OP void advanceGuestInstructionTicks(std::uint32_t count);
    ZENTRIX_NEIGHBOUR_OP DisplayFieldPosition displayField() const;

    // Root counter 1 (horizontal syncs) and root counter 2 as the guest reads and writes them.
    ZENTRIX_NEIGHBOUR_OP std::uint32_t hSyncCounter() const;
    ZENTRIX_NEIGHBOUR_OP void hSyncCounterWrite(std::uint16_t value);
    ZENTRIX_NEIGHBOUR_OP std::uint32_t rootCounter2() const;
    ZENTRIX_NEIGHBOUR_OP std::uint32_t rootCounter2Mode() const;
    ZENTRIX_NEIGHBOUR_OP std::uint32_t rootCounter2Target() const;
    ZENTRIX_NEIGHBOUR_OP void rootCounter2WriteValue(std::uint16_t value);
    ZENTRIX_NEIGHBOUR_OP void rootCounter2WriteMode(std::uint32_t mode);
    ZENTRIX_NEIGHBOUR_OP void rootCounter2WriteTarget(std::uint32_t target);
};

} // namespace psx::frame
