// Compiled code: the dispatcher and its entries, block exits and exit flags, the block-boundary hook,
// lookup and compilation, recompilation after invalidation, the store observer, and the instruction
// semantics whose edge cases the generated streams rarely reach.
#include "mips_disasm.h"
#include "recomp/emitter.h"
#include "recomp/tlsf/tlsf.h"
#include "recomp_test_util.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {


// Builds the state again with the machine's (changed) callback table.
void reinit(TestMachine& m) {
    recomp_destroy(m.state);
    m.state = recomp_init("zentrix", m.maps, 9, &m.ops);
    ASSERT_NE(m.state, nullptr);
}

uint32_t exec(TestMachine& m, uint32_t pc, uint32_t budget = 1'000'000) {
    return recomp_execute(m.state, pc, m.state->current_cycle_count + budget);
}

// A block-boundary hook driven by a function of the pc (0 continue, 2 redirect, else stop).
struct Hook {
    std::function<int(uint32_t pc, uint32_t* new_pc)> decide;
    std::vector<uint32_t> seen;
    static int call(recomp_state*, uint32_t pc, uint32_t* new_pc, void* user) {
        Hook* h = static_cast<Hook*>(user);
        h->seen.push_back(pc);
        return h->decide(pc, new_pc);
    }
};

void install(TestMachine& m, Hook& h) {
    m.ops.block_boundary = Hook::call;
    m.ops.block_boundary_user = &h;
    reinit(m);
}

// ---------------------------------------------------------------------------------------------------
// recomp_execute, exit flags and cycle targets.

TEST(Compiled, RunsToBreakAndCountsEveryInstruction) {
    TestMachine m;
    m.load(kBase, {addiu(t0, zero, 5), addu(t1, t0, t0), break_(3)});
    uint32_t pc = exec(m, kBase);
    EXPECT_EQ(pc, kBase + 8);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.gpr(t1), 10u);
    EXPECT_EQ(recomp_current_cycle_count(m.state), 6u);
    EXPECT_EQ(m.state->stats.compiled_instructions, 3u);
    EXPECT_EQ(m.state->stats.compiled_entries, 1u);
    EXPECT_EQ(m.state->stats.blocks_compiled, 1u);
    EXPECT_EQ(m.state->stats.slow_path_calls, 1u);
}

// What a callback sees of compiled_instructions, counted from the start of the run it is called in.
std::vector<uint64_t> g_counted;
uint64_t g_counted_from = 0;
void note_count(recomp_state* s) {
    g_counted.push_back(s->stats.compiled_instructions - g_counted_from);
}

// Region operations that note the count at every access and otherwise reach the entry's host memory.
template <typename T>
void counted_store(recomp_state* s, uint32_t, void* host, uint32_t, T v) {
    note_count(s);
    std::memcpy(host, &v, sizeof v);
}
template <typename T>
T counted_load(recomp_state* s, uint32_t, void* host, uint32_t) {
    note_count(s);
    T v;
    std::memcpy(&v, host, sizeof v);
    return v;
}
constexpr recomp_region_ops kCountedOps = {
    counted_store<uint8_t>,  counted_store<uint16_t>, counted_store<uint32_t>, counted_load<uint8_t>,
    counted_load<uint16_t>, counted_load<uint32_t>,  counted_load<uint32_t>,  counted_store<uint32_t>,
};

// Every call compiled code makes into C sees the instructions run so far counted, the calling one with them,
// whether the call lies on the block's straight path or on a path that only sometimes runs (the region of a
// load or store found at run time outside its inline ones, a watched store the client hears of, a GTE move
// the client hears of after the value moved inline).
TEST(Compiled, EveryCallIntoCSeesTheInstructionsRunSoFar) {
    constexpr uint32_t kHw = 0x1f801000;
    struct Case {
        const char* what;
        std::vector<uint32_t> program;
        bool hw_ops, ram_ops, inline_access, placed;
        uint32_t learn_a0; // a first run learns the access's region from this base (0: no such run)
        uint32_t a0;
        uint32_t store_gate;
        std::vector<uint64_t> counted;
    };
    const Case cases[] = {
        {"a heard GTE read",
         {addiu(t1, zero, 1), addiu(t2, zero, 2), mfc2(t0, 9), break_(0)}, false, false, false, false, 0, 0, 0, {3}},
        {"a heard GTE write",
         {addiu(t1, zero, 1), mtc2(t1, 8), addiu(t2, zero, 2), mfc2(t0, 8), break_(0)}, false, false, false, false,
         0, 0, 0, {2, 4}},
        {"a heard read of a screen register after a GTE command, the client's record not kept",
         {addiu(t1, zero, 1), cop2(0x0180001), mfc2(t0, 14), break_(0)}, false, false, true, true, 0, 0, 0, {3}},
        {"a load whose region, found at run time, is the hardware's",
         {addiu(t1, zero, 1), addiu(t2, zero, 2), lw(t0, 0, a0), break_(0)}, true, false, false, false, kData, kHw,
         0, {3}},
        {"a store whose region, found at run time, is the hardware's",
         {addiu(t1, zero, 1), addiu(t2, zero, 2), sw(t1, 0, a0), break_(0)}, true, false, false, false, kData, kHw,
         0, {3}},
        {"a load of RAM through its operations while the load gate is shut",
         {addiu(t1, zero, 1), addiu(t2, zero, 2), lw(t0, 0, a0), break_(0)}, false, true, true, false, kData, kData,
         0, {3}},
        {"a store of a screen register the client hears of while the RAM store gate is watched",
         {lui(a0, 0x8010), addiu(t1, zero, 1), swc2(14, 0, a0), break_(0)}, false, true, true, true, 0, 0,
         0x80000001u, {3}},
    };
    static const recomp_inline_access kInline = {nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine m(c.hw_ops ? &kCountedOps : nullptr, false, c.ram_ops ? &kCountedOps : nullptr);
        m.ops.cop2_transfer = [](recomp_state* s, uint32_t, uint32_t) { note_count(s); };
        if (c.inline_access) m.ops.inline_access = &kInline;
        if (c.placed) m.ops.placed_store = [](recomp_state* s, uint32_t) { note_count(s); };
        reinit(m);
        recomp_inline_gates(m.state)[1] = c.store_gate;
        m.load(kBase, c.program);
        if (c.learn_a0) {
            m.gpr(a0) = c.learn_a0;
            exec(m, kBase);
            ASSERT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
            const block* blk = recomp_find_block(m.state->block_cache, kBase);
            ASSERT_NE(blk, nullptr);
            ASSERT_TRUE(blk->flags & BLOCK_SHOULD_RECOMPILE) << "the access learned its region";
        }
        m.gpr(a0) = c.a0;
        g_counted.clear();
        g_counted_from = m.state->stats.compiled_instructions;
        exec(m, kBase);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(g_counted, c.counted);
        EXPECT_EQ(m.state->stats.compiled_instructions - g_counted_from, c.program.size());
    }
}

TEST(Compiled, ALongStraightRunIsOneCompiledBlock) {
    // A block's scan has no length limit below its count: 5000 instructions before the BREAK are one block,
    // compiled once and entered once.
    TestMachine m;
    std::vector<uint32_t> words(5000, addiu(t0, t0, 1));
    words.insert(words.end(), {break_(0), jr(ra), nop()});
    m.load(kBase, words);
    EXPECT_EQ(exec(m, kBase), kBase + 4 * 5000);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.gpr(t0), 5000u);
    EXPECT_EQ(m.state->stats.blocks_compiled, 1u);
    EXPECT_EQ(m.state->stats.opcodes_compiled, 5003u);
    EXPECT_EQ(m.state->stats.slow_path_calls, 1u);
    EXPECT_EQ(m.state->stats.compiled_instructions, 5001u);
}

TEST(Compiled, ABlockThatLeavesToKnownPcsStartsWithThePcRegisterHoldingItsPc) {
    // A jump and link marks its block for the pc to be preloaded: the code leaves to the target relative to
    // the pc register instead of moving it in whole, so it differs from the same block compiled without the
    // mark; both run alike.
    uint32_t sizes[2] = {};
    for (int preload : {1, 0}) {
        SCOPED_TRACE(preload ? "preloaded" : "not preloaded");
        TestMachine m;
        m.gpr(a0) = 0x80100000;
        m.load(kBase, {lw(t0, 0, a0), jal(kBase + 0x40), nop()});
        m.load(kBase + 0x40, {addiu(v0, t0, 1), break_(0)});
        m.write32(0x80100000, 41);
        block* blk = recomp_get_block(m.state, kBase);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(blk->flags & BLOCK_PRELOAD_PC);
        if (!preload) blk->flags &= static_cast<uint8_t>(~BLOCK_PRELOAD_PC);
        ASSERT_EQ(recomp_compile_block(m.state->compiler_state, blk), 0);
        sizes[preload] = blk->code_size;
        EXPECT_EQ(exec(m, kBase), kBase + 0x44);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(m.gpr(v0), 42u);
        EXPECT_EQ(m.gpr(ra), kBase + 12);
    }
    EXPECT_NE(sizes[0], sizes[1]);
}

TEST(Compiled, LoopEntriesAreBlockEntriesAndDispatchesWhereverTheStatisticsAreRead) {
    // A loop whose entry the hook marks repeatable goes round inside its block, each pass one count of its
    // own; the hook, called next for the block after the loop, and the client after the run read them among
    // the block entries and the lookup-table dispatches.
    TestMachine m;
    Hook h;
    std::vector<uint64_t> entries_at_hook, dispatches_at_hook;
    h.decide = [&](uint32_t pc, uint32_t*) {
        entries_at_hook.push_back(m.state->stats.compiled_entries);
        dispatches_at_hook.push_back(m.state->stats.lut_dispatches);
        recomp_mark_repeatable_entry(m.state, pc, m.gpr(ra));
        return 0;
    };
    install(m, h);
    m.load(kBase, {addiu(t0, t0, -1), bne(t0, zero, -2), nop(), j(kBase + 0x40), nop()});
    m.load(kBase + 0x40, {break_(0), jr(ra), nop()});
    m.gpr(t0) = 10;
    EXPECT_EQ(exec(m, kBase), kBase + 0x40);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.gpr(t0), 0u);
    const recomp_execution_stats& stats = m.state->stats;
    EXPECT_EQ(stats.loop_entries, 9u);
    EXPECT_EQ(entries_at_hook, (std::vector<uint64_t>{0, 10}));
    EXPECT_EQ(dispatches_at_hook, (std::vector<uint64_t>{0, 9}));
    EXPECT_EQ(stats.compiled_entries, 11u);
    EXPECT_EQ(stats.lut_dispatches, 9u);
    EXPECT_EQ(stats.slow_path_calls, 2u);
    EXPECT_EQ(recomp_get_execution_stats(m.state)->compiled_entries, 11u);
}

TEST(Compiled, TargetsEqualToOrBelowTheCurrentCount) {
    TestMachine m;
    m.load(kBase, {addiu(t0, t0, 1), break_(0)});
    recomp_reset_cycle_count(m.state, 100);
    // Equal: nothing runs.
    EXPECT_EQ(recomp_execute(m.state, kBase, 100), kBase);
    EXPECT_EQ(m.gpr(t0), 0u);
    EXPECT_EQ(m.state->stats.slow_path_calls, 0u);
    // Below: the run may go on to 0xFFFFFFFF; the program stops itself.
    EXPECT_EQ(recomp_execute(m.state, kBase, 50), kBase + 4);
    EXPECT_EQ(m.gpr(t0), 1u);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
}

TEST(Compiled, ABudgetBeyondASignedWordRunsPastCallsIntoC) {
    // A budget of 2^31 cycles or more: every block entry calls the hook, after which generated code takes
    // the cycles left from the target and the current count; the run still goes on to the BREAK.
    for (uint32_t budget : {0x80000000u, 0xC0000000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "budget 0x" << budget);
        TestMachine m;
        Hook h;
        h.decide = [](uint32_t, uint32_t*) { return 0; };
        install(m, h);
        m.load(kBase, {addiu(t0, zero, 3), j(kBase + 0x10), nop(), nop(), addiu(t0, t0, -1), bne(t0, zero, -2),
                       nop(), j(kBase + 0x24), nop(), break_(0)});
        EXPECT_EQ(recomp_execute(m.state, kBase, budget), kBase + 0x24);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(m.gpr(t0), 0u);
        EXPECT_GE(h.seen.size(), 3u);
    }
}

TEST(Compiled, BudgetEndsARunningLoopAtTheBackEdge) {
    // An endless loop of three instructions (its branch's slot a nop) compiled as a local loop: the run
    // stops once the budget is used up, having charged whole iterations.
    TestMachine m;
    m.load(kBase, {addiu(t0, t0, 1), beq(zero, zero, -2), nop()});
    for (uint32_t budget : {1u, 7u, 100u, 10000u}) {
        uint32_t before = recomp_current_cycle_count(m.state);
        uint32_t t0_before = m.gpr(t0);
        uint32_t pc = exec(m, kBase, budget);
        uint32_t used = recomp_current_cycle_count(m.state) - before;
        EXPECT_EQ(pc, kBase) << budget;
        EXPECT_EQ(recomp_exit_flags(m.state), 0u);
        EXPECT_GE(used, budget);
        EXPECT_LT(used, budget + 6);
        EXPECT_EQ(used % 6, 0u);
        EXPECT_EQ(m.gpr(t0) - t0_before, used / 6);
    }
}

TEST(Compiled, SetExitFlagsFromACallbackEndsTheRunBeforeTheNextBlock) {
    TestMachine m;
    Hook h;
    h.decide = [&](uint32_t pc, uint32_t*) {
        if (pc == kBase + 8) {
            recomp_set_exit_flags(m.state, 0); // no effect
            EXPECT_EQ(recomp_exit_flags(m.state), 0u);
            recomp_set_exit_flags(m.state, RECOMP_EXIT_CHECK_INTERRUPT);
            EXPECT_EQ(m.state->target_cycle_count, m.state->current_cycle_count);
        }
        return 0;
    };
    install(m, h);
    m.load(kBase, {j(kBase + 8), nop(), addiu(t0, zero, 1), break_(0)});
    EXPECT_EQ(exec(m, kBase), kBase + 8);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_CHECK_INTERRUPT);
    EXPECT_EQ(m.gpr(t0), 0u);
}

// An entry the hook marks repeatable goes on without it (its pc written to the sinks, the store gate set back
// to its value at the mark) while its pc, ra, the epoch and the key words stay; a loop that changes any of
// them brings the hook back on every pass. The loop goes back to its block's first instruction, so its back
// edge makes the check itself; a store into the block's own words (the same word again: the code stays as it
// was, but the lookup table no longer leads to the block) leaves the block right after it, for a block of its
// own from the next word (which the hook sees once), and sends each pass back through the dispatcher twice; a
// store of data elsewhere changes nothing.
TEST(Compiled, ARepeatableEntryHoldsWhileItsRaEpochAndKeyHold) {
    constexpr uint32_t kKeyAt = 0x1000; // a RAM word the key reads
    enum Change { kNothing, kRa, kKey, kEpoch, kCode, kHostKey, kData, kGte };
    // The key in RAM, or in host memory, where the checks compare its name instead of its words (a guest store
    // cannot reach it there, so kKey has nothing to change).
    for (bool host_memory : {false, true})
    for (Change change : {kNothing, kRa, kKey, kEpoch, kCode, kHostKey, kData, kGte}) {
        if (host_memory && change == kKey) continue;
        SCOPED_TRACE(static_cast<int>(change) + 10 * host_memory);
        static uint32_t host_key[3];
        host_key[0] = host_key[1] = host_key[2] = 0;
        TestMachine m;
        Hook h;
        h.decide = [&](uint32_t pc, uint32_t*) {
            recomp_inline_gates(m.state)[1] = 5;
            recomp_mark_repeatable_entry(m.state, pc, m.gpr(ra));
            recomp_inline_gates(m.state)[1] = 0;
            return 0;
        };
        uint32_t sinks[2] = {};
        m.ops.repeat_pc_sinks[0] = &sinks[0];
        m.ops.repeat_pc_sinks[1] = &sinks[1];
        // Three key words, in host memory or in RAM (where the loop may store to the last of them).
        m.ops.repeat_key = host_memory ? host_key : reinterpret_cast<const uint32_t*>(&m.ram[kKeyAt - 8]);
        m.ops.repeat_key_words = 3;
        if (change == kEpoch)
            m.ops.cop2_operation = [](recomp_state* s, uint32_t) { recomp_forget_repeatable_entries(s); };
        // Host code called from the loop (a hardware load's callback) changes a key word on the fifth pass,
        // and nothing else: the loop stores nothing, so only the call tells its back edge to look at the key
        // again. A GTE command's callback changes no key word: with it the loop repeats as with nothing.
        static uint32_t* host_key_word;
        static uint32_t host_calls;
        host_key_word = host_memory ? &host_key[2] : reinterpret_cast<uint32_t*>(&m.ram[kKeyAt]);
        host_calls = 0;
        static const recomp_region_ops kHw = {
            nullptr, nullptr, nullptr, nullptr, nullptr,
            [](recomp_state*, uint32_t, void*, uint32_t) -> uint32_t {
                if (++host_calls == 5) ++*host_key_word;
                return 0;
            },
            nullptr, nullptr};
        m.maps[RECOMP_MAP_HW].ops = &kHw;
        install(m, h);
        EXPECT_EQ(m.state->key_named, host_memory);
        const uint32_t first = addiu(t0, t0, -1);
        const uint32_t changing = change == kRa    ? addiu(ra, ra, 4)
                                  : change == kKey ? sw(t0, kKeyAt, zero)
                                  : change == kEpoch || change == kGte ? 0x4A180001u // a GTE command
                                  : change == kHostKey ? lw(t1, 0, t4)                // a hardware load
                                  : change == kCode  ? sw(t2, 0, t3)
                                  : change == kData  ? sw(t0, 0x2000, zero) // neither key nor code
                                                     : nop();
        m.load(kBase, {first, changing, bne(t0, zero, -3), nop(), break_(0)});
        m.gpr(t0) = 10;
        m.gpr(t2) = first;
        m.gpr(t3) = kBase;
        m.gpr(t4) = 0x1f801000;
        exec(m, kBase);
        EXPECT_EQ(m.gpr(t0), 0u);
        const recomp_execution_stats& stats = m.state->stats;
        const bool repeats = change == kNothing || change == kCode || change == kData || change == kGte;
        // Over its own code each pass is two entries: the block's, and from the word after the store the
        // next block's.
        const uint32_t entries = change == kCode ? 20u : 10u;
        const uint32_t hooked = change == kCode || change == kHostKey ? 2u : repeats ? 1u : 10u;
        EXPECT_EQ(h.seen.size(), hooked);
        EXPECT_EQ(stats.boundary_repeats + stats.linked_entries + stats.loop_entries, entries - hooked);
        // The hardware load's first pass learns what it reads and compiles the block again, which is entered
        // once more from the dispatcher; so does the store's, which then leaves for a block of its own.
        EXPECT_EQ(stats.loop_entries,
                  change == kNothing || change == kData || change == kGte ? 9u : change == kHostKey ? 7u : 0u);
        EXPECT_EQ(stats.blocks_compiled, change == kCode ? 3u : change == kHostKey ? 2u : 1u);
        if (change == kGte) {
            EXPECT_EQ(m.cop2_ops.size(), 10u);
        }
        // A loop entry is a block entry and a lookup-table dispatch as well.
        EXPECT_EQ(stats.compiled_entries, entries);
        EXPECT_EQ(stats.lut_dispatches, entries - stats.slow_path_calls);
        if (repeats) {
            // The last entry's pc: the block after the store's over its own code.
            const uint32_t last = change == kCode ? kBase + 8 : kBase;
            EXPECT_EQ(sinks[0], last);
            EXPECT_EQ(sinks[1], last);
            EXPECT_EQ(recomp_inline_gates(m.state)[1], 5u);
        }
    }
}

// A loop of loads whose back edge passes its remembered entry check runs passes without testing the load gate
// while it stays open. A load that reads the hardware on every other pass goes through C there, and its
// callback shuts the gate on one of them: from the next RAM load on, every RAM load must reach its callback,
// also after the back edge; a budget that ends mid-run and a branch out of the loop must leave the same
// registers and counts.
TEST(Compiled, AGateShutByACallbackInsideALoopHoldsForTheRestOfTheLoop) {
    struct Case {
        uint32_t shut_on; // the hardware load, of one every other pass, that shuts the gate (0: none)
        bool leave_early; // a branch out of the loop on pass 7
        uint32_t budget;  // cycles for the run (0: enough)
    };
    const Case kCases[] = {{0, false, 0}, {1, false, 0}, {2, false, 0}, {5, false, 0},
                           {0, true, 0},  {3, true, 0},  {0, false, 61}, {2, false, 97}};
    static uint32_t hw_loads, ram_loads, after_shut, shut_on;
    static const recomp_region_ops kHw = {
        nullptr, nullptr, nullptr, nullptr, nullptr,
        [](recomp_state* s, uint32_t, void* host, uint32_t) -> uint32_t {
            if (++hw_loads == shut_on) recomp_inline_gates(s)[0] = 0;
            uint32_t v;
            std::memcpy(&v, host, 4);
            return v;
        },
        nullptr, nullptr};
    static const recomp_region_ops kRam = {
        nullptr, nullptr, nullptr, nullptr, nullptr,
        [](recomp_state*, uint32_t, void* host, uint32_t) -> uint32_t {
            ++ram_loads;
            if (shut_on && hw_loads >= shut_on) ++after_shut;
            uint32_t v;
            std::memcpy(&v, host, 4);
            return v;
        },
        nullptr, nullptr};
    static const recomp_inline_access kInline = {nullptr};
    constexpr uint32_t kData = 0x80040000;
    for (const Case& c : kCases) {
        SCOPED_TRACE("shut by hardware load " + std::to_string(c.shut_on) +
                     (c.leave_early ? ", leaving early" : "") + ", budget " + std::to_string(c.budget));
        std::vector<uint32_t> results[2];
        recomp_execution_stats counts[2] = {};
        uint32_t cycles[2] = {}, loads[2] = {}, shut[2] = {};
        for (bool compiled : {false, true}) {
            TestMachine m(&kHw, false, &kRam);
            Hook h;
            h.decide = [&](uint32_t pc, uint32_t*) {
                recomp_mark_repeatable_entry(m.state, pc, m.gpr(ra));
                return 0;
            };
            m.ops.inline_access = &kInline;
            install(m, h);
            recomp_inline_gates(m.state)[0] = 1;
            hw_loads = ram_loads = after_shut = 0;
            shut_on = c.shut_on;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t word = 0x01010101u * (k + 3);
                std::memcpy(&m.ram[(kData & 0x1fffff) + 4 * k], &word, 4);
            }
            std::memcpy(&m.hw[0x70], "\x05\0\0\0", 4);
            // Bases the block does not know (so that every load's region is found at run time).
            m.gpr(t2) = kData;
            // The toggled load reads the hardware on odd passes and RAM on even ones: its region is found at
            // run time, RAM inline and the hardware through C.
            m.gpr(t3) = 0x1f801070;
            m.gpr(t6) = 0x1f801070 ^ (kData + 12);
            m.gpr(t0) = 10;
            m.load(kBase, {addiu(t1, zero, 0),
                           lw(a0, 0, t2), // the loop's head
                           addiu(t0, t0, -1),
                           lw(a1, 4, t2),
                           lw(a2, 0, t3),
                           addu(t1, t1, a0),
                           c.leave_early ? addiu(t4, t0, -3) : addu(t1, t1, a2),
                           lw(a3, 8, t2),
                           c.leave_early ? beq(t4, zero, 4) : addu(t1, t1, a1),
                           xor_(t3, t3, t6),
                           bne(t0, zero, -10),
                           addu(t1, t1, a3),
                           break_(0),
                           addiu(t5, zero, 7),
                           break_(0)});
            if (compiled) {
                // A short budget ends the first run inside the loop; the second goes on from where it ended.
                const uint32_t pc = c.budget ? exec(m, kBase, c.budget) : kBase;
                exec(m, pc);
            } else {
                recomp_run_interpreter(m.state, kBase, m.state->current_cycle_count + 1'000'000);
            }
            for (uint32_t r : {t0, t1, t3, t4, t5, a0, a1, a2, a3})
                results[compiled].push_back(m.gpr(r));
            counts[compiled] = m.state->stats;
            cycles[compiled] = m.state->current_cycle_count;
            loads[compiled] = ram_loads;
            shut[compiled] = after_shut;
            if (compiled) {
                EXPECT_GT(m.state->stats.loop_entries, 0u);
                // Every pass but the last enters the loop again; a branch out enters the block after it. The
                // passes of the ungated copy count theirs where they leave it: all are counted, none twice.
                EXPECT_EQ(m.state->stats.compiled_entries, c.leave_early ? 8u : 10u);
                EXPECT_EQ(m.state->stats.compiled_instructions + m.state->stats.fallback_instructions,
                          m.state->current_cycle_count / 2);
            }
        }
        EXPECT_EQ(results[1], results[0]);
        EXPECT_EQ(cycles[1], cycles[0]);
        // Every RAM load after the gate shut went through its callback, as every load does in the reference.
        EXPECT_EQ(shut[1], shut[0]);
        EXPECT_EQ(shut[0] > 0, c.shut_on != 0);
        EXPECT_EQ(counts[1].inline_loads + loads[1], loads[0]);
    }
}

// Two blocks that leave to each other through direct links (S: `j T`, T: `bne t0, zero, S`), with and without
// a hook that marks every entry repeatable, while the code of the link's target or source changes: rewritten
// and invalidated from outside, written and flushed (every entry emptied), every block freed, rewritten by a
// store from inside the linking block on a pass whose link is live, and the source rewritten. Each run must
// agree with the same run through the dispatcher's entries (unlinked_exits), counters included.
TEST(Compiled, DirectLinksFollowTheCodeOfTheirTargets) {
    enum Change { kInvalidated, kFlushed, kAllFreed, kStoreInsideTheSource, kSourceRewritten };
    constexpr uint32_t kS = kBase, kT = kBase + 0x40;
    struct Result {
        uint32_t t1, cycles, hook_entries;
        uint64_t lut_dispatches, slow_path_calls, compiled_entries, instructions, pointed, reset;
        size_t sites, first_sites;
    };
    auto run = [&](Change change, bool hook, bool unlinked) {
        TestMachine m;
        Hook h;
        h.decide = [&](uint32_t pc, uint32_t*) {
            recomp_mark_repeatable_entry(m.state, pc, m.gpr(ra));
            return 0;
        };
        m.ops.unlinked_exits = unlinked;
        if (hook)
            install(m, h);
        else
            reinit(m);
        const uint32_t store = change == kStoreInsideTheSource ? sw(t3, 0, s0) : nop();
        m.load(kS, {addiu(t0, t0, -1), bne(t0, t8, 2), nop(), store, j(kT), nop()});
        m.load(kT, {addiu(t1, t1, 1), bne(t0, zero, -18) /* to S */, nop(), break_(0)});
        m.gpr(s0) = kT;
        m.gpr(t3) = addiu(t1, t1, 16);
        m.gpr(t8) = 5;
        m.gpr(t0) = 10;
        exec(m, kS);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        const size_t first_sites = recomp_links_site_count(m.state);
        switch (change) {
        case kInvalidated:
            m.write32(kT, addiu(t1, t1, 16));
            recomp_invalidate(m.state, kT, 4);
            break;
        case kFlushed:
            m.write32(kT, addiu(t1, t1, 16));
            recomp_invalidate_all(m.state);
            break;
        case kAllFreed:
            m.write32(kT, addiu(t1, t1, 16));
            recomp_set_cycles_per_opcode(m.state, 3);
            break;
        case kStoreInsideTheSource:
            m.write32(kT, addiu(t1, t1, 1));
            recomp_invalidate(m.state, kT, 4);
            break;
        case kSourceRewritten:
            m.write32(kS, addiu(t0, t0, -2));
            recomp_invalidate(m.state, kS, 4);
            break;
        }
        m.gpr(t0) = 10;
        exec(m, kS);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        const recomp_execution_stats& st = m.state->stats;
        return Result{m.gpr(t1), recomp_current_cycle_count(m.state),
                      static_cast<uint32_t>(h.seen.size() + st.boundary_repeats + st.linked_entries),
                      st.lut_dispatches, st.slow_path_calls, st.compiled_entries, st.compiled_instructions,
                      st.links_pointed, st.links_reset, recomp_links_site_count(m.state), first_sites};
    };
    for (Change change : {kInvalidated, kFlushed, kAllFreed, kStoreInsideTheSource, kSourceRewritten}) {
        for (bool hook : {false, true}) {
            SCOPED_TRACE(std::to_string(change) + (hook ? " hook" : " no hook"));
            const Result linked = run(change, hook, false);
            const Result reference = run(change, hook, true);
            // Each run adds 1 per pass, 16 once T's first word is rewritten; the store inside S rewrites it on
            // the fifth pass of each run.
            const uint32_t expected = change == kSourceRewritten      ? 10 + 5
                                      : change == kStoreInsideTheSource ? 2 * (4 + 6 * 16)
                                                                        : 10 + 10 * 16;
            EXPECT_EQ(linked.t1, expected);
            EXPECT_EQ(reference.t1, expected);
            EXPECT_EQ(linked.cycles, reference.cycles);
            EXPECT_EQ(linked.hook_entries, reference.hook_entries);
            EXPECT_EQ(linked.lut_dispatches, reference.lut_dispatches);
            EXPECT_EQ(linked.slow_path_calls, reference.slow_path_calls);
            EXPECT_EQ(linked.compiled_entries, reference.compiled_entries);
            EXPECT_EQ(linked.instructions, reference.instructions);
            EXPECT_GT(linked.pointed, 0u);
            EXPECT_GT(linked.reset, 0u);
            EXPECT_EQ(reference.pointed, 0u);
            // The same blocks compiled again have the same exits: the sites of released code were dropped.
            EXPECT_EQ(linked.sites, linked.first_sites);
            EXPECT_GT(linked.sites, 0u);
        }
    }
}

// A host service's address is never linked into, and never marked repeatable: every entry reaches the hook.
TEST(Compiled, HostServiceAddressesAreNeverLinkedInto) {
    constexpr uint32_t kS = kBase, kT = kBase + 0x40;
    TestMachine m;
    Hook h;
    h.decide = [&](uint32_t pc, uint32_t*) {
        recomp_mark_repeatable_entry(m.state, pc, m.gpr(ra));
        return 0;
    };
    install(m, h);
    recomp_mark_host_service(m.state, kT);
    EXPECT_TRUE(recomp_is_host_service(m.state, kT | 0x80000000u));
    EXPECT_FALSE(recomp_is_host_service(m.state, kS));
    m.load(kS, {addiu(t0, t0, -1), j(kT), nop()});
    m.load(kT, {addiu(t1, t1, 1), bne(t0, zero, -18) /* to S */, nop(), break_(0)});
    m.gpr(t0) = 10;
    exec(m, kS);
    EXPECT_EQ(m.gpr(t1), 10u);
    EXPECT_EQ(std::count(h.seen.begin(), h.seen.end(), kT), 10);
    EXPECT_EQ(m.state->stats.links_pointed, 1u); // T's link to S only
}

// An entry marked with words goes on without the hook only while every condition word holds its value; it then
// writes its words, and no word is written when any condition fails, even the last one.
TEST(Compiled, AReplayedEntryComparesEveryConditionBeforeWritingItsWords) {
    constexpr uint32_t kHeld = 0x1000, kChanging = 0x1004; // RAM words the conditions read
    for (bool lastConditionFails : {false, true}) {
        SCOPED_TRACE(lastConditionFails);
        TestMachine m;
        Hook h;
        uint32_t written[2] = {};
        std::vector<uint32_t> seenAtHook;
        const uint32_t key[1] = {3};
        h.decide = [&](uint32_t pc, uint32_t*) {
            seenAtHook.push_back(written[0] | written[1]);
            written[0] = written[1] = 0;
            recomp_replay replay{2, 2, {}};
            replay.words[0] = {reinterpret_cast<uint32_t*>(&m.ram[kHeld]), 0};
            uint32_t changing = 0;
            std::memcpy(&changing, &m.ram[kChanging], 4);
            replay.words[1] = {reinterpret_cast<uint32_t*>(&m.ram[kChanging]), changing};
            replay.words[2] = {&written[0], 7};
            replay.words[3] = {&written[1], 9};
            recomp_mark_replayable_entry(m.state, pc, m.gpr(ra), key, &replay);
            return 0;
        };
        m.ops.repeat_key = key;
        m.ops.repeat_key_words = 1;
        install(m, h);
        // The loop may leave its count in the second condition's word on every pass.
        const uint32_t store = lastConditionFails ? sw(t0, kChanging, zero) : nop();
        m.load(kBase, {addiu(t0, t0, -1), store, bne(t0, zero, -3), nop(), break_(0)});
        m.gpr(t0) = 10;
        exec(m, kBase);
        EXPECT_EQ(m.gpr(t0), 0u);
        EXPECT_EQ(h.seen.size(), lastConditionFails ? 10u : 1u);
        EXPECT_EQ(m.state->stats.boundary_replays, lastConditionFails ? 0u : 9u);
        EXPECT_EQ(m.state->stats.boundary_repeats + m.state->stats.linked_entries + m.state->stats.loop_entries, 0u);
        EXPECT_EQ(seenAtHook, std::vector<uint32_t>(seenAtHook.size(), 0u));
        EXPECT_EQ(written[0], lastConditionFails ? 0u : 7u);
        EXPECT_EQ(written[1], lastConditionFails ? 0u : 9u);
    }
}

// A key that only host code changes (held outside guest memory): the checks compare its name, not its words.
// Key word 0 counts the calls in progress and word 1 holds the callee, as a call-tracking hook would: the
// call's entry pushes and its return pops, both replayed without the hook, through the direct link of the
// jal and the return's exit. On the fifth pass host code called from the leaf (the callback of a hardware load:
// a GTE command's may change no key word) moves the depth by 16 (and the
// next replay, marked under the old key, must not run), or moves it and puts it back within the same call,
// or forgets every mark. Each run must leave the key and registers of a run whose hook marks nothing (sees
// every entry), and the hook must see the entries under the moved key again.
TEST(Compiled, ANamedKeyFollowsReplaysAndTheHostCodeBlocksCall) {
    constexpr uint32_t kLeaf = kBase + 0x100, kReturn = kBase + 12;
    enum Change { kNothing, kHostKey, kHostKeyPutBack, kHostForgets };
    struct Result {
        uint32_t t0, depth, callee;
        size_t hooked;
        uint64_t replays;
        bool sawMovedKey;
    };
    static uint32_t key[2];
    static uint32_t hostCalls;
    static Change now;
    static const recomp_region_ops kHw = {
        nullptr, nullptr, nullptr, nullptr, nullptr,
        [](recomp_state* s, uint32_t, void*, uint32_t) -> uint32_t {
            if (++hostCalls != 5) return 0;
            if (now == kHostKey) key[0] += 16;
            if (now == kHostKeyPutBack) {
                key[0] += 16;
                key[0] -= 16;
            }
            if (now == kHostForgets) recomp_forget_repeatable_entries(s);
            return 0;
        },
        nullptr, nullptr};
    auto run = [&](Change change, bool marks) {
        TestMachine m(&kHw);
        Hook h;
        key[0] = key[1] = 0;
        hostCalls = 0;
        now = change;
        bool sawMovedKey = false;
        h.decide = [&](uint32_t pc, uint32_t*) {
            const uint32_t before[2] = {key[0], key[1]};
            sawMovedKey |= key[0] >= 16;
            if (pc == kLeaf) {
                ++key[0];
                key[1] = pc;
            } else if (pc == kReturn) {
                --key[0];
                key[1] = 0;
            }
            if (marks) {
                recomp_replay replay{0, 0, {}};
                if (key[0] != before[0] || key[1] != before[1]) {
                    replay.writes = 2;
                    replay.words[0] = {&key[0], key[0]};
                    replay.words[1] = {&key[1], key[1]};
                }
                recomp_mark_replayable_entry(m.state, pc, m.gpr(ra), before, &replay);
            }
            return 0;
        };
        m.ops.repeat_key = key;
        m.ops.repeat_key_words = 2;
        install(m, h);
        m.load(kBase, {addiu(t0, t0, -1), jal(kLeaf), nop(), bne(t0, zero, -4), nop(), break_(0)});
        m.load(kLeaf, {lw(t1, 0, t4), jr(ra), nop()});
        m.gpr(t0) = 10;
        m.gpr(t4) = 0x1f801000;
        exec(m, kBase);
        return Result{m.gpr(t0), key[0], key[1], h.seen.size(), m.state->stats.boundary_replays, sawMovedKey};
    };
    Result quiet{};
    for (Change change : {kNothing, kHostKey, kHostKeyPutBack, kHostForgets}) {
        SCOPED_TRACE(static_cast<int>(change));
        const Result reference = run(change, false);
        const Result fast = run(change, true);
        if (change == kNothing) quiet = fast;
        EXPECT_EQ(fast.t0, 0u);
        EXPECT_EQ(fast.t0, reference.t0);
        EXPECT_EQ(fast.depth, reference.depth);
        EXPECT_EQ(fast.callee, reference.callee);
        EXPECT_EQ(fast.sawMovedKey, change == kHostKey);
        EXPECT_GT(fast.replays, 0u);
        EXPECT_LT(fast.hooked, reference.hooked);
        if (change == kHostKeyPutBack) {
            EXPECT_EQ(fast.hooked, quiet.hooked);
        }
        if (change == kHostKey || change == kHostForgets) {
            EXPECT_GT(fast.hooked, quiet.hooked);
        }
    }
    EXPECT_EQ(quiet.depth, 0u);
}

// A call and its return replayed together from the pair's memo: the return's conditions (words of guest RAM,
// the first rewritten by main on one pass) and its writes come in both fixed forms the memo holds (no
// condition or up to two, with up to four writes) and beyond them. The return must reach the hook again on
// the pass that changed a condition, and host code run after each return must find the words the hook would
// have left, the return's writes among them.
TEST(Compiled, APairMemoComparesTheReturnsConditionsAndMakesItsWrites) {
    constexpr uint32_t kLeaf = kBase + 0x100, kReturn = kBase + 24, kCond = 0x1000;
    struct Form {
        uint32_t conditions, writes;
    };
    static uint32_t key[2];
    static uint32_t extra[6];
    static std::vector<uint32_t> observed;
    for (const Form form : {Form{0, 0}, Form{0, 3}, Form{1, 1}, Form{2, 4}, Form{3, 1}, Form{0, 5}}) {
        SCOPED_TRACE(std::to_string(form.conditions) + " conditions, " + std::to_string(form.writes) + " writes");
        auto run = [&](bool marks, uint32_t* kept) {
            TestMachine m;
            Hook h;
            key[0] = key[1] = 0;
            std::fill(std::begin(extra), std::end(extra), 0u);
            observed.clear();
            h.decide = [&](uint32_t pc, uint32_t*) {
                const uint32_t before[2] = {key[0], key[1]};
                recomp_replay replay{0, 0, {}};
                if (pc == kLeaf) {
                    ++key[0];
                    key[1] = pc;
                } else if (pc == kReturn) {
                    --key[0];
                    key[1] = 0;
                    for (uint32_t k = 0; k < form.conditions; ++k) {
                        uint32_t word = 0;
                        std::memcpy(&word, &m.ram[kCond + 4 * k], 4);
                        replay.words[replay.conditions++] = {reinterpret_cast<uint32_t*>(&m.ram[kCond + 4 * k]), word};
                    }
                }
                if (key[0] != before[0] || key[1] != before[1]) {
                    replay.words[replay.conditions + replay.writes++] = {&key[0], key[0]};
                    replay.words[replay.conditions + replay.writes++] = {&key[1], key[1]};
                }
                for (uint32_t k = 0; k < form.writes && (pc == kLeaf || pc == kReturn); ++k) {
                    // The call clears the words the return sets: only the return's values stay in the pair.
                    extra[k] = pc == kReturn ? 100 + k : 0;
                    replay.words[replay.conditions + replay.writes++] = {&extra[k], extra[k]};
                }
                if (marks) recomp_mark_replayable_entry(m.state, pc, m.gpr(ra), before, &replay);
                return 0;
            };
            m.ops.repeat_key = key;
            m.ops.repeat_key_words = 2;
            // Host code after each return notes the words and clears the return's, which the next return
            // writes again.
            m.ops.cop2_operation = [](recomp_state*, uint32_t) {
                observed.insert(observed.end(), {key[0], key[1]});
                observed.insert(observed.end(), std::begin(extra), std::end(extra));
                std::fill(std::begin(extra), std::end(extra), 0u);
            };
            install(m, h);
            m.gpr(t2) = 5;
            m.load(kBase, {addiu(t0, t0, -1), bne(t0, t2, 2), nop(), sw(t0, kCond, zero), jal(kLeaf), nop(),
                           0x4A180001u /* a GTE command */, bne(t0, zero, -8), nop(), break_(0)});
            m.load(kLeaf, {jr(ra), nop()});
            m.gpr(t0) = 10;
            exec(m, kBase);
            EXPECT_EQ(m.gpr(t0), 0u);
            *kept = 0;
            for (const recomp_pair_memo& memo : m.state->pair_memos)
                *kept = std::max(*kept, memo.kept);
            return std::pair{h.seen, m.state->stats.boundary_replays};
        };
        uint32_t kept = 0;
        const auto reference = run(false, &kept);
        const std::vector<uint32_t> referenceObserved = observed;
        const auto fast = run(true, &kept);
        EXPECT_EQ(observed, referenceObserved);
        EXPECT_EQ(std::count(fast.first.begin(), fast.first.end(), kReturn), form.conditions > 0 ? 2 : 1);
        EXPECT_GT(fast.second, 0u);
        EXPECT_EQ(kept, form.conditions > 2 || form.writes > 4 ? 1u : form.conditions == 0 ? 2u : 3u);
        EXPECT_EQ(referenceObserved.size(), 10u * 8u);
    }
}

// A leaf that returns through `jr t8` with ra moved a word on four passes of every eight: the return's entry
// differs by ra alone, the call held back before it being the same on every pass, and the return writes a word that names
// its ra. Each pass must make the writes of the return it is, never those of the pair the memo was made for.
TEST(Compiled, APairMemoHoldsOnlyForTheReturnsRa) {
    constexpr uint32_t kLeaf = kBase + 0x100, kReturn = kBase + 12;
    static uint32_t key[2];
    static uint32_t named;
    static std::vector<uint32_t> observed;
    auto run = [&](bool marks, uint32_t* kept) {
        TestMachine m;
        Hook h;
        key[0] = key[1] = named = 0;
        observed.clear();
        h.decide = [&](uint32_t pc, uint32_t*) {
            const uint32_t before[2] = {key[0], key[1]};
            recomp_replay replay{0, 0, {}};
            if (pc == kLeaf || pc == kReturn) {
                key[0] += pc == kLeaf ? 1 : -1;
                key[1] = pc == kLeaf ? pc : 0;
                replay.words[replay.writes++] = {&key[0], key[0]};
                replay.words[replay.writes++] = {&key[1], key[1]};
            }
            if (pc == kReturn) {
                named = m.gpr(ra);
                replay.words[replay.writes++] = {&named, named};
            }
            if (marks) recomp_mark_replayable_entry(m.state, pc, m.gpr(ra), before, &replay);
            return 0;
        };
        m.ops.repeat_key = key;
        m.ops.repeat_key_words = 2;
        m.ops.cop2_operation = [](recomp_state*, uint32_t) {
            observed.insert(observed.end(), {key[0], key[1], named});
            named = 0;
        };
        install(m, h);
        m.load(kBase, {addiu(t0, t0, -1), jal(kLeaf), nop(), 0x4A180001u /* a GTE command */, bne(t0, zero, -5),
                       nop(), break_(0)});
        m.load(kLeaf, {addu(t8, ra, zero), andi(t7, t0, 4), addu(ra, ra, t7), jr(t8), nop()});
        m.gpr(t0) = 16;
        exec(m, kBase);
        EXPECT_EQ(m.gpr(t0), 0u);
        *kept = 0;
        for (const recomp_pair_memo& memo : m.state->pair_memos)
            *kept = std::max(*kept, memo.kept);
        return std::pair{h.seen, m.state->stats.boundary_replays};
    };
    uint32_t kept = 0;
    const auto reference = run(false, &kept);
    const std::vector<uint32_t> referenceObserved = observed;
    const auto fast = run(true, &kept);
    EXPECT_EQ(observed, referenceObserved);
    EXPECT_EQ(std::count(fast.first.begin(), fast.first.end(), kReturn), 2);
    EXPECT_GT(fast.second, 10u);
    EXPECT_EQ(kept, 2u);
    EXPECT_EQ(referenceObserved.size(), 16u * 3u);
}

// A return marked again with other writes leaves its pair memo stale, also when the state's stamp of the second
// table wraps on the way back to the memo's value (here set just below the wrap, standing for the changes a long
// session makes): every later return must make the writes it is marked with now.
TEST(Compiled, APairMemoIsStaleAfterTheReplayStampWraps) {
    constexpr uint32_t kLeaf = kBase + 0x100, kReturn = kBase + 12;
    static uint32_t key[2];
    static uint32_t named, version;
    static std::vector<uint32_t> observed;
    TestMachine m;
    Hook h;
    key[0] = key[1] = named = 0;
    version = 1;
    observed.clear();
    // The marks the hook makes: the call and the return move the key, the return names the version.
    const auto mark = [&](uint32_t pc, uint32_t at_ra, const uint32_t before[2]) {
        recomp_replay replay{0, 0, {}};
        replay.words[replay.writes++] = {&key[0], key[0]};
        replay.words[replay.writes++] = {&key[1], key[1]};
        if (pc == kReturn) replay.words[replay.writes++] = {&named, named};
        recomp_mark_replayable_entry(m.state, pc, at_ra, before, &replay);
    };
    h.decide = [&](uint32_t pc, uint32_t*) {
        const uint32_t before[2] = {key[0], key[1]};
        if (pc == kLeaf || pc == kReturn) {
            key[0] += pc == kLeaf ? 1 : -1;
            key[1] = pc == kLeaf ? pc : 0;
            if (pc == kReturn) named = version;
            mark(pc, m.gpr(ra), before);
        } else {
            recomp_mark_replayable_entry(m.state, pc, m.gpr(ra), before, nullptr);
        }
        return 0;
    };
    m.ops.repeat_key = key;
    m.ops.repeat_key_words = 2;
    m.ops.cop2_operation = [](recomp_state*, uint32_t) {
        observed.push_back(named);
        named = 0;
    };
    install(m, h);
    m.load(kBase, {addiu(t0, t0, -1), jal(kLeaf), nop(), 0x4A180001u /* a GTE command */, bne(t0, zero, -5),
                   nop(), break_(0)});
    m.load(kLeaf, {jr(ra), nop()});
    m.gpr(t0) = 4;
    exec(m, kBase);
    ASSERT_EQ(observed, std::vector<uint32_t>(4, 1u));
    const recomp_pair_memo* made = nullptr;
    for (const recomp_pair_memo& memo : m.state->pair_memos)
        if (memo.kept) made = &memo;
    ASSERT_NE(made, nullptr);
    ASSERT_GT(m.state->stats.boundary_replays, 0u);
    const uint32_t stamp = made->stamp;

    // The return marked again with version 2 (as its hook would mark it now), until the stamp has wrapped back
    // to the memo's.
    version = 2;
    m.state->replay_stamp = 0xffffffffu;
    const uint32_t in_call[2] = {1, kLeaf};
    key[0] = 0;
    key[1] = 0;
    named = version;
    do {
        mark(kReturn, kReturn, in_call);
    } while (m.state->replay_stamp != stamp);
    named = 0;
    observed.clear();
    const size_t hooked = h.seen.size();
    const uint64_t replays = m.state->stats.boundary_replays;
    m.gpr(t0) = 4;
    exec(m, kBase);
    EXPECT_EQ(m.gpr(t0), 0u);
    EXPECT_EQ(observed, std::vector<uint32_t>(4, 2u));
    // The pair is replayed again after the memo is made anew.
    EXPECT_GT(m.state->stats.boundary_replays, replays);
    EXPECT_EQ(std::count(h.seen.begin() + static_cast<std::ptrdiff_t>(hooked), h.seen.end(), kReturn), 0);
}

// Two leaves called in turn, each return writing which leaf returned and each call reading it as a condition:
// a return holds its pair memo's writes back, and the next call's condition, host code after a return (a GTE
// command's callback) and the end of the run must find the words written. Each call is replayed after the
// first passes; the words seen and left are those of a run whose hook sees every entry.
TEST(Compiled, APairMemoHeldBackIsWrittenBeforeAnythingReadsItsWords) {
    constexpr uint32_t kLeaf1 = kBase + 0x100, kLeaf2 = kBase + 0x200, kRet1 = kBase + 12, kRet2 = kBase + 20;
    static uint32_t key[2];
    static uint32_t last;
    static std::vector<uint32_t> observed;
    for (const bool hostReads : {false, true}) {
        SCOPED_TRACE(hostReads ? "host code reads after the second return" : "no host code");
        auto run = [&](bool marks) {
            TestMachine m;
            Hook h;
            key[0] = key[1] = last = 0;
            observed.clear();
            h.decide = [&](uint32_t pc, uint32_t*) {
                const uint32_t before[2] = {key[0], key[1]};
                recomp_replay replay{0, 0, {}};
                if (pc == kLeaf1 || pc == kLeaf2) {
                    replay.words[replay.conditions++] = {&last, last};
                    ++key[0];
                    key[1] = pc;
                } else if (pc == kRet1 || pc == kRet2) {
                    --key[0];
                    key[1] = 0;
                    last = pc == kRet1 ? 1 : 2;
                    replay.words[replay.writes++] = {&last, last};
                }
                if (key[0] != before[0] || key[1] != before[1]) {
                    replay.words[replay.conditions + replay.writes++] = {&key[0], key[0]};
                    replay.words[replay.conditions + replay.writes++] = {&key[1], key[1]};
                }
                if (marks) recomp_mark_replayable_entry(m.state, pc, m.gpr(ra), before, &replay);
                return 0;
            };
            m.ops.repeat_key = key;
            m.ops.repeat_key_words = 2;
            m.ops.cop2_operation = [](recomp_state*, uint32_t) { observed.insert(observed.end(), {key[0], key[1], last}); };
            install(m, h);
            m.load(kBase, {addiu(t0, t0, -1), jal(kLeaf1), nop(), jal(kLeaf2), nop(),
                           hostReads ? 0x4A180001u /* a GTE command */ : nop(), bne(t0, zero, -7), nop(), break_(0)});
            m.load(kLeaf1, {jr(ra), nop()});
            m.load(kLeaf2, {jr(ra), nop()});
            m.gpr(t0) = 12;
            exec(m, kBase);
            EXPECT_EQ(m.gpr(t0), 0u);
            observed.insert(observed.end(), {key[0], key[1], last});
            return h.seen;
        };
        const std::vector<uint32_t> reference = run(false);
        const std::vector<uint32_t> referenceObserved = observed;
        const std::vector<uint32_t> fast = run(true);
        EXPECT_EQ(observed, referenceObserved);
        EXPECT_EQ(referenceObserved.size(), (hostReads ? 13u : 1u) * 3u);
        EXPECT_EQ(std::count(reference.begin(), reference.end(), kLeaf2), 12);
        EXPECT_LE(std::count(fast.begin(), fast.end(), kLeaf2), 2);
        EXPECT_LE(std::count(fast.begin(), fast.end(), kLeaf1), 2);
    }
}

TEST(Compiled, UnmappedPcEndsTheRunWithASegfault) {
    TestMachine m;
    const uint32_t unmapped = 0x00900000;
    EXPECT_EQ(exec(m, unmapped), unmapped);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_SEGFAULT);
    EXPECT_EQ(m.state->next_pc, unmapped);
    EXPECT_EQ(m.state->stats.fallbacks_by_reason[RECOMP_FALLBACK_UNSAFE_FETCH], 1u);
    // A jump there from compiled code ends the same way.
    m.load(kBase, {lui(t0, unmapped >> 16), jr(t0), nop()});
    EXPECT_EQ(exec(m, kBase), unmapped);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_SEGFAULT);
}

// A load whose base has bit 31 from a register and bit 29 set reaches KSEG1's RAM or KUSEG at 0x20100000, where
// nothing is mapped: compiled code must report the second as a segfault, as the interpreter does, instead of
// reading RAM.
TEST(Compiled, ALoadWhoseBaseMayLieInTwoSegmentsReachesWhatEachAddressHolds) {
    struct Case {
        uint32_t a0;
        uint32_t t3;    // what the load leaves
        uint32_t flags; // the exit flags
    };
    // The unmapped load leaves 0 and the run goes on to the break.
    const Case cases[] = {{1, 0x1234, RECOMP_EXIT_BREAK}, {0, 0, RECOMP_EXIT_SEGFAULT | RECOMP_EXIT_BREAK}};
    for (const Case& c : cases) {
        for (const bool compiled : {true, false}) {
            SCOPED_TRACE(std::to_string(c.a0) + (compiled ? " compiled" : " interpreted"));
            TestMachine m;
            m.write32(0x00100000, 0x1234);
            m.load(kBase, {sll(t0, a0, 31), lui(t1, 0x2010), or_(t2, t0, t1), lw(t3, 0, t2), nop(), break_(0)});
            m.gpr(a0) = c.a0;
            m.gpr(t3) = 99;
            testing::internal::CaptureStderr();
            if (compiled)
                exec(m, kBase);
            else
                m.run(kBase);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(m.gpr(t3), c.t3);
            EXPECT_EQ(recomp_exit_flags(m.state) & (RECOMP_EXIT_BREAK | RECOMP_EXIT_SEGFAULT), c.flags);
            if (c.flags & RECOMP_EXIT_SEGFAULT) {
                EXPECT_NE(err.find("invalid load/store at address PC 0x20100000\n"), std::string::npos) << err;
            }
        }
    }
}

TEST(Compiled, PcsWithoutTableEntriesRunThroughTheSlowPath) {
    // Code in the scratchpad has no lookup-table entry of its own; it must not run code of the RAM or
    // BIOS address that would share its entry.
    TestMachine m;
    m.load(0x1fc00000, {addiu(t1, zero, 99), break_(0)}); // would share an entry with the scratchpad
    m.load(0x1f800000, {addiu(t0, zero, 7), break_(0)});
    EXPECT_EQ(exec(m, 0xbfc00000), 0xbfc00004);
    EXPECT_EQ(m.gpr(t1), 99u);
    for (int k = 0; k < 3; ++k) {
        m.gpr(t0) = 0;
        EXPECT_EQ(exec(m, 0x1f800000), 0x1f800004);
        EXPECT_EQ(m.gpr(t0), 7u);
    }
    // A misaligned pc is no block either.
    EXPECT_EQ(exec(m, kBase + 2), kBase + 2);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_SEGFAULT);
}

// A `jr` through the return stack to a pc that is no word's address ends the run there as the head does,
// whether the stack's top is the site just pushed or a slot left empty (the site of pc 0 is what an empty
// slot holds); aligned returns beside them go on as usual. Entries are marked repeatable so that the calls
// and returns run linked, three times over each case.
TEST(Compiled, ReturnsToAddressesThatAreNoWordsEndTheRunThere) {
    struct Case {
        const char* name;
        bool pushed;   // the `jr` returns from a call (else it is the run's first instruction)
        uint32_t skew; // added to the site (pushed) or the target itself
    };
    const Case cases[] = {{"the site", true, 0}, {"a halfword past the site", true, 2}, {"a byte past the site", true, 1},
                          {"pc 1, stack empty", false, 1}, {"pc 2, stack empty", false, 2},
                          {"the site's halfword, stack empty", false, kBase + 0x100 + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        Hook h;
        h.decide = [&](uint32_t pc, uint32_t*) {
            if ((pc & 3) == 0) recomp_mark_repeatable_entry(m.state, pc, m.gpr(ra));
            return 0;
        };
        install(m, h);
        m.load(kBase, {jal(kBase + 0x40), nop(), break_(0)});
        m.load(kBase + 0x40, {addiu(t1, ra, static_cast<int32_t>(c.skew)), jr(t1), nop()});
        m.load(kBase + 0x100, {addiu(t2, t2, 1), break_(0)});
        const uint32_t start = c.pushed ? kBase : kBase + 0x44;
        const uint32_t target = c.pushed ? kBase + 8 + c.skew : c.skew;
        for (int run = 0; run < 3; ++run) {
            m.gpr(ra) = 0;
            m.gpr(t1) = c.skew;
            const uint32_t pc = exec(m, start);
            if ((target & 3) == 0) {
                EXPECT_EQ(pc, target);
                EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
            } else {
                EXPECT_EQ(pc, target) << run;
                EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_SEGFAULT) << run;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The block-boundary hook.

TEST(Compiled, BlockBoundaryRedirectsAndStops) {
    TestMachine m;
    Hook h;
    int redirects = 0;
    h.decide = [&](uint32_t pc, uint32_t* new_pc) {
        if (pc == kBase + 0x100) return 1; // stop before this block
        if (pc == kBase && redirects < 5) {
            ++redirects;
            *new_pc = kBase; // asked again for the same pc
            return 2;
        }
        return 0;
    };
    install(m, h);
    m.load(kBase, {addiu(t0, t0, 1), j(kBase + 0x100), nop()});
    m.load(kBase + 0x100, {addiu(t1, zero, 1), break_(0)});
    EXPECT_EQ(exec(m, kBase), kBase + 0x100);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BLOCK_BOUNDARY);
    EXPECT_EQ(m.state->next_pc, kBase + 0x100);
    EXPECT_EQ(m.gpr(t0), 1u);
    EXPECT_EQ(m.gpr(t1), 0u);
    ASSERT_EQ(h.seen.size(), 7u);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(h.seen[k], kBase);
    EXPECT_EQ(h.seen[6], kBase + 0x100);
}

TEST(Compiled, BlockBoundarySeesEveryBlockAndNoLocalLoops) {
    // With a hook a loop's back edge is a block entry: one the hook has not marked repeatable leaves the
    // block for the hook, which sees each iteration.
    TestMachine m;
    Hook h;
    h.decide = [](uint32_t, uint32_t*) { return 0; };
    install(m, h);
    m.load(kBase, {addiu(t0, zero, 3), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), break_(0)});
    exec(m, kBase);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    // The first iteration runs from the block's start, the other two from its entry at the loop's target;
    // the last pass falls through to the break.
    std::vector<uint32_t> want = {kBase, kBase + 4, kBase + 4};
    EXPECT_EQ(h.seen, want);
}

// ---------------------------------------------------------------------------------------------------
// Lookup, compilation and invalidation.

TEST(Compiled, BranchTargetsGetTableEntriesAndSupersedeBlocksThere) {
    TestMachine m;
    // The loop's target is at offset 5.
    m.load(kBase, {addiu(t0, zero, 2), nop(), nop(), nop(), nop(), addiu(t0, t0, -1), bne(t0, zero, -2),
                   nop(), break_(0)});
    // A block built earlier at pc + 20.
    block* old = recomp_get_block(m.state, kBase + 20);
    ASSERT_NE(old, nullptr);
    exec(m, kBase);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    block* blk = recomp_find_block(m.state->block_cache, kBase);
    ASSERT_NE(blk, nullptr);
    ASSERT_NE(blk->function, nullptr);
    EXPECT_EQ(lut_read(m.state, lut_offset(kunseg(kBase))), blk->function);
    void* target = lut_read(m.state, lut_offset(kunseg(kBase + 20)));
    EXPECT_NE(target, nullptr);
    EXPECT_NE(target, m.state->slow_path_stub);
    EXPECT_GT(static_cast<uint8_t*>(target), static_cast<uint8_t*>(blk->function));
    EXPECT_EQ(recomp_find_block(m.state->block_cache, kBase + 20), nullptr); // freed
    // Entering at the target runs the rest of the block.
    m.gpr(t0) = 5;
    exec(m, kBase + 20);
    EXPECT_EQ(m.gpr(t0), 0u);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_GE(m.state->stats.lut_dispatches, 1u);
}

TEST(Compiled, CodeWrittenOverRunsAgainAsTheNewWords) {
    TestMachine m;
    m.load(kBase, {addiu(v0, zero, 1), jr(ra), nop()});
    m.load(kBase + 0x100, {jal(kBase), nop(), break_(0)});
    exec(m, kBase + 0x100);
    EXPECT_EQ(m.gpr(v0), 1u);
    uint64_t compiled = m.state->stats.blocks_compiled;
    // The same words written back: the block stays, its entry comes back after a hash check.
    m.write32(kBase, addiu(v0, zero, 1));
    recomp_invalidate(m.state, kBase, 4);
    exec(m, kBase + 0x100);
    EXPECT_EQ(m.state->stats.blocks_compiled, compiled);
    // New words: the block is built and compiled again.
    m.write32(kBase, addiu(v0, zero, 2));
    recomp_invalidate(m.state, kBase + 0x80000000u, 4);
    exec(m, kBase + 0x100);
    EXPECT_EQ(m.gpr(v0), 2u);
    EXPECT_EQ(m.state->stats.blocks_compiled, compiled + 1);
}

TEST(Compiled, StoresIntoCompiledCodeRevokeTheBlocksOverTheWord) {
    // Inline stores (RAM without callbacks) into the middle of a compiled block, by every width and
    // with the halfword in the upper half of the word: the next entry runs the new words.
    struct Case {
        uint32_t store; // the store instruction, base s0 = the patched word
        uint32_t patch; // what the word becomes
    };
    const uint32_t target = kBase + 8;
    const uint32_t new_word = addiu(v0, zero, 0x22);
    const Case cases[] = {
        {sw(t1, 0, s0), new_word},
        {sh(t1, 0, s0), (addiu(v0, zero, 1) & 0xffff0000u) | (new_word & 0xffff)},
        {sh(t1, 2, s0), (new_word & 0xffff0000u) | (addiu(v0, zero, 1) & 0xffff)},
        {sb(t1, 0, s0), (addiu(v0, zero, 1) & 0xffffff00u) | (new_word & 0xff)},
    };
    for (const Case& c : cases) {
        TestMachine m;
        m.load(kBase, {nop(), nop(), addiu(v0, zero, 1), jr(ra), nop()});
        m.load(kBase + 0x100, {jal(kBase), nop(), c.store, jal(kBase), nop(), break_(0)});
        m.gpr(s0) = target + (op_imm(c.store) & 3 ? 0 : 0);
        uint32_t value = c.patch;
        if (op_code(c.store) == OP_SH) value = op_imm(c.store) == 2 ? c.patch >> 16 : c.patch & 0xffff;
        if (op_code(c.store) == OP_SB) value = c.patch & 0xff;
        m.gpr(t1) = value;
        // Run the store twice so that its access mode is learned and it runs inline.
        for (int pass = 0; pass < 2; ++pass) {
            m.write32(target, addiu(v0, zero, 1));
            recomp_invalidate(m.state, target, 4);
            exec(m, kBase + 0x100);
            EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK) << mips_disasm(c.store, 0);
            EXPECT_EQ(m.read32(target), c.patch) << mips_disasm(c.store, 0);
            EXPECT_EQ(m.gpr(v0), static_cast<uint32_t>(static_cast<int16_t>(c.patch & 0xffff)))
                << mips_disasm(c.store, 0) << " pass " << pass;
        }
    }
}

// 600 forward local branches (and as many targets), each skipping one of two increments of v0 when a0 and
// a1 differ: more than the compiler's lists hold in one block.
std::vector<uint32_t> overflowing_branch_lists() {
    std::vector<uint32_t> words;
    for (int k = 0; k < 600; ++k) {
        words.push_back(bne(a0, a1, 2));
        words.push_back(addiu(v0, v0, 1));
        words.push_back(addiu(v0, v0, 1));
    }
    return words;
}

TEST(Compiled, BlocksOverflowingTheBranchListsRunInTheInterpreter) {
    // A block of more local branches than the compiler's lists hold fails to compile with -12 and runs in
    // the interpreter instead.
    std::vector<uint32_t> words = overflowing_branch_lists();
    words.push_back(break_(0));
    for (bool taken : {false, true}) {
        TestMachine m;
        m.load(kBase, words);
        m.gpr(a1) = taken ? 1 : 0;
        testing::internal::CaptureStderr();
        exec(m, kBase);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Unable to compile block!"), std::string::npos);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(m.gpr(v0), taken ? 600u : 1200u);
        EXPECT_EQ(m.state->stats.fallbacks_by_reason[RECOMP_FALLBACK_JIT_COMPILE_FAILURE], 1u);
        EXPECT_EQ(m.state->stats.last_fallback.detail, -RECOMP_ENOMEM);
        EXPECT_EQ(m.state->stats.blocks_compiled, 0u);
    }
}

TEST(Compiled, RefusedFallbacksEndTheRunWhereTheInterpreterWouldStart) {
    // An emulated branch (a branch in a branch's delay slot), and a block that fails to compile: with
    // the admission callback refusing, the run ends at the pc concerned with the code not run.
    struct Case {
        std::vector<uint32_t> words;
        uint32_t reason, pc;
    };
    std::vector<uint32_t> many;
    for (int k = 0; k < 600; ++k) {
        many.push_back(bne(a0, a1, 2));
        many.push_back(addiu(v0, v0, 1));
        many.push_back(addiu(v0, v0, 1));
    }
    many.push_back(break_(0));
    const Case cases[] = {
        {{addiu(v0, zero, 1), bne(a0, a1, 3), beq(zero, zero, 1), nop(), break_(0)},
         RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW,
         kBase + 4},
        {many, RECOMP_FALLBACK_JIT_COMPILE_FAILURE, kBase},
    };
    for (const Case& c : cases) {
        TestMachine m(nullptr, true);
        m.refuse_all = true;
        m.load(kBase, c.words);
        testing::internal::CaptureStderr();
        EXPECT_EQ(exec(m, kBase), c.pc);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_FALLBACK_REFUSED);
        EXPECT_EQ(m.state->next_pc, c.pc);
        ASSERT_EQ(m.admissions.size(), 1u);
        EXPECT_EQ(m.admissions[0].reason, c.reason);
        EXPECT_EQ(m.admissions[0].pc, c.pc);
        EXPECT_EQ(m.state->stats.refusals_by_reason[c.reason], 1u);
        // Admitted the next time, the same code runs to its end.
        m.refuse_all = false;
        EXPECT_EQ(recomp_execute(m.state, c.pc, recomp_current_cycle_count(m.state) + 100000),
                  kBase + 4 * static_cast<uint32_t>(c.words.size()) - 4);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    }
}

TEST(Compiled, MemsetBlockClearsThroughTheMemsetEntry) {
    const std::vector<uint32_t> memset_words = {0x10a00006, 0x24a2ffff, 0x2403ffff, 0xac800000, 0x2442ffff,
                                                0x1443fffd, 0x24840004, 0x03e00008, 0x00000000};
    enum Outcome { kClearedInline, kGuestLoop, kNoEntry };
    struct Case {
        const char* what;
        uint32_t dest;
        uint32_t words;
        bool hw_ops;
        Outcome outcome;
    };
    const Case cases[] = {
        {"RAM", 0x80100000, 16, false, kClearedInline},
        {"no words", 0x80100000, 0, false, kClearedInline},
        {"hardware registers without operations", 0x1f801000, 4, false, kClearedInline},
        {"hardware registers with operations, which hear of every store", 0x1f801000, 4, true, kGuestLoop},
        {"an address no entry holds", 0x10000000, 4, false, kNoEntry},
    };
    static constexpr recomp_region_ops kHwOps = {
        [](recomp_state*, uint32_t, void* host, uint32_t, uint8_t v) { std::memcpy(host, &v, 1); },
        [](recomp_state*, uint32_t, void* host, uint32_t, uint16_t v) { std::memcpy(host, &v, 2); },
        [](recomp_state*, uint32_t, void* host, uint32_t, uint32_t v) { std::memcpy(host, &v, 4); },
        nullptr, nullptr, nullptr, nullptr, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine m(c.hw_ops ? &kHwOps : nullptr);
        m.load(kBase, memset_words);
        m.load(kBase + 0x100, {jal(kBase), nop(), break_(0)});
        for (uint32_t k = 0; k < 20; ++k) {
            m.write32(0x80100000 + 4 * k, 0xdeadbeef);
            m.write32(0x1f801000 + 4 * k, 0xdeadbeef);
        }
        m.gpr(a0) = c.dest;
        m.gpr(a1) = c.words;
        m.gpr(v0) = 0x5678;
        m.gpr(v1) = 0x1234;
        uint32_t before = recomp_current_cycle_count(m.state);
        testing::internal::CaptureStderr();
        EXPECT_EQ(exec(m, kBase + 0x100), kBase + 0x108);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        const uint32_t first = c.dest == 0x1f801000 ? 0x1f801000 : 0x80100000;
        const uint32_t cleared = c.outcome == kNoEntry ? 0 : c.words;
        for (uint32_t k = 0; k < 20; ++k)
            EXPECT_EQ(m.read32(first + 4 * k), k < cleared ? 0u : 0xdeadbeef) << k;
        switch (c.outcome) {
        case kClearedInline:
            // The jal and its slot, the clear's cost, the break.
            EXPECT_EQ(recomp_current_cycle_count(m.state) - before, 4 + 8 + 20 * c.words + 2);
            // The registers as the guest loop leaves them: the counter at -1; with words to clear, the
            // compared -1 in v1 and a0 past the last word.
            EXPECT_EQ(m.gpr(v0), 0xffffffffu);
            EXPECT_EQ(m.gpr(v1), c.words ? 0xffffffffu : 0x1234u);
            EXPECT_EQ(m.gpr(a0), c.dest + 4 * c.words);
            EXPECT_EQ(err, "");
            break;
        case kGuestLoop:
            // The guest's own loop ran in the interpreter, to its end.
            EXPECT_EQ(m.state->stats.fallbacks_by_reason[RECOMP_FALLBACK_SELF_MODIFYING_CODE], 1u);
            EXPECT_EQ(m.gpr(v0), 0xffffffffu);
            EXPECT_EQ(m.gpr(a0), c.dest + 4 * c.words);
            EXPECT_EQ(err, "");
            break;
        case kNoEntry:
            // Reported; nothing cleared, nothing charged, and the run goes on at the return address.
            EXPECT_EQ(err, "ERROR: Unable to find memory map for memset target address PC 0x10000000\n");
            EXPECT_EQ(recomp_current_cycle_count(m.state) - before, 4u + 2);
            EXPECT_EQ(m.gpr(v0), 0x5678u);
            EXPECT_EQ(m.gpr(a0), c.dest);
            EXPECT_EQ(m.state->stats.fallbacks, 0u);
            break;
        }
    }
}

TEST(Compiled, LoadDelayHazardThroughTheLoadDelayEntry) {
    // jr to code that reads the register loaded in the jump's delay slot: that instruction sees the
    // old value; the load lands unless it wrote the register itself.
    struct Case {
        uint32_t reader;
        uint32_t t0_after, t1_after;
    };
    const uint32_t old_t0 = 5, loaded = 100;
    const Case cases[] = {
        {addu(t1, t0, t0), loaded, 2 * old_t0},
        {addu(t0, t0, t0), 2 * old_t0, 0},
        {addu(t1, t2, t2), loaded, 0}, // no hazard: the load lands first
    };
    for (const Case& c : cases) {
        TestMachine m;
        m.load(kBase, {lui(t3, (kBase + 0x100) >> 16), ori(t3, t3, (kBase + 0x100) & 0xffff), jr(t3),
                       lw(t0, 0, s0)});
        m.load(kBase + 0x100, {c.reader, break_(0)});
        m.write32(0x80100000, loaded);
        m.gpr(s0) = 0x80100000;
        m.gpr(t0) = old_t0;
        exec(m, kBase);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK) << mips_disasm(c.reader, 0);
        EXPECT_EQ(m.gpr(t0), c.t0_after) << mips_disasm(c.reader, 0);
        EXPECT_EQ(m.gpr(t1), c.t1_after) << mips_disasm(c.reader, 0);
        bool hazard = c.reader != addu(t1, t2, t2);
        EXPECT_EQ(m.state->stats.fallbacks_by_reason[RECOMP_FALLBACK_LOAD_DELAY_HAZARD], hazard ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------------------------------
// Instruction semantics at their edges.

struct Sem {
    std::vector<uint32_t> words; // followed by a break
    std::function<void(TestMachine&)> setup;
    std::function<void(TestMachine&)> check;
    const char* what;
};

void run_sem(const Sem& s, bool compiled) {
    TestMachine m;
    std::vector<uint32_t> w = s.words;
    w.push_back(break_(0));
    m.load(kBase, w);
    if (s.setup) s.setup(m);
    uint32_t pc = compiled ? exec(m, kBase) : m.run(kBase);
    ASSERT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_BREAK) << s.what << " pc " << std::hex << pc;
    s.check(m);
}

TEST(Compiled, InstructionEdges) {
    const Sem cases[] = {
        {{div(a0, a1), mflo(t0), mfhi(t1)},
         [](TestMachine& m) { m.gpr(a0) = 7, m.gpr(a1) = 0; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0xffffffffu);
             EXPECT_EQ(m.gpr(t1), 7u);
         },
         "div by 0, positive"},
        {{div(a0, a1), mflo(t0), mfhi(t1)},
         [](TestMachine& m) { m.gpr(a0) = 0xfffffff9, m.gpr(a1) = 0; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 1u);
             EXPECT_EQ(m.gpr(t1), 0xfffffff9u);
         },
         "div by 0, negative"},
        {{divu(a0, a1), mflo(t0), mfhi(t1)},
         [](TestMachine& m) { m.gpr(a0) = 0x80000007, m.gpr(a1) = 0; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0xffffffffu);
             EXPECT_EQ(m.gpr(t1), 0x80000007u);
         },
         "divu by 0"},
        {{div(a0, a1), mflo(t0), mfhi(t1)},
         [](TestMachine& m) { m.gpr(a0) = 0x80000000, m.gpr(a1) = 0xffffffff; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0x80000000u);
             EXPECT_EQ(m.gpr(t1), 0u);
         },
         "INT_MIN / -1"},
        {{addiu(t2, zero, 1), mult(a0, t2), mflo(t0), mfhi(t1)}, // becomes MULT2 by 2^0
         [](TestMachine& m) { m.gpr(a0) = 0x80000005; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0x80000005u);
             EXPECT_EQ(m.gpr(t1), 0xffffffffu);
         },
         "mult by 1"},
        {{addiu(t2, zero, 1), multu(a0, t2), mflo(t0), mfhi(t1)},
         [](TestMachine& m) { m.gpr(a0) = 0x80000005; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0x80000005u);
             EXPECT_EQ(m.gpr(t1), 0u);
         },
         "multu by 1"},
        {{lui(t2, 0x1000), mult(a0, t2), mflo(t0), mfhi(t1)}, // by 2^28
         [](TestMachine& m) { m.gpr(a0) = 0xfffffff3; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0x30000000u);
             EXPECT_EQ(m.gpr(t1), 0xffffffffu);
         },
         "mult by 2^28"},
        {{bltzal(a0, 2), nop(), addiu(t0, zero, 1)},
         [](TestMachine& m) { m.gpr(a0) = 5; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(ra), kBase + 8);
             EXPECT_EQ(m.gpr(t0), 1u);
         },
         "bltzal not taken links"},
        {{addiu(t1, zero, 0x7fff), sll(t1, t1, 16), addiu(t1, t1, 0x7fff), addiu(t1, t1, 0x7fff),
          addiu(t1, t1, 2), slt(t0, t1, zero)},
         nullptr,
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t1), 0x80000000u);
             EXPECT_EQ(m.gpr(t0), 1u);
         },
         "an add past 2^31 compares as negative"},
        {{and_(t2, a0, a1), slt(t0, t2, zero)},
         [](TestMachine& m) { m.gpr(a0) = 0x80000000, m.gpr(a1) = 0xffffffff; },
         [](TestMachine& m) { EXPECT_EQ(m.gpr(t0), 1u); },
         "and of a zero- and a sign-extended value compares as negative"},
        {{mtc2(a0, 28), mfc2(t0, 28), mtc2(zero, 30), mfc2(t1, 31)},
         [](TestMachine& m) { m.gpr(a0) = 0x7fff; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0x7fffu);
             EXPECT_EQ(m.gpr(t1), 32u);
         },
         "IRGB to ORGB, LZCS of 0"},
        {{ctc2(a0, 31), cfc2(t0, 31), ctc2(a1, 31), cfc2(t1, 31), ctc2(a2, 4), cfc2(t2, 4)},
         [](TestMachine& m) { m.gpr(a0) = 1u << 13, m.gpr(a1) = 1u << 12, m.gpr(a2) = 0x12348765; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 0x80002000u);
             EXPECT_EQ(m.gpr(t1), 0x1000u);
             EXPECT_EQ(m.gpr(t2), 0xffff8765u);
         },
         "FLAG and a 16-bit control register"},
        {{mtc0(a0, 14), mtc0(a0, 3), mfc0(t0, 14), mfc0(t1, 3)},
         [](TestMachine& m) { m.gpr(a0) = 0x1234, m.state->regs.cp0[14] = 9; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(t0), 9u);
             EXPECT_EQ(m.gpr(t1), 0x1234u);
         },
         "EPC ignores writes"},
        {{lw(zero, 0, s0), addiu(t0, zero, 3)},
         [](TestMachine& m) { m.gpr(s0) = 0x80100000; },
         [](TestMachine& m) {
             EXPECT_EQ(m.gpr(0), 0u);
             EXPECT_EQ(m.gpr(t0), 3u);
         },
         "load into r0"},
    };
    for (const Sem& s : cases) {
        SCOPED_TRACE(s.what);
        run_sem(s, false);
        run_sem(s, true);
    }
}

TEST(Compiled, ExceptionsAndUnknownWordsEndTheRunAtTheirAddress) {
    struct Case {
        std::vector<uint32_t> words;
        uint32_t flags, pc;
        uint32_t t0; // t0 after the run: what ran before the word that ended it, and nothing after
    };
    // A REGIMM word whose rt names no branch (2), over a0, with a word after it that would be its slot.
    const uint32_t undefined_regimm = (1u << 26) | (a0 << 21) | (2u << 16) | 4u;
    const Case cases[] = {
        {{nop(), syscall_(1)}, RECOMP_EXIT_SYSCALL, kBase + 4, 0},
        {{addiu(t0, zero, 1), break_(2), addiu(t0, zero, 2)}, RECOMP_EXIT_BREAK, kBase + 4, 1},
        {{jr(ra), syscall_(0)}, RECOMP_EXIT_SYSCALL | RECOMP_EXIT_IN_DELAY_SLOT, kBase + 4, 0},
        {{beq(zero, zero, 4), break_(0)}, RECOMP_EXIT_BREAK | RECOMP_EXIT_IN_DELAY_SLOT, kBase + 4, 0},
        {{nop(), 0xec000000u}, RECOMP_EXIT_UNKNOWN_OP, kBase + 4, 0}, // primary opcode 59
        {{0x48200000u}, RECOMP_EXIT_UNKNOWN_OP, kBase, 0},            // COP2 with an unknown move
        {{addiu(t0, zero, 1), undefined_regimm, addiu(t0, zero, 2), break_(0)}, RECOMP_EXIT_UNKNOWN_OP,
         kBase + 4, 1},
        // In a taken branch's slot it is no branch either: the run ends at it.
        {{beq(zero, zero, 4), undefined_regimm, addiu(t0, zero, 2), break_(0)},
         RECOMP_EXIT_UNKNOWN_OP | RECOMP_EXIT_IN_DELAY_SLOT, kBase + 4, 0},
        {{jr(ra), undefined_regimm, addiu(t0, zero, 2)}, RECOMP_EXIT_UNKNOWN_OP | RECOMP_EXIT_IN_DELAY_SLOT,
         kBase + 4, 0},
    };
    for (bool compiled : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(compiled ? "compiled" : "interpreted");
            SCOPED_TRACE(mips_listing(c.words, kBase));
            TestMachine m;
            m.load(kBase, c.words);
            m.gpr(ra) = kBase + 0x200;
            uint32_t pc = compiled ? exec(m, kBase) : m.run(kBase);
            EXPECT_EQ(recomp_exit_flags(m.state), c.flags);
            EXPECT_EQ(pc, c.pc);
            EXPECT_EQ(m.gpr(t0), c.t0);
            // The run's cycles count every instruction up to the one that ended it.
            EXPECT_EQ(recomp_current_cycle_count(m.state), 2 * (c.pc - kBase) / 4 + 2);
        }
    }
}

TEST(Compiled, AnExitJoinsTheFlagsAlreadyRaised) {
    // A load from unmapped memory raises the segfault and the block goes on; what ends it afterwards (an
    // exception, an undefined word, an RFE before a break) adds its own flag without losing the fault.
    const uint32_t rfe = 0x42000010u;
    struct Case {
        uint32_t last;
        uint32_t flags;
    };
    const Case cases[] = {
        {syscall_(0), RECOMP_EXIT_SYSCALL},
        {break_(1), RECOMP_EXIT_BREAK},
        {0xec000000u, RECOMP_EXIT_UNKNOWN_OP},
        {rfe, RECOMP_EXIT_BREAK},
    };
    for (bool compiled : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(compiled ? "compiled" : "interpreted");
            std::vector<uint32_t> words = {lui(t1, 0x1000), lw(t0, 0, t1), c.last, break_(2)};
            SCOPED_TRACE(mips_listing(words, kBase));
            TestMachine m;
            m.load(kBase, words);
            if (compiled)
                exec(m, kBase);
            else
                m.run(kBase);
            EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_SEGFAULT | c.flags);
        }
    }
}

TEST(Compiled, StatusAndCauseWritesEndTheBlockAndTheRunWhenAnInterruptIsDue) {
    // Every write of status or cause outside a delay slot ends its block. When a software interrupt is then
    // pending and enabled (cause & status & 0x300, with IEc), or a status write sets IEc and mask bit 10, the
    // cycles left are dropped: the run ends where the block is left, with no exit flag.
    struct Case {
        const char* name;
        uint32_t cause, status; // before the program
        std::vector<uint32_t> words;
        uint32_t a0, a1;
        uint32_t pc;                // where the run ends
        uint32_t flags;             // exit flags
        std::vector<uint32_t> seen; // blocks the hook saw
        uint32_t cycles;            // cycles run
        uint32_t t0;                // 1 when the word after the cause write ran
    };
    const std::vector<uint32_t> pair = {mtc0(a0, 13), addiu(t0, zero, 1), mtc0(a1, 12), addiu(t1, zero, 1),
                                        break_(0)};
    const Case cases[] = {
        {"software interrupt pending after the status write", 0, 0, pair, 0x100, 0x101, kBase + 12, 0,
         {kBase, kBase + 4}, 6, 1},
        {"software interrupt pending after the cause write", 0, 0x201, pair, 0x200, 0x201, kBase + 4, 0, {kBase}, 2,
         0},
        {"status enables the hardware interrupt", 0, 0, pair, 0, 0x401, kBase + 12, 0, {kBase, kBase + 4}, 6, 1},
        {"status enables it again", 0, 0x401, pair, 0, 0x401, kBase + 12, 0, {kBase, kBase + 4}, 6, 1},
        {"interrupt masked", 0, 0, pair, 0x100, 0x201, kBase + 16, RECOMP_EXIT_BREAK,
         {kBase, kBase + 4, kBase + 12}, 10, 1},
        {"interrupts disabled", 0, 0, pair, 0x300, 0x700, kBase + 16, RECOMP_EXIT_BREAK,
         {kBase, kBase + 4, kBase + 12}, 10, 1},
        {"the cause keeps only bits 8 and 9", 0, 0x401, {mtc0(a0, 13), break_(0)}, 0xfffffcffu, 0, kBase + 4,
         RECOMP_EXIT_BREAK, {kBase, kBase + 4}, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        Hook h;
        h.decide = [](uint32_t, uint32_t*) { return 0; };
        install(m, h);
        m.load(kBase, c.words);
        m.state->regs.cp0[12] = c.status;
        m.state->regs.cp0[13] = c.cause;
        m.gpr(a0) = c.a0;
        m.gpr(a1) = c.a1;
        uint32_t pc = exec(m, kBase);
        EXPECT_EQ(pc, c.pc);
        EXPECT_EQ(recomp_exit_flags(m.state), c.flags);
        EXPECT_EQ(h.seen, c.seen);
        EXPECT_EQ(m.state->current_cycle_count, c.cycles);
        EXPECT_EQ(m.state->regs.cp0[13], c.a0 & 0x300);
        EXPECT_EQ(m.state->regs.cp0[12], c.words.size() > 2 ? c.a1 : c.status);
        EXPECT_EQ(m.gpr(t0), c.t0);
    }
}

TEST(Compiled, StatusWritesReachTheIsolationHookFromCodeThatDoesNotRunCached) {
    // Code run uncached (RAM through KSEG1, the BIOS) isolates the cache and lets it go again through C, and
    // the client's hook hears of both writes; compiled code running cached (KSEG0) stores the status alone.
    // The interpreter's writes always go through C.
    struct Case {
        uint32_t pc;
        bool compiled;
        std::vector<bool> calls;
    };
    const Case cases[] = {
        {kBase, true, {}},
        {kBase, false, {false, true}},
        {kBase | 0x20000000u, true, {false, true}},
        {0xbfc00100u, true, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pc << (c.compiled ? " compiled" : " interpreted"));
        TestMachine m;
        m.load(c.pc, {mtc0(a0, 12), mtc0(zero, 12), break_(0)});
        m.gpr(a0) = 0x10000;
        if (c.compiled)
            exec(m, c.pc);
        else
            m.run(c.pc);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(m.enable_ram_calls, c.calls);
        EXPECT_EQ(m.state->regs.cp0[12], 0u);
        // Compiled runs ran their writes as compiled code, not through the interpreter.
        if (c.compiled) {
            EXPECT_EQ(recomp_get_execution_stats(m.state)->fallback_instructions, 0u);
        }
    }
}

TEST(Compiled, AStatusWriteInAJumpsSlotLeavesWhereTheJumpLeads) {
    // The slot reads the link register, so it stays behind the jalr: the block ends after the jump, at its
    // target, not at the word after the slot.
    for (bool compiled : {true, false}) {
        SCOPED_TRACE(compiled ? "compiled" : "interpreted");
        TestMachine m;
        m.load(kBase, {jalr(t8, t9), mtc0(t8, 12), break_(1)});
        m.load(kBase + 0x100, {break_(2)});
        m.gpr(t9) = kBase + 0x100;
        uint32_t pc = compiled ? exec(m, kBase) : m.run(kBase);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(pc, kBase + 0x100);
        EXPECT_EQ(m.state->regs.cp0[12], kBase + 8);
    }
}

TEST(Compiled, ValuesWrittenBeforeAStatusOrCauseWriteReachTheHostWhereTheRunEnds) {
    // A status or cause write that finds an interrupt due ends the run right after it, with every register
    // the host's: a value written before it and overwritten or read after it (an immediate, an upper half, a
    // shift, a product) is the one the host sees there, compiled as interpreted: no pass drops, folds or
    // defers it across the write. Run on, the program reaches its break with the later values.
    struct Case {
        const char* name;
        std::vector<uint32_t> words; // the status or cause write is the second word, the break the fourth
        bool cause_write;            // else a status write
        std::vector<std::pair<uint32_t, uint32_t>> at_stop, at_break;
    };
    const Case cases[] = {
        {"an immediate overwritten after the status write",
         {addiu(t0, zero, 5), mtc0(a1, 12), addiu(t0, zero, 7), break_(0)}, false, {{t0, 5}}, {{t0, 7}}},
        {"an immediate overwritten after the cause write",
         {addiu(t0, zero, 5), mtc0(a0, 13), addiu(t0, zero, 7), break_(0)}, true, {{t0, 5}}, {{t0, 7}}},
        {"an immediate overwritten after a status write by CTC0",
         {addiu(t0, zero, 5), ctc0(a1, 12), addiu(t0, zero, 7), break_(0)}, false, {{t0, 5}}, {{t0, 7}}},
        {"an upper half whose register then serves only as a load's base",
         {lui(t0, 0x8010), mtc0(a1, 12), lw(t0, 0, t0), break_(0)}, false, {{t0, 0x80100000u}}, {{t0, 0x55}}},
        {"a zero upper half read next as an operand",
         {lui(t0, 0), mtc0(a1, 12), addu(t0, t0, a2), break_(0)}, false, {{t0, 0}}, {{t0, 0x8001}}},
        {"a shift left that a shift right by the same amount would join",
         {sll(t0, a2, 16), mtc0(a1, 12), sra(t0, t0, 16), break_(0)}, false, {{t0, 0x80010000u}},
         {{t0, 0xffff8001u}}},
        {"a product whose upper half is overwritten after the status write",
         {multu(a2, a3), mtc0(a1, 12), mthi(zero), break_(0)}, false, {{REG_LO, 0x18003}, {REG_HI, 0}},
         {{REG_LO, 0x18003}, {REG_HI, 0}}},
    };
    for (const Case& c : cases) {
        for (bool compiled : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (compiled ? ", compiled" : ", interpreted"));
            TestMachine m;
            m.load(kBase, c.words);
            m.write32(kData, 0x55);
            // Software interrupt 0 is due once the program's write lands.
            m.state->regs.cp0[12] = c.cause_write ? 0x101 : 0;
            m.state->regs.cp0[13] = c.cause_write ? 0 : 0x100;
            m.gpr(a0) = 0x100;
            m.gpr(a1) = 0x101;
            m.gpr(a2) = 0x8001;
            m.gpr(a3) = 3;
            m.gpr(t0) = 0x1234;
            m.gpr(REG_LO) = m.gpr(REG_HI) = 0xdead;
            uint32_t pc = compiled ? exec(m, kBase) : m.run(kBase);
            EXPECT_EQ(pc, kBase + 8);
            EXPECT_EQ(recomp_exit_flags(m.state), compiled ? 0u : RECOMP_EXIT_CHECK_INTERRUPT);
            for (const auto& [reg, value] : c.at_stop)
                EXPECT_EQ(m.gpr(reg), value) << "register " << reg << " at the stop";
            pc = compiled ? exec(m, pc) : m.run(pc);
            EXPECT_EQ(pc, kBase + 12);
            EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
            for (const auto& [reg, value] : c.at_break)
                EXPECT_EQ(m.gpr(reg), value) << "register " << reg << " at the break";
        }
    }
}

TEST(Compiled, ALoopHeadThatIsANoOpBranchStaysItsTarget) {
    // The branch at the loop head can never be taken (one register compared with itself) and becomes a
    // no-op; the back edge still finds its head.
    TestMachine m;
    m.load(kBase, {addiu(t0, zero, 3), bne(a0, a0, 0x100), nop(), addiu(t0, t0, -1), bne(t0, zero, -4), nop(),
                   break_(0), jr(ra), nop()});
    testing::internal::CaptureStderr();
    exec(m, kBase);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.gpr(t0), 0u);
    EXPECT_EQ(m.state->stats.fallbacks_by_reason[RECOMP_FALLBACK_JIT_COMPILE_FAILURE], 0u);
}

TEST(Compiled, IdleLoopConsumesTheRemainingCycles) {
    // A loop that only polls memory: once its load is classified, the compiled loop ends the run at
    // the budget exactly instead of spinning through it.
    TestMachine m;
    // (The nop keeps the branch out of the load's delay, where it would test the old value.)
    m.load(kBase, {lui(s0, 0x8010), lw(t0, 0, s0), nop(), beq(t0, zero, -3), nop(), break_(0)});
    uint64_t spun = 0;
    for (int pass = 0; pass < 3; ++pass) {
        uint32_t before = recomp_current_cycle_count(m.state);
        uint64_t counted = m.state->stats.compiled_instructions;
        exec(m, kBase, 10000);
        EXPECT_EQ(recomp_exit_flags(m.state), 0u);
        // The first run learns how the load reaches memory; from the second on the loop is idle and
        // the run ends at the budget exactly.
        if (!pass) continue;
        EXPECT_EQ(recomp_current_cycle_count(m.state) - before, 10000u);
        spun += m.state->stats.compiled_instructions - counted;
    }
    EXPECT_LT(spun, 20u);
    m.write32(0x80100000, 1);
    exec(m, kBase + 4);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
}

TEST(Compiled, AnIdleLoopIsFoundWithOrWithoutTheHook) {
    // A loop that only polls a RAM word is flagged idle when its block is compiled, with a block-boundary
    // hook too (the load after it, of a region not yet known, keeps the block's records). Without the hook
    // the loop gives up the rest of the budget; with it every pass is a block entry that the hook sees and
    // that costs its own cycles.
    for (bool hooked : {false, true}) {
        SCOPED_TRACE(hooked ? "with the hook" : "without the hook");
        TestMachine m;
        Hook h;
        h.decide = [](uint32_t, uint32_t*) { return 0; };
        if (hooked) install(m, h);
        m.gpr(a1) = 0x80100010;
        m.write32(0x80100010, 7);
        m.load(kBase, {nop(), lui(a0, 0x8010), lw(t0, 0, a0), nop(), beq(t0, zero, -4), nop(), lw(v0, 0, a1),
                       break_(0), jr(ra), nop()});
        block* blk = recomp_get_block(m.state, kBase);
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(recomp_compile_block(m.state->compiler_state, blk), 0);
        ASSERT_NE(blk->opcode_list, nullptr);
        const opcode* loop = nullptr;
        for (uint32_t i = 0; i < blk->nb_ops; ++i)
            if (op_code(blk->opcode_list[i].c) == OP_BEQ) loop = &blk->opcode_list[i];
        ASSERT_NE(loop, nullptr);
        EXPECT_TRUE(op_flag_local_branch(loop->flags));
        EXPECT_TRUE(op_flag_idle_loop(loop->flags));

        const uint32_t before = recomp_current_cycle_count(m.state);
        const uint64_t counted = m.state->stats.compiled_instructions;
        EXPECT_EQ(exec(m, kBase, 10000), kBase + 4);
        EXPECT_EQ(recomp_exit_flags(m.state), 0u);
        const uint64_t spun = m.state->stats.compiled_instructions - counted;
        if (hooked) {
            // Five instructions (ten cycles) a pass, each pass entered through the hook.
            EXPECT_GE(recomp_current_cycle_count(m.state) - before, 10000u);
            EXPECT_GE(spun, 4995u);
            EXPECT_GE(h.seen.size(), 999u);
        } else {
            EXPECT_EQ(recomp_current_cycle_count(m.state) - before, 10000u);
            EXPECT_LT(spun, 20u);
        }
        m.write32(0x80100000, 1);
        exec(m, kBase + 4);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(m.gpr(v0), 7u);
    }
}

// A code buffer below 4 GiB that a map hands the recompiler (entry 17), over a test machine's own regions.
struct LowCodeBuffer {
    static constexpr size_t kSize = 1 << 20;
    explicit LowCodeBuffer(const TestMachine& base)
        : buffer(mmap(nullptr, kSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                      -1, 0)) {
        for (int k = 0; k < 9; ++k)
            maps[k] = base.maps[k];
        for (uint32_t k = RECOMP_MAP_MIRROR1; k <= RECOMP_MAP_MIRROR3; ++k)
            maps[k].mirror_of = &maps[RECOMP_MAP_RAM];
        if (mapped()) maps[RECOMP_MAP_CODE_BUFFER] = {0, static_cast<uint32_t>(kSize), buffer, nullptr, nullptr};
    }
    ~LowCodeBuffer() {
        if (mapped()) munmap(buffer, kSize);
    }
    LowCodeBuffer(const LowCodeBuffer&) = delete;
    LowCodeBuffer& operator=(const LowCodeBuffer&) = delete;
    bool mapped() const { return buffer != MAP_FAILED; }
    bool holds(const void* p) const {
        return p >= buffer && static_cast<const uint8_t*>(p) < static_cast<const uint8_t*>(buffer) + kSize;
    }

    void* buffer;
    recomp_memory_region maps[18] = {};
};

TEST(Compiled, CodeBufferFromTheMapWith32BitTableEntries) {
    // A map that hands the recompiler a code buffer (entry 17) below 4 GiB: generated code goes to the
    // pool allocator over it, and the lookup table shrinks to 32-bit entries.
    TestMachine base;
    LowCodeBuffer code(base);
    if (!code.mapped()) GTEST_SKIP() << "no executable mapping below 4 GiB";
    testing::internal::CaptureStdout();
    recomp_state* state = recomp_init("zentrix", code.maps, 18, &base.ops);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Memory map is sub-par. Emitted code will be slow.\nUsing 32-bit LUT\n");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->lut_is_32bit);
    EXPECT_TRUE(code.holds(state->dispatcher_entry));
    base.load(kBase, {addiu(t0, zero, 3), addiu(t1, t1, 2), addiu(t0, t0, -1), bne(t0, zero, -3), nop(),
                      jal(kBase + 0x40), nop(), break_(0)});
    base.load(kBase + 0x40, {addiu(t2, t2, 1), jr(ra), nop()});
    for (int run = 1; run <= 3; ++run) {
        recomp_execute(state, kBase, recomp_current_cycle_count(state) + 10000);
        EXPECT_EQ(recomp_exit_flags(state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(state->regs.gpr[t1], 6u * run);
        EXPECT_EQ(state->regs.gpr[t2], static_cast<uint32_t>(run));
    }
    block* blk = recomp_find_block(state->block_cache, kBase);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(code.holds(blk->function));
    EXPECT_GE(state->stats.lut_dispatches, 2u);
    recomp_destroy(state);
}

// A code buffer in entry 17 that cannot hold the pool (no bytes, or fewer than its control structure): no
// state, with one error line.
TEST(Compiled, CodeBufferTooSmallForThePoolGivesNoState) {
    TestMachine base;
    LowCodeBuffer code(base);
    if (!code.mapped()) GTEST_SKIP() << "no executable mapping below 4 GiB";
    for (uint32_t length : {0u, 64u}) {
        SCOPED_TRACE(length);
        code.maps[RECOMP_MAP_CODE_BUFFER].length = length;
        testing::internal::CaptureStderr();
        recomp_state* state = recomp_init("zentrix", code.maps, 18, &base.ops);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Unable to initialize code buffer\n");
        EXPECT_EQ(state, nullptr);
        if (state) recomp_destroy(state);
    }
}

// A code pool with no room left: the block cache is cleaned once (said on standard output, by the emission
// and by the cleaning), and a block that still finds no room is interpreted as a compile failure.
TEST(Compiled, ExhaustedCodePoolCleansTheCacheOnceAndFallsBack) {
    TestMachine base;
    LowCodeBuffer code(base);
    if (!code.mapped()) GTEST_SKIP() << "no executable mapping below 4 GiB";
    recomp_state* state = recomp_init("zentrix", code.maps, 18, &base.ops);
    ASSERT_NE(state, nullptr);
    std::vector<void*> filler;
    for (size_t size = LowCodeBuffer::kSize; size >= 8; size /= 2)
        while (void* p = tlsf_malloc(state->code_pool, size))
            filler.push_back(p);
    base.load(kBase, {addiu(t0, zero, 7), addu(t1, t0, t0), break_(0)});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    recomp_execute(state, kBase, 10000);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Running out of code space. Cleaning block cache...\n"
                   "Running out of code space. Cleaning block cache...\n");
    EXPECT_EQ(err, "ERROR: Could not alloc even after removing old blocks!\nERROR: Unable to compile block!\n");
    EXPECT_EQ(recomp_exit_flags(state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(state->regs.gpr[t1], 14u);
    EXPECT_EQ(state->stats.fallbacks_by_reason[RECOMP_FALLBACK_JIT_COMPILE_FAILURE], 1u);
    EXPECT_EQ(state->stats.blocks_compiled, 0u);
    // With room again the block is compiled on its next entry, without a word on standard output.
    for (void* p : filler)
        tlsf_free(state->code_pool, p);
    testing::internal::CaptureStdout();
    recomp_execute(state, kBase, recomp_current_cycle_count(state) + 10000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(state->stats.blocks_compiled, 1u);
    EXPECT_EQ(recomp_exit_flags(state), RECOMP_EXIT_BREAK);
    recomp_destroy(state);
}

// ---------------------------------------------------------------------------------------------------
// The store observer.

struct Observed {
    uint32_t pc, phase, cycle, t0, t1;
};

void observe(const recomp_registers* regs, uint32_t pc, recomp_store_observer_phase phase, uint32_t cycle,
             void* user) {
    static_cast<std::vector<Observed>*>(user)->push_back({pc, phase, cycle, regs->gpr[t0], regs->gpr[t1]});
}

TEST(Compiled, StoreObserverSeesBothPhasesWithRegistersAndCyclesCurrent) {
    TestMachine m;
    std::vector<Observed> seen;
    const uint32_t store_pc = kBase + 12;
    ASSERT_EQ(recomp_set_store_observer(m.state, &store_pc, 1, observe, &seen), 0);
    m.load(kBase, {addiu(t0, zero, 11), addiu(t1, zero, 22), lui(s0, 0x8010), sw(t0, 0, s0),
                   addiu(t1, zero, 33), break_(0)});
    exec(m, kBase);
    EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.read32(0x80100000), 11u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].pc, store_pc);
    EXPECT_EQ(seen[0].phase, 0u);
    EXPECT_EQ(seen[0].cycle, 6u); // three instructions before the store
    EXPECT_EQ(seen[0].t0, 11u);
    EXPECT_EQ(seen[0].t1, 22u);
    EXPECT_EQ(seen[1].phase, 1u);
    EXPECT_EQ(seen[1].cycle, 8u); // the store counted
    EXPECT_EQ(recomp_current_cycle_count(m.state), 12u);
}

// The observed address is matched as given: the same word run through another segment is another address,
// neither bracketed nor refused.
TEST(Compiled, StoreObserverMatchesTheAddressExactly) {
    struct Case {
        uint32_t observed, run_from;
        bool bracketed;
    };
    const Case cases[] = {
        {kBase + 12, kBase, true},
        {kBase + 12, kBase & 0x1fffffff, false},             // run through KUSEG
        {(kBase + 12) & 0x1fffffff, kBase, false},           // a KUSEG address observed
        {((kBase + 12) & 0x1fffffff) | 0xa0000000, kBase, false}, // a KSEG1 address observed
        {((kBase + 12) & 0x1fffffff) | 0xa0000000, ((kBase & 0x1fffffff) | 0xa0000000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "observed 0x" << c.observed << ", run from 0x" << c.run_from);
        TestMachine m;
        std::vector<Observed> seen;
        ASSERT_EQ(recomp_set_store_observer(m.state, &c.observed, 1, observe, &seen), 0);
        m.load(kBase, {addiu(t0, zero, 11), addiu(t1, zero, 22), lui(s0, 0x8010), sw(t0, 0, s0), break_(0)});
        EXPECT_EQ(exec(m, c.run_from), c.run_from + 16);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(m.read32(0x80100000), 11u);
        EXPECT_EQ(seen.size(), c.bracketed ? 2u : 0u);
        for (const Observed& o : seen)
            EXPECT_EQ(o.pc, c.observed);
    }
}

TEST(Compiled, StoreObserverRefusesWhatItCannotBracket) {
    struct Case {
        std::vector<uint32_t> words;
        uint32_t observed;
    };
    const Case cases[] = {
        {{nop(), jr(ra), sw(t0, 0, s0)}, kBase + 8},        // in a delay slot
        {{nop(), sh(t0, 0, s0), jr(ra), nop()}, kBase + 4}, // not a word store
    };
    for (const Case& c : cases) {
        TestMachine m;
        std::vector<Observed> seen;
        ASSERT_EQ(recomp_set_store_observer(m.state, &c.observed, 1, observe, &seen), 0);
        m.load(kBase, c.words);
        m.gpr(s0) = 0x80100000;
        EXPECT_EQ(exec(m, kBase), kBase);
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_OBSERVER_UNSUPPORTED);
        EXPECT_TRUE(seen.empty());
    }
}

// An observed store that the interpreter would run, where no observer call brackets it, ends the run at the
// store with nothing of it run: in a load's delay (the block cut after the load, entered straight or as the
// first word at a jump's target with the load in its delay slot, or after a second load that the first one's
// delay ran, or in the delay slot of a branch that ran there), or in a block that fails to compile.
TEST(Compiled, StoreObserverRefusesAStoreTheInterpreterWouldRun) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t observed;
        uint64_t fallbacks; // admitted before the store was met
        uint32_t cycles;
    };
    // More local branches than the compiler's lists hold, then the store: the block is interpreted.
    std::vector<uint32_t> many = overflowing_branch_lists();
    many.push_back(sw(t0, 0, s1));
    many.push_back(break_(0));
    const Case cases[] = {
        {"load delay, straight", {lw(t0, 0, s0), sw(t0, 0, s1), break_(0)}, kBase + 4, 0, 2},
        {"load delay, after a jump",
         {j(kBase + 16), lw(t0, 0, s0), break_(1), break_(2), sw(t0, 0, s1), break_(0)},
         kBase + 16,
         0,
         4},
        {"second load in flight", {lw(t0, 0, s0), lw(t1, 0, t0), sw(t1, 0, s1), break_(0)}, kBase + 8, 1, 4},
        {"slot of a branch in a load's delay", {lw(t0, 0, s0), bne(t0, zero, 2), sw(t0, 0, s1), break_(1), break_(0)},
         kBase + 8, 1, 4},
        {"block that fails to compile", many, kBase + 4 * 1800, 1, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        std::vector<Observed> seen;
        ASSERT_EQ(recomp_set_store_observer(m.state, &c.observed, 1, observe, &seen), 0);
        m.load(kBase, c.words);
        m.gpr(s0) = kData;
        m.gpr(s1) = kData + 0x100;
        m.gpr(t0) = kData + 0x200;
        m.write32(kData, kData + 0x300);
        m.write32(kData + 0x200, 0x55);
        testing::internal::CaptureStderr();
        EXPECT_EQ(exec(m, kBase), c.observed);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_OBSERVER_UNSUPPORTED);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(m.read32(kData + 0x100), 0u); // the store did not run
        EXPECT_EQ(m.state->stats.fallbacks, c.fallbacks);
        EXPECT_EQ(recomp_current_cycle_count(m.state), c.cycles); // every instruction before the store
    }
}

TEST(Compiled, StoreObserverArguments) {
    TestMachine m;
    std::vector<Observed> seen;
    uint32_t nine[9] = {0, 4, 8, 12, 16, 20, 24, 28, 32};
    uint32_t twice[2] = {kBase, kBase};
    uint32_t odd = kBase + 2;
    EXPECT_EQ(recomp_set_store_observer(m.state, nine, 9, observe, &seen), -RECOMP_EINVAL);
    EXPECT_EQ(recomp_set_store_observer(m.state, twice, 2, observe, &seen), -RECOMP_EINVAL);
    EXPECT_EQ(recomp_set_store_observer(m.state, &odd, 1, observe, &seen), -RECOMP_EINVAL);
    EXPECT_EQ(recomp_set_store_observer(m.state, nine, 1, nullptr, &seen), -RECOMP_EINVAL);
    EXPECT_EQ(recomp_set_store_observer(m.state, nullptr, 0, observe, nullptr), -RECOMP_EINVAL);
    EXPECT_EQ(recomp_set_store_observer(m.state, nullptr, 0, nullptr, nullptr), 0);
    // While running: busy, and the set in force stays.
    Hook h;
    int answer = 0;
    h.decide = [&](uint32_t, uint32_t*) {
        answer = recomp_set_store_observer(m.state, nine, 1, observe, &seen);
        return 0;
    };
    install(m, h);
    m.load(kBase, {break_(0)});
    exec(m, kBase);
    EXPECT_EQ(answer, -RECOMP_EBUSY);
    EXPECT_EQ(m.state->store_observer, nullptr);
}

} // namespace
