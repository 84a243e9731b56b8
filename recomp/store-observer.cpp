/*
 * Lets the host watch chosen guest store instructions by calling it before and after each one.
 * Setting the addresses keeps them in the state and frees the built blocks, so that no block made
 * for the old set survives. The other functions share one address test: some use it to find or
 * stop instructions that cannot be bracketed, while recomp_rec_observed_store emits the bracketing
 * calls, which at run time go through the two phase wrappers to the host's callback.
 */
#include "store-observer.h"

#include "blockcache.h"
#include "emitter-internal.h"
#include "opcode.h"

#include <cstring>

using namespace recomp_emit;

int recomp_set_store_observer(recomp_state* state, const uint32_t* pcs, uint32_t count,
                              recomp_store_observer_cb callback, void* user) {
    // All checks come before the first change, so a refused call leaves the earlier observer as it
    // was. A count of 0 removes the observer and is accepted only when the other arguments are
    // null.
    if (!state) return -RECOMP_EINVAL;
    if (count) {
        if (count > RECOMP_MAX_OBSERVED_STORES || !pcs || !callback) return -RECOMP_EINVAL;
        // The blocks freed further down could be the ones running, hence the refusal during
        // execution.
        if (state->in_execute) return -RECOMP_EBUSY;
        for (uint32_t k = 0; k < count; ++k) {
            if (pcs[k] & 3) return -RECOMP_EINVAL;
            for (uint32_t m = 0; m < k; ++m)
                if (pcs[m] == pcs[k]) return -RECOMP_EINVAL;
        }
    } else {
        if (pcs || callback || user) return -RECOMP_EINVAL;
        if (state->in_execute) return -RECOMP_EBUSY;
    }
    // Every block is built again with the new set.
    recomp_invalidate_all(state);
    recomp_free_all_blocks(state->block_cache);
    state->store_observer = callback;
    state->store_observer_user = user;
    state->nb_observed_pcs = count;
    // Clearing the whole array first leaves no addresses of a longer, earlier set behind the new
    // ones.
    std::memset(state->observed_pcs, 0, sizeof(state->observed_pcs));
    if (count) std::memcpy(state->observed_pcs, pcs, sizeof(uint32_t) * count);
    return 0;
}

bool recomp_store_observer_matches(const recomp_state* state, uint32_t pc) {
    if (!state->store_observer) return false;
    for (uint32_t n = 0; n < state->nb_observed_pcs; ++n)
        if (state->observed_pcs[n] == pc) return true;
    return false;
}

bool recomp_refuse_observed_pc(recomp_state* state, uint32_t pc) {
    if (!recomp_store_observer_matches(state, pc)) return false;
    recomp_add_exit_flags(state, RECOMP_EXIT_OBSERVER_UNSUPPORTED);
    state->next_pc = pc;
    return true;
}

void recomp_notify_store_observer(recomp_state* state, uint32_t pc, uint32_t phase) {
    if (!state->store_observer) return;
    state->store_observer(&state->regs, pc, static_cast<recomp_store_observer_phase>(phase),
                          state->current_cycle_count, state->store_observer_user);
}

void recomp_notify_store_observer_before(recomp_state* state, uint32_t pc) {
    recomp_notify_store_observer(state, pc, RECOMP_STORE_OBSERVER_BEFORE);
}

void recomp_notify_store_observer_after(recomp_state* state, uint32_t pc) {
    recomp_notify_store_observer(state, pc, RECOMP_STORE_OBSERVER_AFTER);
}

bool recomp_observed_block_unsupported(recomp_state* state, const block* blk) {
    if (!state->store_observer || !blk->opcode_list || (blk->flags & BLOCK_NO_OPCODE_LIST)) return false;
    const opcode* list = blk->opcode_list;
    for (uint32_t i = 0; i < blk->nb_ops; ++i) {
        uint32_t pc = blk->pc + 4 * i;
        if (!recomp_store_observer_matches(state, pc)) continue;
        if (blk->flags & (BLOCK_NEVER_COMPILE | BLOCK_IS_MEMSET)) return true;
        // before stays 0 for the first instruction, which has no predecessor inside the block.
        uint32_t word, before = 0;
        std::memcpy(&word, blk->code + i, 4);
        if (i) std::memcpy(&before, blk->code + i - 1, 4);
        if (op_code(word) != OP_SW) return true;
        // The list entry must agree with the word now in guest memory and with the address worked
        // out from the index; otherwise the calls would bracket something other than the SW found
        // there.
        if (list[i].c != word || list[i].address != pc) return true;
        if ((i && has_delay_slot(before)) || is_delay_slot(list, i)) return true;
        if (should_emulate(&list[i])) return true;
    }
    return false;
}

void recomp_rec_observed_store(compiler_state* cs, block* blk, uint32_t index, uint32_t phase) {
    // The cycles and instructions run so far (the store's own after it) are charged, every guest
    // register is written back, and the host is called with the count exact.
    recomp_emit_charge(cs);
    // The write-back has to precede the reset, because a dirty entry is the only current copy of
    // its guest register.
    recomp_storeback_regs(cs->reg_cache, J(cs));
    recomp_regcache_reset(cs->reg_cache);
    const void* fn = phase == RECOMP_STORE_OBSERVER_BEFORE
                         ? reinterpret_cast<const void*>(recomp_notify_store_observer_before)
                         : reinterpret_cast<const void*>(recomp_notify_store_observer_after);
    emit_c_call(cs, fn, blk->pc + 4 * index, true);
}
