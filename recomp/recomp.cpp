// State lifecycle, the memory map, and the building and release of blocks.
#include "blockcache.h"
#include "interpreter.h"
#include "memmanager.h"
#include "opcode.h"
#include "optimizer.h"
#include "recomp-private.h"
#include "tlsf/tlsf.h"

#include <cstdio>

namespace {

// Process-wide count of live states and the shared code pool (engaged only when the map supplies a
// code buffer in entry 17).
uint32_t recomp_jit_claims;
uint32_t recomp_code_pool_claims;
tlsf_t recomp_code_tlsf;

void recomp_jit_claim() {
    ++recomp_jit_claims;
}
void recomp_jit_release() {
    --recomp_jit_claims;
}

bool map_has_code_buffer(const recomp_memory_region* maps, size_t nb_maps) {
    return nb_maps > RECOMP_MAP_CODE_BUFFER && maps[RECOMP_MAP_CODE_BUFFER].address &&
           maps[RECOMP_MAP_CODE_BUFFER].length;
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

void compute_region_offsets(recomp_state* state) {
    static const uint32_t roles[4] = {RECOMP_MAP_RAM, RECOMP_MAP_BIOS, RECOMP_MAP_SCRATCH, RECOMP_MAP_HW};
    bool all_zero = true;
    for (int i = 0; i < 4; ++i) {
        int64_t offset = 0;
        if (roles[i] < state->nb_maps) {
            const recomp_memory_region& m = state->maps[roles[i]];
            offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(m.address)) - static_cast<int64_t>(m.pc);
        }
        state->region_offsets[i] = offset;
        all_zero = all_zero && offset == 0;
    }

    bool mirrors = state->nb_maps > RECOMP_MAP_MIRROR3;
    if (mirrors) {
        auto* ram = static_cast<unsigned char*>(state->maps[RECOMP_MAP_RAM].address);
        for (uint32_t i = 0; i < 3; ++i)
            mirrors = mirrors && state->maps[RECOMP_MAP_MIRROR1 + i].address == ram + 0x200000 * (i + 1);
    }
    state->mirrors_mapped = mirrors;

    if (all_zero && mirrors)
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
        return w;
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
    for (uint32_t i = 0; i < len; ++i) {
        std::memcpy(&list[i].c, code + i, sizeof(uint32_t));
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
    std::memcpy(word, r.host, 4);
    return true;
}

uint32_t recomp_read_opcode(const recomp_state* state, uint32_t pc) {
    uint32_t word = 0;
    recomp_fetch_opcode(state, pc, &word);
    return word;
}

recomp_state* recomp_init(const char* name, const recomp_memory_region* maps, size_t nb_maps,
                          const recomp_ops* ops) {
    (void)name;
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

    recomp_jit_claim();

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

    state->block_cache = recomp_blockcache_init(state);
    if (!state->block_cache) {
        recomp_free(nullptr, MEM_RECOMP, size, state);
        recomp_jit_release();
        if (pool_claimed) recomp_code_pool_release();
        return nullptr;
    }

    state->maps = maps;
    state->nb_maps = static_cast<uint32_t>(nb_maps);
    state->ops = *ops;

    compute_region_offsets(state);
    return state;
}

void recomp_destroy(recomp_state* state) {
    if (!state) return;
    // Force the final usage report.
    state->current_cycle_count = ~state->current_cycle_count;
    recomp_report_mem_usage(state);

    recomp_free_block_cache(state->block_cache);
    state->block_cache = nullptr;
    if (state->dispatcher) recomp_free_block(state, state->dispatcher);
    if (state->c_wrapper_block) recomp_free_block(state, state->c_wrapper_block);

    bool pooled = state->code_pool != nullptr;
    recomp_free(nullptr, MEM_RECOMP, recomp_state_size(state->lut_is_32bit), state);
    recomp_jit_release();
    if (pooled) recomp_code_pool_release();
}

void recomp_set_cycles_per_opcode(recomp_state* state, uint32_t cycles) {
    if (state->cycles_per_opcode == cycles) return;
    // Compiled code has the per-instruction charge built in.
    state->cycles_per_opcode = cycles;
    recomp_invalidate_all(state);
    recomp_free_all_blocks(state->block_cache);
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
        switch (op_code(op->c)) {
        case OP_META_LWU:
        case OP_META_SWU:
        case OP_LB:
        case OP_LH:
        case OP_LWL:
        case OP_LW:
        case OP_LBU:
        case OP_LHU:
        case OP_LWR:
        case OP_SB:
        case OP_SH:
        case OP_SWL:
        case OP_SW:
        case OP_SWR:
        case OP_LWC2:
        case OP_SWC2:
            if (!(op->flags & OP_FLAG_IO_MODE_MASK)) return false;
            break;
        default:
            break;
        }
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

    recomp_optimize(state, blk);

    if (recomp_block_is_fully_tagged(blk)) blk->flags |= BLOCK_FULLY_TAGGED;

    blk->hash = recomp_calculate_block_hash(blk);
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
