// A fresh machine, the interrupt latch and the write-invalidation arithmetic.
#include "guest_fixture.h"
#include "psx/debug/store_watch.h"
#include "tallow/cvar.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;
using Call = zentrix::test::RecordingInvalidation::Call;

TEST(Machine, FreshMachineIsCleared) {
    GuestMachine m;
    Core& core = m.core();
    EXPECT_TRUE(std::all_of(std::begin(core.regs.r), std::end(core.regs.r), [](auto v) { return v == 0; }));
    EXPECT_EQ(core.regs.hi, 0u);
    EXPECT_EQ(core.regs.lo, 0u);
    EXPECT_EQ(core.regs.pc, 0u);
    // RAM is clear but for the BIOS random seed word, which the Game's wiring sets to 1.
    EXPECT_EQ(m.ramWord(0x80009010), 1u);
    // The seed word is 1, so only its lowest byte is nonzero in little-endian RAM; zeroing that
    // one byte lets the next check demand zero across the whole array.
    core.ram[0x9010] = 0;
    EXPECT_TRUE(std::all_of(std::begin(core.ram), std::end(core.ram), [](auto v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(core.scratch), std::end(core.scratch), [](auto v) { return v == 0; }));
    EXPECT_EQ(core.mem_r32(0x1F8010F0), 0x07654321u); // DPCR
    EXPECT_EQ(core.mem_r32(0x1F8010F4), 0u);          // DICR
    EXPECT_EQ(core.pendingWorkWord(), 0u);
    EXPECT_EQ(core.dispatchEpoch.value(), 2u) << "the Game's wiring makes earlier dispatch decisions stale";
    EXPECT_EQ(core.imageCatalog().revision(), 0u);
    EXPECT_EQ(core.game, &m.game());
    // The register file, RAM and scratchpad lie back to back.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(&core.regs) + sizeof(GuestRegisters), core.ram);
    // Pointer equality leaves no room for padding: a field added between these arrays fails here.
    EXPECT_EQ(core.ram + kRamSize, core.scratch);
}

// Raising sets the status bit and bit 0 of the pending-work word whatever the mask holds; only the
// enabled query takes the mask into account.
TEST(Machine, MaskedInterruptIsPendingButNotEnabled) {
    GuestMachine m;
    LogCapture log;
    tallow::enable_channel("irq", true);
    m.core().raiseInterrupt(kIrqPad);
    tallow::enable_channel("irq", false);
    EXPECT_EQ(m.game().hle.I_STAT, 1u << 7);
    EXPECT_EQ(m.core().pendingWorkWord() & 1, 1u);
    EXPECT_EQ(m.core().irqPendingEnabled(), 0u);
    EXPECT_FALSE(m.core().irqPendingEnabled(kIrqPad));
    EXPECT_TRUE(log.contains("IRQ7 raised -> I_STAT=0x080 (mask=0x000, masked by the guest)"));

    // The mask is set directly in the field and nothing is raised again, so the bit already held
    // in I_STAT must be enough for the interrupt to count as enabled.
    m.game().hle.I_MASK = 1u << 7;
    EXPECT_EQ(m.core().irqPendingEnabled(), 1u << 7);
    EXPECT_TRUE(m.core().irqPendingEnabled(kIrqPad));
}

// Latching moves the controller's flag into I_STAT as bit 2 and clears the flag. Were the flag
// left set, the second latch would bring back an interrupt the guest had already acknowledged.
TEST(Machine, CdInterruptIsLatchedOnce) {
    GuestMachine m;
    m.game().cdController.irqLatch = true;
    EXPECT_EQ(m.core().irqStatLatch(), 1u << 2);
    EXPECT_FALSE(m.game().cdController.irqLatch);
    m.game().hle.I_STAT = 0; // acknowledged by the guest
    EXPECT_EQ(m.core().irqStatLatch(), 0u) << "the flag was consumed by the first latch";
}

TEST(Machine, EmptyDifferentialSelectionAttachesNothingAndLogsNothing) {
    // The capture starts before the machine is built, because the lines in question would come
    // from construction.
    LogCapture log;
    GuestMachine m;
    EXPECT_FALSE(log.contains("override-diff"));
}

// The construction steps that read the developer settings log in their order: the override differential,
// then function reach, then the store watch.
TEST(Machine, ConstructionReadsTheDiagnosticSettingsInOrder) {
    zentrix::test::TempDir dir;
    const std::string reach = (dir / "reach.json").string();
    struct Setting {
        const char* name;
        std::string value;
    };
    // "0xzz" is no hexadecimal number, so the differential logs a refusal, which marks its place
    // in the order as well as an arming line would.
    const Setting settings[] = {{"ZENTRIX_OVERRIDE_DIFF", "0xzz"},
                                {"ZENTRIX_REACH_REPORT", reach},
                                {"ZENTRIX_CW", "80010000,80010100"}};
    // Run-time layers set here are cleared however the test ends.
    struct Cleared {
        std::vector<tallow::cvar::VarBase*> vars;
        ~Cleared() {
            for (tallow::cvar::VarBase* var : vars)
                var->clear(tallow::cvar::Layer::runtime);
        }
    } cleared;
    for (const Setting& s : settings) {
        tallow::cvar::VarBase* var = tallow::cvar::find(s.name);
        ASSERT_NE(var, nullptr) << s.name;
        // Recorded before the value is applied, so a failed ASSERT, which returns from the test at
        // once, still leaves the variable to be cleared by the destructor.
        cleared.vars.push_back(var);
        ASSERT_TRUE(var->apply(s.value, tallow::cvar::Layer::runtime)) << s.name;
    }
    std::vector<std::string> lines;
    {
        LogCapture log;
        GuestMachine m;
        EXPECT_TRUE(m.core().storeWatch().armed());
        // Copied while the machine is still alive, so nothing logged by its destruction is
        // searched.
        lines = log.snapshot();
    }

    const char* const expected[] = {
        "[override-diff:error] REFUSED, not armed: ", "[reach] ARMED: recording every dispatched guest entry",
        "[cw] watch [80010000,80010100)"};
    std::size_t at = 0;
    for (const char* text : expected) {
        const auto found =
            std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                         [&](const std::string& line) { return line.find(text) != line.npos; });
        ASSERT_NE(found, lines.end()) << text << " after line " << at;
        at = static_cast<std::size_t>(found - lines.begin()) + 1;
    }
}

// Ranges are half-open. The begin rounds down and the end up to a multiple of 4, and the top three
// address bits are dropped: 0xA0001001 to 0xA0001006 becomes 0x1000 to 0x1008.
TEST(WriteInvalidation, RangesFoldToPhysicalWords) {
    struct Case {
        GuestAddressRange range;
        std::vector<Call> expected;
    };
    const auto dma = ExecutableWriteSource::dma;
    // A range crossing a 0x20000000 boundary folds to both ends of physical space, hence two calls
    // for 0x9FFFFFFC to 0xA0000004. One at least 0x20000000 long covers every physical address and
    // gives a single call with the last field true and both bounds 0. Empty and reversed ranges
    // give no call.
    const Case cases[] = {
        {{0x80010002, 0x80010003}, {{0x10000, 0x10004, dma}}},
        {{0x9FFFFFFC, 0xA0000004}, {{0x1FFFFFFC, 0x20000000, dma}, {0, 4, dma}}},
        {{0x00000000, 0x20000000}, {{0, 0, dma, true}}},
        {{0x10000000, 0xF0000000}, {{0, 0, dma, true}}},
        {{0x80010000, 0x80010000}, {}},
        {{0x80010004, 0x80010000}, {}},
        {{0xA0001001, 0xA0001006}, {{0x1000, 0x1008, dma}}},
    };
    for (const Case& c : cases) {
        // A new machine for each case keeps the recorded calls of one range out of the next
        // comparison.
        GuestMachine m;
        psx::cpu::notifyExecutableWrite(m.core(), c.range, dma);
        EXPECT_EQ(m.invalidations().calls, c.expected) << std::hex << c.range.begin << ".." << c.range.end;
    }
}

} // namespace
