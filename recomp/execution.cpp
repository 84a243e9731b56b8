// Execution bookkeeping: error lines, exit flags, cycle counts, the repeatable-entry tables with their key
// names and pair memos, statistics, fallback admission, the memory usage report and the run itself.
#include "interpreter.h"
#include "memmanager.h"
#include "recomp-private.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void recomp_pr_err(const char* fmt, ...) {
    bool tty = isatty(2);
    if (tty) std::fputs("\x1b[01;31m", stderr);
    std::fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (tty) std::fputs("\x1b[0m", stderr);
}

// Informational lines (the memory-map verdict, the 32-bit lookup table, the usage report, the cleaning of
// the block cache) go to standard output, whole, each flushed at once so that none is lost or reordered
// against the error lines.
void recomp_pr_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

uint32_t recomp_exit_flags(recomp_state* state) {
    return state->exit_flags;
}

uint32_t recomp_exception_branch_pc(const recomp_state* state) {
    return state->exception_branch_pc;
}

uint32_t recomp_exception_resume_pc(const recomp_state* state) {
    return state->exception_resume_pc;
}

uint32_t recomp_access_pc(const recomp_state* state) {
    return state->access_pc;
}

void recomp_set_exit_flags(recomp_state* state, uint32_t flags) {
    if (flags) recomp_add_exit_flags(state, flags);
}

recomp_registers* recomp_get_registers(recomp_state* state) {
    return &state->regs;
}

uint32_t* recomp_inline_gates(recomp_state* state) {
    return state->inline_gates;
}

uint8_t recomp_watch_no_word[(0x80000 + 0x100) / 8] = {};

recomp_inline_watch* recomp_get_inline_watch(recomp_state* state) {
    return &state->inline_watch;
}

void recomp_mark_repeatable_entry(recomp_state* state, uint32_t pc, uint32_t ra) {
    recomp_mark_replayable_entry(state, pc, ra, state->ops.repeat_key, nullptr);
}

namespace {

uint32_t key_words_of(const recomp_state* state, const uint32_t* key) {
    return key ? std::min<uint32_t>(state->ops.repeat_key_words, RECOMP_REPEAT_KEY_WORDS) : 0;
}

// An entry of the second table may change: every pair's memo is made again before its next use.
void recomp_replay_changed(recomp_state* state) {
    if (++state->replay_stamp == 0) {
        // After 2^32 - 1 changes a memo's stamp would be current again: every memo gets the stamp (0) that
        // never is.
        for (recomp_pair_memo& memo : state->pair_memos)
            memo.stamp = 0;
        state->replay_stamp = 1;
    }
}

// Every table starts over in a new epoch: no entry, no name.
void restart_tables(recomp_state* state) {
    std::memset(state->repeat_entries, 0, sizeof state->repeat_entries);
    std::memset(state->replay_entries, 0, sizeof state->replay_entries);
    recomp_replay_changed(state);
    std::memset(state->key_names, 0, sizeof state->key_names);
    state->next_key_id = 1;
    if (++state->repeat_epoch == 0) state->repeat_epoch = 1;
    state->key_id = RECOMP_KEY_ID_NONE;
    std::memset(state->link_hint_refills, 0, sizeof state->link_hint_refills);
}

} // namespace

recomp_pair_memo* recomp_fill_pair_memo(recomp_state* state) {
    // A memo held back may be the one made here: its writes come before the call's, which stays held.
    recomp_make_held_writes(&state->held_pair);
    recomp_replay_entry* call = state->deferred;
    recomp_replay_entry* ret = *state->hint_to_fill;
    const auto cell = static_cast<uint32_t>(state->hint_to_fill - state->replay_hints);
    recomp_pair_memo& memo = state->pair_memos[cell & (RECOMP_PAIR_MEMOS - 1)];
    memo.call = call;
    memo.ret = ret;
    memo.stamp = state->replay_stamp;
    memo.kept = 0;
    memo.merged.head = ret->head;
    recomp_replay& out = memo.merged.replay;
    out.conditions = 0;
    out.writes = 0;
    // A kept memo stands for the return's check of the key as well: the key is the call's after-key while the
    // call is held back.
    if (ret->head.key_id != call->head.key_id_after) return &memo;
    const recomp_replay& c = call->replay;
    const recomp_replay& r = ret->replay;
    // The value the call leaves at an address it writes (its last write there), null when it writes none.
    const auto callWrite = [&](const uint32_t* at) -> const uint32_t* {
        const uint32_t* found = nullptr;
        for (uint32_t i = c.conditions; i < c.conditions + c.writes; ++i)
            if (c.words[i].address == at) found = &c.words[i].value;
        return found;
    };
    recomp_replay_word conditions[RECOMP_REPLAY_WORDS];
    uint32_t nconditions = 0;
    for (uint32_t i = 0; i < r.conditions; ++i) {
        if (const uint32_t* written = callWrite(r.words[i].address)) {
            if (*written != r.words[i].value) return &memo; // the return misses after this call
            continue;
        }
        conditions[nconditions++] = r.words[i];
    }
    // Every word either writes, with its last value, in the order of first writes.
    recomp_replay_word writes[2 * RECOMP_REPLAY_WORDS];
    uint32_t nwrites = 0;
    const auto write = [&](const recomp_replay_word& w) {
        for (uint32_t k = 0; k < nwrites; ++k)
            if (writes[k].address == w.address) {
                writes[k].value = w.value;
                return;
            }
        writes[nwrites++] = w;
    };
    for (uint32_t i = c.conditions; i < c.conditions + c.writes; ++i)
        write(c.words[i]);
    for (uint32_t i = r.conditions; i < r.conditions + r.writes; ++i)
        write(r.words[i]);
    // A key word that ends as the call found it needs no write: the call's name stood for that value.
    const uint32_t* key = state->ops.repeat_key;
    const uint32_t key_words = key ? std::min<uint32_t>(state->ops.repeat_key_words, RECOMP_REPEAT_KEY_WORDS) : 0;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < nwrites; ++k) {
        const uint32_t* at = writes[k].address;
        if (at >= key && at < key + key_words && writes[k].value == call->head.key[at - key]) continue;
        writes[kept++] = writes[k];
    }
    if (nconditions + kept > RECOMP_REPLAY_WORDS) return &memo;
    std::copy_n(conditions, nconditions, out.words);
    std::copy_n(writes, kept, out.words + nconditions);
    out.conditions = nconditions;
    out.writes = kept;
    memo.kept = 1;
    if (nconditions <= RECOMP_PAIR_FAST_CONDITIONS && kept <= RECOMP_PAIR_FAST_WRITES) {
        // The dispatcher compares and writes a fixed number of words without a test of a count: the rest
        // compare and write the pad word, which only they write, always with 0.
        const recomp_replay_word pad{&state->replay_pad_word, 0};
        std::fill(out.words + nconditions, out.words + RECOMP_PAIR_FAST_CONDITIONS, pad);
        std::copy_n(writes, kept, out.words + RECOMP_PAIR_FAST_CONDITIONS);
        std::fill(out.words + RECOMP_PAIR_FAST_CONDITIONS + kept,
                  out.words + RECOMP_PAIR_FAST_CONDITIONS + RECOMP_PAIR_FAST_WRITES, pad);
        out.conditions = RECOMP_PAIR_FAST_CONDITIONS;
        out.writes = RECOMP_PAIR_FAST_WRITES;
        memo.kept = nconditions == 0 ? 2 : 3;
    }
    return &memo;
}

uint32_t recomp_key_id(recomp_state* state, const uint32_t* key) {
    const uint32_t words = key_words_of(state, key);
    uint32_t h = state->repeat_epoch * 0x9E3779B1u;
    for (uint32_t k = 0; k < words; ++k)
        h = (h ^ key[k]) * 0x9E3779B1u;
    recomp_key_name& name = state->key_names[(h >> 20) & (RECOMP_KEY_NAMES - 1)];
    if (name.id != 0 && name.epoch == state->repeat_epoch && std::equal(key, key + words, name.key)) return name.id;
    // A name pushed out of its slot is never given again: its entries stay unreachable (the key gets a new
    // name), so no name ever stands for two keys.
    if (state->next_key_id == RECOMP_KEY_ID_NONE) restart_tables(state);
    name = recomp_key_name{state->repeat_epoch, state->next_key_id++, {}};
    std::copy_n(key, words, name.key);
    return name.id;
}

void recomp_rekey(recomp_state* state) {
    if (state->key_named) state->key_id = recomp_key_id(state, state->ops.repeat_key);
}

void recomp_mark_replayable_entry(recomp_state* state, uint32_t pc, uint32_t ra, const uint32_t* key_at_entry,
                                  const recomp_replay* replay) {
    if (recomp_is_host_service(state, pc)) return; // always reaches the hook
    const bool words = replay && (replay->conditions || replay->writes);
    if (words && replay->conditions + replay->writes > RECOMP_REPLAY_WORDS) return; // not a replay: no mark
    const uint32_t key_words = key_words_of(state, key_at_entry);
    recomp_repeat_entry head = {pc, ra, 0, state->inline_gates[1], {}, 0, 0};
    std::copy_n(key_at_entry, key_words, head.key);
    // The key the entry leaves: the one it began with, with the writes that land on key words.
    uint32_t after[RECOMP_REPEAT_KEY_WORDS] = {};
    std::copy_n(head.key, key_words, after);
    bool rekeyed = false;
    if (words) {
        const uint32_t* key = state->ops.repeat_key;
        for (uint32_t i = replay->conditions; i < replay->conditions + replay->writes; ++i) {
            const uint32_t* at = replay->words[i].address;
            if (key && at >= key && at < key + key_words) {
                after[at - key] = replay->words[i].value;
                rekeyed = true;
            }
        }
    }
    const uint32_t epoch = state->repeat_epoch;
    if (state->key_named) {
        head.key_id = recomp_key_id(state, key_at_entry ? head.key : nullptr);
        head.key_id_after = rekeyed ? recomp_key_id(state, after) : head.key_id;
        if (state->repeat_epoch != epoch) return; // naming started the tables over: the names are gone
    }
    head.epoch = epoch;
    const bool named = state->key_named;
    recomp_repeat_entry& first =
        state->repeat_entries[recomp_repeat_slot(pc, ra, named ? head.key_id : head.key[0])];
    auto to_second = [&](const recomp_repeat_entry& entry, const recomp_replay& words_of) {
        recomp_replay_changed(state);
        recomp_replay_entry& e = state->replay_entries[named ? recomp_replay_slot(entry.pc, entry.ra, &entry.key_id, 1)
                                                             : recomp_replay_slot(entry.pc, entry.ra, entry.key, key_words)];
        e.head = entry;
        e.replay.conditions = words_of.conditions;
        e.replay.writes = words_of.writes;
        std::copy_n(words_of.words, words_of.conditions + words_of.writes, e.replay.words);
    };
    if (words) {
        to_second(head, *replay);
        return;
    }
    // An entry with no words takes the first table's slot; the entry of this epoch it pushes out goes to the
    // second table, which the checks look at too (the dispatcher's head before the first, a link after it):
    // so that the blocks of a recursion, entered at one depth under several callers, do not push each other
    // out.
    const bool taken = first.epoch == state->repeat_epoch &&
                       (first.pc != pc || first.ra != ra || first.key_id != head.key_id ||
                        std::memcmp(first.key, head.key, sizeof head.key) != 0);
    if (taken) to_second(first, recomp_replay{0, 0, {}});
    first = head;
}

void recomp_forget_repeatable_entries(recomp_state* state) {
    if (++state->repeat_epoch == 0) {
        // After 2^32 epochs an old entry could match again: the tables start over.
        restart_tables(state);
    }
    recomp_rekey(state);
}

void* recomp_get_context(recomp_state* state) {
    return state->ops.context;
}

uint32_t recomp_current_cycle_count(const recomp_state* state) {
    return state->current_cycle_count;
}

void recomp_reset_cycle_count(recomp_state* state, uint32_t count) {
    state->current_cycle_count = count;
    if (state->target_cycle_count < count) state->target_cycle_count = count;
}

void recomp_set_target_cycle_count(recomp_state* state, uint32_t count) {
    if (state->exit_flags) return;
    state->target_cycle_count = count > state->current_cycle_count ? count : state->current_cycle_count;
}

recomp_execution_stats* recomp_get_execution_stats(recomp_state* state) {
    recomp_fold_loop_entries(state);
    return &state->stats;
}

void recomp_reset_execution_stats(recomp_state* state) {
    state->stats = recomp_execution_stats{};
    state->loop_entries_folded = 0;
}

const recomp_fallback_event* recomp_get_last_fallback(recomp_state* state) {
    return &state->stats.last_fallback;
}

const char* recomp_fallback_reason_name(uint32_t reason) {
    static const char* const names[RECOMP_FALLBACK_REASON_COUNT] = {
        "none",
        "self_modifying_code",
        "unsupported_control_flow",
        "jit_compile_failure",
        "load_delay_hazard",
        "unsafe_fetch",
    };
    return reason < RECOMP_FALLBACK_REASON_COUNT ? names[reason] : "invalid";
}

bool recomp_execution_is_dynarec_dominated(const recomp_state* state) {
    return state->stats.compiled_instructions > state->stats.fallback_instructions;
}

bool recomp_begin_fallback(recomp_state* state, uint32_t reason, uint32_t pc, int32_t detail) {
    recomp_execution_stats& stats = state->stats;
    stats.last_fallback = recomp_fallback_event{reason, pc, detail};
    uint32_t slot = reason < RECOMP_FALLBACK_REASON_COUNT ? reason : 0;

    if (state->ops.fallback_admission &&
        state->ops.fallback_admission(state, &stats.last_fallback, state->ops.fallback_admission_user) != 0) {
        state->next_pc = pc;
        stats.refusals++;
        if (slot) stats.refusals_by_reason[slot]++;
        recomp_add_exit_flags(state, RECOMP_EXIT_FALLBACK_REFUSED);
        return false;
    }

    state->current_fallback_reason = reason;
    stats.fallbacks++;
    if (slot) stats.fallbacks_by_reason[slot]++;
    return true;
}

void recomp_record_fallback_instruction(recomp_state* state) {
    uint32_t reason = state->current_fallback_reason;
    if (!reason) return;
    state->stats.fallback_instructions++;
    if (reason < RECOMP_FALLBACK_REASON_COUNT) state->stats.fallback_instructions_by_reason[reason]++;
}

void recomp_report_mem_usage(recomp_state* state) {
    uint32_t epoch = state->current_cycle_count >> 28;
    if (epoch == state->last_reported_epoch) return;
    recomp_pr_info("Recomp RAM usage: IR %u KiB, CODE %u KiB, MIPS %u KiB, TOTAL %u KiB, avg. IPI %f\n",
                   recomp_get_mem_usage(MEM_IR) >> 10, recomp_get_mem_usage(MEM_CODE) >> 10,
                   recomp_get_mem_usage(MEM_MIPS) >> 10, recomp_get_total_mem_usage() >> 10,
                   static_cast<double>(recomp_get_average_ipi()));
    state->last_reported_epoch = epoch;
}

uint32_t recomp_execute(recomp_state* state, uint32_t pc, uint32_t target_cycle_count) {
    using dispatcher_fn = int64_t (*)(recomp_state*, uint32_t, uint32_t, uint32_t);
    auto dispatcher = reinterpret_cast<dispatcher_fn>(state->dispatcher_entry);

    state->exit_flags = 0;
    if (target_cycle_count < state->current_cycle_count) target_cycle_count = 0xffffffffu;
    state->target_cycle_count = target_cycle_count;
    state->next_pc = pc;
    state->in_execute = 1;
    // The client may have changed its key words since the last run.
    if (state->ops.block_boundary) recomp_rekey(state);
    // Host code ran since the last run (a restore, a replay, guest code of its own): the return sites pushed
    // then are not the ones this run returns to.
    recomp_drop_return_stack(state);

    // The budget is handed to the dispatcher in slices of at most 2^30 cycles, so that the cycle
    // count generated code rebuilds after a call into C (target minus current, read as a signed
    // 32-bit value) is exact, also when a charge has taken it past the target: a budget of 2^31 or more would
    // read as negative after the first call, and the run would end its slices without ever reaching the
    // target.
    const uint64_t total = target_cycle_count - state->current_cycle_count;
    uint64_t done = 0;
    // Generated code that drops the remaining cycles (a write of the interrupt state) lowers the slice's
    // target to the current count: the run ends there, as it would within one slice.
    bool dropped = false;
    while (done < total && !state->exit_flags && !dropped) {
        uint64_t left_total = total - done;
        uint32_t slice = left_total > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left_total);
        uint32_t begin = state->current_cycle_count;
        state->target_cycle_count = begin + slice;
        int64_t left = dispatcher(state, state->next_pc, 0, slice);
        // Host code reads the client's words next.
        recomp_make_deferred_writes(state);
        dropped = state->target_cycle_count - begin < slice;
        state->current_cycle_count = state->target_cycle_count - static_cast<uint32_t>(left);
        done += static_cast<uint32_t>(state->current_cycle_count - begin);
    }
    if (!state->exit_flags && !dropped) state->target_cycle_count = target_cycle_count;
    recomp_fold_loop_entries(state);

    state->in_execute = 0;
    recomp_report_mem_usage(state);
    return state->next_pc;
}
