#pragma once
// The emulated clock of a Game. Declared here are the operations the machine core uses; the clock itself
// (emulated time, root counters, display fields and device deadlines) is defined by the game runtime.
// Until it is built these operations have no definition in the product, and tests link doubles.
#include "psx/frame/emulated_time.h"

#include "psx/core/neighbour_op.h"

#include <cstdint>
#include <optional>

class Game;

namespace psx::frame {

// A display-field rate in hertz as an exact fraction.
struct DisplayFieldRate {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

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
    // The field rate of the GPU's current display mode (53693175 / 897619 when no GPU is bound).
    ZENTRIX_NEIGHBOUR_OP DisplayFieldRate displayFieldRate() const;
    // CPU ticks until the next display-field edge.
    ZENTRIX_NEIGHBOUR_OP CpuTicks ticksToNextField() const;
    // Ticks until the CD-ROM controller's next deadline (0 when it has passed); empty without one.
    ZENTRIX_NEIGHBOUR_OP std::optional<CpuTicks> ticksUntilDeviceEvent() const;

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
