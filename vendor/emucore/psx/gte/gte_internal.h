// Helpers shared by the register file and the commands; not part of the core's interface.
#pragma once

#include "emucore/psx/gte/gte.h"

#include <cstdint>

namespace gte_detail {

inline int32_t sext16(uint32_t word) {
    return static_cast<int16_t>(word & 0xFFFF);
}

// The current block, binding the default block first when none is.
inline GteRegs* current() {
    GteRegs* g = gte_cur;
    if (g == nullptr) g = GTE_BindState(nullptr);
    return g;
}

// ORGB of the IR1..IR3 words: each (IR >> 7) clamped to 0..31, packed as 5:5:5.
inline uint32_t orgb(const uint32_t* dr) {
    uint32_t out = 0;
    for (int k = 0; k < 3; ++k) {
        int32_t c = sext16(dr[GTE_IR1 + k]) >> 7;
        c = c < 0 ? 0 : (c > 31 ? 31 : c);
        out |= static_cast<uint32_t>(c) << (5 * k);
    }
    return out;
}

// Shifts the block's precise screen FIFO and stores {x, y, z, 0, 0} as entry 2.
inline void pushPrecise(GteRegs* g, float x, float y, float z) {
    PreciseScreenEntry* fifo = g->precise_fifo;
    fifo[0] = fifo[1];
    fifo[1] = fifo[2];
    fifo[2] = PreciseScreenEntry{x, y, z, 0.0f, 0};
}

} // namespace gte_detail
