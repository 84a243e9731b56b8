// A slow, literal model of the SPU core's register writes and sample step, written straight from the
// rules and kept apart from the core's code, for the seeded differential test. It works on a block of the
// core's own layout so the two can be compared field by field; it never calls the core.
#pragma once

#include "emucore/psx/spu/spu.h"

#include <cstdint>
#include <vector>

namespace spu_reference {

// What the model reports through the machine's call-outs.
struct Calls {
    std::vector<bool> irq; // levels reported for source 9, in order
};

// A CD-audio frame source; the test hands both sides the same frames.
struct CdSource {
    const int32_t (*frames)[2] = nullptr;
    size_t count = 0;
    size_t next = 0;
};

void write(SpuState& s, Calls& calls, uint32_t offset, uint16_t value);
void sampleStep(SpuState& s, Calls& calls, CdSource& cd);

} // namespace spu_reference
