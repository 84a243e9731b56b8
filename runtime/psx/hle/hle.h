#pragma once
// The BIOS and kernel emulation of one Game. Only what the machine core uses is declared so far: the
// interrupt controller's two words, which the emulation stores and saves but which the machine raises,
// acknowledges and masks, and the operations the machine calls. The operations are defined by the kernel
// emulation itself; until it is built they have no definition in the product, and tests link doubles.
#include "psx/core/neighbour_op.h"

#include <cstdint>

class Core;
class Game;

class Hle {
public:
    Game* game = nullptr;

    // Interrupt controller: status (pending bits) and mask, bits 0 to 10.
    std::uint32_t I_STAT = 0;
    std::uint32_t I_MASK = 0;

    // True when interrupt delivery is set up, no handler is running and no host service runs on the
    // machine.
    ZENTRIX_NEIGHBOUR_OP bool canDispatchInterrupt(const Core& core) const;
    // Marks every open, enabled event of the class whose specification intersects the mask as ready.
    ZENTRIX_NEIGHBOUR_OP void deliverEvent(std::uint32_t eventClass, std::uint32_t specMask);
};
