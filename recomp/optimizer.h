// Optimiser passes over a block's opcode list: removal of compiler-generated checks, pattern
// recognition, rewrites into cheaper or meta forms, and the flags the emitter needs.
#pragma once

#include "recomp-private.h"

#include <cstdint>

struct opcode;

// Runs the passes in order; a pass that returns non-zero stops the list and its value is returned.
int recomp_optimize(recomp_state* state, block* blk);
void recomp_detect_idle(block* blk);
// True when code entering the block at the address of record t runs what the instructions there
// would: the record holds that address, or it is the first of two records that traded places.
bool recomp_can_enter_at(const block* blk, unsigned int t);

int recomp_switch_delay_slots(recomp_state* state, block* blk);
bool recomp_can_switch_delay_slot(uint32_t branch, uint32_t ds);

// Scans and edits the passes use (registers 0 to 33).
int find_next_reader(const opcode* list, unsigned int count, unsigned int i, uint8_t reg);
int find_prev_writer(const opcode* list, unsigned int i, uint8_t reg);
bool reg_is_dead(const opcode* list, unsigned int count, unsigned int i, uint8_t reg);
bool reg_is_read_or_written(const opcode* list, unsigned int first, unsigned int end, uint8_t reg);
void nullify_branch(block* blk, unsigned int i);
uint32_t get_mfhi_mflo_reg(const block* blk, unsigned int i, bool mflo);
void recomp_reset_syncs(block* blk);
