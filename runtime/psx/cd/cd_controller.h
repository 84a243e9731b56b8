#pragma once
// The CD-ROM controller model of a Game. Declared here is what the machine core uses: the register bank,
// the pending-interrupt flag the controller sets and the machine's interrupt latch consumes, the head
// sector used in DMA log lines, and the register and DMA operations, which the CD-ROM subsystem defines.
// Until it is built these operations have no definition in the product, and tests link doubles.
#include "psx/core/neighbour_op.h"

#include <cstdint>

namespace psx::cd {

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
};

} // namespace psx::cd
