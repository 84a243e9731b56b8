#pragma once
// Guest words whose results the console fixes and that the recompiler's rewrites once changed: a routine
// entered through several segments, stores through known addresses that rewrite words of their own block,
// breaks in delay slots, copies through a shift by 0, sign extensions of loaded bytes, load delays (readers,
// writers, branches and jumps right after a load, loads in delay slots, values read only in a load's delay),
// branches in the delay slot of a taken branch, undefined words (after a register write, and in the delay
// slot of each kind of jump, of BEQ and BNE, and of the linking REGIMM branches), reserved words whose
// encodings the optimiser's own records use, a BREAK or SYSCALL in the slot of a branch the optimiser could
// drop, and stores through run-time addresses that rewrite words of their own block. One table, run by the
// recompiler's tests (interpreted and compiled) and by the executor's.
#include "mips_asm.h"

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace zentrix::test::cpu_semantics {

using namespace zentrix::test::mips;

inline constexpr std::uint32_t kBase = 0x80010000; // the first instruction of a case
inline constexpr std::uint32_t kData = 0x80100000; // its data

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> code; // address, words
    Pairs regs;                                                             // register, value before
    Pairs memory;                                                           // address, word before
    Pairs want;                                                             // register, value after
    Pairs want_memory;                                                      // address, word after
    std::uint32_t end;                                                      // the pc of the break reached
    // The break (or SYSCALL, or undefined word) runs in a delay slot: the console's EPC names this branch
    // (and Cause.BD is set).
    std::uint32_t delay_slot_branch = 0;
    // Where execution goes on after the break (0: the word after it): for a break in a delay slot, the
    // branch's target when it is taken, else the word after the slot.
    std::uint32_t resume = 0;
    // The run ends at an undefined word instead of a break: end is the word's own pc (in a delay slot the
    // branch has run and written its link, and delay_slot_branch names it).
    bool undefined_word = false;
    // The run stops at a SYSCALL (selector 0 in a0) instead of a break. The executor serves it and goes on at
    // resumeOf, where a break stands.
    bool syscall = false;
};

inline std::uint32_t resumeOf(const Case& c) {
    return c.resume != 0 ? c.resume : c.end + 4;
}

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Words from `at` on, with nops up to each listed address.
inline std::vector<std::uint32_t> laid(std::uint32_t at, std::vector<std::pair<std::uint32_t, std::uint32_t>> words) {
    std::vector<std::uint32_t> out;
    for (const auto& [addr, word] : words) {
        while (at + 4 * out.size() < addr)
            out.push_back(nop());
        out.push_back(word);
    }
    return out;
}

// One routine entered through each of the given views of its address in turn (KUSEG 0x0001xxxx, KSEG0
// 0x8001xxxx, KSEG1 0xA001xxxx): its `jal` links in the view it was entered through, and the callee, reached in
// that view, shifts the links it sees along s1, s2, s3 (the last one in s1).
inline Case throughViews(const char* name, std::vector<std::uint32_t> views) {
    constexpr std::uint32_t kRoutine = 0x80011000, kCallee = kRoutine + 0x20;
    std::vector<std::uint32_t> main;
    for (std::uint32_t view : views)
        main.insert(main.end(), {lui(t0, view >> 16), ori(t0, t0, view & 0xffff), jalr(t3, t0), nop()});
    const auto end = kBase + 4 * static_cast<std::uint32_t>(main.size());
    main.push_back(break_());
    Pairs want = {{t3, end}};
    const std::uint32_t shifted[] = {s1, s2, s3};
    for (std::size_t k = 0; k < views.size() && k < 3; ++k)
        want.emplace_back(shifted[k], (views[views.size() - 1 - k] & 0xfffff000u) + 8);
    return {name,
            {{kBase, main},
             {kRoutine, {jal(kCallee), nop(), jr(t3), nop()}},
             {kCallee, {or_(s3, s2, zero), or_(s2, s1, zero), or_(s1, ra, zero), jr(ra), nop()}}},
            {},
            {},
            want,
            {},
            end};
}

// An undefined SPECIAL word: function `funct`, its rt and rd fields naming t7 (which it must not be taken to
// write).
constexpr std::uint32_t undefined_special(std::uint32_t funct) {
    return (t7 << 16) | (t7 << 11) | funct;
}

// A word of a reserved primary opcode (or of 60 with its low bits 0 to 3: encodings the recompiler's optimiser
// uses for records of its own) after a write of t7. Run as such a record it would write t7 (or HI and LO),
// load into t7 or store a1 over the data word; the console does nothing of it and stops there.
inline Case reservedAfterAWrite(const char* name, std::uint32_t word) {
    return {name,
            {{kBase, {addiu(t7, zero, 5), word, addiu(t7, zero, 6), break_()}}},
            {{t7, 0x77}, {t6, 0x11}, {a1, kData}, {s0, kData}},
            {{kData, 0x12345678}},
            {{t7, 5}, {t6, 0x11}, {a1, kData}},
            {{kData, 0x12345678}},
            kBase + 4,
            0,
            0,
            true};
}
// A reserved word's fields: the primary opcode, rs, rt, rd and the low six bits (sa left 0).
constexpr std::uint32_t reserved(std::uint32_t primary, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd,
                                 std::uint32_t low) {
    return (primary << 26) | (rs << 21) | (rt << 16) | (rd << 11) | low;
}

// A BREAK (or SYSCALL) in the slot of a branch whose outcome the words themselves fix, so that the optimiser
// could drop the branch: the slot is still the branch's. The branch is the second word, its target 0x20 on
// or the word after the slot; a break stands after the slot and at 0x20; the run goes on at `resume`, one
// of the two.
inline Case exceptionInAFixedBranchsSlot(const char* name, std::uint32_t branch, std::uint32_t resume, bool syscall,
                                         std::uint32_t first = nop()) {
    return {name,
            {{kBase, laid(kBase, {{kBase, first}, {kBase + 4, branch}, {kBase + 8, syscall ? syscall_() : break_(1)},
                                  {kBase + 0x0c, break_(2)}, {kBase + 0x20, break_(3)}})}},
            {{a0, 0}, {t1, 3}, {t2, 4}},
            {},
            {{t1, 3}, {t2, 4}},
            {},
            kBase + 8,
            kBase + 4,
            resume,
            false,
            syscall};
}

inline const std::vector<Case>& cases() {
    // Where a fixed branch's slot goes on (exceptionInAFixedBranchsSlot): its target, or the word after the slot.
    constexpr std::uint32_t kTarget = kBase + 0x20, kAfter = kBase + 0x0c;
    static const std::vector<Case> kCases = {
    // ---- One routine through several segments: each view links and jumps within itself.
    throughViews("RoutineThroughKusegThenKseg0LinksInEach", {0x00011000, 0x80011000}),
    throughViews("RoutineThroughKseg0ThenKusegLinksInEach", {0x80011000, 0x00011000}),
    throughViews("RoutineThroughKseg1Kseg0AndKusegLinksInEach", {0xa0011000, 0x80011000, 0x00011000}),
    throughViews("RoutineThroughKseg0TwiceThenKseg1LinksInEach", {0x80011000, 0x80011000, 0xa0011000}),

    // ---- Code that rewrites itself through a store whose address is known: the new word runs.
    {"StoreRewritesAWordAheadInItsOwnBlock",
     {{kBase, {lui(t0, 0x8001), lui(t1, 0x2404), ori(t1, t1, 7), sw(t1, 28, t0), nop(), nop(), nop(),
               addiu(a0, zero, 1), break_()}}},
     {{a0, 0}},
     {},
     {{a0, 7}},
     {{kBase + 28, 0x24040007}},
     kBase + 32},
    {"LoopRewritesAWordOfItsOwnBlockEveryPass",
     // Each pass bumps the immediate of the `addiu a0, a0, k` three words past its store: 2, 3, then 4.
     {{kBase, {addiu(t2, zero, 3), lui(t0, 0x8001), lw(t1, 32, t0), addiu(t2, t2, -1), addiu(t1, t1, 1),
               sw(t1, 32, t0), nop(), nop(), addiu(a0, a0, 1), bne(t2, zero, -9), nop(), break_()}}},
     {{a0, 0}},
     {},
     {{a0, 9}, {t2, 0}},
     {{kBase + 32, 0x24840004}},
     kBase + 44},

    // ---- A break in a delay slot: execution goes on where the branch leads.
    {"BreakInATakenBranchsSlot",
     {{kBase, laid(kBase, {{kBase, addiu(t0, zero, 1)}, {kBase + 4, beq(zero, zero, 6)}, {kBase + 8, break_(1)},
                           {kBase + 0x0c, addiu(t0, zero, 2)}, {kBase + 0x20, addiu(t0, t0, 0x10)}})}},
     {},
     {},
     {{t0, 1}},
     {},
     kBase + 8,
     kBase + 4,
     kBase + 0x20},
    {"BreakInANotTakenBranchsSlot",
     {{kBase, laid(kBase, {{kBase, addiu(t0, zero, 1)}, {kBase + 4, bne(t1, zero, 6)}, {kBase + 8, break_(1)},
                           {kBase + 0x0c, addiu(t0, zero, 2)}, {kBase + 0x20, addiu(t0, t0, 0x10)}})}},
     {{t1, 0}},
     {},
     {{t0, 1}},
     {},
     kBase + 8,
     kBase + 4,
     kBase + 0x0c},
    {"BreakInAJalsSlot",
     {{kBase, laid(kBase, {{kBase, jal(kBase + 0x40)}, {kBase + 4, break_(1)}, {kBase + 0x40, addiu(t0, t0, 1)}})}},
     {{t0, 5}},
     {},
     {{t0, 5}, {ra, kBase + 8}},
     {},
     kBase + 4,
     kBase,
     kBase + 0x40},
    {"BreakInAJrsSlot",
     {{kBase, laid(kBase, {{kBase, lui(t1, 0x8001)}, {kBase + 4, ori(t1, t1, 0x80)}, {kBase + 8, jr(t1)},
                           {kBase + 0x0c, break_(1)}, {kBase + 0x80, addiu(t0, t0, 1)}})}},
     {{t0, 5}},
     {},
     {{t0, 5}},
     {},
     kBase + 0x0c,
     kBase + 8,
     kBase + 0x80},

    // ---- A shift by 0 copies its source.
    {"SllByZeroCopiesBeforeTheSourceChanges",
     {{kBase, {lui(t1, 0x8010), sll(at, t1, 0), lui(t1, 0), break_()}}},
     {},
     {},
     {{at, 0x80100000}, {t1, 0}},
     {},
     kBase + 12},
    {"SllByZeroBetweenALuiAndTheAddThatCompletesIt",
     {{kBase, {ori(t0, zero, 0xef), lui(t0, 0x00ef), sll(at, t0, 0), addiu(t0, t0, 1), break_()}}},
     {},
     {},
     {{at, 0x00ef0000}, {t0, 0x00ef0001}},
     {},
     kBase + 16},
    {"SllByZeroAfterALoadCopiesTheOldValue",
     {{kBase, {lw(t1, 0, s0), sll(at, t1, 0), break_()}}},
     {{t1, 0x00ef0000}, {s0, kData}},
     {{kData, 0xef}},
     {{at, 0x00ef0000}, {t1, 0xef}},
     {},
     kBase + 8},

    // ---- Sign extension by shifts after an unsigned load.
    {"LhuKeptZeroExtendedWhenReadAfterTheShifts",
     {{kBase, {lhu(t0, 0, s0), nop(), sll(t1, t0, 16), sra(t1, t1, 16), or_(v0, t0, zero), break_()}}},
     {{s0, kData}},
     {{kData, 0x0000c358}},
     {{t0, 0x0000c358}, {t1, 0xffffc358}, {v0, 0x0000c358}},
     {},
     kBase + 20},
    {"LbuKeptZeroExtendedWhenTheShiftsUseAnotherRegister",
     {{kBase,
       {lbu(t0, 0, s0), nop(), sll(t1, t0, 24), sra(t2, t1, 24), addiu(t1, zero, 0), addu(v0, t0, zero),
        break_()}}},
     {{s0, kData}},
     {{kData, 0x000000a5}},
     {{t0, 0xa5}, {t1, 0}, {t2, 0xffffffa5}, {v0, 0xa5}},
     {},
     kBase + 24},
    {"LhuSignExtendedInPlace",
     {{kBase, {lhu(t0, 0, s0), nop(), sll(t0, t0, 16), sra(t0, t0, 16), break_()}}},
     {{s0, kData}},
     {{kData, 0x0000c358}},
     {{t0, 0xffffc358}},
     {},
     kBase + 16},

    // ---- The instruction after a load sees the old value; its own write wins.
    {"ReaderThatWritesTheLoadedRegisterWins",
     {{kBase, {lw(t0, 0, s0), addu(t0, t0, t0), break_()}}},
     {{t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 6}},
     {},
     kBase + 8},
    {"ReaderThatWritesTheLoadsBase",
     {{kBase, {lw(t0, 0, s0), addu(s0, t0, zero), break_()}}},
     {{t0, 7}, {s0, kData}},
     {{kData, 100}},
     {{s0, 7}, {t0, 100}},
     {},
     kBase + 8},
    {"LwlBasedOnTheLoadedRegisterUsesTheOldBase",
     {{kBase, {lw(t0, 0, s0), lwl(t1, 3, t0), break_()}}},
     {{t0, kData + 0x100}, {t1, 0x11223344}, {s0, kData}},
     {{kData, kData + 0x200}, {kData + 0x100, 0xaabbccdd}, {kData + 0x200, 0x55667788}},
     {{t0, kData + 0x200}, {t1, 0xaabbccdd}},
     {},
     kBase + 8},
    {"LwlMergesWithTheLoadInFlight",
     {{kBase, {lw(t0, 0, s0), lwl(t0, 0x101, s0), break_()}}},
     {{t0, 0}, {s0, kData}},
     {{kData, 0x11223344}, {kData + 0x100, 0xaabbccdd}},
     {{t0, 0xccdd3344}},
     {},
     kBase + 8},
    {"StoreOfTheLoadedRegisterOverTheLoadedBytes",
     {{kBase, {lw(t0, 0, s0), sw(t0, 0, s0), break_()}}},
     {{t0, 0x1234}, {s0, kData}},
     {{kData, 0x5678}},
     {{t0, 0x5678}},
     {{kData, 0x1234}},
     kBase + 8},
    {"LoadBasedOnTheLoadedRegisterAndReadNext",
     {{kBase, {lw(t0, 0, s0), lw(t1, 0, t0), addu(v0, t1, zero), break_()}}},
     {{t0, kData + 0x100}, {t1, 0x99}, {s0, kData}},
     {{kData, kData + 0x200}, {kData + 0x100, 0x111}, {kData + 0x200, 0x222}},
     {{t0, kData + 0x200}, {t1, 0x111}, {v0, 0x99}},
     {},
     kBase + 12},
    {"BranchOnTheLoadedRegisterDecidesOnTheOldValueTaken",
     {{kBase, {lw(t0, 0, s0), beq(t0, zero, 2), nop(), addiu(v0, zero, 1), break_()}}},
     {{t0, 0}, {s0, kData}},
     {{kData, 5}},
     {{t0, 5}, {v0, 0}},
     {},
     kBase + 16},
    {"BranchOnTheLoadedRegisterDecidesOnTheOldValueNotTaken",
     {{kBase, {lw(t0, 0, s0), beq(t0, zero, 2), nop(), addiu(v0, zero, 1), break_()}}},
     {{t0, 5}, {s0, kData}},
     {{kData, 0}},
     {{t0, 0}, {v0, 1}},
     {},
     kBase + 16},
    {"JrOnTheLoadedRegisterGoesToTheOldAddress",
     {{kBase, {lw(t0, 0, s0), jr(t0), nop()}},
      {kBase + 0x100, {addiu(v0, zero, 1), break_()}},
      {kBase + 0x200, {addiu(v0, zero, 2), break_()}}},
     {{t0, kBase + 0x100}, {s0, kData}},
     {{kData, kBase + 0x200}},
     {{t0, kBase + 0x200}, {v0, 1}},
     {},
     kBase + 0x104},

    // ---- Loads in delay slots: the next instruction executed sees the old value.
    {"LoadInATakenBranchsSlotReadAtTheTargetPcPlus8",
     {{kBase, {beq(a0, a1, 1), lw(t0, 0, s0), addu(v0, t0, zero), break_()}}},
     {{a0, 1}, {a1, 1}, {t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 100}, {v0, 3}},
     {},
     kBase + 12},
    {"LoadInTheSlotOfABranchToPcPlus8",
     {{kBase, {bne(a0, a1, 1), lw(t0, 0, s0), addu(v0, t0, zero), break_()}}},
     {{a0, 1}, {a1, 2}, {t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 100}, {v0, 3}},
     {},
     kBase + 12},
    {"LoadInANotTakenBranchsSlotReadAtPcPlus8",
     {{kBase, {beq(a0, a1, 4), lw(t0, 0, s0), addu(v0, t0, zero), break_(), nop(), break_()}}},
     {{a0, 1}, {a1, 2}, {t0, 3}, {s0, kData}},
     {{kData, 100}},
     {{t0, 100}, {v0, 3}},
     {},
     kBase + 12},

    // ---- A branch in the delay slot of a taken branch: one instruction at the first target, then the
    // second target when the branch in the slot is taken, else the words after the first target.
    {"JumpWithJalInItsSlot",
     {{kBase, {j(kBase + 0x100), jal(kBase + 0x200), nop(), break_()}},
      {kBase + 0x100, {addu(v0, ra, zero), break_()}},
      {kBase + 0x200, {addiu(v1, zero, 7), break_()}}},
     {},
     {},
     {{v0, kBase + 12}, {ra, kBase + 12}, {v1, 7}},
     {},
     kBase + 0x204},
    {"BranchWithATakenBranchInItsSlot",
     {{kBase, {beq(zero, zero, 0x3f), bne(a0, a1, 0x7e), nop(), break_()}},
      {kBase + 0x100, {addiu(v0, zero, 1), break_()}},
      {kBase + 0x200, {addiu(v1, zero, 2), break_()}}},
     {{a0, 1}, {a1, 2}},
     {},
     {{v0, 1}, {v1, 2}},
     {},
     kBase + 0x204},
    {"BranchWithANotTakenBranchInItsSlot",
     {{kBase, {beq(zero, zero, 0x3f), bne(a0, a1, 0x7e), nop(), break_()}},
      {kBase + 0x100, {addiu(v0, zero, 1), break_()}},
      {kBase + 0x200, {addiu(v1, zero, 2), break_()}}},
     {{a0, 1}, {a1, 1}},
     {},
     {{v0, 1}, {v1, 0}},
     {},
     kBase + 0x104},
    // A branch at the first target runs as the second branch's delay slot: its own slot is the
    // instruction at the second target.
    {"BranchAtTheFirstTargetTaken",
     {{kBase, {beq(zero, zero, 0x3f), j(kBase + 0x200), nop(), break_()}},
      {kBase + 0x100, {bne(a0, a1, 0x7f), break_(5)}},
      {kBase + 0x200, {addiu(v0, zero, 1), addiu(v1, zero, 2), break_()}},
      {kBase + 0x300, {addiu(t0, zero, 3), break_()}}},
     {{a0, 1}, {a1, 2}},
     {},
     {{v0, 1}, {v1, 0}, {t0, 3}},
     {},
     kBase + 0x304},
    {"BranchAtTheFirstTargetNotTaken",
     {{kBase, {beq(zero, zero, 0x3f), j(kBase + 0x200), nop(), break_()}},
      {kBase + 0x100, {bne(a0, a1, 0x7f), break_(5)}},
      {kBase + 0x200, {addiu(v0, zero, 1), addiu(v1, zero, 2), break_()}},
      {kBase + 0x300, {addiu(t0, zero, 3), break_()}}},
     {{a0, 1}, {a1, 1}},
     {},
     {{v0, 1}, {v1, 2}, {t0, 0}},
     {},
     kBase + 0x208},

    // ---- Round two: a value read only in a load's delay, LUIs across a block-ending load, LWL on the
    // register a load is filling, an LWL/LWR pair read in the second half's delay, and branches in taken
    // branches' slots that go to pc+8, are not taken, go to the same target, or reach a load.
    {"LwlBasedOnTheRegisterALoadIsFilling",
     // The LWL's base is the old t0, it merges into the value in flight, and its own delay slot sees the
     // first load's value.
     {{kBase, {lw(t0, 0, s4), lwl(t0, 1, t0), addu(t1, t0, zero), nop(), break_()}}},
     {{s4, kData}, {t0, kData + 0x10}},
     {{kData, kData + 0x20}, {kData + 0x10, 0x11111111}, {kData + 0x20, 0x22222222}},
     {{t0, 0x11110020}, {t1, kData + 0x20}},
     {},
     kBase + 16},
    {"LwlLwrPairReadInTheSecondHalfsDelay",
     // The instruction after the pair sees the first half's merge, not the whole word.
     {{kBase, {lwl(t0, 4, s0), lwr(t0, 1, s0), addu(t1, t0, zero), nop(), break_()}}},
     {{s0, kData}, {t0, 0xdeadbeef}},
     {{kData, 0x44332211}, {kData + 4, 0x88776655}},
     {{t0, 0x55443322}, {t1, 0x55adbeef}},
     {},
     kBase + 16},
    {"ValuesReadOnlyInALoadsDelay",
     // The instruction after each load still sees the value the load replaces: the LUI's, read nowhere
     // else, and the SLL's result.
     {{kBase,
       {lui(t0, 0x8010), lw(t0, 0, s4), sw(t0, 4, s4), sll(v1, v1, 24), sra(s1, v1, 24), lw(v1, 16, s4),
        sw(v1, 8, s4), nop(), break_()}}},
     {{s4, kData}, {v1, 0x266ac07b}},
     {{kData, 100}, {kData + 16, 200}},
     {{t0, 100}, {v1, 200}, {s1, 0x7b}},
     {{kData + 4, 0x80100000}, {kData + 8, 0x7b000000}},
     kBase + 32},
    {"LuisAcrossALoadThatEndsItsBlock",
     {{kBase,
       {lui(t5, 0x7fff), lui(s1, 0), lw(t1, 0, s4), sw(t1, 4, s4), addiu(t5, t5, 0x7fff), div(s1, k1),
        mflo(s1), mfhi(t2), break_()}}},
     {{s4, kData}, {t5, 0x12345678}, {s1, 0xffff0001}, {k1, 2}, {t1, 0x55}, {t2, 0x66}},
     {{kData, 100}},
     {{t5, 0x7fff7fff}, {s1, 0}, {t2, 0}, {t1, 100}},
     {{kData + 4, 0x55}},
     kBase + 32},
    {"TakenBranchInATakenBranchsSlotToItsOwnPcPlus8",
     // 0x00, 0x04, the one word at 0x20, then on from 0x0c.
     {{kBase, laid(kBase, {{kBase, beq(zero, zero, 7)}, {kBase + 4, bne(v1, zero, 1)},
                           {kBase + 0x0c, addiu(t4, zero, 0x61)}, {kBase + 0x20, addiu(t5, t5, 1)},
                           {kBase + 0x30, break_(1)}})}},
     {{v1, 1}},
     {},
     {{t4, 0x61}, {t5, 2}},
     {},
     kBase + 0x30},
    {"BreakAtTheTargetOfABranchWhoseSlotHoldsABranchNotTaken",
     // The break runs in the inner branch's delay slot.
     {{kBase, laid(kBase, {{kBase, beq(zero, zero, 7)}, {kBase + 4, bne(zero, zero, 14)},
                           {kBase + 0x20, break_(1)}, {kBase + 0x40, break_(3)}})}},
     {},
     {},
     {},
     {},
     kBase + 0x20,
     kBase + 4,
     kBase + 0x24},
    {"JumpInAJumpsSlotToTheSameTarget",
     // The target's first word runs twice: in the inner jump's slot and as its target.
     {{kBase, laid(kBase, {{kBase, j(kBase + 0x20)}, {kBase + 4, j(kBase + 0x20)},
                           {kBase + 0x20, addiu(t8, t8, -1)}, {kBase + 0x24, break_(1)}})}},
     {{t8, 0}},
     {},
     {{t8, 0xfffffffe}},
     {},
     kBase + 0x24},
    {"LoadAtTheFirstTargetOfABranchInABranchsSlot",
     // The load runs once, in the inner branch's slot; the word at the second target is in its delay.
     {{kBase, laid(kBase, {{kBase, beq(zero, zero, 7)}, {kBase + 4, beq(zero, zero, 10)},
                           {kBase + 0x20, lw(t0, 0, s4)}, {kBase + 0x30, addu(t1, t0, zero)},
                           {kBase + 0x38, break_(2)}})}},
     {{s4, kData}, {t0, 3}},
     {{kData, 100}},
     {{t1, 3}, {t0, 100}},
     {},
     kBase + 0x38},

    // ---- An undefined word ends the run at itself, every register written before it in place.
    {"RegisterWriteBeforeUndefinedSpecial05",
     {{kBase, {addiu(t7, zero, 5), undefined_special(0x05), addiu(t7, zero, 6), break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},
    {"RegisterWriteBeforeUndefinedSpecial14",
     {{kBase, {addiu(t7, zero, 5), undefined_special(0x14), addiu(t7, zero, 6), break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},
    {"RegisterWriteBeforeUndefinedSpecial28",
     {{kBase, {addiu(t7, zero, 5), 0x00000028u, addiu(t7, zero, 6), break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},
    {"RegisterWriteBeforeUndefinedSpecial3f",
     {{kBase, {addiu(t7, zero, 5), undefined_special(0x3f), addiu(t7, zero, 6), break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},
    {"RegisterWriteBeforeUndefinedSpecial01",
     {{kBase, {addiu(t7, zero, 5), undefined_special(0x01), addu(t7, t0, t0), break_()}}},
     {{t7, 0x77}, {t0, 3}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},
    {"RegisterWriteBeforeUndefinedSpecial1f",
     {{kBase, {addiu(t7, zero, 5), undefined_special(0x1f), addiu(t7, zero, 6), break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},
    {"RegisterWriteBeforeUndefinedCop2Move",
     // A COP2 word with function 0 and rs 1: no move the console defines.
     {{kBase, {addiu(t7, zero, 5), 0x482f7800u, addiu(t7, zero, 6), break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 4, 0, 0, true},

    // ---- An undefined word in a delay slot: the pc reported is the word's own, the exit names the branch,
    // which has written its link.
    {"UndefinedWordInTheSlotOfAJ",
     {{kBase, {addiu(t7, zero, 5), j(kBase + 0x100), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfAJal",
     {{kBase, {addiu(t7, zero, 5), jal(kBase + 0x100), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}}, {}, {{t7, 5}, {ra, kBase + 12}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfAJr",
     {{kBase, {addiu(t7, zero, 5), jr(t9), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {t9, kBase + 0x100}}, {}, {{t7, 5}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfAJalr",
     {{kBase, {addiu(t7, zero, 5), jalr(t8, t9), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {t9, kBase + 0x100}}, {}, {{t7, 5}, {t8, kBase + 12}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfABeqTaken",
     {{kBase, {addiu(t7, zero, 5), beq(a0, a1, 0x3e), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 1}, {a1, 1}}, {}, {{t7, 5}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfABneNotTaken",
     {{kBase, {addiu(t7, zero, 5), bne(a0, a1, 0x3e), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 1}, {a1, 1}}, {}, {{t7, 5}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfABgezalTaken",
     {{kBase, {addiu(t7, zero, 5), bgezal(a0, 0x3e), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 1}}, {}, {{t7, 5}, {ra, kBase + 12}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfABltzalTaken",
     {{kBase, {addiu(t7, zero, 5), bltzal(a0, 0x3e), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 0xffffffff}}, {}, {{t7, 5}, {ra, kBase + 12}}, {}, kBase + 8, kBase + 4, 0, true},
    {"UndefinedWordInTheSlotOfABltzalNotTaken",
     {{kBase, {addiu(t7, zero, 5), bltzal(a0, 0x3e), 0x00000028u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 1}}, {}, {{t7, 5}, {ra, kBase + 12}}, {}, kBase + 8, kBase + 4, 0, true},

    {"UndefinedWordInTheSlotOfAJalThatABranchReachesToo",
     // Reached through the jal it is the slot: the run ends at the word, in the slot of the jal, which has
     // linked.
     {{kBase, {addiu(t7, zero, 5), beq(a0, a1, 2), nop(), jal(kBase + 0x100), 0x00000028u, break_()}},
      {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 1}, {a1, 2}}, {}, {{t7, 5}, {ra, kBase + 20}}, {}, kBase + 16, kBase + 12, 0, true},
    {"UndefinedWordReachedByABranchOverTheJalBeforeIt",
     // Reached by the branch it is no slot: the run ends at the word itself, the jal never run.
     {{kBase, {addiu(t7, zero, 5), beq(a0, a1, 2), nop(), jal(kBase + 0x100), 0x00000028u, break_()}},
      {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a0, 1}, {a1, 1}}, {}, {{t7, 5}}, {}, kBase + 16, 0, 0, true},

    // ---- Reserved words whose encodings the optimiser's own records use: undefined words on the console.
    reservedAfterAWrite("ReservedWord19AfterAWrite", reserved(0x19, t6, 0, t7, 3)),
    reservedAfterAWrite("ReservedWord19WritingHiAndLoAfterAWrite", reserved(0x19, t6, t5, 0, 0x21)),
    reservedAfterAWrite("ReservedWord1aAfterAWrite", reserved(0x1a, t6, 0, t7, 35)),
    reservedAfterAWrite("ReservedWord1bAfterAWrite", reserved(0x1b, s0, t7, 0, 0)),
    reservedAfterAWrite("ReservedWord1cAfterAWrite", 0x70a50000u),
    reservedAfterAWrite("ReservedWord3cLow0AfterAWrite", reserved(0x3c, t6, 0, t7, 0)),
    reservedAfterAWrite("ReservedWord3cLow1AfterAWrite", reserved(0x3c, t6, 0, t7, 1)),
    reservedAfterAWrite("ReservedWord3cLow2AfterAWrite", reserved(0x3c, t6, 0, t7, 2)),
    reservedAfterAWrite("ReservedWord3cLow3AfterAWrite", reserved(0x3c, t6, 0, t7, 3)),
    reservedAfterAWrite("ReservedWord3cLow3WithBit5AfterAWrite", reserved(0x3c, t6, t4, t7, 0x23)),
    {"LoadBeforeAReservedWordThatWouldReadItLands",
     // Taken for the unaligned load it would read the register in flight; the console lands the load.
     {{kBase, {lw(t5, 0, s0), reserved(0x1b, s0, t5, 0, 4), addiu(t5, zero, 1), break_()}}},
     {{t5, 0x55}, {s0, kData}},
     {{kData, 0x12345678}, {kData + 4, 0xdeadbeef}},
     {{t5, 0x12345678}},
     {},
     kBase + 4, 0, 0, true},
    {"ReservedWordInTheSlotOfAJal",
     {{kBase, {addiu(t7, zero, 5), jal(kBase + 0x100), 0x70a50000u, break_()}}, {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {a1, kData}}, {{kData, 0x12345678}}, {{t7, 5}, {ra, kBase + 12}}, {{kData, 0x12345678}},
     kBase + 8, kBase + 4, 0, true},
    {"ReservedWordInTheSlotOfABneNotTaken",
     {{kBase, {addiu(t7, zero, 5), bne(a0, a0, 0x3e), reserved(0x3c, t6, 0, t7, 3), break_()}},
      {kBase + 0x100, {break_()}}},
     {{t7, 0x77}, {t6, 0x11}}, {}, {{t7, 5}}, {}, kBase + 8, kBase + 4, 0, true},
    {"ReservedWordInTheSlotOfABranchInATakenBranchsSlot",
     // The word at the first target is the inner branch's slot: the exit names the inner branch.
     {{kBase, laid(kBase, {{kBase, beq(zero, zero, 7)}, {kBase + 4, bne(zero, zero, 14)},
                           {kBase + 0x20, reserved(0x19, t6, 0, t7, 3)}, {kBase + 0x24, break_(3)}})}},
     {{t7, 0x77}, {t6, 0x11}}, {}, {{t7, 0x77}}, {}, kBase + 0x20, kBase + 4, 0, true},

    // ---- A break or system call in the slot of a branch whose outcome is fixed: still the branch's slot.
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABneOfOneRegister", bne(t1, t1, 6), kAfter, false),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABgtzOfZero", bgtz(zero, 6), kAfter, false),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABltzOfZero", bltz(zero, 6), kAfter, false),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABranchToPcPlus8", bne(t1, t2, 1), kAfter, false),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABgtzToPcPlus8", bgtz(t1, 1), kAfter, false),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABranchKnownNotTaken", beq(t3, zero, 6), kAfter, false,
                                 addiu(t3, zero, 1)),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABranchKnownTaken", bne(t3, zero, 6), kTarget, false,
                                 addiu(t3, zero, 1)),
    exceptionInAFixedBranchsSlot("BreakInTheSlotOfABgezOfZero", bgez(zero, 6), kTarget, false),
    exceptionInAFixedBranchsSlot("SyscallInTheSlotOfABneOfOneRegister", bne(t1, t1, 6), kAfter, true),
    exceptionInAFixedBranchsSlot("SyscallInTheSlotOfABltzOfZero", bltz(zero, 6), kAfter, true),
    exceptionInAFixedBranchsSlot("SyscallInTheSlotOfABranchToPcPlus8", bne(t1, t2, 1), kAfter, true),
    exceptionInAFixedBranchsSlot("SyscallInTheSlotOfABranchKnownNotTaken", beq(t3, zero, 6), kAfter, true,
                                 addiu(t3, zero, 1)),
    exceptionInAFixedBranchsSlot("SyscallInTheSlotOfABeqTaken", beq(zero, zero, 6), kTarget, true),
    {"SyscallOutsideASlot",
     {{kBase, {addiu(t0, zero, 1), syscall_(), break_(2)}}},
     {{a0, 0}}, {}, {{t0, 1}}, {}, kBase + 4, 0, 0, false, true},

    // ---- A store through an address known only at run time rewrites a word of its own block: the new word
    // runs. The address comes from memory, and so does the word but for a stored link, so that no rewrite
    // can know where the store lands.
    {"StoreRewritesTheNextWordButOne",
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), nop(), sw(t0, 0, t1), addiu(a3, a3, 1), addiu(a3, a3, 0x3d),
               break_()}}},
     {{s0, kData}, {a3, 0x7900}},
     {{kData, addiu(a3, a3, 0xfd)}, {kData + 4, kBase + 20}},
     {{a3, 0x79fe}},
     {{kBase + 20, addiu(a3, a3, 0xfd)}},
     kBase + 24},
    {"StoreRewritesTheBranchOfItsOwnLoop",
     // The loop's branch back becomes a nop on the first pass: the loop runs once.
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), nop(), addiu(a3, a3, 1), sw(t0, 0, t1), beq(zero, zero, -3), nop(),
               break_()}}},
     {{s0, kData}, {a3, 0}},
     {{kData, nop()}, {kData + 4, kBase + 20}},
     {{a3, 1}},
     {{kBase + 20, nop()}},
     kBase + 28},
    {"StoreRewritesAWordOfItsOwnLoopBehindIt",
     // The loop's first word adds 0x100 from the second pass on.
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), addiu(t2, zero, 3), addiu(a3, a3, 1), sw(t0, 0, t1),
               addiu(t2, t2, -1), bne(t2, zero, -4), nop(), break_()}}},
     {{s0, kData}, {a3, 0}},
     {{kData, addiu(a3, a3, 0x100)}, {kData + 4, kBase + 12}},
     {{a3, 0x201}, {t2, 0}},
     {},
     kBase + 32},
    {"StoreInATakenBranchsSlotRewritesItsTarget",
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), addiu(t2, zero, 1), bne(t2, zero, 2), sw(t0, 0, t1),
               addiu(a3, a3, 7), addiu(a3, a3, 1), break_()}}},
     {{s0, kData}, {a3, 0}},
     {{kData, addiu(a3, a3, 0x100)}, {kData + 4, kBase + 24}},
     {{a3, 0x100}},
     {},
     kBase + 28},
    {"StoreInANotTakenBranchsSlotRewritesTheWordAfterNext",
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), addiu(t2, zero, 0), bne(t2, zero, 2), sw(t0, 0, t1),
               addiu(a3, a3, 7), addiu(a3, a3, 1), break_()}}},
     {{s0, kData}, {a3, 0}},
     {{kData, addiu(a3, a3, 0x100)}, {kData + 4, kBase + 24}},
     {{a3, 0x107}},
     {},
     kBase + 28},
    {"StoreOverItsBlockBeforeAWordThatReadsWhatTheOldWordOverwrote",
     // The old word overwrote t6, the new one reads it: the value written before the store must be there.
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), addiu(t6, zero, 5), nop(), sw(t0, 0, t1), addiu(t6, zero, 9),
               break_()}}},
     {{s0, kData}, {t6, 0x66}, {a3, 0}},
     {{kData, addu(a3, t6, zero)}, {kData + 4, kBase + 20}},
     {{a3, 5}, {t6, 5}},
     {},
     kBase + 24},
    {"StoreOverItsBlockBetweenALuiOfZeroAndItsReader",
     {{kBase, {lw(t0, 0, s0), lw(t1, 4, s0), nop(), lui(t6, 0), sw(t0, 0, t1), addiu(t6, t6, 1), break_()}}},
     {{s0, kData}, {t6, 0x66}, {a3, 7}},
     {{kData, addu(a3, t6, zero)}, {kData + 4, kBase + 20}},
     {{a3, 0}, {t6, 0}},
     {},
     kBase + 24},
    {"StoreOfTheLinkInABgezalsSlotRewritesItsTarget",
     // The slot reads ra, so it stays in its place; the stored link reads as `lb at, 0x10(zero)`.
     {{kBase, {lw(t1, 4, s0), nop(), bgezal(zero, 2), sw(ra, 0, t1), addiu(a3, a3, 7), addiu(a3, a3, 1),
               break_()}}},
     {{s0, kData}, {a3, 0}},
     {{kData + 4, kBase + 20}},
     {{a3, 0}, {ra, kBase + 16}},
     {{kBase + 20, kBase + 16}},
     kBase + 24},
    {"StoreOfTheLinkInABltzalsSlotRewritesTheWordAfterNext",
     {{kBase, {lw(t1, 4, s0), nop(), bltzal(t2, 2), sw(ra, 0, t1), addiu(a3, a3, 7), addiu(a3, a3, 1),
               break_()}}},
     {{s0, kData}, {a3, 0}, {t2, 1}},
     {{kData + 4, kBase + 20}},
     {{a3, 7}, {ra, kBase + 16}},
     {{kBase + 20, kBase + 16}},
     kBase + 24},
    };
    return kCases;
}

} // namespace zentrix::test::cpu_semantics
