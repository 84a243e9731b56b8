// Fallback admission: the event of each reason, the host's admission callback, counting, and the run
// ending when the host refuses; and the load-delay hand-over.
#include "recomp_test_util.h"
#include "recomp_test_layout.h"

#include <gtest/gtest.h>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {


// Calls the fallback entry points directly on a machine that holds a few instructions at kBase, so
// a reason can be raised without the condition behind it; only the unmapped pc is reached through
// an ordinary run. An admitted request interprets the code and returns the pc to go on from, while
// a refused one returns the pc it was given and sets an exit flag. The checks then compare the
// return value with the guest registers, the counters in the state's stats, the last fallback
// event and, where the machine has a callback, the list of requests that callback received.
TEST(Fallback, ReasonNames) {
    const char* names[] = {"none",
                           "self_modifying_code",
                           "unsupported_control_flow",
                           "jit_compile_failure",
                           "load_delay_hazard",
                           "unsafe_fetch",
                           "invalid"};
    // Index 6 is the first value past the last named reason, so it already reads "invalid";
    // 0xffffffff below checks the far end of the range.
    for (uint32_t r = 0; r < 7; ++r)
        EXPECT_STREQ(recomp_fallback_reason_name(r), names[r]);
    EXPECT_STREQ(recomp_fallback_reason_name(0xffffffff), "invalid");
}

// The reasons a whole block falls back for; an unfetchable pc is admitted without a callback in
// UnmappedPcEndsTheRun.
TEST(Fallback, EveryReasonIsAdmittedWithoutCallbackAndCounted) {
    TestMachine m;
    // The block counts four instructions: two additions, the jump and the nop in its delay slot.
    m.load(kBase, {addiu(t0, t0, 1), addiu(t1, t1, 1), jr(ra), nop()});
    m.gpr(ra) = 0x80020000;
    block* blk = recomp_get_block(m.state, kBase);
    ASSERT_NE(blk, nullptr);
    for (uint32_t reason : {RECOMP_FALLBACK_SELF_MODIFYING_CODE, RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW,
                            RECOMP_FALLBACK_JIT_COMPILE_FAILURE}) {
        // Only the compile failure gets a nonzero detail, which shows that the event carries the
        // caller's value and does not keep one from an earlier pass.
        int32_t detail = reason == RECOMP_FALLBACK_JIT_COMPILE_FAILURE ? -12 : 0;
        // The block is interpreted through its jump, so the pc returned is the one in ra and not
        // the next address in sequence.
        EXPECT_EQ(recomp_fallback_block(m.state, blk, kBase, reason, detail), 0x80020000u);
        EXPECT_EQ(m.state->stats.last_fallback.reason, reason);
        EXPECT_EQ(m.state->stats.last_fallback.pc, kBase);
        EXPECT_EQ(m.state->stats.last_fallback.detail, detail);
        EXPECT_EQ(m.state->stats.fallbacks_by_reason[reason], 1u);
        EXPECT_EQ(m.state->stats.fallback_instructions_by_reason[reason], 4u);
        EXPECT_EQ(m.state->current_fallback_reason, 0u);
    }
    // The stats add up over the three passes: 3 fallbacks of 4 instructions make 12, and t0 has
    // been incremented three times.
    EXPECT_EQ(m.state->stats.fallbacks, 3u);
    EXPECT_EQ(m.state->stats.fallback_instructions, 12u);
    EXPECT_EQ(m.gpr(t0), 3u);
    // All twelve instructions counted so far were interpreted, and no compiled code was run.
    EXPECT_FALSE(recomp_execution_is_dynarec_dominated(m.state));
    recomp_reset_execution_stats(m.state);
    EXPECT_EQ(m.state->stats.fallbacks, 0u);
    EXPECT_EQ(recomp_get_last_fallback(m.state)->reason, 0u);
}

TEST(Fallback, CallbackSeesEachRequestAndMayRefuse) {
    TestMachine m(nullptr, true);
    m.refuse_reason = RECOMP_FALLBACK_SELF_MODIFYING_CODE;
    m.load(kBase, {addiu(t0, t0, 1), jr(ra), nop()});
    block* blk = recomp_get_block(m.state, kBase);
    ASSERT_NE(blk, nullptr);

    EXPECT_EQ(recomp_fallback_block(m.state, blk, kBase, RECOMP_FALLBACK_SELF_MODIFYING_CODE, 0), kBase);
    EXPECT_EQ(m.state->next_pc, kBase);
    EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_FALLBACK_REFUSED);
    // With the target pulled back to the current count, the run has no cycles left to spend.
    EXPECT_EQ(m.state->target_cycle_count, m.state->current_cycle_count);
    EXPECT_EQ(m.gpr(t0), 0u);
    EXPECT_EQ(m.state->stats.refusals, 1u);
    EXPECT_EQ(m.state->stats.refusals_by_reason[1], 1u);
    EXPECT_EQ(m.state->stats.fallbacks, 0u);
    const recomp_fallback_event* last = recomp_get_last_fallback(m.state);
    EXPECT_EQ(last->reason, 1u);
    EXPECT_EQ(last->pc, kBase);
    EXPECT_EQ(last->detail, 0);

    // Another reason is admitted by the same host.
    recomp_fallback_unsupported_control_flow(m.state, blk, kBase);
    // A count of 1 shows that this block ran once: the refused request before it executed nothing.
    EXPECT_EQ(m.gpr(t0), 1u);
    // The refused request is in the list too, so the admitted one is at index 1.
    ASSERT_EQ(m.admissions.size(), 2u);
    EXPECT_EQ(m.admissions[1].reason, RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW);
    EXPECT_EQ(m.state->stats.fallbacks_by_reason[2], 1u);
}

TEST(Fallback, UnmappedPcEndsTheRun) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        TestMachine m(nullptr, refuse);
        m.refuse_all = refuse;
        uint32_t pc = m.run(0x10000000);
        EXPECT_EQ(pc, 0x10000000u);
        EXPECT_EQ(m.state->next_pc, 0x10000000u);
        // The flags are compared as a whole: a refusal replaces the segfault exit and does not add
        // to it.
        EXPECT_EQ(recomp_exit_flags(m.state), refuse ? RECOMP_EXIT_FALLBACK_REFUSED : RECOMP_EXIT_SEGFAULT);
        const recomp_fallback_event* last = recomp_get_last_fallback(m.state);
        EXPECT_EQ(last->reason, RECOMP_FALLBACK_UNSAFE_FETCH);
        EXPECT_EQ(last->pc, 0x10000000u);
        EXPECT_EQ(last->detail, -14);
        // A request counts either as a fallback or as a refusal, while the event above is the same
        // in both cases.
        EXPECT_EQ(m.state->stats.fallbacks_by_reason[5], refuse ? 0u : 1u);
        EXPECT_EQ(m.state->stats.refusals_by_reason[5], refuse ? 1u : 0u);
        EXPECT_EQ(m.state->current_fallback_reason, 0u);
    }
}

TEST(Fallback, LoadDelayHazardRunsTheReaderWithTheOldValue) {
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        uint32_t reg; // register being loaded; its old value is 5 (t2's 0), the load brings 100
        uint32_t next_pc, reg_after, t1_after;
    };
    // In the first case the reader sees 5 and leaves 10 in t1, then the load puts 100 in t0. In
    // the second the reader's own result, 10, stays and the load is dropped. In the last, blez
    // sees 0 and goes to kBase + 4 + 3 * 4, and its delay slot already sees the loaded value: 100
    // + 100 = 200.
    const Case cases[] = {
        {"reader of another register", {addu(t1, t0, t0), break_()}, t0, kBase + 4, 100, 10},
        {"reader that overwrites the loaded register", {addu(t0, t0, t0), break_()}, t0, kBase + 4, 10, 0},
        {"no reader: the load lands", {addu(t1, t2, t2), break_()}, t0, kBase, 100, 0},
        {"branch on the old value is taken",
         {blez(t2, 3), addu(t1, t2, t2), nop(), nop(), nop()},
         t2,
         kBase + 16,
         100,
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine m(nullptr, true);
        m.load(kBase, c.code);
        // The old value of t2 must be 0 for blez to be taken; the loaded 100 would let it fall
        // through.
        m.gpr(c.reg) = c.reg == t2 ? 0 : 5;
        m.state->delayed_load_value = 100;
        uint32_t next = recomp_check_load_delay(m.state, kBase, static_cast<uint8_t>(c.reg));
        EXPECT_EQ(next, c.next_pc);
        EXPECT_EQ(m.gpr(c.reg), c.reg_after);
        EXPECT_EQ(m.gpr(t1), c.t1_after);
        // A returned pc equal to kBase means that nothing was interpreted, so the host must not
        // have been asked.
        bool hazard = c.next_pc != kBase;
        ASSERT_EQ(m.admissions.size(), hazard ? 1u : 0u);
        if (hazard) {
            EXPECT_EQ(m.admissions[0].reason, RECOMP_FALLBACK_LOAD_DELAY_HAZARD);
            EXPECT_EQ(m.state->stats.fallbacks_by_reason[RECOMP_FALLBACK_LOAD_DELAY_HAZARD], 1u);
        }
    }
}

TEST(Fallback, RefusedLoadDelayHazardEndsTheRunAtItsPc) {
    TestMachine m(nullptr, true);
    m.refuse_all = true;
    m.load(kBase, {addu(t1, t0, t0), break_()});
    m.state->delayed_load_value = 100;
    // An admitted reader would return kBase + 4, as in the first case above.
    EXPECT_EQ(recomp_check_load_delay(m.state, kBase, t0), kBase);
    EXPECT_TRUE(recomp_exit_flags(m.state) & RECOMP_EXIT_FALLBACK_REFUSED);
    EXPECT_EQ(m.gpr(t1), 0u);
}

} // namespace
