/*
 * Tracks, while machine code is being emitted, which native register holds which guest register,
 * constant or temporary, and emits the loads, stores and extensions that keep this record true. An
 * allocation call marks an entry in_use and hands out its register; recomp_free_reg releases it
 * and turns an output into a DIRTY entry, whose store to its home is put off until it is evicted
 * or cleaned. Entry 0 doubles as the pc register and is reserved once it carries the next pc. Loop
 * pins bias eviction and are brought to one agreed state at the loop head.
 */
#include "regcache.h"

#include "memmanager.h"

#include <cstring>

namespace {

// Entry order: the four callee-saved registers first, then the four caller-saved ones (the C-call wrapper
// keeps them).
constexpr jit_gpr_t kEntryRegs[RECOMP_NUM_CACHED_REGS] = {JIT_V0, JIT_V1, JIT_V2, JIT_V3,
                                                          JIT_R1, JIT_R2, JIT_A4, JIT_A5};

// Returns null for a native register outside the cached set; the public functions that take a
// jit_gpr_t then do nothing or return RECOMP_NO_REG.
native_register* entry_of(regcache* cache, jit_gpr_t reg) {
    int e = recomp_regcache_reg_entry(reg);
    return e < 0 ? nullptr : &cache->regs[e];
}

// Works by pointer distance, so nr must point into cache->regs itself, not at a copy or a saved
// snapshot.
jit_gpr_t reg_of(const regcache* cache, const native_register* nr) {
    return kEntryRegs[nr - cache->regs];
}

// The content test comes first because guest_reg alone proves nothing: a zeroed entry would
// otherwise look like a holder of r0.
bool holds(const native_register* nr, uint16_t reg) {
    return nr->content >= HOLDS_R0 && nr->guest_reg == static_cast<int16_t>(reg);
}

// The home of a guest register must be one of the words the state keeps for it.
bool has_home(int16_t reg) {
    return (reg >= 0 && reg <= static_cast<int16_t>(REG_HI)) || reg == static_cast<int16_t>(REG_TEMP_SLOT);
}

// Stores only the low 32 bits, so a later load has to choose an extension again. Entries that name
// no guest (-1) or name r0 emit nothing. The content is left as it was; callers decide whether the
// entry is still dirty.
void store_home(regcache* cache, jit_state_t* jit, native_register* nr) {
    if (has_home(nr->guest_reg) && nr->guest_reg != 0)
        jit_stxi_i(jit, recomp_reg_home(static_cast<uint16_t>(nr->guest_reg)), RECOMP_REG_STATE,
                   reg_of(cache, nr));
}

// Emits no store, so a dirty value is lost unless it was written first. in_use and reserved are
// left alone, which lets a caller drop what an entry names while the allocator still skips it.
void forget(native_register* nr) {
    nr->content = FREE;
    nr->guest_reg = -1;
    nr->sext = nr->zext = false;
    nr->is_output = false;
}

// Writes a dirty entry back and forgets what it holds.
void evict(regcache* cache, jit_state_t* jit, native_register* nr) {
    if (nr->content == DIRTY) store_home(cache, jit, nr);
    forget(nr);
}

// Unlike evict, this keeps the value in the register, so later reads need no load.
void clean_entry(regcache* cache, jit_state_t* jit, native_register* nr) {
    if (nr->content != DIRTY) return;
    store_home(cache, jit, nr);
    nr->content = nr->guest_reg == 0 ? HOLDS_R0 : CLEAN;
}

bool pinned(const regcache* cache, int16_t reg) {
    for (uint32_t k = 0; k < cache->nb_pins; ++k)
        if (cache->pins[k].guest == reg) return true;
    return false;
}

// The eviction order: by content, and a loop's pinned register after any other of the same content.
uint32_t eviction_rank(const regcache* cache, const native_register* nr) {
    // Doubling leaves the low bit for the pin: with content value 3, an unpinned entry ranks 6 and
    // a pinned one 7, still below 8 for an unpinned entry of content 4.
    return 2 * nr->content + (nr->content >= HOLDS_R0 && pinned(cache, nr->guest_reg) ? 1 : 0);
}

// Picks the entry that is cheapest to give up, or null when all are in use or reserved. The strict
// comparison lets the first of equals win, so the scan direction decides ties: guest registers
// fill from entry 0 up, temporaries from the last entry down, which keeps the two apart while
// there is room.
native_register* find_lowest(regcache* cache, bool downward) {
    native_register* best = nullptr;
    for (uint32_t k = 0; k < RECOMP_NUM_CACHED_REGS; ++k) {
        native_register* nr = &cache->regs[downward ? RECOMP_NUM_CACHED_REGS - 1 - k : k];
        if (nr->in_use || nr->reserved) continue;
        if (!best || eviction_rank(cache, nr) < eviction_rank(cache, best)) best = nr;
        if (best->content == FREE) break;
    }
    return best;
}

// The failed flag is sticky: recomp_regcache_reset does not clear it, so it still tells of the
// failure after later allocations succeed.
native_register* no_register(regcache* cache) {
    recomp_pr_err("No more registers! Abandon ship!\n");
    cache->failed = true;
    return nullptr;
}

// Returns either the entry that already holds reg, even one in use, or a victim that still has its
// old content. Callers must tell the two apart with holds() and evict the victim before using it.
native_register* find_entry(regcache* cache, uint16_t reg, bool output) {
    for (native_register& nr : cache->regs) {
        if (!holds(&nr, reg)) continue;
        // An output would overwrite the next pc kept in a reserved entry, so the result has to go
        // elsewhere.
        if (output && nr.reserved) continue;
        return &nr;
    }
    native_register* nr = find_lowest(cache, false);
    return nr ? nr : no_register(cache);
}

} // namespace

bool recomp_reg_is_reserved(const regcache* cache, jit_gpr_t reg) {
    int e = recomp_regcache_reg_entry(reg);
    return e >= 0 && cache->regs[e].reserved;
}

jit_gpr_t recomp_regcache_entry_reg(uint32_t entry) {
    return entry < RECOMP_NUM_CACHED_REGS ? kEntryRegs[entry] : RECOMP_NO_REG;
}

// Inverse of recomp_regcache_entry_reg; -1 means the register is not managed by the cache.
int recomp_regcache_reg_entry(jit_gpr_t reg) {
    for (uint32_t e = 0; e < RECOMP_NUM_CACHED_REGS; ++e)
        if (kEntryRegs[e] == reg) return static_cast<int>(e);
    return -1;
}

regcache* recomp_regcache_init(recomp_state* state) {
    auto* cache = static_cast<regcache*>(recomp_calloc(state, MEM_RECOMP, sizeof(regcache)));
    if (!cache) return nullptr;
    cache->state = state;
    recomp_regcache_reset(cache);
    return cache;
}

void recomp_free_regcache(regcache* cache) {
    if (cache) recomp_free(cache->state, MEM_RECOMP, sizeof(regcache), cache);
}

// Clears the entries without emitting stores, so dirty values must be written back beforehand.
// Pins and the failed flag survive. guest_reg needs its own pass because 0 would name r0, while -1
// names nothing.
void recomp_regcache_reset(regcache* cache) {
    std::memset(cache->regs, 0, sizeof(cache->regs));
    for (native_register& nr : cache->regs)
        nr.guest_reg = -1;
}

// With both flags set, either extension satisfies the request; with one flag, only that extension
// does.
static bool needs_extension(const native_register* nr, uint8_t flags) {
    if (flags & WANT_SEXT) return !nr->sext && !((flags & WANT_ZEXT) && nr->zext);
    return (flags & WANT_ZEXT) && !nr->zext;
}

// Returns a register holding guest reg for reading: a cached copy if there is one, otherwise a
// victim loaded from the home. The extension asked for is made in place, which leaves the low half
// alone, so a dirty entry stays valid and dirty. The entry remains in_use until it is freed.
jit_gpr_t recomp_alloc_reg_in(regcache* cache, jit_state_t* jit, uint16_t reg, uint8_t flags) {
    native_register* nr = find_entry(cache, reg, false);
    if (!nr) return RECOMP_NO_REG;
    // The reserved pc register is read as it is but never extended in place: the next pc must stay
    // zero-extended. Its value is also in the home, so the reader gets a register of its own.
    if (nr->reserved && holds(nr, reg) && reg != 0 && needs_extension(nr, flags)) {
        // forget leaves reserved set, so the second search can neither match this entry nor pick
        // it as a victim; it finds another one, which is then loaded from the home.
        forget(nr);
        nr = find_entry(cache, reg, false);
        if (!nr) return RECOMP_NO_REG;
    }
    jit_gpr_t r = reg_of(cache, nr);

    // From here on, an entry that did not hold reg is FREE, and the branches below use that to
    // decide whether a load is needed.
    if (!holds(nr, reg)) evict(cache, jit, nr);

    if (reg == 0) {
        if (nr->content != HOLDS_R0) {
            jit_movi(jit, r, 0);
            nr->content = HOLDS_R0;
            // Zero is the same under both extensions, so neither request costs an instruction
            // later.
            nr->sext = nr->zext = true;
        }
    } else if (nr->content != CLEAN && nr->content != DIRTY) {
        if (flags & WANT_ZEXT) {
            jit_ldxi_ui(jit, r, RECOMP_REG_STATE, recomp_reg_home(reg));
            nr->zext = true;
            nr->sext = false;
        } else {
            jit_ldxi_i(jit, r, RECOMP_REG_STATE, recomp_reg_home(reg));
            nr->sext = true;
            nr->zext = false;
        }
        nr->content = CLEAN;
    }

    nr->in_use = true;
    nr->is_output = false;
    nr->guest_reg = static_cast<int16_t>(reg);

    if (flags & WANT_SEXT) {
        // When both flags are given and the load above zero-extended the value, this condition is
        // false and no second extension is emitted.
        if (!nr->sext && !((flags & WANT_ZEXT) && nr->zext)) {
            jit_extr_i(jit, r, r);
            nr->sext = true;
            nr->zext = false;
        }
    } else if (flags & WANT_ZEXT) {
        if (!nr->zext) {
            jit_extr_ui(jit, r, r);
            nr->zext = true;
            nr->sext = false;
        }
    }
    return r;
}

// Returns a register for a new value of reg without loading the old one. The flags are the
// caller's promise about the result and are kept in want_sext and want_zext until recomp_free_reg.
// Until then sext and zext still describe the old value, so an instruction that reads and writes
// the same guest register can get one native register for both.
jit_gpr_t recomp_alloc_reg_out(regcache* cache, jit_state_t* jit, uint16_t reg, uint8_t flags) {
    // A result aimed at r0 goes to a scratch register: no entry may claim to hold 0 while it holds
    // something else.
    if (reg == 0) return recomp_alloc_reg_temp(cache, jit);

    native_register* nr = find_entry(cache, reg, true);
    if (!nr) return RECOMP_NO_REG;
    if (!holds(nr, reg)) evict(cache, jit, nr);
    // The reserved pc register may still name reg as the source of the next pc; from here on the
    // new value lives in this entry alone.
    for (native_register& other : cache->regs)
        if (&other != nr && holds(&other, reg)) forget(&other);

    nr->in_use = true;
    nr->is_output = true;
    nr->guest_reg = static_cast<int16_t>(reg);
    nr->want_sext = flags & WANT_SEXT;
    nr->want_zext = flags & WANT_ZEXT;
    // An evicted victim is FREE and would not pass holds(); CLEAN makes the entry findable under
    // its new name. An entry that was already DIRTY stays so, and the others become DIRTY when
    // freed.
    if (nr->content < CLEAN) nr->content = CLEAN;
    return reg_of(cache, nr);
}

// The content stays FREE, so in_use alone protects a temporary; once freed, it can be reused with
// no store.
jit_gpr_t recomp_alloc_reg_temp(regcache* cache, jit_state_t* jit) {
    native_register* nr = find_lowest(cache, true);
    if (!nr) nr = no_register(cache);
    if (!nr) return RECOMP_NO_REG;
    evict(cache, jit, nr);
    nr->in_use = true;
    return reg_of(cache, nr);
}

// On a match, no code is emitted and the register may be shared with another user. The caller must
// not change it, because the entry goes on claiming to hold the constant.
jit_gpr_t recomp_alloc_reg_temp_with_value(regcache* cache, jit_state_t* jit, uint64_t value) {
    for (native_register& nr : cache->regs) {
        if (nr.content == CONSTANT && nr.constant == value && !nr.reserved) {
            nr.in_use = true;
            return reg_of(cache, &nr);
        }
    }
    jit_gpr_t r = recomp_alloc_reg_temp(cache, jit);
    if (r == RECOMP_NO_REG) return r;
    jit_movi(jit, r, static_cast<jit_word_t>(value));
    recomp_temp_set_value(cache, r, value);
    return r;
}

// Claims one particular register. It checks neither in_use nor reserved, so the caller must know
// that nobody still needs it. CLEAN with guest -1 means occupied but naming no guest, so there is
// nothing to write back.
jit_gpr_t recomp_alloc_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg) {
    native_register* nr = entry_of(cache, reg);
    if (!nr) return RECOMP_NO_REG;
    evict(cache, jit, nr);
    nr->in_use = true;
    nr->content = CLEAN;
    nr->guest_reg = -1;
    return reg;
}

// Turns a register that already holds a value into the output for another guest register, saving a
// move. The extension state goes along with the value. For example, a sign-extended copy of r4
// renamed to r5 is freed as a dirty, sign-extended r5.
void recomp_remap_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg, uint16_t guest, bool discard) {
    native_register* nr = entry_of(cache, reg);
    if (!nr) return;
    for (native_register& other : cache->regs)
        if (&other != nr && holds(&other, guest)) forget(&other);
    // The value the entry held stays needed unless the caller says it is dead.
    if (nr->content == DIRTY && !discard) store_home(cache, jit, nr);
    nr->content = CLEAN;
    nr->in_use = true;
    nr->is_output = true;
    nr->guest_reg = static_cast<int16_t>(guest);
    nr->want_sext = nr->sext;
    nr->want_zext = nr->zext;
}

// Ends a use. For an output this is the moment the new value counts: it becomes DIRTY and the
// promised extension flags replace the old ones. Inputs and temporaries only lose in_use.
void recomp_free_reg(regcache* cache, jit_gpr_t reg) {
    native_register* nr = entry_of(cache, reg);
    if (!nr) return;
    if (nr->is_output) {
        // The test leaves out r0 and entries without a guest (-1), neither of which has a home to
        // be written to.
        if (nr->guest_reg > 0) nr->content = DIRTY;
        nr->sext = nr->want_sext;
        nr->zext = nr->want_zext;
        nr->is_output = false;
    }
    nr->in_use = false;
}

void recomp_free_regs(regcache* cache) {
    for (uint32_t e = 0; e < RECOMP_NUM_CACHED_REGS; ++e)
        recomp_free_reg(cache, kEntryRegs[e]);
}

uint8_t recomp_get_reg_in_flags(const regcache* cache, jit_gpr_t reg) {
    int e = recomp_regcache_reg_entry(reg);
    if (e < 0) return 0;
    const native_register& nr = cache->regs[e];
    return static_cast<uint8_t>((nr.sext ? WANT_SEXT : 0) | (nr.zext ? WANT_ZEXT : 0));
}

// Replaces the promise made at allocation. It has to be called before recomp_free_reg, which is
// where these flags are copied to sext and zext.
void recomp_set_reg_out_flags(regcache* cache, jit_gpr_t reg, uint8_t flags) {
    native_register* nr = entry_of(cache, reg);
    if (!nr) return;
    nr->want_sext = flags & WANT_SEXT;
    nr->want_zext = flags & WANT_ZEXT;
}

// An output that has not been freed yet may still be CLEAN and is then not counted, so free the
// registers before relying on the answer.
bool recomp_has_dirty_regs(const regcache* cache) {
    for (const native_register& nr : cache->regs)
        if (nr.content == DIRTY) return true;
    return false;
}

bool recomp_reg_is_loaded(const regcache* cache, uint16_t reg) {
    for (const native_register& nr : cache->regs)
        if (holds(&nr, reg)) return true;
    return false;
}

// Only looks for an existing copy: RECOMP_NO_REG means none was found, and no code is emitted
// either way. Unlike recomp_alloc_reg_temp_with_value, it also accepts a reserved entry. A hit is
// marked in_use and has to be freed.
jit_gpr_t recomp_get_reg_with_value(regcache* cache, uint64_t value) {
    for (native_register& nr : cache->regs) {
        if (nr.content == CONSTANT && nr.constant == value) {
            nr.in_use = true;
            return reg_of(cache, &nr);
        }
    }
    return RECOMP_NO_REG;
}

// Only records what the register holds; emitting the load is up to the caller. The link to a guest
// register is dropped without a store, so the entry must not be dirty.
void recomp_temp_set_value(regcache* cache, jit_gpr_t reg, uint64_t value) {
    native_register* nr = entry_of(cache, reg);
    if (!nr) return;
    nr->content = CONSTANT;
    nr->constant = value;
    nr->guest_reg = -1;
    nr->sext = nr->zext = false;
}

const char* recomp_reg_name(uint16_t reg) {
    static const char* const names[34] = {
        "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3",
        "t4",   "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
        "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra", "lo", "hi",
    };
    return reg < 34 ? names[reg] : "?";
}

void recomp_clean_regs(regcache* cache, jit_state_t* jit) {
    for (native_register& nr : cache->regs)
        clean_entry(cache, jit, &nr);
}

// Emits the stores but leaves the entries DIRTY, unlike recomp_clean_regs. Code emitted afterwards
// therefore still writes them back at its next eviction or clean.
void recomp_storeback_regs(regcache* cache, jit_state_t* jit) {
    for (native_register& nr : cache->regs)
        if (nr.content == DIRTY) store_home(cache, jit, &nr);
}

void recomp_clean_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg) {
    native_register* nr = entry_of(cache, reg);
    if (nr) clean_entry(cache, jit, nr);
}

// Cleaning comes before forgetting, as the newest value may exist only in the register.
void recomp_clean_reg_if_loaded(regcache* cache, jit_state_t* jit, uint16_t reg, bool unload) {
    for (native_register& nr : cache->regs) {
        if (!holds(&nr, reg)) continue;
        clean_entry(cache, jit, &nr);
        if (unload) forget(&nr);
    }
}

// Drops the value without a store, so it must be dead or already in its home.
void recomp_discard_reg_if_loaded(regcache* cache, uint16_t reg) {
    for (native_register& nr : cache->regs)
        if (holds(&nr, reg)) forget(&nr);
}

void recomp_unload_reg(regcache* cache, jit_state_t* jit, jit_gpr_t reg) {
    native_register* nr = entry_of(cache, reg);
    if (nr) evict(cache, jit, nr);
}

void recomp_write_home_if_dirty(regcache* cache, jit_state_t* jit, uint16_t reg) {
    for (native_register& nr : cache->regs)
        if (holds(&nr, reg) && nr.content == DIRTY) store_home(cache, jit, &nr);
}

// Builds imm from the pc when entry 0 is known to hold it and the distance fits a signed 16-bit
// immediate. With pc 0x80001000, imm 0x80001010 gives delta 0x10 and an add, while 0x80010000
// gives 0xf000, above 0x7fff, and a full load. The 64-bit subtraction keeps the sign of delta
// correct across the whole 32-bit range.
void recomp_load_imm(regcache* cache, jit_state_t* jit, jit_gpr_t reg, uint32_t pc, uint32_t imm) {
    const native_register& pcr = cache->regs[0];
    int64_t delta = static_cast<int64_t>(imm) - static_cast<int64_t>(pc);
    if (pcr.content == CLEAN && pcr.guest_reg == static_cast<int16_t>(REG_PC_MARK) && delta >= -0x8000 &&
        delta <= 0x7fff) {
        if (reg != RECOMP_REG_PC || delta != 0) jit_addi(jit, reg, RECOMP_REG_PC, delta);
        return;
    }
    jit_movi(jit, reg, static_cast<jit_word_t>(imm));
}

void recomp_load_next_pc_imm(regcache* cache, jit_state_t* jit, uint32_t pc, uint32_t imm) {
    native_register* nr = &cache->regs[0];
    // The pc register is about to be overwritten, so a guest value that lives only there must
    // reach its home first.
    if (nr->content == DIRTY) {
        store_home(cache, jit, nr);
        forget(nr);
    }
    int64_t delta = static_cast<int64_t>(imm) - static_cast<int64_t>(pc);
    if (nr->content == CLEAN && nr->guest_reg == static_cast<int16_t>(REG_PC_MARK) && delta >= -0x8000 &&
        delta <= 0x7fff) {
        if (delta) jit_addi(jit, RECOMP_REG_PC, RECOMP_REG_PC, delta);
    } else {
        jit_movi(jit, RECOMP_REG_PC, static_cast<jit_word_t>(imm));
    }
    nr->content = CLEAN;
    // The register no longer holds the pc that REG_PC_MARK stands for, so the mark has to go, or a
    // later recomp_load_imm would add its delta to the wrong base. The reserved flag then keeps
    // the allocator away.
    nr->guest_reg = -1;
    nr->sext = false;
    nr->zext = true;
    nr->reserved = true;
}

// Puts the value of a guest register, zero-extended, into the pc register as the next pc. It comes
// from entry 0 itself, from another entry, from a constant zero for r0, or from the home, in that
// order. The entry goes on naming reg, so later reads can share it while it is reserved.
void recomp_load_next_pc(regcache* cache, jit_state_t* jit, uint16_t reg) {
    native_register* pcr = &cache->regs[0];
    if ((pcr->content == CLEAN || pcr->content == DIRTY) && !holds(pcr, reg)) evict(cache, jit, pcr);
    if (!holds(pcr, reg)) {
        native_register* other = nullptr;
        for (uint32_t e = 1; e < RECOMP_NUM_CACHED_REGS; ++e)
            if (holds(&cache->regs[e], reg)) other = &cache->regs[e];
        if (other) {
            if (other->zext)
                jit_movr(jit, RECOMP_REG_PC, reg_of(cache, other));
            else
                jit_extr_ui(jit, RECOMP_REG_PC, reg_of(cache, other));
            // The dirty state moves along with the value, so the clean below still knows that the
            // home is out of date.
            pcr->content = other->content;
            pcr->guest_reg = other->guest_reg;
            forget(other);
        } else if (reg == 0) {
            jit_movi(jit, RECOMP_REG_PC, 0);
            pcr->content = HOLDS_R0;
            pcr->guest_reg = 0;
        } else {
            jit_ldxi_ui(jit, RECOMP_REG_PC, RECOMP_REG_STATE, recomp_reg_home(reg));
            pcr->content = CLEAN;
            pcr->guest_reg = static_cast<int16_t>(reg);
        }
    } else if (!pcr->zext) {
        jit_extr_ui(jit, RECOMP_REG_PC, RECOMP_REG_PC);
    }
    // Once reserved, the entry may be forgotten without a store by a read that needs another
    // extension or by a new output for reg; this store makes sure the home is current before that.
    clean_entry(cache, jit, pcr);
    pcr->zext = true;
    pcr->sext = false;
    pcr->reserved = true;
}

// Emits no load: the caller vouches that the pc is already in the register at this point. What
// entry 0 held before is dropped unwritten, so it must not be dirty.
void recomp_preload_pc(regcache* cache, jit_state_t* jit) {
    native_register* nr = &cache->regs[0];
    nr->content = CLEAN;
    nr->guest_reg = static_cast<int16_t>(REG_PC_MARK);
    nr->zext = true;
    nr->sext = false;
    jit_live(jit, RECOMP_REG_PC);
}

void recomp_preload_imm(regcache* cache, jit_state_t* jit, jit_gpr_t reg, uint64_t value) {
    recomp_temp_set_value(cache, reg, value);
    jit_live(jit, reg);
}

// Saves the compile-time record only, and emits nothing. Code emitted inside a branch does not run
// on the other path, so its loads and evictions must not be assumed there;
// recomp_regcache_leave_branch restores the record and frees the snapshot. Pins and the failed
// flag are not part of it.
regcache_saved* recomp_regcache_enter_branch(regcache* cache) {
    auto* saved =
        static_cast<regcache_saved*>(recomp_malloc(cache->state, MEM_RECOMP, sizeof(regcache_saved)));
    if (saved) std::memcpy(saved->regs, cache->regs, sizeof(saved->regs));
    return saved;
}

void recomp_regcache_leave_branch(regcache* cache, regcache_saved* saved) {
    if (!saved) return;
    std::memcpy(cache->regs, saved->regs, sizeof(cache->regs));
    recomp_free(cache->state, MEM_RECOMP, sizeof(regcache_saved), saved);
}

void recomp_regcache_mark_live(regcache* cache, jit_state_t* jit) {
    // Entry 4 is the first caller-saved register. in_use is tested as well as content, because a
    // temporary in use can still be FREE.
    for (uint32_t e = 4; e < RECOMP_NUM_CACHED_REGS; ++e)
        if (cache->regs[e].in_use || cache->regs[e].content != FREE) jit_live(jit, kEntryRegs[e]);
    jit_live(jit, RECOMP_REG_STATE);
    jit_live(jit, RECOMP_REG_CYCLES);
}

// Copies the pins, so the caller's array may go away afterwards. Pins beyond RECOMP_MAX_LOOP_PINS
// are ignored, and the set applies until the next call, even across a reset.
void recomp_regcache_set_pins(regcache* cache, const loop_pin* pins, uint32_t count) {
    cache->nb_pins = count < RECOMP_MAX_LOOP_PINS ? count : RECOMP_MAX_LOOP_PINS;
    for (uint32_t k = 0; k < cache->nb_pins; ++k)
        cache->pins[k] = pins[k];
}

bool recomp_reg_is_pinned(const regcache* cache, uint16_t reg) {
    return pinned(cache, static_cast<int16_t>(reg));
}

namespace {

// The head state of one pin's entry, reached from whatever the entry holds now (the value of the pin
// is in the entry or in its home).
void settle_pin(regcache* cache, jit_state_t* jit, const loop_pin& pin) {
    native_register* nr = &cache->regs[pin.entry];
    jit_gpr_t r = kEntryRegs[pin.entry];
    if (!holds(nr, pin.guest)) {
        evict(cache, jit, nr);
        jit_ldxi_i(jit, r, RECOMP_REG_STATE, recomp_reg_home(pin.guest));
        nr->guest_reg = static_cast<int16_t>(pin.guest);
        nr->content = CLEAN;
        nr->sext = true;
        nr->zext = false;
    } else if (!nr->sext && !pin.dirty) {
        jit_extr_i(jit, r, r);
        nr->sext = true;
        nr->zext = false;
    }
    // A register the loop writes is taken at the head as its low half alone: a pass that steps it leaves
    // it unextended, and only a use that needs the extension makes it.
    if (pin.dirty) nr->sext = nr->zext = false;
    // Marked DIRTY even when the home is current, because each arrival at the head must agree on
    // one state; the price is at most a redundant store.
    if (pin.dirty)
        nr->content = DIRTY;
    else
        clean_entry(cache, jit, nr);
    nr->in_use = false;
    nr->is_output = false;
    nr->reserved = false;
}

} // namespace

// Looks only at the entries the pins name. A pinned value that is dirty in some other entry must
// be written back first, as recomp_regcache_reconcile_pins does.
void recomp_regcache_load_pins(regcache* cache, jit_state_t* jit) {
    for (uint32_t k = 0; k < cache->nb_pins; ++k)
        settle_pin(cache, jit, cache->pins[k]);
}

// Takes the cache from any state to the one expected at the loop head. Say r8 is pinned to entry 1
// but sits dirty in entry 5 while entry 1 holds r9: the first pass stores r8 and writes r9 back if
// dirty, then the second loads r8 into entry 1. Entries without a matching pin end up FREE,
// constants included.
void recomp_regcache_reconcile_pins(regcache* cache, jit_state_t* jit) {
    // Whatever is not a pin in its own entry goes first (written back when dirty), so that a pin held in
    // another entry is in its home when its entry loads it.
    for (uint32_t e = 0; e < RECOMP_NUM_CACHED_REGS; ++e) {
        native_register* nr = &cache->regs[e];
        bool keep = false;
        for (uint32_t k = 0; k < cache->nb_pins; ++k)
            keep = keep || (cache->pins[k].entry == e && holds(nr, cache->pins[k].guest));
        if (!keep) {
            evict(cache, jit, nr);
            nr->in_use = false;
            nr->reserved = false;
        }
    }
    recomp_regcache_load_pins(cache, jit);
}
