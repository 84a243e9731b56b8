// The boot prefix and the main-loop pass: the guest calls in order, each with its return address, the
// alternating display buffers, and the passes a movie or an update loop parked over budget shortens.
#include "frame/frame_driver.h"

#include "kr_machine.h"
#include "log_capture.h"

#include "debug/stage_warp.h"
#include "execution/bios_threads.h"
#include "media/movie_cleanup.h"
#include "media/music_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;

// What one stand-in saw: the routine (or a service marker), ra, a0 and a1.
struct FrameCall {
    // For a guest routine this is pc, which holds the callee's address when the recorder runs. For
    // a host hook it is one of the two small markers below, which equal no routine address used
    // here.
    std::uint32_t what = 0;
    std::uint32_t ra = 0;
    std::uint32_t a0 = 0;
    std::uint32_t a1 = 0;
    friend bool operator==(const FrameCall&, const FrameCall&) = default;
};
std::vector<FrameCall> frameCalls;

constexpr std::uint32_t kDeliver = 1;
constexpr std::uint32_t kSubmit = 2;

// Leaves the registers as it found them, so an argument set for one call is still seen by later
// calls that set none.
void recordFrameCall(Core* core) {
    frameCalls.push_back({core->regs.pc, core->regs.r[ra], core->regs.r[a0], core->regs.r[a1]});
}
void deliverFieldStandIn(Core& core) {
    frameCalls.push_back({kDeliver, core.regs.r[ra], core.regs.r[a0], 0});
}
void submitFrameStandIn(Core&) {
    frameCalls.push_back({kSubmit, 0, 0, 0});
}

// Kept out of the list below because its tests differ: two bind the recorder here, one writes
// guest code that switches threads.
constexpr std::uint32_t kUpdateTasks = 0x80012600;
constexpr std::uint32_t kLoopCallees[] = {0x800eaad8, 0x800ea880, 0x800ea80c, 0x800ea714, 0x800168d8,
                                          0x800169d8, 0x80012328, 0x80015e0c, 0x80014780, 0x800ea20c,
                                          0x80015e54, 0x80016004, 0x80012454, 0x800dae84, 0x8001213c};

class FrameDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        frameCalls.clear();
        for (std::uint32_t callee : kLoopCallees)
            machine.game().platformHle.bindStock(callee, recordFrameCall);
        core().mem_w32(kr::frame::kCurrentBuffer, kr::frame::kBuffer0,
                       psx::cpu::ExecutableWriteSource::debugger);
        core().mem_w32(kr::frame::kBufferIndex, 0, psx::cpu::ExecutableWriteSource::debugger);
    }

    Core& core() { return machine.core(); }
    std::uint32_t word(std::uint32_t address) { return core().mem_r32(address); }

    KrMachine machine;
    kr::movie_cleanup::State movie{machine.core(), [](Core&) {}};
    kr::music_stream::State music{machine.core()};
    kr::StageWarp warp{machine.core()};
    // The driver works on these same objects, so a test steers the next step through them, as
    // movie.beginStream() does. Declared last, it is destroyed before movie, music and warp.
    kr::frame::FrameDriver driver{kr::guest::callWithoutKnownReturn,
                                  {deliverFieldStandIn, nullptr, submitFrameStandIn},
                                  movie,
                                  music,
                                  machine.session().threads,
                                  warp};
};

TEST_F(FrameDriverTest, BootPrefixSavesTheFrameAndMakesItsTwoCalls) {
    core().regs.r[ra] = 0x800dafff;
    core().regs.r[s0] = 0x11;
    core().regs.r[s1] = 0x22;
    kr::frame::bootPrefix(core());
    const std::uint32_t sp = 0x801FFF00 - 32;
    // The stack pointer stays 32 bytes down after the prefix returns, at 0x801FFEE0, with s0, s1
    // and ra saved at +16, +20 and +24. The saves must come before the prefix loads its own values
    // into s0 and s1, checked at the end.
    EXPECT_EQ(core().regs.r[mips::sp], sp);
    EXPECT_EQ(word(sp + 24), 0x800dafffu);
    EXPECT_EQ(word(sp + 20), 0x22u);
    EXPECT_EQ(word(sp + 16), 0x11u);
    ASSERT_EQ(frameCalls.size(), 2u);
    EXPECT_EQ(frameCalls[0].what, 0x800dae84u);
    EXPECT_EQ(frameCalls[0].ra, 0x80012038u);
    EXPECT_EQ(frameCalls[1].what, 0x8001213cu);
    EXPECT_EQ(frameCalls[1].ra, 0x80012040u);
    EXPECT_EQ(core().regs.r[s1], 0x1f800000u);
    EXPECT_EQ(core().regs.r[s0], 0x80141bd8u);
}

TEST_F(FrameDriverTest, AnOrdinaryPassMakesEveryCallInOrderAndSwapsTheBuffers) {
    machine.game().platformHle.bindStock(kUpdateTasks, recordFrameCall);
    for (std::uint32_t field = 1; field <= 2; ++field) {
        SCOPED_TRACE(field);
        frameCalls.clear();
        // The buffers lie 160 bytes apart. In field 1 the first three calls get 0x80166c10,
        // 0x80166c24 and 0x80166cac, and the later ones 0x80166d20, which is 0x80166cb0 + 112.
        // Field 2 exchanges the buffers, so both directions of the swap are checked.
        const std::uint32_t shown = field == 1 ? 0x80166c10 : 0x80166cb0;
        const std::uint32_t next = field == 1 ? 0x80166cb0 : 0x80166c10;
        const std::uint64_t ticks = machine.ticks();
        // Read before the step because a1 keeps its old value until the call to 0x800ea714 passes
        // 12. The second pass therefore starts with the 12 left by the first.
        const std::uint32_t a1Before = core().regs.r[a1];
        driver.stepFrame(core(), field);
        const std::vector<FrameCall> expected = {
            {kDeliver, 0x80012050, 0, 0},
            {0x800eaad8, 0x80012060, shown, a1Before},
            {0x800ea880, 0x80012070, shown + 20, a1Before},
            {0x800ea80c, 0x80012080, shown + 156, a1Before},
            {kSubmit, 0, 0, 0},
            {0x800ea714, 0x800120b8, next + 112, 12},
            {0x800168d8, 0x800120c0, next + 112, 12},
            {0x800169d8, 0x800120c8, next + 112, 12},
            {0x80012328, 0x800120d0, next + 112, 12},
            {0x80015e0c, 0x800120d8, next + 112, 12},
            {kUpdateTasks, 0x800120ec, next + 112, 12},
            {0x80014780, 0x800120f4, next + 112, 12},
            {0x800ea20c, 0x800120fc, 0, 12},
            {0x80015e54, 0x80012104, 0, 12},
            {0x80016004, 0x8001210c, 0, 12},
            {0x800ea20c, 0x80012114, 0, 12},
            {0x80012454, 0x8001211c, 0, 12},
        };
        EXPECT_EQ(frameCalls, expected);
        EXPECT_EQ(word(kr::frame::kCurrentBuffer), next);
        EXPECT_EQ(word(kr::frame::kBufferIndex), field & 1);
        EXPECT_EQ(word(kr::frame::kPassCounter), field);
        // The native body's own instructions: 2 + 2 before the field, then the sites' counts.
        EXPECT_GE(machine.ticks() - ticks, 4u + 4 + 4 + 4 + 14 + 2 + 2 + 2 + 2 + 5 + 2 * 6);
    }
}

TEST_F(FrameDriverTest, AMovieThatOwnsThePictureLeavesOnlyTheFieldAndTheTasks) {
    machine.game().platformHle.bindStock(kUpdateTasks, recordFrameCall);
    movie.beginStream();
    driver.stepFrame(core(), 1);
    ASSERT_EQ(frameCalls.size(), 2u);
    EXPECT_EQ(frameCalls[0].what, kDeliver);
    EXPECT_EQ(frameCalls[1].what, kUpdateTasks);
    // A field shortened by a movie does not count as a pass, and the current buffer stays the
    // same.
    EXPECT_EQ(word(kr::frame::kPassCounter), 0u);
    EXPECT_EQ(word(kr::frame::kCurrentBuffer), kr::frame::kBuffer0);
}

TEST_F(FrameDriverTest, WhileTheUpdateLoopIsParkedOnlyTheFieldAndTheTasksRunUntilThePassCompletes) {
    kr::bios_threads::install(machine.game());
    constexpr std::uint32_t kTask = 0x80020000;
    // 3000 rounds of three instructions make 9000, against 1000 ticks a turn, so the task cannot
    // finish in the field that starts it. Afterwards a0 = 0xff000000 switches back to main.
    machine.code(kTask, {addiu(t0, zero, 3000), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), lui(a0, 0xff00),
                         jal(kr::bios_threads::kChangeThread), nop(), j(kTask), nop()});
    // UpdateTasks: switch into task 1 and return.
    machine.code(kUpdateTasks, {addiu(sp, sp, -8), sw(ra, 0, sp), lui(a0, 0xff00), ori(a0, a0, 1),
                                jal(kr::bios_threads::kChangeThread), nop(), lw(ra, 0, sp), addiu(sp, sp, 8),
                                jr(ra), nop()});
    kr::bios_threads::Service& threads = machine.session().threads;
    // The handle must be 0xff000001, the value UpdateTasks builds with its lui and ori.
    ASSERT_EQ(threads.open(kTask, 0x80180000, 0), 0xff000001u);
    psx::cpu::ExecutionControl::Unsuspendable turn(core().executionControl(),
                                                   psx::cpu::ExecutionBudget{1000, 64});

    driver.stepFrame(core(), 1);
    EXPECT_TRUE(threads.updateParked);
    EXPECT_EQ(frameCalls.back().what, 0x80015e0cu); // no tail
    // Already counted although the pass is parked: the counter moves before the tail, and must
    // still read 1 once the tail has run.
    EXPECT_EQ(word(kr::frame::kPassCounter), 1u);
    unsigned field = 2;
    // The cap keeps a task that does not finish from hanging the test; reaching 40 fails the check
    // after the loop.
    for (; threads.updateParked && field < 40; ++field) {
        frameCalls.clear();
        core().regs.r[ra] = 0x1234;
        driver.stepFrame(core(), field);
        ASSERT_FALSE(frameCalls.empty());
        // a0 is compared with itself, so its value is left unchecked.
        EXPECT_EQ(frameCalls[0],
                  (FrameCall{kDeliver, 0x1234, frameCalls[0].a0, 0})); // ra untouched: no `jal` to VSync
        if (threads.updateParked) {
            EXPECT_EQ(frameCalls.size(), 1u);
        }
    }
    EXPECT_LT(field, 40u);
    EXPECT_EQ(frameCalls.back().what, 0x80012454u); // the tail ran in the field the pass completed
    EXPECT_EQ(word(kr::frame::kPassCounter), 1u);
    // The second buffer: the pass swaps once, however many fields it took.
    EXPECT_EQ(word(kr::frame::kCurrentBuffer), 0x80166cb0u);
}

} // namespace
} // namespace zentrix::test
