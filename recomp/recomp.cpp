// State lifecycle, the memory map, and the building and release of blocks.
#include "blockcache.h"
#include "emitter.h"
#include "interpreter.h"
#include "jit/jit.h"
#include "memmanager.h"
#include "memory-access.h"
#include "opcode.h"
#include "optimizer.h"
#include "recomp-private.h"
#include "regcache.h"
#include "store-observer.h"
#include "tlsf/tlsf.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace {

// Process-wide count of live states and the shared code pool (engaged only when the map supplies a
// code buffer in entry 17).
uint32_t recomp_jit_claims;
uint32_t recomp_code_pool_claims;
tlsf_t recomp_code_tlsf;

// The first live state sets the emission layer up, the last one shuts it down.
void recomp_jit_claim(const char* name) {
    if (recomp_jit_claims++ == 0) init_jit_with_debug(name, stdout);
}
void recomp_jit_release() {
    if (recomp_jit_claims && --recomp_jit_claims == 0) finish_jit();
}

// A buffer too small for the pool is the host's mistake: making the pool over it fails and no state is
// made. While the pool lives, a later state shares it and its own buffer goes unused.
bool map_has_code_buffer(const recomp_memory_region* maps, size_t nb_maps) {
    return nb_maps > RECOMP_MAP_CODE_BUFFER && maps[RECOMP_MAP_CODE_BUFFER].address;
}

// Returns the shared pool, creating it over the code buffer for the first state; *created says whether
// this call made it (only then may the lookup table shrink to 32-bit entries).
tlsf_t recomp_code_pool_claim(const recomp_memory_region* buffer, bool* created) {
    *created = false;
    if (!recomp_code_tlsf) {
        recomp_code_tlsf = tlsf_create_with_pool(buffer->address, buffer->length);
        if (!recomp_code_tlsf) return nullptr;
        *created = true;
    }
    ++recomp_code_pool_claims;
    return recomp_code_tlsf;
}

void recomp_code_pool_release() {
    if (recomp_code_pool_claims && --recomp_code_pool_claims == 0) {
        tlsf_destroy(recomp_code_tlsf);
        recomp_code_tlsf = nullptr;
    }
}

// The dispatcher is generated with the lookup-table limits computed here; the verdict on the map is told once
// the generated code is in place.
void compute_region_offsets(recomp_state* state) {
    static const uint32_t roles[4] = {RECOMP_MAP_RAM, RECOMP_MAP_BIOS, RECOMP_MAP_SCRATCH, RECOMP_MAP_HW};
    for (int i = 0; i < 4; ++i) {
        int64_t offset = 0;
        if (roles[i] < state->nb_maps) {
            const recomp_memory_region& m = state->maps[roles[i]];
            offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(m.address)) - static_cast<int64_t>(m.pc);
        }
        state->region_offsets[i] = offset;
    }

    bool mirrors = state->nb_maps > RECOMP_MAP_MIRROR3;
    if (mirrors) {
        auto* ram = static_cast<unsigned char*>(state->maps[RECOMP_MAP_RAM].address);
        for (uint32_t i = 0; i < 3; ++i)
            mirrors = mirrors && state->maps[RECOMP_MAP_MIRROR1 + i].address == ram + 0x200000 * (i + 1);
    }
    state->mirrors_mapped = mirrors;

    // Which pcs own lookup-table entries (recomp_pc_owns_entry): the RAM entry at 0 through KSEG0 and the
    // BIOS entry at its usual place through KSEG1. The mirrors and the other segments run their own blocks.
    state->lut_ram_limit = 0;
    state->lut_bios_limit = 0;
    if (state->nb_maps > RECOMP_MAP_RAM) {
        const recomp_memory_region& ram = state->maps[RECOMP_MAP_RAM];
        if (ram.pc == 0 && ram.length && ram.address && !ram.mirror_of)
            state->lut_ram_limit = ram.length < 0x200000 ? ram.length : 0x200000;
    }
    if (state->nb_maps > RECOMP_MAP_BIOS) {
        const recomp_memory_region& bios = state->maps[RECOMP_MAP_BIOS];
        if (bios.pc == 0x1fc00000 && bios.length && bios.address && !bios.mirror_of)
            state->lut_bios_limit = bios.length < 0x80000 ? bios.length : 0x80000;
    }
}

void report_memory_map(const recomp_state* state) {
    bool all_zero = true;
    for (int64_t offset : state->region_offsets)
        all_zero = all_zero && offset == 0;
    if (all_zero && state->mirrors_mapped)
        recomp_pr_info("Memory map is perfect. Emitted code will be best.\n");
    else
        recomp_pr_info("Memory map is sub-par. Emitted code will be slow.\n");
    if (state->lut_is_32bit) recomp_pr_info("Using 32-bit LUT\n");
}

// Number of words of the block starting at code[0], at most limit; 0 when the first word transfers
// control and its delay slot lies beyond the limit.
uint32_t recomp_get_mips_block_len(const uint32_t* code, uint32_t limit) {
    auto word = [&](uint32_t i) {
        uint32_t w;
        std::memcpy(&w, code + i, sizeof(w));
        return insn_guest_word(w);
    };
    if (!limit) return 0;
    if (opcode_ends_block(word(0))) return 1;
    for (uint32_t i = 0; i < limit; ++i) {
        uint32_t w = word(i);
        if (i > 0 && opcode_ends_block(w)) return i + 1;
        if (is_unconditional_jump(w)) {
            if (i + 2 <= limit) return i + 2;
            return i > 0 ? i : 0;
        }
    }
    // The scan reached the end of the entry or the length cap: the block falls through to the next
    // word. A branch is never separated from its delay slot; the next block starts at it instead.
    uint32_t len = limit;
    while (len > 1 && has_delay_slot(word(len - 1)))
        --len;
    if (len == 1 && has_delay_slot(word(0))) return limit >= 2 ? 2 : 0;
    return len;
}

opcode* recomp_disassemble(recomp_state* state, const uint32_t* code, uint32_t pc, uint16_t len) {
    size_t size = 4 + sizeof(opcode) * len;
    auto* base = static_cast<unsigned char*>(recomp_malloc(state, MEM_IR, size));
    if (!base) return nullptr;
    std::memset(base, 0, 4);
    std::memcpy(base, &len, sizeof(len));
    auto* list = reinterpret_cast<opcode*>(base + 4);
    // A guest word of a reserved encoding that an optimiser record also uses is held as the undefined word,
    // so that no pass, handler or emitter takes it for the record.
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t word;
        std::memcpy(&word, code + i, sizeof(word));
        list[i].c = insn_guest_word(word);
        list[i].flags = 0;
        list[i].address = pc + 4 * i;
    }
    return list;
}

bool recomp_unfetchable(recomp_state* state, uint32_t pc) {
    state->next_pc = pc;
    if (recomp_begin_fallback(state, RECOMP_FALLBACK_UNSAFE_FETCH, pc, -RECOMP_EFAULT)) {
        state->current_fallback_reason = 0;
        recomp_add_exit_flags(state, RECOMP_EXIT_SEGFAULT);
    }
    return false;
}

// Whether the client's words (its key words, a pc sink) lie in host memory of the map: guest stores may
// change those, which neither the key's name nor a pc held back for the sinks would follow.
bool in_guest_memory(const recomp_memory_region* maps, size_t nb_maps, const void* at, size_t bytes) {
    const auto* first = static_cast<const uint8_t*>(at);
    const uint8_t* end = first + bytes;
    for (size_t i = 0; i < nb_maps; ++i) {
        const auto* base = static_cast<const uint8_t*>(maps[i].address);
        if (base && maps[i].length && first < base + maps[i].length && base < end) return true;
    }
    return false;
}

bool key_in_guest_memory(const recomp_memory_region* maps, size_t nb_maps, const recomp_ops* ops) {
    if (!ops->repeat_key || !ops->repeat_key_words) return false;
    return in_guest_memory(maps, nb_maps, ops->repeat_key,
                           4 * std::min<uint32_t>(ops->repeat_key_words, RECOMP_REPEAT_KEY_WORDS));
}

bool sinks_in_guest_memory(const recomp_memory_region* maps, size_t nb_maps, const recomp_ops* ops) {
    for (const uint32_t* sink : ops->repeat_pc_sinks)
        if (sink != nullptr && in_guest_memory(maps, nb_maps, sink, sizeof *sink)) return true;
    return false;
}

} // namespace

uint32_t recomp_get_map_idx(const recomp_state* state, uint32_t kaddr) {
    uint32_t n = state->nb_maps < RECOMP_MAP_NONE ? state->nb_maps : RECOMP_MAP_NONE;
    for (uint32_t i = 0; i < n; ++i) {
        const recomp_memory_region& m = state->maps[i];
        if (m.length && kaddr >= m.pc && kaddr - m.pc < m.length) return i;
    }
    return RECOMP_MAP_NONE;
}

bool recomp_resolve_map(const recomp_state* state, uint32_t kaddr, recomp_map_resolution* r) {
    uint32_t idx = recomp_get_map_idx(state, kaddr);
    if (idx == RECOMP_MAP_NONE) return false;
    const recomp_memory_region* first = &state->maps[idx];
    const recomp_memory_region* last = first;
    // A chain longer than the map itself has a loop.
    for (uint32_t hops = 0; last->mirror_of; ++hops) {
        if (hops > state->nb_maps) return false;
        last = last->mirror_of;
    }
    uint32_t offset = kaddr - first->pc;
    if (offset >= last->length || !last->address) return false;
    r->first = first;
    r->final = last;
    r->first_idx = idx;
    r->final_idx = last >= state->maps && last < state->maps + state->nb_maps
                       ? static_cast<uint32_t>(last - state->maps)
                       : RECOMP_MAP_NONE;
    r->host = static_cast<unsigned char*>(last->address) + offset;
    r->avail = last->length - offset;
    return true;
}

const recomp_memory_region* recomp_get_map(const recomp_state* state, uint32_t kaddr, void** host) {
    recomp_map_resolution r;
    if (!recomp_resolve_map(state, kaddr, &r)) return nullptr;
    *host = r.host;
    return r.first;
}

bool recomp_fetch_opcode(const recomp_state* state, uint32_t pc, uint32_t* word) {
    recomp_map_resolution r;
    if ((pc & 3) || !recomp_resolve_map(state, kunseg(pc), &r) || r.avail < 4) return false;
    uint32_t w;
    std::memcpy(&w, r.host, 4);
    *word = insn_guest_word(w);
    return true;
}

uint32_t recomp_read_opcode(const recomp_state* state, uint32_t pc) {
    uint32_t word = 0;
    recomp_fetch_opcode(state, pc, &word);
    return word;
}

namespace {

constexpr int kFrameSize = 256;

using dispatcher_fn = int64_t (*)(recomp_state*, uint32_t pc, uint32_t unused, uint32_t budget);

block* new_generated_block(recomp_state* state, const char* name, jit_state_t** jit) {
    auto* blk = static_cast<block*>(recomp_calloc(state, MEM_IR, sizeof(block)));
    if (!blk) return nullptr;
    blk->flags = BLOCK_NO_OPCODE_LIST;
    *jit = jit_new_state();
    if (!*jit) {
        recomp_free(state, MEM_IR, sizeof(block), blk);
        return nullptr;
    }
    blk->jit_state = *jit;
    jit_name(*jit, name);
    return blk;
}

// A direct call from the dispatcher: fn(state, the registers given), with cycle sync.
void call_synced(jit_state_t* j, const void* fn, std::initializer_list<jit_gpr_t> args) {
    recomp_update_cycle_counter_before_c(j, JIT_R1);
    jit_prepare(j);
    jit_pushargr(j, RECOMP_REG_STATE);
    for (jit_gpr_t r : args)
        jit_pushargr(j, r);
    jit_finishi(j, const_cast<void*>(fn));
}

} // namespace

void recomp_emit_repeat_slot(jit_state_t* j, const recomp_state* state, jit_gpr_t PC, const uint32_t* const_pc,
                             jit_gpr_t T1, jit_gpr_t T2, jit_word_t stride, uint32_t slots, bool all_keys) {
    const jit_gpr_t ST = RECOMP_REG_STATE;
    const auto ra = static_cast<jit_word_t>(offsetof(recomp_state, regs.gpr) + 4 * 31);
    if (const_pc) {
        jit_ldxi_ui(j, T1, ST, ra);
        jit_rshi_u(j, T1, T1, 2);
        jit_muli(j, T1, T1, RECOMP_REPEAT_RA_STRIDE);
        jit_addi(j, T1, T1, static_cast<jit_word_t>(*const_pc >> 2));
    } else {
        jit_rshi_u(j, T1, PC, 2);
        jit_ldxi_ui(j, T2, ST, ra);
        jit_rshi_u(j, T2, T2, 2);
        jit_muli(j, T2, T2, RECOMP_REPEAT_RA_STRIDE);
        jit_addr(j, T1, T1, T2);
    }
    const uint32_t key_words = state->ops.repeat_key ? state->ops.repeat_key_words : 0;
    if (state->key_named) {
        // The key's name stands for the epoch and every key word.
        jit_ldxi_ui(j, T2, ST, static_cast<jit_word_t>(offsetof(recomp_state, key_id)));
        jit_muli(j, T2, T2, RECOMP_REPEAT_KEY_STRIDE);
        jit_addr(j, T1, T1, T2);
    } else if (key_words) {
        jit_ldi_ui(j, T2, const_cast<uint32_t*>(state->ops.repeat_key));
        jit_muli(j, T2, T2, RECOMP_REPEAT_KEY_STRIDE);
        jit_addr(j, T1, T1, T2);
    }
    if (all_keys) {
        // As recomp_replay_slot: without names the further key words, and the high bits folded down (32-bit
        // sums).
        for (uint32_t k = 1; !state->key_named && k < key_words && k < RECOMP_REPEAT_KEY_WORDS; ++k) {
            jit_ldi_ui(j, T2, const_cast<uint32_t*>(state->ops.repeat_key + k));
            jit_rshi_u(j, T2, T2, 2);
            jit_muli(j, T2, T2, RECOMP_REPLAY_KEY_STRIDES[k]);
            jit_addr(j, T1, T1, T2);
        }
        jit_extr_ui(j, T1, T1);
        jit_rshi_u(j, T2, T1, RECOMP_REPLAY_FOLD);
        jit_xorr(j, T1, T1, T2);
    }
    jit_andi(j, T1, T1, slots - 1);
    jit_muli(j, T1, T1, stride);
    jit_addr(j, T1, T1, ST);
}

void recomp_emit_pc_to_sinks(jit_state_t* j, const recomp_state* state, jit_gpr_t PC, jit_gpr_t T1) {
    bool any = false;
    for (uint32_t* sink : state->ops.repeat_pc_sinks)
        any = any || sink != nullptr;
    if (!any) return;
    if (state->hold_pc) {
        jit_stxi_i(j, static_cast<jit_word_t>(offsetof(recomp_state, held_pc)), RECOMP_REG_STATE, PC);
        return;
    }
    for (uint32_t* sink : state->ops.repeat_pc_sinks) {
        if (sink == nullptr) continue;
        jit_movi(j, T1, reinterpret_cast<jit_word_t>(sink));
        jit_str_i(j, T1, PC);
    }
}

namespace {

// The entry at T1 + entries against PC, ra and the key's name, in that order; `miss` gets each branch taken
// on a difference. The name stands for the epoch and the key words both (recomp_key_id): one compare instead
// of one for each. Without names, the epoch and each key word.
template <class Miss>
void emit_repeat_compare(jit_state_t* j, const recomp_state* state, jit_gpr_t PC, jit_gpr_t T1, jit_gpr_t T2,
                         jit_gpr_t T3, jit_word_t entries, Miss&& miss) {
    const jit_gpr_t ST = RECOMP_REG_STATE;
    (void)T2;
    // Each word of the entry is compared where it lies, without a load of its own.
    miss(jit_bnerm_i(j, entries + offsetof(recomp_repeat_entry, pc), T1, PC));
    jit_ldxi_ui(j, T3, ST, static_cast<jit_word_t>(offsetof(recomp_state, regs.gpr) + 4 * 31));
    miss(jit_bnerm_i(j, entries + offsetof(recomp_repeat_entry, ra), T1, T3));
    if (state->key_named) {
        jit_ldxi_ui(j, T3, ST, static_cast<jit_word_t>(offsetof(recomp_state, key_id)));
        miss(jit_bnerm_i(j, entries + offsetof(recomp_repeat_entry, key_id), T1, T3));
        return;
    }
    const uint32_t key_words = state->ops.repeat_key ? state->ops.repeat_key_words : 0;
    jit_ldxi_ui(j, T3, ST, static_cast<jit_word_t>(offsetof(recomp_state, repeat_epoch)));
    miss(jit_bnerm_i(j, entries + offsetof(recomp_repeat_entry, epoch), T1, T3));
    for (uint32_t k = 0; k < key_words && k < RECOMP_REPEAT_KEY_WORDS; ++k) {
        jit_ldi_ui(j, T3, const_cast<uint32_t*>(state->ops.repeat_key + k));
        miss(jit_bnerm_i(j, entries + offsetof(recomp_repeat_entry, key) + 4 * k, T1, T3));
    }
}

// A hit of the entry at T1 + entries: the pc goes to the client's sinks, the store gate back to its value at
// the mark, and the counter at the given offset of the state is incremented. A replay's writes leave the key
// it names as its after-name.
void emit_repeat_hit(jit_state_t* j, const recomp_state* state, jit_gpr_t PC, jit_gpr_t T1, jit_gpr_t T2,
                     jit_word_t entries, std::size_t counter, bool rekey) {
    const jit_gpr_t ST = RECOMP_REG_STATE;
    if (rekey && state->key_named) {
        jit_ldxi_ui(j, T2, T1, entries + offsetof(recomp_repeat_entry, key_id_after));
        jit_stxi_i(j, static_cast<jit_word_t>(offsetof(recomp_state, key_id)), ST, T2);
    }
    jit_ldxi_ui(j, T2, T1, entries + offsetof(recomp_repeat_entry, store_gate));
    jit_stxi_i(j, static_cast<jit_word_t>(offsetof(recomp_state, inline_gates) + 4), ST, T2);
    recomp_emit_pc_to_sinks(j, state, PC, T1);
    jit_addmi_l(j, static_cast<jit_word_t>(counter), ST, 1);
}

} // namespace

recomp_repeat_misses recomp_emit_repeat_check(jit_state_t* j, const recomp_state* state, jit_gpr_t PC,
                                              const uint32_t* const_pc, const jit_gpr_t (&scratch)[3],
                                              std::size_t counter) {
    recomp_repeat_misses misses{};
    const jit_gpr_t T1 = scratch[0], T2 = scratch[1], T3 = scratch[2];
    const auto entries = static_cast<jit_word_t>(offsetof(recomp_state, repeat_entries));
    recomp_emit_repeat_slot(j, state, PC, const_pc, T1, T2, sizeof(recomp_repeat_entry), RECOMP_REPEAT_ENTRIES,
                            false);
    emit_repeat_compare(j, state, PC, T1, T2, T3, entries, [&](jit_node_t* n) { misses.nodes[misses.count++] = n; });
    emit_repeat_hit(j, state, PC, T1, T2, entries, counter, false);
    return misses;
}

namespace {

// The dispatcher's calls into C that may run host code (compilation, the interpreter and the memory
// operations it calls): with the hook, the key's name is taken again afterwards.
void* slow_path_rekeyed(recomp_state* state, uint32_t pc) {
    recomp_make_deferred_writes(state);
    void* code = get_next_block_func(state, pc);
    recomp_rekey(state);
    return code;
}
uint32_t memset_rekeyed(recomp_state* state, uint32_t pc) {
    recomp_make_deferred_writes(state);
    const uint32_t next = recomp_memset_entry_cb(state, pc);
    recomp_rekey(state);
    return next;
}
uint32_t unsupported_rekeyed(recomp_state* state, block* blk, uint32_t pc) {
    recomp_make_deferred_writes(state);
    const uint32_t next = recomp_fallback_unsupported_control_flow(state, blk, pc);
    recomp_rekey(state);
    return next;
}
uint32_t load_delay_rekeyed(recomp_state* state, uint32_t pc, uint32_t reg) {
    recomp_make_deferred_writes(state);
    const uint32_t next = recomp_check_load_delay_cb(state, pc, reg);
    recomp_rekey(state);
    return next;
}

// The writes of the entry held back at the state's offset `held` (recomp_state::held_pair or deferred), when
// there is one: E, N, A and V are clobbered.
void emit_make_held_writes(jit_state_t* j, jit_word_t held, jit_gpr_t E, jit_gpr_t N, jit_gpr_t A, jit_gpr_t V) {
    const jit_gpr_t ST = RECOMP_REG_STATE;
    const auto replay = static_cast<jit_word_t>(offsetof(recomp_replay_entry, replay));
    const auto words_at = replay + static_cast<jit_word_t>(offsetof(recomp_replay, words));
    jit_ldxi_l(j, E, ST, held);
    jit_node_t* none = jit_beqi(j, E, 0);
    jit_movi(j, N, 0);
    jit_stxi_l(j, held, ST, N);
    jit_ldxi_ui(j, A, E, replay + static_cast<jit_word_t>(offsetof(recomp_replay, conditions)));
    jit_ldxi_ui(j, N, E, replay + static_cast<jit_word_t>(offsetof(recomp_replay, writes)));
    jit_lshi(j, A, A, 4);
    jit_addr(j, E, E, A);
    jit_node_t* next = jit_label(j);
    jit_node_t* done = jit_beqi(j, N, 0);
    jit_ldxi_l(j, A, E, words_at);
    jit_ldxi_ui(j, V, E, words_at + static_cast<jit_word_t>(offsetof(recomp_replay_word, value)));
    jit_str_i(j, A, V);
    jit_addi(j, E, E, static_cast<jit_word_t>(sizeof(recomp_replay_word)));
    jit_subi(j, N, N, 1);
    jit_patch_at(j, jit_jmpi(j), next);
    jit_patch(j, done);
    jit_patch(j, none);
}

// The writes of a pair memo a return held back (recomp_state::held_pair), when there is one.
void emit_make_pair_writes(jit_state_t* j, jit_gpr_t E, jit_gpr_t N, jit_gpr_t A, jit_gpr_t V) {
    emit_make_held_writes(j, static_cast<jit_word_t>(offsetof(recomp_state, held_pair)), E, N, A, V);
}

// The entries' writes held back, in the order the entries were made: the pair memo's, then the call's after
// it (as recomp_make_deferred_writes, which also writes the held pc). E, N, A and V are clobbered.
void emit_make_deferred_writes(jit_state_t* j, jit_gpr_t E, jit_gpr_t N, jit_gpr_t A, jit_gpr_t V) {
    emit_make_pair_writes(j, E, N, A, V);
    emit_make_held_writes(j, static_cast<jit_word_t>(offsetof(recomp_state, deferred)), E, N, A, V);
}

// The words of the second table's entry at T1 + base (base 0: T1 holds the entry's address), its head already
// compared: every condition word compared before any word is written, then the writes and the hit (counted
// in boundary_replays). With record, the entry's address goes to the cell hint_to_fill names first. `misses`
// gets each branch taken on a difference. A call held back is made first unless `held` says its words are
// this entry's already (a pair's memo); with defer (base 0), this entry's writes are held back in its stead.
// Clobbers T1, T2, TARGET, V3, A4 and A5.
void emit_replay_words(jit_state_t* j, const recomp_state* state, jit_word_t base, bool record,
                       std::vector<jit_node_t*>& misses, bool held = false, bool defer = false) {
    const jit_gpr_t PC = RECOMP_REG_PC, T1 = JIT_R1, T2 = JIT_R2;
    const jit_gpr_t T3 = RECOMP_REG_TARGET, COUNT = JIT_A4, WORD = JIT_A5, VALUE = JIT_V3;
    if (state->defer_calls && defer) {
        // A call after a call held back (a nested call) makes every held write first. A pair memo held back
        // alone stays held unless a condition reads the words (below): a call leaves it, as its return would.
        jit_ldxi_l(j, T2, RECOMP_REG_STATE, static_cast<jit_word_t>(offsetof(recomp_state, deferred)));
        jit_node_t* none = jit_beqi(j, T2, 0);
        emit_make_deferred_writes(j, T2, T3, COUNT, WORD);
        jit_patch(j, none);
    } else if (state->defer_calls && held) {
        emit_make_pair_writes(j, T2, T3, COUNT, WORD);
    } else if (state->defer_calls) {
        emit_make_deferred_writes(j, T2, T3, COUNT, WORD);
    }
    const auto words_at = base + static_cast<jit_word_t>(offsetof(recomp_replay_entry, replay) + offsetof(recomp_replay, words));
    const auto stride = static_cast<jit_word_t>(sizeof(recomp_replay_word));
    const auto value_at = static_cast<jit_word_t>(offsetof(recomp_replay_word, value));
    // Unrolled, each word behind a test of the count: a loop's branches and pointer steps cost more than the
    // words themselves, and an entry holds a few.
    const auto conditions_at = base + static_cast<jit_word_t>(offsetof(recomp_replay_entry, replay) + offsetof(recomp_replay, conditions));
    std::vector<jit_node_t*> done;
    // A call held back reads no count after its conditions: one without any tests the count where it lies.
    if (defer) done.push_back(jit_blemi_i(j, conditions_at, T1, 0));
    jit_ldxi_ui(j, COUNT, T1, conditions_at);
    for (uint32_t k = 0; k < RECOMP_REPLAY_WORDS; ++k) {
        if (k != 0 || !defer) done.push_back(jit_blei_u(j, COUNT, k));
        // The conditions read the words as a pair memo held back leaves them.
        if (k == 0 && state->defer_calls && defer) emit_make_pair_writes(j, T2, T3, WORD, VALUE);
        jit_ldxi_l(j, T3, T1, words_at + stride * k);
        jit_ldr_ui(j, T3, T3);
        jit_ldxi_ui(j, VALUE, T1, words_at + stride * k + value_at);
        misses.push_back(jit_bner(j, T3, VALUE));
    }
    for (jit_node_t* n : done)
        jit_patch(j, n);
    done.clear();
    if (record) {
        jit_ldxi_l(j, T2, RECOMP_REG_STATE, static_cast<jit_word_t>(offsetof(recomp_state, hint_to_fill)));
        jit_addi(j, T3, T1, base);
        jit_str_l(j, T2, T3);
    }
    if (defer) {
        jit_stxi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, deferred)), RECOMP_REG_STATE, T1);
        emit_repeat_hit(j, state, PC, T1, T2, base, offsetof(recomp_state, stats.boundary_replays), true);
        return;
    }
    // The writes follow the conditions.
    jit_lshi(j, WORD, COUNT, 4);
    jit_addr(j, WORD, WORD, T1);
    jit_ldxi_ui(j, COUNT, T1, base + static_cast<jit_word_t>(offsetof(recomp_replay_entry, replay) + offsetof(recomp_replay, writes)));
    for (uint32_t k = 0; k < RECOMP_REPLAY_WORDS; ++k) {
        done.push_back(jit_blei_u(j, COUNT, k));
        jit_ldxi_l(j, T3, WORD, words_at + stride * k);
        jit_ldxi_ui(j, VALUE, WORD, words_at + stride * k + value_at);
        jit_str_i(j, T3, VALUE);
    }
    for (jit_node_t* n : done)
        jit_patch(j, n);
    emit_repeat_hit(j, state, PC, T1, T2, base, offsetof(recomp_state, stats.boundary_replays), true);
}

// The second table's check at the head of the dispatcher and in the direct links' check: the entry of PC,
// ra and the key, then its words (emit_replay_words), recording the entry found in the cell hint_to_fill
// names. `misses` gets each branch taken on a difference. Clobbers T1, T2, TARGET, V3, A4 and A5, which
// blocks hold nothing in at a dispatcher entry.
void emit_replay(jit_state_t* j, const recomp_state* state, std::vector<jit_node_t*>& misses) {
    const jit_gpr_t PC = RECOMP_REG_PC, T1 = JIT_R1, T2 = JIT_R2;
    const auto replays = static_cast<jit_word_t>(offsetof(recomp_state, replay_entries));
    // The second table's entries start with the first's fields.
    recomp_emit_repeat_slot(j, state, PC, nullptr, T1, T2, sizeof(recomp_replay_entry), RECOMP_REPLAY_ENTRIES, true);
    emit_repeat_compare(j, state, PC, T1, T2, RECOMP_REG_TARGET, replays, [&](jit_node_t* n) { misses.push_back(n); });
    emit_replay_words(j, state, replays, true, misses);
}

// The dispatcher: a function of (state, pc, unused, cycle budget) returning the cycles left, with the
// entries that blocks jump to.
bool generate_dispatcher(recomp_state* state) {
    jit_state_t* j;
    block* blk = new_generated_block(state, "dispatcher", &j);
    if (!blk) return false;
    state->dispatcher = blk;
    const jit_gpr_t PC = RECOMP_REG_PC, TARGET = RECOMP_REG_TARGET, CYC = RECOMP_REG_CYCLES;
    const jit_gpr_t ST = RECOMP_REG_STATE, T1 = JIT_R1, T2 = JIT_R2;
    const auto next_pc = static_cast<jit_word_t>(offsetof(recomp_state, next_pc));
    const auto exit_flags = static_cast<jit_word_t>(offsetof(recomp_state, exit_flags));
    const auto lut_pos = static_cast<jit_word_t>(offsetof(recomp_state, code_lut));
    const int lut_shift = state->lut_is_32bit ? 0 : 1; // bytes per entry over bytes per word
    const bool hook = state->ops.block_boundary != nullptr;

    jit_prolog(j);
    // Saves every callee-saved register, so that blocks may use them freely.
    jit_frame(j, kFrameSize);
    jit_node_t* a_state = jit_arg(j);
    jit_node_t* a_pc = jit_arg(j);
    jit_arg(j);
    jit_node_t* a_budget = jit_arg(j);
    jit_getarg(j, ST, a_state);
    jit_getarg_ui(j, PC, a_pc);
    jit_getarg_ui(j, CYC, a_budget);
    jit_node_t* to_head = jit_jmpi(j);

    // Exit: the pc goes back to the state, the cycles left are the result.
    jit_node_t* exit = jit_label(j);
    jit_stxi_i(j, next_pc, ST, PC);
    jit_retr(j, CYC);

    // Loop head (end-of-block entry).
    jit_node_t* head = jit_indirect(j);
    jit_patch_at(j, to_head, head);
    jit_patch_at(j, jit_blei(j, CYC, 0), exit);
    jit_stxi_i(j, next_pc, ST, PC);
    jit_node_t* repeated = nullptr;
    jit_node_t* replay_check = nullptr; // the head's check of the second table, before the first
    if (state->ops.block_boundary) {
        // The entries that replay words (calls and returns) first, since most entries that come here (a
        // return's jump, a linked exit whose check of the first table missed) are such: every condition word
        // is compared before any word is written. Blocks hold nothing in V3, A4 and A5 at a dispatcher entry.
        replay_check = jit_indirect(j);
        std::vector<jit_node_t*> replay_misses;
        emit_replay(j, state, replay_misses);
        jit_node_t* replayed = jit_jmpi(j);
        for (jit_node_t* n : replay_misses)
            jit_patch(j, n);
        // Then an entry the client marked repeatable (same pc, same ra, same key) goes on without the call.
        // TARGET is free until the lookup below.
        const recomp_repeat_misses other = recomp_emit_repeat_check(
            j, state, PC, nullptr, {T1, T2, RECOMP_REG_TARGET}, offsetof(recomp_state, stats.boundary_repeats));
        repeated = jit_jmpi(j);
        for (uint32_t k = 0; k < other.count; ++k)
            jit_patch(j, other.nodes[k]);
        call_synced(j, reinterpret_cast<const void*>(recomp_run_block_boundary), {PC});
        jit_retval_uc(j, T2);
        recomp_update_cycle_counter_after_c(j, T1);
        jit_node_t* go_on = jit_bnei(j, T2, 0);
        jit_ldxi_ui(j, PC, ST, next_pc);
        jit_ldxi_ui(j, T1, ST, exit_flags);
        jit_patch_at(j, jit_bnei(j, T1, 0), exit);
        jit_patch_at(j, jit_jmpi(j), head);
        jit_patch(j, go_on);
        jit_patch(j, repeated);
        jit_patch(j, replayed);
    }

    // Only an aligned pc that owns a lookup-table entry is looked up there (recomp_pc_owns_entry): its
    // offset into RAM through KSEG0 or into the BIOS through KSEG1, a word's entry per 4 bytes.
    std::vector<jit_node_t*> to_slow;
    to_slow.push_back(jit_bmsi(j, PC, 3));
    jit_extr_ui(j, T1, PC);
    jit_addi(j, T1, T1, -static_cast<jit_word_t>(RECOMP_LUT_RAM_VIEW));
    jit_node_t* not_ram = state->lut_ram_limit ? jit_bgei_u(j, T1, state->lut_ram_limit) : jit_jmpi(j);
    jit_node_t* have_index = nullptr;
    if (state->lut_ram_limit) {
        jit_movr(j, TARGET, T1);
        have_index = jit_jmpi(j);
    }
    jit_patch(j, not_ram);
    if (state->lut_bios_limit) {
        jit_addi(j, T1, T1, -static_cast<jit_word_t>(RECOMP_LUT_BIOS_VIEW - RECOMP_LUT_RAM_VIEW));
        to_slow.push_back(jit_bgei_u(j, T1, state->lut_bios_limit));
        jit_addi(j, TARGET, T1, static_cast<jit_word_t>(RECOMP_LUT_RAM_WORDS) << 2);
    } else {
        to_slow.push_back(jit_jmpi(j));
    }
    if (have_index) jit_patch(j, have_index);
    if (lut_shift) jit_lshi(j, TARGET, TARGET, lut_shift);
    jit_addr(j, TARGET, TARGET, ST);
    jit_addi(j, TARGET, TARGET, lut_pos);

    // Table-load entry: TARGET holds the address of the pc's entry. A return the return stack predicts makes
    // the same load through its site's cell in its own code.
    jit_node_t* table_load = jit_indirect(j);
    jit_patch_at(j, jit_blei(j, CYC, 0), exit);
    jit_stxi_i(j, next_pc, ST, PC);
    if (state->lut_is_32bit)
        jit_ldr_ui(j, TARGET, TARGET);
    else
        jit_ldr_l(j, TARGET, TARGET);
    to_slow.push_back(jit_beqi(j, TARGET, 0));
    jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
    jit_jmpr(j, TARGET);

    // The stub placed in the table for blocks built but not compiled: the table load jumps to it as to code,
    // so it takes back the dispatch counted there, which the slow path does not make.
    jit_node_t* stub = jit_indirect(j);
    jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, -1);
    // Slow path.
    jit_node_t* slow = jit_indirect(j);
    for (jit_node_t* n : to_slow)
        jit_patch_at(j, n, slow);
    call_synced(j, hook ? reinterpret_cast<const void*>(slow_path_rekeyed) : reinterpret_cast<const void*>(get_next_block_func), {PC});
    jit_retval_l(j, TARGET);
    recomp_update_cycle_counter_after_c(j, T1);
    jit_ldxi_ui(j, PC, ST, next_pc);
    jit_node_t* no_code = jit_beqi(j, TARGET, 0);
    jit_jmpr(j, TARGET);
    jit_patch(j, no_code);
    jit_ldxi_ui(j, T1, ST, exit_flags);
    jit_patch_at(j, jit_beqi(j, T1, 0), head);
    jit_patch_at(j, jit_jmpi(j), exit);

    // Memset entry: the block's loop is replaced by a clear of the memory (or interpreted).
    jit_node_t* memset_entry = jit_indirect(j);
    call_synced(j, hook ? reinterpret_cast<const void*>(memset_rekeyed) : reinterpret_cast<const void*>(recomp_memset_entry_cb), {PC});
    jit_retval_ui(j, PC);
    recomp_update_cycle_counter_after_c(j, T1);
    jit_patch_at(j, jit_jmpi(j), head);

    // Unsupported-control-flow entry: TARGET holds the block, PC the instruction to interpret from.
    jit_node_t* unsupported = jit_indirect(j);
    call_synced(j, hook ? reinterpret_cast<const void*>(unsupported_rekeyed) : reinterpret_cast<const void*>(recomp_fallback_unsupported_control_flow), {TARGET, PC});
    jit_retval_ui(j, PC);
    recomp_update_cycle_counter_after_c(j, T1);
    jit_patch_at(j, jit_jmpi(j), head);

    // Load-delay entry: TARGET holds the index of the register whose load is held back.
    jit_node_t* load_delay = jit_indirect(j);
    call_synced(j, hook ? reinterpret_cast<const void*>(load_delay_rekeyed) : reinterpret_cast<const void*>(recomp_check_load_delay_cb), {PC, TARGET});
    jit_retval_ui(j, PC);
    recomp_update_cycle_counter_after_c(j, T1);
    jit_patch_at(j, jit_jmpi(j), head);

    // Link fallback: a direct link whose target has no code counted the dispatch already; the table load
    // counts it again, or goes to the slow path, which does not count it.
    jit_node_t* link_fallback = jit_indirect(j);
    jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, -1);
    jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.link_fallbacks)), ST, 1);
    jit_patch_at(j, jit_jmpi(j), table_load);

    // Linked entry (hook installed): a block's exit to a known target whose lookup-table entry can be
    // addressed now. PC holds the target, TARGET the address of its entry. An entry marked repeatable
    // goes straight to the table load, skipping the head's walk to the entry; any other goes on to the
    // head's check of the second table (the budget test, the next_pc store and the first table's check
    // are done) and, missing that, calls the hook, exactly as an unlinked exit.
    jit_node_t* linked = nullptr;
    jit_node_t* link_check = nullptr;
    jit_node_t* link_cell_check = nullptr;
    jit_node_t* call_check = nullptr;
    jit_node_t* return_entry = nullptr;
    if (state->ops.block_boundary && !state->ops.unlinked_exits) {
        linked = jit_indirect(j);
        jit_patch_at(j, jit_blei(j, CYC, 0), exit);
        jit_stxi_i(j, next_pc, ST, PC);
        // One counter per entry: a second increment here cost a quarter of a one-block loop's time.
        const recomp_repeat_misses other = recomp_emit_repeat_check(
            j, state, PC, nullptr, {T1, T2, JIT_V2}, offsetof(recomp_state, stats.linked_entries)); // blocks hold nothing in V2
        jit_patch_at(j, jit_jmpi(j), table_load);
        for (uint32_t k = 0; k < other.count; ++k)
            jit_patch_at(j, other.nodes[k], replay_check);

        // The direct links' check, out of line: one copy instead of one in every exit cuts a block's code
        // by a quarter and its compile time with it, for a call and a return the return stack predicts. A
        // hit returns to its site's jump into the target; a miss leaves the routine for the head's checks
        // without returning, so that a site tests no result.
        link_check = jit_indirect(j);
        const recomp_repeat_misses link_misses = recomp_emit_repeat_check(
            j, state, PC, nullptr, {T1, T2, TARGET}, offsetof(recomp_state, stats.linked_entries));
        jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
        jit_ret_near(j);
        // Calls and returns miss the first table: the second table's check here lets a call go on through its
        // link instead of the table load.
        for (uint32_t k = 0; k < link_misses.count; ++k)
            jit_patch(j, link_misses.nodes[k]);
        jit_node_t* link_replay = jit_label(j);
        std::vector<jit_node_t*> link_replay_misses;
        emit_replay(j, state, link_replay_misses);
        jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
        jit_ret_near(j);
        // A miss goes on at the head's other checks (the budget test and next_pc are done) from the caller's
        // frame, as its site would.
        for (jit_node_t* n : link_replay_misses)
            jit_patch(j, n);
        jit_drop_near(j);
        jit_patch_at(j, jit_jmpi(j), replay_check);

        // A link with a cell of its own (any but a call's): the entry the cell names first, then the first
        // table's check, which writes what it found to the cell (link_hint_none once the cell was refilled
        // more than RECOMP_LINK_HINT_REFILLS times), then the second table's as above. A hit of the cell's
        // entry is a hit of the same pc, ra and key in the first table.
        link_cell_check = jit_indirect(j);
        {
            const jit_gpr_t LINK_CELL = JIT_V2;
            const auto entries = static_cast<jit_word_t>(offsetof(recomp_state, repeat_entries));
            std::vector<jit_node_t*> cell_misses;
            jit_ldr_l(j, T1, LINK_CELL);
            emit_repeat_compare(j, state, PC, T1, T2, TARGET, 0, [&](jit_node_t* n) { cell_misses.push_back(n); });
            emit_repeat_hit(j, state, PC, T1, T2, 0, offsetof(recomp_state, stats.linked_entries), false);
            jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
            jit_ret_near(j);
            for (jit_node_t* n : cell_misses)
                jit_patch(j, n);
            recomp_emit_repeat_slot(j, state, PC, nullptr, T1, T2, sizeof(recomp_repeat_entry), RECOMP_REPEAT_ENTRIES,
                                    false);
            emit_repeat_compare(j, state, PC, T1, T2, TARGET, entries,
                                [&](jit_node_t* n) { jit_patch_at(j, n, link_replay); });
            jit_addi(j, T2, T1, entries);
            static_assert(offsetof(recomp_state, link_hint_refills) ==
                              offsetof(recomp_state, link_hints) + sizeof(recomp_state::link_hints),
                          "a cell's refill count lies at the cell plus the cells' size");
            const auto refills = static_cast<jit_word_t>(sizeof(recomp_state::link_hints));
            jit_ldxi_l(j, TARGET, LINK_CELL, refills);
            jit_addi(j, TARGET, TARGET, 1);
            jit_stxi_l(j, refills, LINK_CELL, TARGET);
            jit_node_t* refill = jit_blei_u(j, TARGET, static_cast<jit_word_t>(RECOMP_LINK_HINT_REFILLS));
            jit_addi(j, T2, ST, static_cast<jit_word_t>(offsetof(recomp_state, link_hint_none)));
            jit_patch(j, refill);
            jit_str_l(j, LINK_CELL, T2);
            emit_repeat_hit(j, state, PC, T1, T2, entries, offsetof(recomp_state, stats.linked_entries), false);
            jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
            jit_ret_near(j);
        }

        // A call's check: the entry the site's cell names first (a call's entry pushes the latch's call, so it
        // is in the second table), then, setting the cell to be filled, the direct links' check. A hit there
        // means the same as a hit of the same pc, ra and key in either table.
        call_check = jit_indirect(j);
        const jit_gpr_t CELL = JIT_V2;
        std::vector<jit_node_t*> cell_misses;
        jit_ldr_l(j, T1, CELL);
        emit_repeat_compare(j, state, PC, T1, T2, TARGET, 0, [&](jit_node_t* n) { cell_misses.push_back(n); });
        emit_replay_words(j, state, 0, false, cell_misses, false, state->defer_calls);
        jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
        jit_ret_near(j);
        for (jit_node_t* n : cell_misses)
            jit_patch(j, n);
        jit_stxi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, hint_to_fill)), ST, CELL);
        jit_patch_at(j, jit_jmpi(j), link_check);

        // A `jr`'s exit: when the target is the return site on top of the stack, the return's entry is looked
        // for and the site's lookup-table entry is loaded without the index arithmetic; everything else
        // (spent budget, another target, an entry that misses) goes on as the head's, which makes every check
        // the head makes.
        return_entry = jit_indirect(j);
        jit_patch_at(j, jit_blei(j, CYC, 0), head);
        // Every slot holds a word's address, so a target that is none goes to the head by the compare below.
        const auto top = static_cast<jit_word_t>(offsetof(recomp_state, return_top));
        const auto stack = static_cast<jit_word_t>(offsetof(recomp_state, return_stack));
        jit_ldxi_ui(j, T1, ST, top);
        jit_addr(j, T2, T1, ST);
        jit_node_t* unpredicted = jit_bnerm_i(j, stack + offsetof(recomp_return_entry, pc), T2, PC);
        jit_subi(j, T1, T1, sizeof(recomp_return_entry));
        jit_andi(j, T1, T1, RECOMP_RETURN_RING_MASK);
        jit_stxi_i(j, top, ST, T1);
        if (state->ops.count_return_stack)
            jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.return_hits)), ST, 1);
        jit_stxi_i(j, next_pc, ST, PC);
        const jit_gpr_t MEMO = JIT_V3, CALL = JIT_A4;
        jit_ldxi_l(j, CELL, T2, stack + offsetof(recomp_return_entry, lut_entry));
        if (state->defer_calls) {
            jit_ldxi_ui(j, MEMO, T2, stack + offsetof(recomp_return_entry, memo));
            jit_addr(j, MEMO, MEMO, ST);
        }
        // The site's cell, recorded as the one to fill, and the entry it names, against PC, ra and the key; a
        // difference goes to the head's check of the second table, which fills the cell.
        std::vector<jit_node_t*> return_misses;
        const auto find_return = [&] {
            jit_rshi_u(j, T1, PC, 2);
            jit_muli(j, T1, T1, RECOMP_REPEAT_RA_STRIDE + 1); // recomp_replay_hint(pc, pc)
            jit_andi(j, T1, T1, RECOMP_REPLAY_HINTS - 1);
            jit_lshi(j, T1, T1, 3);
            jit_addr(j, T1, T1, ST);
            jit_addi(j, T1, T1, static_cast<jit_word_t>(offsetof(recomp_state, replay_hints)));
            jit_stxi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, hint_to_fill)), ST, T1);
            jit_ldr_l(j, T1, T1);
            emit_repeat_compare(j, state, PC, T1, T2, TARGET, 0, [&](jit_node_t* n) { return_misses.push_back(n); });
        };
        // The table load through the site's cell: the entry's code, or the slow path when it has none.
        const auto leave_through_cell = [&] {
            if (state->lut_is_32bit)
                jit_ldr_ui(j, TARGET, CELL);
            else
                jit_ldr_l(j, TARGET, CELL);
            jit_patch_at(j, jit_beqi(j, TARGET, 0), slow);
            jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.lut_dispatches)), ST, 1);
            jit_jmpr(j, TARGET);
        };
        jit_node_t* alone = nullptr;
        jit_node_t* alone_found = nullptr;
        if (state->defer_calls) {
            // A call held back: the pair's memo, made when the call, the return or the second table changed.
            // While a call is held back nothing has run since it but translated code that named no other key,
            // so the key is the call's after-key, which a kept memo's return entry was made with: the memo's
            // call, stamp and the return's pc and ra stand for the whole check of the return's entry.
            const auto deferred = static_cast<jit_word_t>(offsetof(recomp_state, deferred));
            const auto head_at = static_cast<jit_word_t>(offsetof(recomp_pair_memo, merged) + offsetof(recomp_replay_entry, head));
            const auto ra_home = static_cast<jit_word_t>(offsetof(recomp_state, regs.gpr) + 4 * 31);
            // No call held back fails the first compare but against a memo never made, whose stamp (0) is
            // never current: the stale path tests for it first.
            jit_ldxi_l(j, CALL, ST, deferred);
            std::vector<jit_node_t*> stale;
            stale.push_back(jit_bnerm_l(j, static_cast<jit_word_t>(offsetof(recomp_pair_memo, call)), MEMO, CALL));
            jit_ldxi_ui(j, T2, ST, static_cast<jit_word_t>(offsetof(recomp_state, replay_stamp)));
            stale.push_back(jit_bnerm_i(j, static_cast<jit_word_t>(offsetof(recomp_pair_memo, stamp)), MEMO, T2));
            stale.push_back(jit_bnerm_i(j, head_at + static_cast<jit_word_t>(offsetof(recomp_repeat_entry, pc)), MEMO, PC));
            jit_ldxi_ui(j, T2, ST, ra_home);
            stale.push_back(jit_bnerm_i(j, head_at + static_cast<jit_word_t>(offsetof(recomp_repeat_entry, ra)), MEMO, T2));
            // The fixed forms: no condition (kept 2) first, then two (kept 3), no test of a count in either.
            const auto kept_at = static_cast<jit_word_t>(offsetof(recomp_pair_memo, kept));
            const jit_gpr_t ADDRESS = RECOMP_REG_TARGET, VALUE = T2;
            const auto words_at = static_cast<jit_word_t>(offsetof(recomp_replay_entry, replay) + offsetof(recomp_replay, words));
            const auto value_at = static_cast<jit_word_t>(offsetof(recomp_replay_word, value));
            const auto word_at = [&](uint32_t k) { return words_at + static_cast<jit_word_t>(sizeof(recomp_replay_word) * k); };
            // The fixed forms read the memo's words at fixed offsets from MEMO (through TARGET and T2), so
            // MEMO stays put.
            jit_node_t* with_conditions = jit_bnemi_i(j, kept_at, MEMO, 2);
            // The memo's writes are held back (held_pair) instead of made: a pass of a loop calling the same
            // function finds its own memo held and writes nothing; another memo held is written first.
            const auto held_pair = static_cast<jit_word_t>(offsetof(recomp_state, held_pair));
            jit_node_t* unconditional_writes = jit_label(j);
            jit_node_t* hold = jit_bnerm_l(j, held_pair, ST, MEMO);
            jit_node_t* held = jit_label(j);
            emit_repeat_hit(j, state, PC, MEMO, T2, 0, offsetof(recomp_state, stats.boundary_replays), true);
            jit_movi(j, T2, 0);
            jit_stxi_l(j, deferred, ST, T2);
            leave_through_cell();
            jit_patch(j, hold);
            emit_make_pair_writes(j, T1, T2, ADDRESS, JIT_A5);
            jit_stxi_l(j, held_pair, ST, MEMO);
            jit_patch_at(j, jit_jmpi(j), held);
            jit_patch(j, with_conditions);
            stale.push_back(jit_bnemi_i(j, kept_at, MEMO, 3));
            std::vector<jit_node_t*> memo_misses;
            jit_node_t* conditions = jit_label(j);
            // The conditions read the words as a memo held back leaves them.
            emit_make_pair_writes(j, T1, T2, ADDRESS, JIT_A5);
            for (uint32_t k = 0; k < RECOMP_PAIR_FAST_CONDITIONS; ++k) {
                jit_ldxi_l(j, ADDRESS, MEMO, word_at(k));
                jit_ldxi_ui(j, VALUE, MEMO, word_at(k) + value_at);
                jit_ldr_ui(j, ADDRESS, ADDRESS);
                memo_misses.push_back(jit_bner(j, ADDRESS, VALUE));
            }
            jit_patch_at(j, jit_jmpi(j), unconditional_writes);
            // A memo that is not this pair's, or not in the fixed form: the return's entry through the site's
            // cell, then the memo of the call and that entry, made anew when it is not current.
            for (jit_node_t* n : stale)
                jit_patch(j, n);
            alone = jit_beqi(j, CALL, 0);
            find_return();
            std::vector<jit_node_t*> refill;
            jit_ldxi_l(j, TARGET, MEMO, static_cast<jit_word_t>(offsetof(recomp_pair_memo, call)));
            refill.push_back(jit_bner(j, TARGET, CALL));
            jit_ldxi_l(j, TARGET, MEMO, static_cast<jit_word_t>(offsetof(recomp_pair_memo, ret)));
            refill.push_back(jit_bner(j, TARGET, T1));
            jit_ldxi_ui(j, TARGET, MEMO, static_cast<jit_word_t>(offsetof(recomp_pair_memo, stamp)));
            jit_ldxi_ui(j, T2, ST, static_cast<jit_word_t>(offsetof(recomp_state, replay_stamp)));
            refill.push_back(jit_bner(j, TARGET, T2));
            jit_node_t* current = jit_label(j);
            jit_ldxi_ui(j, TARGET, MEMO, static_cast<jit_word_t>(offsetof(recomp_pair_memo, kept)));
            alone_found = jit_beqi(j, TARGET, 0);
            jit_movr(j, T1, MEMO);
            jit_node_t* counted = jit_beqi(j, TARGET, 1);
            jit_patch_at(j, jit_beqi(j, TARGET, 2), unconditional_writes);
            jit_patch_at(j, jit_jmpi(j), conditions);
            for (jit_node_t* n : refill)
                jit_patch(j, n);
            call_synced(j, reinterpret_cast<const void*>(recomp_fill_pair_memo), {});
            jit_retval_l(j, MEMO);
            recomp_update_cycle_counter_after_c(j, T1);
            jit_ldxi_l(j, T1, ST, static_cast<jit_word_t>(offsetof(recomp_state, hint_to_fill)));
            jit_ldr_l(j, T1, T1);
            jit_ldxi_l(j, CALL, ST, deferred);
            jit_patch_at(j, jit_jmpi(j), current);
            jit_patch(j, counted);
            emit_replay_words(j, state, 0, false, memo_misses, true);
            jit_movi(j, T2, 0);
            jit_stxi_l(j, deferred, ST, T2);
            leave_through_cell();
            // A condition of the memo that differs is one of the return's own: its entry misses as well, and
            // the head's check fills the site's cell.
            for (jit_node_t* n : memo_misses)
                jit_patch(j, n);
            jit_rshi_u(j, T1, PC, 2);
            jit_muli(j, T1, T1, RECOMP_REPEAT_RA_STRIDE + 1);
            jit_andi(j, T1, T1, RECOMP_REPLAY_HINTS - 1);
            jit_lshi(j, T1, T1, 3);
            jit_addr(j, T1, T1, ST);
            jit_addi(j, T1, T1, static_cast<jit_word_t>(offsetof(recomp_state, replay_hints)));
            jit_stxi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, hint_to_fill)), ST, T1);
            jit_patch_at(j, jit_jmpi(j), replay_check);
            jit_patch(j, alone);
        }
        find_return();
        if (alone_found) jit_patch(j, alone_found);
        emit_replay_words(j, state, 0, false, return_misses);
        leave_through_cell();
        for (jit_node_t* n : return_misses)
            jit_patch_at(j, n, replay_check);
        // Another target than the top's.
        jit_patch(j, unpredicted);
        if (state->ops.count_return_stack)
            jit_addmi_l(j, static_cast<jit_word_t>(offsetof(recomp_state, stats.return_misses)), ST, 1);
        jit_patch_at(j, jit_jmpi(j), head);
    }
    (void)T2;

    jit_epilog(j);

    uint32_t size = 0;
    void* code = recomp_emit_code(state, blk, j, &size);
    if (!code) return false;
    state->dispatcher_entry = code;
    state->eob_entry = jit_address(j, head);
    state->table_load_entry = jit_address(j, table_load);
    state->linked_entry = linked ? jit_address(j, linked) : nullptr;
    state->replay_entry = replay_check ? jit_address(j, replay_check) : nullptr;
    state->link_fallback_entry = jit_address(j, link_fallback);
    state->link_check_entry = link_check ? jit_address(j, link_check) : nullptr;
    state->link_cell_check_entry = link_cell_check ? jit_address(j, link_cell_check) : nullptr;
    state->call_check_entry = call_check ? jit_address(j, call_check) : nullptr;
    state->return_entry = return_entry ? jit_address(j, return_entry) : nullptr;
    state->slow_path_stub = jit_address(j, stub);
    state->memset_entry = jit_address(j, memset_entry);
    state->unsupported_cf_entry = jit_address(j, unsupported);
    state->load_delay_entry = jit_address(j, load_delay);
    blk->function = code;
    jit_clear_state(j);
    return true;
}

// The C-call wrapper: fn(state, arg) with cycle sync, keeping the four caller-saved registers the register
// cache holds guest values in. Called from blocks as wrapper(fn, arg); returns the cycle register.
// With cop2, the wrapper of the coprocessor 2 callbacks: they change no key word and name no key but by
// forgetting the repeatable entries, which moves the epoch, so the epoch alone is compared around them.
bool generate_wrapper(recomp_state* state, bool cop2) {
    jit_state_t* j;
    block* blk = new_generated_block(state, cop2 ? "COP2 wrapper" : "RW wrapper", &j);
    if (!blk) return false;
    (cop2 ? state->c_wrapper_cop2_block : state->c_wrapper_block) = blk;
    const jit_gpr_t T1 = JIT_R1, T2 = JIT_R2;
    jit_prolog(j);
    jit_node_t* a_fn = jit_arg(j);
    jit_node_t* a_arg = jit_arg(j);
    // With names, the key's name, the epoch and the key words before the call: the name stands after it
    // only when the others are what they were (host code may have named another key meanwhile, as a nested
    // run does, or changed a key word without naming it).
    const bool hook = state->key_named;
    const uint32_t key_words = hook && !cop2 && state->ops.repeat_key ? std::min<uint32_t>(state->ops.repeat_key_words, RECOMP_REPEAT_KEY_WORDS) : 0;
    const auto key_id = static_cast<jit_word_t>(offsetof(recomp_state, key_id));
    const auto epoch = static_cast<jit_word_t>(offsetof(recomp_state, repeat_epoch));
    jit_int32_t saved = jit_allocai(j, 32 + 8 + 4 * RECOMP_REPEAT_KEY_WORDS);
    jit_stxi_l(j, saved, JIT_FP, T1);
    jit_stxi_l(j, saved + 8, JIT_FP, T2);
    jit_stxi_l(j, saved + 16, JIT_FP, JIT_A4);
    jit_stxi_l(j, saved + 24, JIT_FP, JIT_A5);
    // The callback may read the client's words: a call held back makes its writes first.
    if (state->defer_calls) emit_make_deferred_writes(j, T1, T2, JIT_A4, JIT_A5);
    if (state->hold_pc) {
        jit_ldxi_ui(j, T1, RECOMP_REG_STATE, static_cast<jit_word_t>(offsetof(recomp_state, held_pc)));
        jit_node_t* none = jit_beqi(j, T1, RECOMP_NO_HELD_PC);
        for (uint32_t* sink : state->ops.repeat_pc_sinks) {
            if (sink == nullptr) continue;
            jit_movi(j, T2, reinterpret_cast<jit_word_t>(sink));
            jit_str_i(j, T2, T1);
        }
        jit_movi(j, T1, RECOMP_NO_HELD_PC);
        jit_stxi_i(j, static_cast<jit_word_t>(offsetof(recomp_state, held_pc)), RECOMP_REG_STATE, T1);
        jit_patch(j, none);
    }
    if (hook) {
        if (!cop2) {
            jit_ldxi_ui(j, T1, RECOMP_REG_STATE, key_id);
            jit_stxi_i(j, saved + 32, JIT_FP, T1);
        }
        jit_ldxi_ui(j, T1, RECOMP_REG_STATE, epoch);
        jit_stxi_i(j, saved + 36, JIT_FP, T1);
        // The key words through one base register, two at a time: every callback pays for them.
        if (key_words) jit_movi(j, T2, reinterpret_cast<jit_word_t>(state->ops.repeat_key));
        for (uint32_t k = 0; k < key_words; k += 2) {
            const auto at = static_cast<jit_int32_t>(4 * k);
            if (k + 1 < key_words) {
                jit_ldxi_l(j, T1, T2, at);
                jit_stxi_l(j, saved + 40 + at, JIT_FP, T1);
            } else {
                jit_ldxi_ui(j, T1, T2, at);
                jit_stxi_i(j, saved + 40 + at, JIT_FP, T1);
            }
        }
    }
    recomp_update_cycle_counter_before_c(j, T1);
    jit_getarg(j, T1, a_fn);
    jit_getarg(j, T2, a_arg);
    jit_prepare(j);
    jit_pushargr(j, RECOMP_REG_STATE);
    jit_pushargr(j, T2);
    jit_finishr(j, T1);
    // Host code ran: no loop passes its entry check again without making it whole.
    jit_movi(j, T1, 1);
    jit_stxi_i(j, static_cast<jit_word_t>(offsetof(recomp_state, loop_hit_pc)), RECOMP_REG_STATE, T1);
    if (hook && cop2) {
        // The name stands unless the entries were forgotten.
        jit_ldxi_ui(j, T1, RECOMP_REG_STATE, epoch);
        jit_ldxi_ui(j, T2, JIT_FP, saved + 36);
        jit_node_t* same = jit_beqr(j, T1, T2);
        jit_movi(j, T1, static_cast<jit_word_t>(RECOMP_KEY_ID_NONE));
        jit_stxi_i(j, key_id, RECOMP_REG_STATE, T1);
        jit_patch(j, same);
    } else if (hook) {
        std::vector<jit_node_t*> changed;
        jit_ldxi_ui(j, T1, RECOMP_REG_STATE, epoch);
        jit_ldxi_ui(j, T2, JIT_FP, saved + 36);
        changed.push_back(jit_bner(j, T1, T2));
        // A5 is free until it is restored below.
        if (key_words) jit_movi(j, JIT_A5, reinterpret_cast<jit_word_t>(state->ops.repeat_key));
        for (uint32_t k = 0; k < key_words; k += 2) {
            const auto at = static_cast<jit_int32_t>(4 * k);
            if (k + 1 < key_words) {
                jit_ldxi_l(j, T1, JIT_A5, at);
                jit_ldxi_l(j, T2, JIT_FP, saved + 40 + at);
            } else {
                jit_ldxi_ui(j, T1, JIT_A5, at);
                jit_ldxi_ui(j, T2, JIT_FP, saved + 40 + at);
            }
            changed.push_back(jit_bner(j, T1, T2));
        }
        jit_ldxi_ui(j, T1, JIT_FP, saved + 32);
        jit_node_t* named = jit_jmpi(j);
        for (jit_node_t* n : changed)
            jit_patch(j, n);
        jit_movi(j, T1, static_cast<jit_word_t>(RECOMP_KEY_ID_NONE));
        jit_patch(j, named);
        jit_stxi_i(j, key_id, RECOMP_REG_STATE, T1);
    }
    recomp_update_cycle_counter_after_c(j, T1);
    jit_ldxi_l(j, T1, JIT_FP, saved);
    jit_ldxi_l(j, T2, JIT_FP, saved + 8);
    jit_ldxi_l(j, JIT_A4, JIT_FP, saved + 16);
    jit_ldxi_l(j, JIT_A5, JIT_FP, saved + 24);
    jit_retr(j, RECOMP_REG_CYCLES);
    jit_epilog(j);

    uint32_t size = 0;
    void* code = recomp_emit_code(state, blk, j, &size);
    if (!code) return false;
    (cop2 ? state->c_wrapper_cop2 : state->c_wrapper) = code;
    blk->function = code;
    state->c_wrappers[0] = reinterpret_cast<void*>(recomp_rw_cb);
    state->c_wrappers[1] = reinterpret_cast<void*>(recomp_rw_generic_cb);
    state->c_wrappers[2] = reinterpret_cast<void*>(recomp_mfc_cb);
    state->c_wrappers[3] = reinterpret_cast<void*>(recomp_mtc_cb);
    state->c_wrappers[4] = reinterpret_cast<void*>(recomp_cp_cb);
    jit_clear_state(j);
    return true;
}

void release_state(recomp_state* state, bool pool_claimed) {
    if (state->block_cache) recomp_free_block_cache(state->block_cache);
    state->block_cache = nullptr;
    recomp_links_release(state);
    if (state->dispatcher) recomp_free_block(state, state->dispatcher);
    if (state->c_wrapper_block) recomp_free_block(state, state->c_wrapper_block);
    if (state->c_wrapper_cop2_block) recomp_free_block(state, state->c_wrapper_cop2_block);
    recomp_free_cstate(state->compiler_state);
    recomp_free(nullptr, MEM_RECOMP, recomp_state_size(state->lut_is_32bit), state);
    recomp_jit_release();
    if (pool_claimed) recomp_code_pool_release();
}

} // namespace

recomp_state* recomp_init(const char* name, const recomp_memory_region* maps, size_t nb_maps,
                          const recomp_ops* ops) {
    if (!ops || !ops->cop2_operation || !ops->enable_ram) {
        recomp_pr_err("Missing callbacks in recomp_ops structure\n");
        return nullptr;
    }

    tlsf_t pool = nullptr;
    bool lut_is_32bit = false;
    bool pool_claimed = false;
    if (map_has_code_buffer(maps, nb_maps)) {
        bool created = false;
        pool = recomp_code_pool_claim(&maps[RECOMP_MAP_CODE_BUFFER], &created);
        if (!pool) {
            recomp_pr_err("Unable to initialize code buffer\n");
            return nullptr;
        }
        pool_claimed = true;
        const recomp_memory_region& buf = maps[RECOMP_MAP_CODE_BUFFER];
        uint64_t end = reinterpret_cast<uintptr_t>(buf.address) + static_cast<uint64_t>(buf.length);
        lut_is_32bit = created && end <= (1ull << 32);
    }

    recomp_jit_claim(name);

    size_t size = recomp_state_size(lut_is_32bit);
    auto* state = static_cast<recomp_state*>(recomp_calloc(nullptr, MEM_RECOMP, size));
    if (!state) {
        recomp_jit_release();
        if (pool_claimed) recomp_code_pool_release();
        return nullptr;
    }
    state->code_pool = pool;
    state->lut_is_32bit = lut_is_32bit;
    state->load_result_direct = 0xff;
    state->cycles_per_opcode = 2;
    state->repeat_epoch = 1; // the zeroed table's entries belong to epoch 0
    state->next_key_id = 1;  // and hold name 0, which no key gets
    state->key_id = RECOMP_KEY_ID_NONE;
    state->key_named = ops->block_boundary && ops->repeat_key && ops->repeat_key_words &&
                       !key_in_guest_memory(maps, nb_maps, ops);
    state->checks_outside_guest_memory =
        !key_in_guest_memory(maps, nb_maps, ops) && !sinks_in_guest_memory(maps, nb_maps, ops);
    state->loop_hit_pc = 1;
    std::fill(std::begin(state->replay_hints), std::end(state->replay_hints), &state->replay_entries[0]);
    std::fill(std::begin(state->link_hints), std::end(state->link_hints), &state->repeat_entries[0]);
    state->link_hint_none.pc = 1; // no link's target: links leave only to word addresses
    state->hint_sink = &state->replay_entries[0];
    state->hint_to_fill = &state->hint_sink;
    state->defer_calls = state->key_named && !ops->unlinked_exits;
    state->replay_stamp = 1;
    state->held_pc = RECOMP_NO_HELD_PC;
    state->hold_pc = ops->block_boundary && !sinks_in_guest_memory(maps, nb_maps, ops);
    recomp_drop_return_stack(state);
    state->inline_watch.words = recomp_watch_no_word;
    state->maps = maps;
    state->nb_maps = static_cast<uint32_t>(nb_maps);
    state->ops = *ops;

    state->block_cache = recomp_blockcache_init(state);
    if (state->block_cache) state->compiler_state = recomp_create_cstate(state);
    if (!state->block_cache || !state->compiler_state || !recomp_links_init(state)) {
        release_state(state, pool_claimed);
        return nullptr;
    }

    compute_region_offsets(state);

    if (!generate_dispatcher(state)) {
        recomp_pr_err("Unable to compile dispatcher: Out of memory\n");
        release_state(state, pool_claimed);
        return nullptr;
    }
    if (!generate_wrapper(state, false) || !generate_wrapper(state, true)) {
        recomp_pr_err("Unable to compile wrapper: Out of memory\n");
        release_state(state, pool_claimed);
        return nullptr;
    }
    report_memory_map(state);
    return state;
}

void recomp_destroy(recomp_state* state) {
    if (!state) return;
    // The final usage report: an epoch is a count's top four bits, so none equals this one.
    state->last_reported_epoch = ~0u;
    recomp_report_mem_usage(state);
    release_state(state, state->code_pool != nullptr);
}

void recomp_set_cycles_per_opcode(recomp_state* state, uint32_t cycles) {
    if (state->cycles_per_opcode == cycles) return;
    // Compiled code has the per-instruction charge built in.
    state->cycles_per_opcode = cycles;
    recomp_invalidate_all(state);
    recomp_free_all_blocks(state->block_cache);
}

int recomp_set_cop2_quiet_moves(recomp_state* state, const uint32_t quiet[4]) {
    uint32_t* now = state->ops.cop2_quiet_moves;
    if (std::equal(quiet, quiet + 4, now)) return 0;
    if (state->in_execute) return -RECOMP_EBUSY;
    std::copy(quiet, quiet + 4, now);
    recomp_invalidate_all(state);
    recomp_free_all_blocks(state->block_cache);
    return 0;
}

void recomp_set_unsafe_opt_flags(recomp_state* state, uint32_t flags) {
    bool changed = (state->unsafe_opt_flags ^ flags) & RECOMP_UNSAFE_NO_INVALIDATE;
    state->unsafe_opt_flags = flags;
    if (changed) recomp_invalidate_all(state);
}

void recomp_free_opcode_list(recomp_state* state, opcode* list) {
    if (!list) return;
    uint16_t count = opcode_list_count(list);
    recomp_free(state, MEM_IR, 4 + sizeof(opcode) * count, reinterpret_cast<unsigned char*>(list) - 4);
}

void recomp_free_block_code(recomp_state* state, block* blk) {
    recomp_links_drop_source(state, blk);
    // Without a code pool the emission layer owns the code and releases it with the state.
    if (blk->jit_state) jit_destroy_state(blk->jit_state);
    blk->jit_state = nullptr;
    if (!blk->function) return;
    if (state->code_pool) tlsf_free(state->code_pool, blk->function);
    recomp_unregister(MEM_CODE, blk->code_size);
    blk->function = nullptr;
    blk->code_size = 0;
}

void recomp_free_block(recomp_state* state, block* blk) {
    recomp_unregister(MEM_MIPS, 4u * blk->nb_ops);
    if (!(blk->flags & BLOCK_NO_OPCODE_LIST)) {
        recomp_free_opcode_list(state, blk->opcode_list);
        blk->opcode_list = nullptr;
        blk->flags |= BLOCK_NO_OPCODE_LIST;
    }
    recomp_free_block_code(state, blk);
    recomp_free(state, MEM_IR, sizeof(block), blk);
}

bool recomp_block_is_fully_tagged(const block* blk) {
    if (!blk->opcode_list) return false;
    for (uint32_t i = 0; i < blk->nb_ops; ++i) {
        const opcode* op = &blk->opcode_list[i];
        if (should_emulate(op)) return false;
        if (opcode_is_io(op->c) && !(op->flags & OP_FLAG_IO_MODE_MASK)) return false;
    }
    return true;
}

block* recomp_scan_block(recomp_state* state, uint32_t pc, int* error) {
    *error = 0;
    recomp_map_resolution r;
    if ((pc & 3) || !recomp_resolve_map(state, kunseg(pc), &r)) {
        *error = -RECOMP_EFAULT;
        return nullptr;
    }
    // The scan never reads past the end of the entry the pc lies in.
    uint32_t limit = r.avail / 4;
    if (limit > RECOMP_BLOCK_MAX_OPS) limit = RECOMP_BLOCK_MAX_OPS;
    const auto* code = reinterpret_cast<const uint32_t*>(r.host);
    uint32_t len = recomp_get_mips_block_len(code, limit);
    if (!len) {
        *error = -RECOMP_EFAULT;
        return nullptr;
    }

    auto* blk = static_cast<block*>(recomp_calloc(state, MEM_IR, sizeof(block)));
    if (!blk) {
        recomp_pr_err("Unable to recompile block: Out of memory\n");
        *error = -RECOMP_ENOMEM;
        return nullptr;
    }
    blk->opcode_list = recomp_disassemble(state, code, pc, static_cast<uint16_t>(len));
    if (!blk->opcode_list) {
        recomp_free(state, MEM_IR, sizeof(block), blk);
        recomp_pr_err("Unable to allocate memory\n");
        *error = -RECOMP_ENOMEM;
        return nullptr;
    }
    blk->pc = pc;
    blk->code = code;
    blk->precompile_date = state->current_cycle_count;
    blk->nb_ops = static_cast<uint16_t>(len);
    recomp_register(MEM_MIPS, 4u * blk->nb_ops);
    return blk;
}

block* recomp_get_block(recomp_state* state, uint32_t pc) {
    block_cache* cache = state->block_cache;
    block* blk = recomp_find_block(cache, pc);
    if (blk) {
        if (!recomp_block_is_outdated(state, blk)) return blk;
        recomp_reclaim_block(cache, blk);
    }

    int error = 0;
    blk = recomp_scan_block(state, pc, &error);
    if (!blk) {
        if (error == -RECOMP_EFAULT) {
            recomp_unfetchable(state, pc);
            return nullptr;
        }
        recomp_pr_err("Unable to recompile block at PC 0x%08x\n", pc);
        if (recomp_begin_fallback(state, RECOMP_FALLBACK_JIT_COMPILE_FAILURE, pc, -RECOMP_ENOMEM)) {
            state->current_fallback_reason = 0;
            recomp_add_exit_flags(state, RECOMP_EXIT_NOMEM);
        }
        return nullptr;
    }

    const uint16_t scanned = blk->nb_ops;
    recomp_optimize(state, blk);
    // The optimiser may end the block earlier than the scan did (after a load read in its delay).
    if (blk->nb_ops < scanned) recomp_unregister(MEM_MIPS, 4u * (scanned - blk->nb_ops));

    if (recomp_block_is_fully_tagged(blk)) blk->flags |= BLOCK_FULLY_TAGGED;

    blk->hash = recomp_calculate_block_hash(blk);
    if (recomp_pc_owns_entry(state, pc))
        lut_write(state, lut_offset(kunseg(pc)),
                  (blk->flags & BLOCK_IS_MEMSET) ? state->memset_entry : state->slow_path_stub);
    recomp_register_block(cache, blk);
    return blk;
}

uint32_t recomp_run_interpreter(recomp_state* state, uint32_t pc, uint32_t target_cycle_count) {
    state->exit_flags = 0;
    state->target_cycle_count = target_cycle_count;
    state->next_pc = pc;
    while (state->current_cycle_count < state->target_cycle_count && !state->exit_flags) {
        block* blk = recomp_get_block(state, pc);
        if (!blk) break;
        pc = recomp_emulate_block(state, blk, pc);
        state->next_pc = pc;
    }
    recomp_report_mem_usage(state);
    return pc;
}

recomp_interpreter_result recomp_interpret_block(recomp_state* state, uint32_t pc) {
    recomp_interpreter_result result{};
    state->exit_flags = 0;
    state->next_pc = pc;
    uint32_t before = state->current_cycle_count;
    block* blk = recomp_get_block(state, pc);
    if (blk) {
        result.ran = true;
        pc = recomp_emulate_block(state, blk, pc);
        state->next_pc = pc;
    } else {
        pc = state->next_pc;
    }
    result.next_pc = pc;
    result.exit_flags = state->exit_flags;
    result.cycles = state->current_cycle_count - before;
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Emission and compilation.

void* recomp_emit_code(recomp_state* state, block* blk, jit_state* jit, uint32_t* size) {
    jit_realize(jit);
    jit_set_data(jit, nullptr, 0, JIT_DISABLE_DATA | JIT_DISABLE_NOTE);
    void* pooled = nullptr;
    jit_word_t bound = 0;
    if (state->code_pool) {
        jit_get_code(jit, &bound);
        pooled = tlsf_malloc(state->code_pool, static_cast<size_t>(bound));
        if (!pooled) {
            recomp_pr_info("Running out of code space. Cleaning block cache...\n");
            recomp_remove_outdated_blocks(state->block_cache, blk);
            pooled = tlsf_malloc(state->code_pool, static_cast<size_t>(bound));
            if (!pooled) {
                recomp_pr_err("Could not alloc even after removing old blocks!\n");
                return nullptr;
            }
        }
        jit_set_code(jit, pooled, bound);
    }
    void* code = jit_emit(jit);
    if (!code) {
        if (pooled) tlsf_free(state->code_pool, pooled);
        return nullptr;
    }
    jit_word_t length = 0;
    jit_get_code(jit, &length);
    *size = static_cast<uint32_t>(length);
    recomp_register(MEM_CODE, *size);
    // Shrinking keeps the code where it was emitted.
    if (pooled) tlsf_realloc(state->code_pool, pooled, *size);
    blk->code_size = *size;
    if (state->ops.code_emitted) state->ops.code_emitted(code, *size);
    return code;
}

int recomp_compile_block(compiler_state* cs, block* blk) {
    recomp_state* state = cs->state;
    if (!blk->opcode_list || (blk->flags & BLOCK_NO_OPCODE_LIST)) return -RECOMP_EINVAL;
    bool fully_tagged = recomp_block_is_fully_tagged(blk);
    if (fully_tagged) blk->flags |= BLOCK_FULLY_TAGGED;

    jit_state_t* j = jit_new_state();
    if (!j) return -RECOMP_ENOMEM;
    recomp_detect_idle(blk);

    jit_state* old_state = blk->jit_state;
    void* old_function = blk->function;
    uint32_t old_size = blk->code_size;
    blk->jit_state = j;

    recomp_cstate_begin_block(cs, j);
    if (blk->flags & BLOCK_PRELOAD_PC) recomp_preload_pc(cs->reg_cache, j);
    jit_name(j, "block");
    jit_prolog(j);
    jit_tramp(j, kFrameSize);
    jit_node_t* start = jit_label(j);
    cs->block_start = start;

    for (uint32_t i = 0; i < blk->nb_ops;)
        i += recomp_rec_opcode(cs, blk, i);
    recomp_emit_fall_through(cs, blk);

    for (uint32_t k = 0; k < cs->nb_local_branches; ++k) {
        const recomp_local_branch& lb = cs->local_branches[k];
        if (lb.target == 0) {
            jit_patch_at(j, lb.branch, start);
            continue;
        }
        jit_node_t* label = nullptr;
        for (uint32_t t = 0; t < cs->nb_targets && !label; ++t)
            if (cs->targets[t].offset == lb.target) label = cs->targets[t].label;
        if (label)
            jit_patch_at(j, lb.branch, label);
        else
            recomp_pr_err("Unable to find branch target\n");
    }
    jit_ret(j);
    // The paths the emitter set out of line (every one ends in a jump) go after the block's own code.
    jit_cold_place(j);
    jit_epilog(j);

    uint32_t size = 0;
    // A block whose emission failed (a list of the compiler's full, no register left, a loop entry or a
    // fast body it could not build) is not emitted: it runs in the interpreter instead.
    if (cs->reg_cache->failed) cs->error = -RECOMP_ENOMEM;
    void* code = cs->error ? nullptr : recomp_emit_code(state, blk, j, &size);
    if (!code) {
        recomp_pr_err("Unable to compile block!\n");
        blk->jit_state = old_state;
        blk->code_size = old_size;
        jit_destroy_state(j);
        return -RECOMP_ENOMEM;
    }

    // Entries that led into the previous code of this block are emptied before it is released, and the
    // links of that code forgotten; the links of the new code lead where the entries lead (its own entries
    // are written below, which points the links to them).
    if (old_function) recomp_remove_from_code_lut(state->block_cache, blk);
    recomp_links_drop_source(state, blk);
    for (uint32_t k = 0; k < cs->nb_link_sites; ++k) {
        const recomp_link_site_node& site = cs->link_sites[k];
        auto* after = static_cast<uint8_t*>(jit_address(j, site.after_jump));
        if (after) recomp_link_add(state, blk, after - 4, site.target_index);
    }
    blk->function = code;
    blk->flags &= static_cast<uint8_t>(~BLOCK_SHOULD_RECOMPILE);

    // Branch targets inside the block get their own entries; a block built at such an address is
    // superseded. A target that is the delay slot of the guest branch before it (the return point of
    // an interpreted branch whose own delay slot is a branch) is left to a block of its own: this
    // block's records from there were optimised as a delay slot and what follows it. So is a target
    // whose record is not the instruction at its address (the second of two records that traded
    // places).
    for (uint32_t t = 0; t < cs->nb_targets; ++t) {
        uint32_t offset = cs->targets[t].offset;
        uint32_t before = 0;
        if (offset) std::memcpy(&before, blk->code + offset - 1, 4);
        if (!offset || has_delay_slot(before) || !recomp_can_enter_at(blk, offset)) {
            cs->targets[t].offset = 0;
            continue;
        }
        // Only a target that owns its entry is served from here; one of another view keeps its own block.
        if (!recomp_pc_owns_entry(state, blk->pc + 4 * offset)) continue;
        block* other = recomp_find_block(state->block_cache, blk->pc + 4 * offset);
        if (other && other != blk) recomp_reclaim_block(state->block_cache, other);
    }
    if (recomp_pc_owns_entry(state, blk->pc)) lut_write(state, lut_offset(kunseg(blk->pc)), code);
    for (uint32_t t = 0; t < cs->nb_targets; ++t) {
        uint32_t offset = cs->targets[t].offset;
        uint32_t pc = blk->pc + 4 * offset;
        if (!offset || !recomp_pc_owns_entry(state, pc)) continue;
        lut_write(state, lut_offset(kunseg(pc)), jit_address(j, cs->targets[t].label));
    }
    jit_clear_state(j);

    if (fully_tagged) {
        recomp_free_opcode_list(state, blk->opcode_list);
        blk->opcode_list = nullptr;
        blk->flags |= BLOCK_NO_OPCODE_LIST;
    }
    if (old_state) {
        jit_destroy_state(old_state);
        if (state->code_pool && old_function) tlsf_free(state->code_pool, old_function);
        recomp_unregister(MEM_CODE, old_size);
    }
    state->stats.blocks_compiled++;
    state->stats.opcodes_compiled += blk->nb_ops;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// The dispatcher's C side.

void* get_next_block_func(recomp_state* state, uint32_t pc) {
    state->stats.slow_path_calls++;
    if (recomp_pc_owns_entry(state, pc)) {
        void* entry = lut_read(state, lut_offset(kunseg(pc)));
        if (entry && entry != state->slow_path_stub && entry != state->memset_entry) {
            state->next_pc = pc;
            return entry;
        }
    }

    block* blk = recomp_get_block(state, pc);
    if (!blk) {
        state->next_pc = pc;
        return nullptr;
    }
    if (recomp_observed_block_unsupported(state, blk)) {
        recomp_add_exit_flags(state, RECOMP_EXIT_OBSERVER_UNSUPPORTED);
        state->next_pc = pc;
        return nullptr;
    }
    if (blk->flags & BLOCK_IS_MEMSET) {
        state->next_pc = pc;
        return state->memset_entry;
    }

    uint8_t kind = blk->flags & (BLOCK_NEVER_COMPILE | BLOCK_SHOULD_RECOMPILE | BLOCK_IS_DEAD);
    if (kind == BLOCK_SHOULD_RECOMPILE && !(blk->flags & BLOCK_NO_OPCODE_LIST)) {
        int err = recomp_compile_block(state->compiler_state, blk);
        if (err) {
            state->next_pc = recomp_fallback_block(state, blk, pc, RECOMP_FALLBACK_JIT_COMPILE_FAILURE, err);
            return nullptr;
        }
    }
    if (blk->function) {
        state->next_pc = pc;
        return blk->function;
    }
    if (blk->flags & BLOCK_NEVER_COMPILE) {
        state->next_pc = recomp_fallback_block(state, blk, pc, RECOMP_FALLBACK_SELF_MODIFYING_CODE, 0);
        return nullptr;
    }
    int err = recomp_compile_block(state->compiler_state, blk);
    if (err) {
        state->next_pc = recomp_fallback_block(state, blk, pc, RECOMP_FALLBACK_JIT_COMPILE_FAILURE, err);
        return nullptr;
    }
    state->next_pc = pc;
    return blk->function;
}

bool recomp_run_block_boundary(recomp_state* state, uint32_t pc) {
    recomp_make_deferred_writes(state);
    recomp_fold_loop_entries(state);
    uint32_t new_pc = pc;
    state->stats.boundary_calls++;
    int result = state->ops.block_boundary(state, pc, &new_pc, state->ops.block_boundary_user);
    recomp_rekey(state);
    if (result == RECOMP_BOUNDARY_CONTINUE) return true;
    if (result == RECOMP_BOUNDARY_REDIRECT) {
        state->next_pc = new_pc;
        return false;
    }
    state->next_pc = pc;
    recomp_add_exit_flags(state, RECOMP_EXIT_BLOCK_BOUNDARY);
    return false;
}

uint32_t recomp_memset_entry_cb(recomp_state* state, uint32_t pc) {
    int64_t cost = recomp_memset(state);
    if (cost != RECOMP_MEMSET_DECLINED) {
        state->current_cycle_count += static_cast<uint32_t>(cost);
        return state->regs.gpr[31];
    }
    // The range is not plain memory of one entry: the guest's own loop runs in the interpreter.
    block* blk = recomp_get_block(state, pc);
    if (!blk) return pc;
    return recomp_fallback_block(state, blk, pc, RECOMP_FALLBACK_SELF_MODIFYING_CODE, 0);
}

uint32_t recomp_check_load_delay_cb(recomp_state* state, uint32_t pc, uint32_t reg) {
    return recomp_check_load_delay(state, pc, static_cast<uint8_t>(reg));
}
