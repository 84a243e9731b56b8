// A slow, straightforward model of the geometry coprocessor's commands, written from their formulas with
// 128-bit intermediates, floor division instead of shifts of negative values, and the reciprocal table from
// its closed form. The differential test runs it beside the core on random registers.
#pragma once

#include "emucore/psx/gte/gte.h"

#include <cstdint>

namespace gte_ref {

struct State {
    uint32_t dr[32];
    uint32_t cr[32];
    PreciseScreenEntry fifo[3];
};

// Runs one command word; FLAG ends in cr[31]. Returns the cycle value. Precise points are pushed into
// `fifo` only when `pushPrecise` is set.
int32_t execute(State& state, uint32_t instruction, bool pushPrecise);

// Entry i of the reciprocal seed table: max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101).
uint32_t divSeed(uint32_t i);

// The projection's division of H by SZ3; `overflow` tells whether the division flag is raised.
uint32_t divide(uint32_t h, uint32_t sz3, bool& overflow);

} // namespace gte_ref
