// The guest redraw over guest routines run through the executor, compiled and interpreted (a block whose
// store into its own code has a constant address is never compiled): kept spans (touching ones as one),
// keepNothing, stores undone newest first, nested redraws, the stop at a device access and at any exit
// other than a return, written vertices and copies with their places, dispatchTo with and without skips,
// arguments past a3, the machine as it was after closing, and a run of any length undone whole.
#include "guest_fixture.h"
#include "log_capture.h"
#include "mips_asm.h"

#include "cpu/native_dispatch.h"
#include "psx/gpu/host_packets.h"
#include "psx/cpu/vertex_places.h"
#include "psx/present/guest_redraw.h"
#include "tallow/cvar.h"
#include "tallow/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace zentrix::test {
namespace guest_redraw_cases {

using namespace mips;
using psx::present::GuestRedraw;

// The two routine addresses lie 0x400 bytes apart, room for 256 words, so a caller and its helper
// can be loaded together. They and kParking fall inside the image range that SetUp activates.
// kData lies beyond that range, so the tests' stores to it cannot change code.
constexpr std::uint32_t kRoutine = 0x80010000;
constexpr std::uint32_t kSecond = 0x80010400;
constexpr std::uint32_t kData = 0x80100000;
constexpr std::uint32_t kParking = 0x8003FF00;

// Decides how routine() lays out its words. The test bodies are the same for both values, except
// where an expected code address shifts with the layout.
enum class Path { compiled, interpreted };

std::string pathName(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::compiled ? "Compiled" : "Interpreted";
}

// Each test gets its own machine with an active image, a stack and one dispatch already behind it.
// Tests load code with routine(), seed memory with setWord(), open a GuestRedraw in an inner scope
// and check memory again after the scope has closed it.
class GuestRedrawTest : public testing::TestWithParam<Path> {
protected:
    // The order matters: the image, the stack pointer and the HLE work area must be in place
    // before the dispatch at the end, which already runs guest code.
    void SetUp() override {
        core().imageCatalog().activate("redraw image", {0x00010000, 0x00040000}, 1);
        core().regs.r[sp] = 0x801FFF00;
        machine.game().hle.workAreaInit();
        // The variable is looked up by name, and the assertion ends SetUp before a null result
        // could be dereferenced by the apply below.
        limit = tallow::cvar::find("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT");
        ASSERT_NE(limit, nullptr);
        limit->apply("1000", tallow::cvar::Layer::runtime);
        // Work the fresh machine has pending is serviced before any redraw opens.
        routine(kSecond, {});
        // The routine here has an empty body, so its `jr ra` leads straight to the address put in
        // ra.
        core().regs.r[ra] = kParking;
        psx::cpu::dispatchGuest(core(), kSecond, psx::cpu::ExecutionBudget{1000, 64}, "settle");
    }
    // Clears the same layer that SetUp applied, so the limit does not carry over into later tests
    // in the process.
    void TearDown() override { limit->clear(tallow::cvar::Layer::runtime); }

    Core& core() { return machine.core(); }

    // The body, then `jr ra; nop`; on the interpreted path the first block also stores into the routine's
    // own last word, so that a routine of one block is never compiled. Where a call or a syscall ends the
    // first block earlier, that word lies in a later block, and the routine's blocks are compiled.
    void routine(std::uint32_t at, std::vector<std::uint32_t> body) {
        std::vector<std::uint32_t> words;
        // Byte length of the finished routine: the body, two words for the return and, when
        // interpreted, two for the leading store. A body of one word gives 4 * (1 + 2 + 2) = 20
        // bytes, which puts the last word at `at` + 16.
        const auto end = static_cast<std::int32_t>(4 * (body.size() + 2 + (GetParam() == Path::interpreted ? 2 : 0)));
        if (GetParam() == Path::interpreted) {
            // The body must not rely on k1 on this path, since it carries the upper half of the
            // address. The lower half goes into the signed 16-bit offset of sw, so (at & 0xFFFF) +
            // end - 4 has to stay below 0x8000; kSecond with a short body gives only a little over
            // 0x400.
            words.push_back(lui(k1, at >> 16));
            // The target is the nop in the delay slot of `jr ra`. A nop is encoded as zero, so
            // storing zero there leaves the routine's meaning unchanged.
            words.push_back(sw(zero, static_cast<std::int32_t>(at & 0xFFFF) + end - 4, k1));
        }
        words.insert(words.end(), body.begin(), body.end());
        words.push_back(jr(ra));
        words.push_back(nop());
        for (std::size_t i = 0; i < words.size(); ++i)
            std::memcpy(core().ram + mainRamOffset(at) + 4 * i, &words[i], 4);
        // The words were copied straight into RAM, past the executor, so it has to be told that
        // code changed. This matters for kSecond, which SetUp has already run before a test loads
        // another routine there. The span's end is exclusive.
        psx::cpu::notifyExecutableWrite(core(), {at, at + 4 * static_cast<std::uint32_t>(words.size())},
                                        psx::cpu::ExecutableWriteSource::debugger);
    }

    std::uint32_t word(std::uint32_t address) { return machine.ramWord(address); }
    // Copies directly into RAM instead of storing through the core or a redraw, so tests use it to
    // seed values before a redraw opens.
    void setWord(std::uint32_t address, std::uint32_t value) {
        std::memcpy(core().ram + mainRamOffset(address), &value, 4);
    }

    GuestMachine machine;
    tallow::cvar::VarBase* limit = nullptr;
};

// Memory runs on from the first block into the second: the first leaves 0x11, 2, 3, and those are
// the values the second must restore.
TEST_P(GuestRedrawTest, KeptSpansSurviveAndAStoreStraddlingTheirEndIsUndoneWhole) {
    setWord(kData, 1);
    setWord(kData + 4, 2);
    setWord(kData + 8, 3);
    // [a0] = a1, [a0 + 4] = a2, [a0 + 8] = a3
    routine(kRoutine, {sw(a1, 0, a0), sw(a2, 4, a0), sw(a3, 8, a0)});
    {
        GuestRedraw redraw(core());
        // Six bytes cover the first word and half of the second. The store at kData + 4 spans
        // bytes 4 to 7, of which only 4 and 5 are kept, so the whole word goes back to 2 rather
        // than ending up half new.
        redraw.keep(kData, 6);
        const std::uint32_t args[] = {kData, 0x11, 0x22, 0x33};
        EXPECT_TRUE(redraw.run(kRoutine, args));
        // While the redraw is open its stores are visible in memory; taking them back happens on
        // closing.
        EXPECT_EQ(word(kData + 4), 0x22u);
    }
    EXPECT_EQ(word(kData), 0x11u) << "inside the kept span";
    EXPECT_EQ(word(kData + 4), 2u) << "straddles the kept span's end";
    EXPECT_EQ(word(kData + 8), 3u);

    {
        GuestRedraw redraw(core());
        redraw.keep(kData, 12);
        // Drops the 12-byte span just added. Without this call all three stores would lie inside
        // it and survive.
        redraw.keepNothing();
        const std::uint32_t args[] = {kData, 0x44, 0x55, 0x66};
        EXPECT_TRUE(redraw.run(kRoutine, args));
    }
    EXPECT_EQ(word(kData), 0x11u);
    EXPECT_EQ(word(kData + 4), 2u);
    EXPECT_EQ(word(kData + 8), 3u);
}

// No single span in these cases holds all four bytes of the store, so it survives only if the
// spans are joined first. The first case adds the higher span before the lower one, so joining
// cannot depend on the order of the calls.
TEST_P(GuestRedrawTest, TouchingKeptSpansKeepAStoreAcrossThem) {
    struct Case {
        const char* name;
        std::vector<GuestSpan> kept;
        std::uint32_t after;
    };
    // In the last case bytes 0, 1 and 3 are kept but byte 2 is not, and that one gap undoes the
    // whole word back to 0.
    const Case cases[] = {
        {"touching spans", {{kData + 2, 2}, {kData, 2}}, 0x12345678},
        {"overlapping spans", {{kData, 3}, {kData + 1, 3}}, 0x12345678},
        {"a byte between them", {{kData, 2}, {kData + 3, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setWord(kData, 0);
        {
            GuestRedraw redraw(core());
            for (const GuestSpan& span : c.kept) redraw.keep(span.address, span.length);
            redraw.writeWord(kData, 0x12345678);
        }
        EXPECT_EQ(word(kData), c.after);
    }
}

TEST_P(GuestRedrawTest, AnExitOtherThanAReturnIsRefused) {
    // break: the executor hands the run back as a host service at the next word.
    routine(kRoutine, {addiu(v0, zero, 1), 0x0000000D, addiu(v0, zero, 2)});
    // The break is the second body word, so the next word is at index 2, or at index 4 behind the
    // two leading words of the interpreted layout: 0x80010008 or 0x80010010.
    const std::uint32_t stop = kRoutine + 4 * (GetParam() == Path::interpreted ? 4 : 2);
    LogCapture log;
    // Rows are counted relative to this value, so the test does not depend on what the journal
    // held before.
    const std::size_t rowsBefore = machine.game().ownerJournal.rows().size();
    {
        GuestRedraw redraw(core());
        core().regs.r[ra] = kParking;
        EXPECT_FALSE(redraw.dispatch(kRoutine));
    }
    EXPECT_EQ(log.count(tallow::format("[redraw:warn] the redraw of 0x80010000 stopped: host-service at 0x{:08X}", stop)),
              1u);
    ASSERT_EQ(machine.game().ownerJournal.rows().size(), rowsBefore + 1);
    const auto& row = machine.game().ownerJournal.rows().back();
    EXPECT_EQ(row.reason, psx::present::OwnerReason::ReplayRefused);
    EXPECT_EQ(row.entry, kRoutine);
    // For this kind of refusal the sample is the code address where the run stopped; for a device
    // access it is the device address instead.
    EXPECT_EQ(row.sample, stop);
}

// A packed word holds whole coordinates, y in the upper half and x in the lower, while the place
// noted beside it keeps the fractions. Both have to appear with the write and go with the
// rollback.
TEST_P(GuestRedrawTest, WrittenVerticesAndCopiesCarryTheirPlacesUntilClosing) {
    core().vertexPlaces.track(true);
    // Each word gets a different value, so a word restored from the wrong address would show.
    for (std::uint32_t i = 0; i < 5; ++i) setWord(kData + 4 * i, 0xEEEE0000 + i);
    {
        GuestRedraw redraw(core());
        // Every place noted while this is set is expected to name it as owner. It goes back to 0
        // once both writes are done.
        core().activeHostEntry = 0x80024680;
        psx::gte::ProjectedVertex vertex;
        vertex.word = 0x00500040;
        vertex.x = 64.25f;
        vertex.y = 80.5f;
        vertex.depth = 3.0f;
        vertex.tag = 7;
        // Offset 16 is the first word after the three that writeCopy fills at 4, 8 and 12, so the
        // two writes do not overlap.
        redraw.writeVertex(kData + 16, vertex);
        psx::present::VramCopy copy;
        copy.srcX = -2;
        copy.srcY = 10;
        copy.dstX = 300;
        copy.dstY = 20;
        copy.width = 16;
        copy.height = 8;
        copy.srcSubX = 0.5f;
        copy.dstSubY = 0.25f;
        copy.sizeSubX = 0.75f;
        redraw.writeCopy(kData, copy);
        core().activeHostEntry = 0;

        struct Expected {
            std::uint32_t address, word;
            float x, y;
        };
        // Source, destination and size follow in that order. The source x of -2 packs as 0xFFFE
        // below y = 10 (0x000A), and its place is -2 + 0.5 = -1.5. The destination y becomes 20 +
        // 0.25 and the width 16 + 0.75. These fractions are exact in binary, so the floats can be
        // compared for equality.
        const Expected expected[] = {{kData + 4, 0x000AFFFE, -1.5f, 10.0f},
                                     {kData + 8, 0x0014012C, 300.0f, 20.25f},
                                     {kData + 12, 0x00080010, 16.75f, 8.0f},
                                     {kData + 16, 0x00500040, 64.25f, 80.5f}};
        for (const Expected& e : expected) {
            SCOPED_TRACE(e.address);
            EXPECT_EQ(word(e.address), e.word);
            // The lookup takes the expected word as well as the address, and the assertion guards
            // the dereferences that follow.
            const std::optional<psx::cpu::NotedPlace> place = core().vertexPlaces.at(e.address, e.word);
            ASSERT_TRUE(place);
            EXPECT_EQ(place->x, e.x);
            EXPECT_EQ(place->y, e.y);
            EXPECT_EQ(place->owner, 0x80024680u);
        }
        EXPECT_EQ(word(kData), 0xEEEE0000u) << "the command word is not written";
        EXPECT_EQ(core().vertexPlaces.at(kData + 16, 0x00500040)->tag, 7u);
    }
    // Neither the restored words nor, further down, the vertex word that was written may still
    // find a place.
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(word(kData + 4 * i), 0xEEEE0000 + i);
        EXPECT_FALSE(core().vertexPlaces.at(kData + 4 * i, 0xEEEE0000 + i));
    }
    EXPECT_FALSE(core().vertexPlaces.at(kData + 16, 0x00500040)) << "the place goes with the rollback";
}

// The word goes 7, 8, 9, 10, so the values saved by the three stores are 7, 8 and 9. Undoing from
// the newest ends on 7; undoing from the oldest would end on 9. The first store comes from the
// host and the others from guest code, so both kinds must share one order.
TEST_P(GuestRedrawTest, TwoStoresToAWordAreUndoneNewestFirst) {
    setWord(kData, 7);
    routine(kRoutine, {sw(a1, 0, a0), sw(a2, 0, a0)});
    {
        GuestRedraw redraw(core());
        redraw.writeWord(kData, 8);
        const std::uint32_t args[] = {kData, 9, 10};
        EXPECT_TRUE(redraw.run(kRoutine, args));
        EXPECT_EQ(word(kData), 10u);
    }
    EXPECT_EQ(word(kData), 7u);
}

// The inner redraw keeps both words but the outer only the second. Closing the inner one therefore
// settles nothing for good: its kept stores become the outer redraw's to undo, and the outer one
// takes back kData.
TEST_P(GuestRedrawTest, ANestedRedrawHandsItsKeptStoresToTheEnclosingRun) {
    setWord(kData, 1);
    setWord(kData + 0x100, 2);
    routine(kRoutine, {sw(a1, 0, a0)});
    {
        GuestRedraw outer(core());
        outer.keep(kData + 0x100, 4);
        {
            GuestRedraw inner(core());
            inner.keep(kData, 4);
            inner.keep(kData + 0x100, 4);
            const std::uint32_t first[] = {kData, 0x10};
            const std::uint32_t second[] = {kData + 0x100, 0x20};
            EXPECT_TRUE(inner.run(kRoutine, first));
            EXPECT_TRUE(inner.run(kRoutine, second));
        }
        EXPECT_EQ(word(kData), 0x10u) << "kept by the inner run";
        EXPECT_EQ(word(kData + 0x100), 0x20u);
    }
    EXPECT_EQ(word(kData), 1u) << "the outer run does not keep it";
    EXPECT_EQ(word(kData + 0x100), 0x20u) << "the outer run keeps it too";
}

TEST_P(GuestRedrawTest, ADeviceReadStopsTheRunWithItsCallers) {
    routine(kSecond, {lui(t0, 0x1F80), lw(v0, 0x1814, t0), nop()});
    // jal overwrites ra, so the caller parks its own return address in s0 and restores it
    // afterwards. The store to kData comes after the call, behind the device read that ends the
    // run.
    routine(kRoutine, {addu(s0, ra, zero), jal(kSecond), nop(), addu(ra, s0, zero), sw(a1, 0, a0)});
    setWord(kData, 5);
    LogCapture log;
    const std::size_t rowsBefore = machine.game().ownerJournal.rows().size();
    {
        GuestRedraw redraw(core());
        const std::uint32_t args[] = {kData, 6};
        EXPECT_FALSE(redraw.dispatch(kRoutine, args));
        // The stop is asserted first because the next line dereferences it.
        ASSERT_TRUE(redraw.journal().discardStop());
        EXPECT_EQ(redraw.journal().discardStop()->address, 0x1F801814u);
    }
    EXPECT_EQ(word(kData), 5u);
    // The matched text ends before the pc value, so one string serves both code layouts.
    EXPECT_EQ(log.count("the redraw of 0x80010000 reached device-read 32-bit @0x1F801814 = 0x00000000 (stopped at pc"), 1u);
    EXPECT_EQ(log.count("; returns 0x80010000 0x80010400)"), 1u) << "the dispatch ring, newest first";
    ASSERT_EQ(machine.game().ownerJournal.rows().size(), rowsBefore + 1);
    const auto& row = machine.game().ownerJournal.rows().back();
    EXPECT_EQ(row.reason, psx::present::OwnerReason::ReplayRefused);
    EXPECT_EQ(row.entry, kRoutine);
    EXPECT_EQ(row.sample, 0x1F801814u);
}

TEST_P(GuestRedrawTest, DispatchToLeavesSpAndRaAsTheyWereWithAndWithoutSkips) {
    // A routine that moves sp, calls a helper (a stretch the skip steps over) and stops at its return.
    routine(kSecond, {addiu(v1, v1, 100)});
    // v0 reaches 1 + 2 = 3 only if the code on both sides of the call runs, while v1 shows whether
    // the helper ran. The addiu after `lw ra` also fills the load delay, so `jr ra` sees the
    // reloaded value.
    routine(kRoutine, {addiu(sp, sp, -16), sw(ra, 0, sp), addiu(v0, zero, 1), jal(kSecond), nop(),
                       addiu(v0, v0, 2), lw(ra, 0, sp), addiu(sp, sp, 16)});
    struct Case {
        const char* name;
        bool skip;
        std::uint32_t v1;
    };
    for (const Case& c : {Case{"no skips", false, 100}, Case{"skipping the helper", true, 0}}) {
        SCOPED_TRACE(c.name);
        // Each case opens its own redraw, so registers set in one case are put back before the
        // next begins.
        GuestRedraw redraw(core());
        core().regs.r[sp] = 0x801FFE00;
        core().regs.r[ra] = kParking;
        core().regs.r[v1] = 0;
        bool acted = false;
        // Stop where the helper is entered and go on at the return address the call left in ra.
        std::vector<GuestRedraw::Skip> skips;
        // With the skip, the helper's addition of 100 never happens and v1 stays 0; the callback
        // marks that the stop was reached.
        if (c.skip) skips.push_back({kSecond, 0, [&] { acted = true; }});
        EXPECT_TRUE(redraw.dispatchTo(kRoutine, kParking, {}, skips));
        EXPECT_EQ(core().regs.r[sp], 0x801FFE00u);
        EXPECT_EQ(core().regs.r[ra], kParking);
        EXPECT_EQ(core().regs.r[v0], 3u);
        EXPECT_EQ(core().regs.r[v1], c.v1);
        EXPECT_EQ(acted, c.skip);
    }
}

// Arguments fill registers by number from a0 (4) upwards, so the fifth lands in t0 (8) and the
// sixth in t1 (9). The empty body leaves them as they were handed over.
TEST_P(GuestRedrawTest, ArgumentsPastA3GoIntoTheFollowingRegisters) {
    routine(kRoutine, {});
    GuestRedraw redraw(core());
    const std::uint32_t args[] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(redraw.run(kRoutine, args));
    EXPECT_EQ(core().regs.r[a3], 4u);
    EXPECT_EQ(core().regs.r[t0], 5u);
    EXPECT_EQ(core().regs.r[t1], 6u);
}

TEST_P(GuestRedrawTest, ClosingPutsTheMachineBack) {
    // The a0 value of 1 selects EnterCriticalSection for the syscall. The mtc2 then changes a GTE
    // register, so the run touches CPU, HLE and GTE state in one go.
    routine(kRoutine, {addiu(s3, zero, 9), addiu(a0, zero, 1), syscall_(), mtc2(a1, 0)});
    core().regs.r[s3] = 0x33;
    // Bit 0 of the status register enables interrupts, which gives the critical section something
    // to switch off.
    core().cop0[12] = 0x401;
    machine.game().hle.interruptsEnabled = 1;
    // These are copies taken before the redraw opens, so the run cannot change what the state is
    // compared with.
    const GuestRegisters registers = core().regs;
    const psx::cpu::GteRawState gte = core().gte.saveRaw();
    const psx::cpu::GuestDispatchRing ring = core().guestDispatchRing;
    const std::size_t packets = core().hostPackets().packets().size();
    {
        GuestRedraw redraw(core());
        // Set inside the redraw, so this host write to a register must be undone along with what
        // the guest code changes.
        core().regs.r[a1] = 0x1234;
        EXPECT_TRUE(redraw.dispatch(kRoutine));
        EXPECT_EQ(machine.game().hle.interruptsEnabled, 0u) << "EnterCriticalSection ran";
        EXPECT_EQ(core().regs.r[s3], 9u);
        const std::uint32_t packet[] = {0x02000000, 0};
        core().hostPackets().insertBefore(core(), 0, kData, packet);
    }
    EXPECT_EQ(std::memcmp(&core().regs, &registers, sizeof registers), 0);
    EXPECT_EQ(core().cop0[12], 0x401u);
    EXPECT_EQ(machine.game().hle.interruptsEnabled, 1u);
    EXPECT_EQ(std::memcmp(core().gte.saveRaw().registers, gte.registers, sizeof gte.registers), 0);
    EXPECT_TRUE(core().guestDispatchRing == ring);
    EXPECT_EQ(core().hostPackets().packets().size(), packets);
    // Once closed, the redraw must have detached itself from the core, or later ordinary stores
    // would still be recorded.
    EXPECT_EQ(core().sideEffectJournal, nullptr);
    EXPECT_FALSE(core().writeRollback.armed());
}

INSTANTIATE_TEST_SUITE_P(Paths, GuestRedrawTest, testing::Values(Path::compiled, Path::interpreted), pathName);

// EXPECT_DEATH runs its block in a child process, so each block builds its own machine and the
// abort does not end the test program.
TEST(GuestRedrawDeathTest, ContractBreachesAbort) {
    EXPECT_DEATH(
        {
            GuestMachine machine;
            machine.core().imageCatalog().activate("redraw image", {0x00010000, 0x00040000}, 1);
            GuestRedraw redraw(machine.core());
            const std::uint32_t callees[] = {kRoutine};
            redraw.applied(callees);
        },
        "applied callee 0x80010000 is guest code, not a host service");
    // Registers 4 (a0) to 31 (ra) hold 28 words; a 29th would need a register 32, which does not
    // exist.
    EXPECT_DEATH(
        {
            GuestMachine machine;
            GuestRedraw redraw(machine.core());
            const std::vector<std::uint32_t> args(29, 0);
            redraw.dispatch(kRoutine, args);
        },
        "handed 29 argument words; at most 28 fit from a0 to ra");
}

TEST(GuestRedraw, NothingOfALongRunSurvivesItsClosing) {
    // Every byte of RAM stored 40 times over, then a scratchpad word no earlier store covers: the redraw
    // takes them all back when it closes.
    GuestMachine machine;
    Core& core = machine.core();
    // A full copy of RAM is taken before the redraw opens, so the comparison at the end covers
    // every byte.
    const std::vector<std::uint8_t> ram(core.ram, core.ram + kRamSize);
    const std::uint32_t scratchWord = core.mem_r32(0x1F800010);
    {
        GuestRedraw redraw(core);
        std::vector<std::uint8_t> fill(kRamSize);
        for (int i = 0; i < 40; ++i) {
            // The fill runs from 1 to 40 and differs from one pass to the next, so undoing only
            // the latest passes would leave a nonzero fill behind.
            std::fill(fill.begin(), fill.end(), static_cast<std::uint8_t>(i + 1));
            core.mem_write(0x80000000, fill, psx::cpu::ExecutableWriteSource::mapped_store);
        }
        // The complement differs from the old word in every bit, so this store cannot go unnoticed
        // if it is left in place.
        redraw.writeWord(0x1F800010, ~scratchWord);
    }
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), core.ram));
    EXPECT_EQ(core.mem_r32(0x1F800010), scratchWord);
}

// dispatch() must report success although the counter stays at 0: a service listed as applied is
// passed over and the run goes on to the address in ra.
TEST(GuestRedraw, AppliedServicesAreSkippedWithoutStopping) {
    GuestMachine machine;
    Core& core = machine.core();
    int ran = 0;
    const std::uint32_t service = machine.hostRoutine([&](Core&) { ++ran; });
    GuestRedraw redraw(core);
    const std::uint32_t callees[] = {service};
    redraw.applied(callees);
    core.regs.r[ra] = kParking;
    EXPECT_TRUE(redraw.dispatch(service));
    EXPECT_EQ(ran, 0);
}

} // namespace guest_redraw_cases
} // namespace zentrix::test
