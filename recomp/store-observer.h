// The store observer: chosen guest SW instructions are bracketed in compiled code by calls to the
// host before and after the store, with every guest register written back and the cycle count exact.
#pragma once

#include "recomp-private.h"

#include <cstdint>

// True when the address, exactly as given (another segment's view of the same word is another address),
// is one of the observed ones.
bool recomp_store_observer_matches(const recomp_state* state, uint32_t pc);
// For an instruction about to run in the interpreter, which no observer call brackets: when its address
// is observed, ends the run there with RECOMP_EXIT_OBSERVER_UNSUPPORTED (next_pc = pc) and returns true.
bool recomp_refuse_observed_pc(recomp_state* state, uint32_t pc);
void recomp_notify_store_observer(recomp_state* state, uint32_t pc, uint32_t phase);
// The two phases as targets of the C-call wrapper (state, pc).
void recomp_notify_store_observer_before(recomp_state* state, uint32_t pc);
void recomp_notify_store_observer_after(recomp_state* state, uint32_t pc);
// True when the block holds an observed address that compiled code cannot bracket.
bool recomp_observed_block_unsupported(recomp_state* state, const block* blk);
