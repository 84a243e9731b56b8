// Constant propagation: what is known, bit by bit, of each general register before each record of a
// block, and which memory-map entry a known base plus offset reaches.
#pragma once

#include "recomp-private.h"

#include <cstdint>

struct constprop_data {
    uint32_t value; // values of the known bits (bits outside `known` are kept 0 where rules clear them)
    uint32_t known; // bits whose value is known
    uint32_t sign;  // bits known to be copies of bit 31
};

inline bool is_known(const constprop_data* v, uint32_t reg) {
    return v[reg].known == 0xffffffffu;
}
inline bool is_known_zero(const constprop_data* v, uint32_t reg) {
    return is_known(v, reg) && v[reg].value == 0;
}

// Table of 32 entries describing the state before record idx - 1; updated to describe the state
// before record idx.
void recomp_consts_propagate(const block* blk, unsigned int idx, constprop_data* v);

// Index of the map entry holding every address reg + imm can take, or RECOMP_MAP_NONE.
uint32_t recomp_get_constprop_map(const recomp_state* state, const constprop_data* v, uint8_t reg,
                                  int16_t imm);

// Resets a table to "nothing known", r0 certainly 0.
void recomp_consts_reset(constprop_data* v);
