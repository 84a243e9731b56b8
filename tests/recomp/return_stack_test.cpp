// The return-address stack and the link cells of compiled code under a block-boundary hook: the hits and
// misses of the stack's returns, where its top and its slots stand after calls deeper than its ring, and
// the refill limit of a link's cell, on both sides of it.
#include "mips_disasm.h"
#include "recomp_test_layout.h"
#include "recomp_test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {

constexpr uint32_t kStack = 0x80180000; // sp of every program (RAM)

// Every entry the hook sees at a word address is marked repeatable when `mark` is set, so that calls and
// returns run linked.
struct Hook {
    recomp_state* state = nullptr;
    bool mark = true;
    uint32_t calls = 0;
    static int call(recomp_state* s, uint32_t pc, uint32_t*, void* user) {
        Hook* h = static_cast<Hook*>(user);
        ++h->calls;
        if (h->mark && (pc & 3) == 0) recomp_mark_repeatable_entry(s, pc, s->regs.gpr[ra]);
        return 0;
    }
};

// A machine whose compiled code keeps the return stack and counts its hits and misses.
void prepare(TestMachine& m, Hook& h) {
    m.ops.block_boundary = Hook::call;
    m.ops.block_boundary_user = &h;
    m.ops.count_return_stack = true;
    recomp_destroy(m.state);
    m.state = recomp_init("zentrix", m.maps, 9, &m.ops);
    ASSERT_NE(m.state, nullptr);
    h.state = m.state;
    m.gpr(sp) = kStack;
}

// ---------------------------------------------------------------------------------------------------
// The return stack.

// What the stack does, as the dispatcher's return entry and the pushes of linking exits do it: a push steps
// the top one slot round the ring and writes the site there; a return to the site on top is a hit and pops
// it, any other return a miss that leaves the stack as it is. A run starts with every slot the site of pc 0.
struct RingModel {
    uint32_t slots[RECOMP_RETURN_ENTRIES] = {};
    uint32_t top = 0; // a slot index
    uint64_t hits = 0, misses = 0;

    void push(uint32_t site) {
        top = (top + 1) % RECOMP_RETURN_ENTRIES;
        slots[top] = site;
    }
    void ret(uint32_t target) {
        if (slots[top] == target) {
            ++hits;
            top = (top + RECOMP_RETURN_ENTRIES - 1) % RECOMP_RETURN_ENTRIES;
        } else {
            ++misses;
        }
    }
};

// One event of a program's trace: a linking exit's push of its return site, or a return's target.
struct Event {
    bool push;
    uint32_t pc;
};

struct Program {
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> pieces;
    std::vector<Event> trace; // the pushes and returns of the run, in order
    uint32_t end;             // the pc of the break the run ends at
};

constexpr uint32_t kLeaf = kBase + 0x400, kOuter = kBase + 0x500, kSkipper = kBase + 0x600,
                   kOtherLink = kBase + 0x700, kRecurse = kBase + 0x800;

// A main loop of `passes` passes around one call: its words before the call, the call (its return site is
// the word after the call's slot), and the words after it up to the branch back.
Program loop_around(int32_t passes, std::vector<uint32_t> call, std::vector<uint32_t> after = {}) {
    Program p;
    std::vector<uint32_t> main = {addiu(s0, zero, passes)};
    main.insert(main.end(), call.begin(), call.end());
    main.insert(main.end(), after.begin(), after.end());
    main.push_back(addiu(s0, s0, -1));
    main.push_back(bne(s0, zero, -static_cast<int32_t>(call.size() + after.size()) - 2));
    main.push_back(nop());
    main.push_back(break_(0));
    p.end = kBase + 4 * static_cast<uint32_t>(main.size() - 1);
    p.pieces.emplace_back(kBase, main);
    return p;
}

// recurse_k(a3): down to a3 == 0 through three functions, each calling the next from its own site; at the
// bottom each returns, or with `stop` the run ends there with every call outstanding.
void add_recursion(Program& p, bool stop) {
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t self = kRecurse + 0x40 * k, next = kRecurse + 0x40 * ((k + 1) % 3);
        p.pieces.emplace_back(self, std::vector<uint32_t>{addiu(sp, sp, -8), sw(ra, 0, sp), beq(a3, zero, 3), nop(),
                                                          jal(next), addiu(a3, a3, -1),
                                                          stop ? break_(1) : lw(ra, 0, sp), addiu(sp, sp, 8),
                                                          jr(ra), nop()});
    }
}
// The pushes (and, unless it stops, the returns) of a recursion `depth` calls deep called from `site`.
void recursion_trace(Program& p, uint32_t site, uint32_t depth, bool stop) {
    std::vector<uint32_t> sites = {site};
    for (uint32_t i = 0; i < depth; ++i)
        sites.push_back(kRecurse + 0x40 * (i % 3) + 24);
    for (uint32_t s : sites)
        p.trace.push_back({true, s});
    if (stop) return;
    for (auto it = sites.rbegin(); it != sites.rend(); ++it)
        p.trace.push_back({false, *it});
}

struct StackCase {
    const char* name;
    std::function<Program()> make;
    uint64_t hits, misses; // the counts the case must give (the model's too)
};

void PrintTo(const StackCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<StackCase>& stack_cases() {
    static const std::vector<StackCase> kCases = {
        {"a leaf called eight times",
         [] {
             Program p = loop_around(8, {jal(kLeaf), nop()});
             p.pieces.emplace_back(kLeaf, std::vector<uint32_t>{jr(ra), nop()});
             for (int k = 0; k < 8; ++k)
                 p.trace.insert(p.trace.end(), {{true, kBase + 12}, {false, kBase + 12}});
             return p;
         },
         8, 0},
        {"a function calling a leaf, eight times",
         [] {
             Program p = loop_around(8, {jal(kOuter), nop()});
             p.pieces.emplace_back(kLeaf, std::vector<uint32_t>{jr(ra), nop()});
             p.pieces.emplace_back(kOuter, std::vector<uint32_t>{addiu(sp, sp, -8), sw(ra, 0, sp), jal(kLeaf), nop(),
                                                                 lw(ra, 0, sp), addiu(sp, sp, 8), jr(ra), nop()});
             for (int k = 0; k < 8; ++k)
                 p.trace.insert(p.trace.end(),
                                {{true, kBase + 12}, {true, kOuter + 16}, {false, kOuter + 16}, {false, kBase + 12}});
             return p;
         },
         16, 0},
        {"a callee returning a word past its site, twenty times",
         // Every return misses and pops nothing: the pushes go round the ring.
         [] {
             Program p = loop_around(20, {jal(kSkipper), nop(), addiu(v1, v1, 0x55)});
             p.pieces.emplace_back(kSkipper, std::vector<uint32_t>{addiu(ra, ra, 4), jr(ra), nop()});
             for (int k = 0; k < 20; ++k)
                 p.trace.insert(p.trace.end(), {{true, kBase + 12}, {false, kBase + 16}});
             return p;
         },
         0, 20},
        {"a jalr linking into t8 and its return through jr t8, eight times",
         [] {
             Program p = loop_around(8, {lui(t6, kOtherLink >> 16), ori(t6, t6, kOtherLink & 0xffff), jalr(t8, t6),
                                         nop()});
             p.pieces.emplace_back(kOtherLink, std::vector<uint32_t>{addiu(v0, v0, 1), jr(t8), nop()});
             for (int k = 0; k < 8; ++k)
                 p.trace.insert(p.trace.end(), {{true, kBase + 20}, {false, kBase + 20}});
             return p;
         },
         8, 0},
        {"a bgezal taken as a call, eight times",
         [] {
             const int32_t offset = static_cast<int32_t>((kLeaf - (kBase + 8)) / 4);
             Program p = loop_around(8, {bgezal(zero, offset), nop()});
             p.pieces.emplace_back(kLeaf, std::vector<uint32_t>{jr(ra), nop()});
             for (int k = 0; k < 8; ++k)
                 p.trace.insert(p.trace.end(), {{true, kBase + 12}, {false, kBase + 12}});
             return p;
         },
         8, 0},
        {"a recursion within the ring",
         [] {
             Program p;
             p.pieces.emplace_back(kBase, std::vector<uint32_t>{addiu(a3, zero, 12), jal(kRecurse), nop(), break_(0)});
             p.end = kBase + 12;
             add_recursion(p, false);
             recursion_trace(p, kBase + 12, 12, false);
             return p;
         },
         13, 0},
        {"a recursion forty calls deep",
         // Past the ring a return finds a later call's site on top: the ring's slots went round.
         [] {
             Program p;
             p.pieces.emplace_back(kBase, std::vector<uint32_t>{addiu(a3, zero, 40), jal(kRecurse), nop(), break_(0)});
             p.end = kBase + 12;
             add_recursion(p, false);
             recursion_trace(p, kBase + 12, 40, false);
             return p;
         },
         36, 5},
        {"calls twenty deep that never return",
         [] {
             Program p;
             p.pieces.emplace_back(kBase, std::vector<uint32_t>{addiu(a3, zero, 20), jal(kRecurse), nop(), break_(0)});
             p.end = kRecurse + 0x40 * (20 % 3) + 24;
             add_recursion(p, true);
             recursion_trace(p, kBase + 12, 20, true);
             return p;
         },
         0, 0},
    };
    return kCases;
}

class ReturnStack : public testing::TestWithParam<StackCase> {};

TEST_P(ReturnStack, HitsMissesAndTheRingAsTheModelHasThem) {
    const StackCase& c = GetParam();
    const Program p = c.make();
    for (const bool mark : {true, false}) {
        SCOPED_TRACE(mark ? "entries marked repeatable" : "every entry through the hook");
        TestMachine m;
        Hook h;
        h.mark = mark;
        prepare(m, h);
        std::string listing;
        for (const auto& [addr, words] : p.pieces) {
            m.load(addr, words);
            listing += mips_listing(words, addr);
        }
        SCOPED_TRACE(listing);
        const uint32_t top_before = m.state->return_top;
        ASSERT_EQ(top_before % sizeof(recomp_return_entry), 0u);
        const uint32_t pc = recomp_execute(m.state, kBase, m.state->current_cycle_count + 1'000'000);
        ASSERT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
        EXPECT_EQ(pc, p.end) << std::hex << pc;

        RingModel model;
        model.top = top_before / sizeof(recomp_return_entry);
        for (const Event& e : p.trace) {
            if (e.push)
                model.push(e.pc);
            else
                model.ret(e.pc);
        }
        // The case's counts are the model's: a hit that pops nothing, or a pop on a miss, changes both.
        EXPECT_EQ(model.hits, c.hits);
        EXPECT_EQ(model.misses, c.misses);
        EXPECT_EQ(m.state->stats.return_hits, c.hits);
        EXPECT_EQ(m.state->stats.return_misses, c.misses);
        // The top stays a slot of the ring, the model's, and the slots hold the model's sites.
        EXPECT_LE(m.state->return_top, RECOMP_RETURN_RING_MASK);
        EXPECT_EQ(m.state->return_top % sizeof(recomp_return_entry), 0u);
        EXPECT_EQ(m.state->return_top, model.top * sizeof(recomp_return_entry));
        for (uint32_t k = 0; k < RECOMP_RETURN_ENTRIES; ++k)
            EXPECT_EQ(m.state->return_stack[k].pc, model.slots[k]) << "slot " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReturnStack, testing::ValuesIn(stack_cases()),
                         [](const testing::TestParamInfo<StackCase>& info) {
                             std::string name;
                             for (const char* s = info.param.name; *s; ++s)
                                 name += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return name;
                         });

// ---------------------------------------------------------------------------------------------------
// Link cells.

// One target entered through direct links from two functions by turns, each under its own ra: after the
// hook has seen both entries, every link finds the other entry in the target's cell and refills it from the
// first table, so K links refill it K - 2 times. Past RECOMP_LINK_HINT_REFILLS refills the cell names the
// entry of no pc; up to them it names the entry the last link found.
struct CellCase {
    const char* name;
    uint32_t links;   // links into the target
    uint64_t refills; // the cell's refills they make
    bool gives_way;   // the cell names no pc's entry after them
};

void PrintTo(const CellCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkCell : public testing::TestWithParam<CellCase> {};

TEST_P(LinkCell, RefillsUpToTheLimitAndThenNamesNoEntry) {
    static_assert(RECOMP_LINK_HINT_REFILLS == 8, "the cases stand on both sides of eight refills");
    const CellCase& c = GetParam();
    constexpr uint32_t kFirst = kBase + 0x100, kSecond = kBase + 0x200, kTarget = kBase + 0x300;
    constexpr uint32_t kFirstSite = kBase + 20, kSecondSite = kBase + 28;
    // Both entries of the target take slots of their own in the first table.
    ASSERT_NE(recomp_repeat_slot(kTarget, kFirstSite, 0), recomp_repeat_slot(kTarget, kSecondSite, 0));

    TestMachine m;
    Hook h;
    prepare(m, h);
    // Each pass calls the first function and then the second, from the same two sites; an odd count enters
    // the first pass at its second call.
    const bool odd = c.links % 2 != 0;
    m.load(kBase, {addiu(s0, zero, static_cast<int32_t>((c.links + 1) / 2)), odd ? j(kBase + 20) : nop(), nop(),
                   jal(kFirst), nop(), jal(kSecond), nop(), addiu(s0, s0, -1), bne(s0, zero, -6), nop(),
                   break_(0)});
    m.load(kFirst, {addiu(t5, t5, 1), j(kTarget), nop()});
    m.load(kSecond, {addiu(t6, t6, 2), j(kTarget), nop()});
    m.load(kTarget, {addu(t7, t7, t5), jr(ra), nop()});
    recomp_execute(m.state, kBase, m.state->current_cycle_count + 1'000'000);
    ASSERT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK);
    EXPECT_EQ(m.gpr(t5), c.links / 2);
    EXPECT_EQ(m.gpr(t6), 2 * (c.links - c.links / 2));

    const uint32_t cell = recomp_link_hint(kTarget);
    EXPECT_EQ(m.state->link_hint_refills[cell], c.refills);
    const recomp_repeat_entry* named = m.state->link_hints[cell];
    if (c.gives_way) {
        EXPECT_EQ(named, &m.state->link_hint_none);
    } else {
        ASSERT_NE(named, &m.state->link_hint_none);
        // The last link's entry: the second function's.
        EXPECT_EQ(named->pc, kTarget);
        EXPECT_EQ(named->ra, kSecondSite);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkCell,
                         testing::Values(CellCase{"SevenRefills", 9, 7, false}, CellCase{"EightRefills", 10, 8, false},
                                         CellCase{"NineRefills", 11, 9, true}),
                         [](const testing::TestParamInfo<CellCase>& info) { return std::string(info.param.name); });

} // namespace
