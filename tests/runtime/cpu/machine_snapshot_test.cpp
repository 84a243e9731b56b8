// Machine snapshots: restoring writes back only the runs that differ (and invalidates only those), one
// equal byte splits two runs, runs reach the last byte of RAM and both ends of the scratchpad, devices and
// the clock are left alone, and r0 always comes back as 0.
#include "executor_fixture.h"

#include "cpu/machine_snapshot.h"
#include "psx/game/game.h"

#include <vector>

namespace zentrix::test {
namespace machine_snapshot_cases {

using psx::cpu::MachineSnapshot;
using psx::cpu::RestoreCounts;
using Source = psx::cpu::ExecutableWriteSource;

class MachineSnapshotTest : public ExecutorTest {};

TEST_F(MachineSnapshotTest, RestoringIntoAnEqualMachineWritesAndInvalidatesNothing) {
    core().ram[0x1234] = 0x56;
    core().regs.r[mips::s0] = 0x11;
    MachineSnapshot snapshot;
    snapshot.capture(core());
    machine.invalidations().calls.clear();
    EXPECT_EQ(snapshot.restoreInto(core()), (RestoreCounts{0, 0}));
    EXPECT_TRUE(machine.invalidations().calls.empty());
    EXPECT_EQ(core().regs.r[mips::s0], 0x11u);
}

TEST_F(MachineSnapshotTest, RunsAreMaximalStretchesOfDifferingBytes) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> ramOffsets;     // bytes changed after the capture
        std::vector<std::uint32_t> scratchOffsets; // the same in the scratchpad
        std::vector<GuestAddressRange> ranges;
    };
    const Case cases[] = {
        {"one equal byte between", {0x100, 0x102}, {}, {{0x100, 0x101}, {0x102, 0x103}}},
        {"adjacent", {0x100, 0x101}, {}, {{0x100, 0x102}}},
        {"across a 64-byte stride", {0x13F, 0x140}, {}, {{0x13F, 0x141}}},
        {"last RAM byte", {0x1FFFFF}, {}, {{0x1FFFFF, 0x200000}}},
        {"first scratchpad byte", {}, {0}, {{0x1F800000, 0x1F800001}}},
        {"RAM before scratchpad", {0x10}, {0x3FF}, {{0x10, 0x11}, {0x1F8003FF, 0x1F800400}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineSnapshot before;
        before.capture(core());
        for (std::uint32_t o : c.ramOffsets) core().ram[o] ^= 0xFF;
        for (std::uint32_t o : c.scratchOffsets) core().scratch[o] ^= 0xFF;
        MachineSnapshot after;
        after.capture(core());
        EXPECT_EQ(psx::cpu::differingRanges(before, after), c.ranges);

        machine.invalidations().calls.clear();
        std::uint64_t bytes = 0;
        std::vector<RecordingInvalidation::Call> expected;
        for (const GuestAddressRange& r : c.ranges) {
            bytes += r.size();
            expected.push_back({r.begin & ~3u, (r.end + 3) & ~3u, Source::savestate, false});
        }
        EXPECT_EQ(before.restoreInto(core()), (RestoreCounts{c.ranges.size(), bytes}));
        EXPECT_EQ(machine.invalidations().calls, expected) << "each restored run, and nothing else, is invalidated";
        MachineSnapshot restored;
        restored.capture(core());
        EXPECT_TRUE(psx::cpu::differingRanges(before, restored).empty());
    }
}

TEST_F(MachineSnapshotTest, ARestoreLeavesDevicesAndTheClockAsTheyAre) {
    constexpr std::uint32_t kIMask = 0x1F801074;
    core().mem_w32(kIMask, 0x5, Source::mapped_store);
    MachineSnapshot snapshot;
    snapshot.capture(core());
    core().mem_w32(kIMask, 0x9, Source::mapped_store);
    core().ram[0x2001] ^= 0xFF;
    const auto ticks = machine.game().timing.emulatedCpuTicks();
    machine.invalidations().calls.clear();

    EXPECT_EQ(snapshot.restoreInto(core()), (RestoreCounts{1, 1}));
    EXPECT_EQ(core().mem_r32(kIMask), 0x9u) << "device state is not part of a snapshot";
    EXPECT_EQ(machine.game().timing.emulatedCpuTicks(), ticks);
    ASSERT_EQ(machine.invalidations().calls.size(), 1u) << "only the restored run is invalidated";
    EXPECT_LE(machine.invalidations().calls[0].begin, 0x2001u);
    EXPECT_GE(machine.invalidations().calls[0].end, 0x2002u);
}

TEST_F(MachineSnapshotTest, RegistersCop0AndGteComeBackAndR0IsZero) {
    MachineSnapshot snapshot;
    core().regs.r[mips::s3] = 0x1234;
    core().regs.pc = 0x80010040;
    core().cop0[12] = 0x401;
    core().gte.writeControl(0, 0x1000);
    snapshot.capture(core());
    snapshot.registers[0] = 0xFFFF; // as if the register block had been captured mid-write

    core().regs.r[mips::s3] = 0;
    core().regs.pc = 0;
    core().cop0[12] = 0;
    core().gte.writeControl(0, 0);
    snapshot.restoreInto(core());
    EXPECT_EQ(core().regs.r[0], 0u);
    EXPECT_EQ(core().regs.r[mips::s3], 0x1234u);
    EXPECT_EQ(core().regs.pc, 0x80010040u);
    EXPECT_EQ(core().cop0[12], 0x401u);
    EXPECT_EQ(core().gte.saveRaw().registers[32], 0x1000u);
}

} // namespace machine_snapshot_cases
} // namespace zentrix::test
