#pragma once
// The CD-ROM controller model of a Game. Declared here is what the machine core and the Game's timing
// use: the register bank, the pending-interrupt flag the controller sets and the machine's interrupt latch
// consumes, the head sector used in DMA log lines, the register and DMA operations and the controller's
// clock, which the CD-ROM subsystem defines. Until it is built these operations have no definition in the
// product, and tests link doubles.
#include "psx/core/neighbour_op.h"

#include <cstdint>

namespace psx::cd {

// Where the controller reads the emulated clock: `ticks(context)` answers the whole CPU ticks now.
using TickSource = std::uint64_t (*)(void* context);

// Register 0 to 3 of the current bank: status, response, data FIFO, interrupt register.
using CdcRegister = std::uint32_t;

class CdController {
public:
    std::uint8_t bank = 0;             // register bank index
    std::uint8_t pendingInterrupt = 0; // set by the controller, consumed by Core::irqStatLatch
    std::uint32_t headSector = 0;      // sector under the head, for log lines

    ZENTRIX_NEIGHBOUR_OP std::uint8_t read(CdcRegister reg);
    ZENTRIX_NEIGHBOUR_OP void write(CdcRegister reg, std::uint8_t value);
    // Fills dst[0..count) with zeros, then copies words from the data FIFO while it holds them; answers
    // how many came from the FIFO.
    ZENTRIX_NEIGHBOUR_OP int dmaRead(std::uint32_t* dst, int count);

    // Clock and deadlines, driven by the Game's timing: reset before the clock is bound; service advances
    // the controller to the current emulated time and answers whether its interrupt line changed; the
    // next deadline is in whole CPU ticks.
    ZENTRIX_NEIGHBOUR_OP void reset();
    ZENTRIX_NEIGHBOUR_OP void bindTickSource(void* context, TickSource ticks);
    ZENTRIX_NEIGHBOUR_OP bool service();
    ZENTRIX_NEIGHBOUR_OP bool nextDeadlineTicks(std::uint64_t* ticks) const;
};

} // namespace psx::cd
