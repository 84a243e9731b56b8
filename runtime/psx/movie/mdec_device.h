#pragma once
// The session's MDEC instance. Declared here is the DMA input operation the machine core's MDEC pump
// uses; the MDEC subsystem defines it. Until it is built it has no definition in the product, and tests
// link doubles.
#include "psx/core/neighbour_op.h"

#include <cstdint>

class MdecDevice {
public:
    // Gives input words to the MDEC while it accepts them; answers how many were accepted.
    ZENTRIX_NEIGHBOUR_OP int dmaIn(const std::uint32_t* words, int count);
};
