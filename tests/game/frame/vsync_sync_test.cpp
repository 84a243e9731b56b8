// The title's VSync and display field on a machine: queries and the hsync count, field waits of a guest
// task as yields of its coroutine ending in a frame-boundary exit at the caller's return address, the
// refusal of a wait outside a task, and the field delivery: the game's VBLANK handler as an interrupt, then
// the pad service, the sound pump and one frame commit, with the handler-table census every 64th field.
#include "frame/vsync_sync.h"
#include "title_machine.h"
#include "kr_machine.h"

#include "execution/bios_threads.h"
#include "runtime/session.h"

#include "log_capture.h"
#include "mips_asm.h"

#include "cpu/native_dispatch.h"
#include "psx/cd/stock_libcd.h"
#include "psx/game/game.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zentrix::test::mips;
namespace vs = kr::vsync;
using psx::cpu::kA0;
using psx::cpu::kRa;
using psx::cpu::kV0;

constexpr std::uint32_t kGpuStatus = 0x80003000;   // what the GPU status pointer names
constexpr std::uint32_t kHsyncCounter = 0x80003004; // what the hsync counter pointer names
constexpr std::uint32_t kTaskResults = 0x80003100;  // the task's v0 after each VSync, then a return count
constexpr std::uint32_t kTask = 0x80040000;
constexpr std::uint32_t kHandler = 0x80041000;

struct VSyncMachine : kr_test::TitleMachine {
    VSyncMachine() {
        w32(vs::kGpuStatusPointer, kGpuStatus);
        w32(vs::kHsyncCounterPointer, kHsyncCounter);
        w32(kHsyncCounter, 1000);
        w32(vs::kHsyncBaseline, 990);
        w32(vs::kVblankCounter, 40);
        game().session = std::make_unique<kr::Session>(core(), libcd);
    }
    kr::bios_threads::Service& threads() { return kr::bios_threads::from(core()); }
    // Calls the override as a guest jal would, from ra.
    void vsync(std::int32_t mode, std::uint32_t ra = 0x80012345) {
        core().regs.r[kA0] = static_cast<std::uint32_t>(mode);
        core().regs.r[kRa] = ra;
        vs::serveVSync(&core());
    }
    psx::cd::StockLibcd libcd{};
};

TEST(VSyncOwner, QueriesAndMode1AnswerAtOnce) {
    VSyncMachine m;
    Core& core = m.core();
    m.w32(vs::kLastVSyncField, 7);
    m.vsync(-1);
    EXPECT_EQ(core.regs.r[kV0], 40u) << "the VBLANK counter";
    EXPECT_EQ(core.executionControl().pending(), nullptr);

    m.w32(kHsyncCounter, 0x10005); // the count is taken to 16 bits
    m.w32(vs::kHsyncBaseline, 0xFFF0);
    m.vsync(1);
    EXPECT_EQ(core.regs.r[kV0], 0x15u);
    EXPECT_EQ(core.executionControl().pending(), nullptr);
    EXPECT_EQ(m.r32(vs::kHsyncBaseline), 0xFFF0u) << "mode 1 keeps the baseline";
    EXPECT_EQ(m.r32(vs::kLastVSyncField), 7u);
}

TEST(VSyncOwner, RetraceGateIsCountedWhenTheStatusBitIsSet) {
    VSyncMachine m;
    tallow::enable_channel("kr-vsync", true);
    struct Case {
        std::uint32_t status;
        std::uint32_t hits;
        const char* text;
    } cases[] = {{0x14802000, 0, "retrace gate clear"}, {0x14802040, 1, "retrace gate ARMED"}};
    for (const Case& c : cases) {
        m.w32(kGpuStatus, c.status);
        zentrix::test::LogCapture log;
        const std::uint32_t hits = vs::retraceGateHits();
        m.vsync(1);
        EXPECT_EQ(vs::retraceGateHits() - hits, c.hits);
        EXPECT_EQ(log.count(c.text), 1u);
        EXPECT_EQ(log.count("VSync(1) -> 0 field(s), result 10, ra=0x80012345"), 1u);
    }
    tallow::enable_channel("kr-vsync", false);
}

TEST(VSyncOwnerDeathTest, AWaitOutsideATaskIsRefused) {
    VSyncMachine m;
    EXPECT_DEATH(m.vsync(0, 0x80012050),
                 "libetc VSync 0x800E4DB0 was reached from 0x80012050 with mode 0, which this owner cannot serve: a "
                 "positive VSync mode is a field wait");
}

// A task that waits VSync(3), stores v0 and counts the return, then waits VSync(0) and does the same, for
// ever (so that it is never left suspended inside a wait).
constexpr std::uint32_t kAfterWait3 = kTask + 16;
constexpr std::uint32_t kWait0 = kTask + 40;
constexpr std::uint32_t kAfterWait0 = kTask + 56;
void taskWaits(VSyncMachine& m) {
    vs::registerOverrides(m.core());
    m.code(kTask, {
                      addiu(v0, zero, 0x77),                      // v0 before the first wait
                      addiu(a0, zero, 3), jal(vs::kVSync), nop(), // returns to kAfterWait3
                      lui(t1, 0x8000), sw(v0, 0x3100, t1),        //
                      lw(t0, 0x3108, t1), nop(), addiu(t0, t0, 1), sw(t0, 0x3108, t1),
                      addiu(v0, zero, 0x66),                      // kWait0
                      addiu(a0, zero, 0), jal(vs::kVSync), nop(), // returns to kAfterWait0
                      lui(t1, 0x8000), sw(v0, 0x3104, t1),        //
                      lw(t0, 0x3108, t1), nop(), addiu(t0, t0, 1), sw(t0, 0x3108, t1),
                      j(kWait0), nop(),
                  });
}

TEST(VSyncOwner, ATaskWaitYieldsThenEndsItsTurnAtTheReturnAddress) {
    VSyncMachine m;
    taskWaits(m);
    kr::bios_threads::Service& threads = m.threads();
    const std::uint32_t handle = threads.open(kTask, 0x801f0000, 0);
    ASSERT_EQ(handle, 0xff000001u);
    const kr::bios_threads::Service::Thread& slot = threads.threads[1];
    m.w32(vs::kLastVSyncField, 0);

    // VSync(3): two yields inside the call, then the turn ends at the field boundary.
    ASSERT_TRUE(threads.change(handle));
    EXPECT_EQ(slot.registers.r[kV0], 0x77u) << "suspended in the first yield";
    EXPECT_EQ(threads.turns.fieldBoundary, 0u);
    m.w32(kHsyncCounter, 1500); // the count was taken at entry
    ASSERT_TRUE(threads.change(handle));
    EXPECT_EQ(slot.registers.r[kV0], 0u) << "resumed with v0 = 0, then the second yield";
    EXPECT_EQ(m.r32(kTaskResults + 8), 0u);
    m.w32(vs::kVblankCounter, 43);
    ASSERT_TRUE(threads.change(handle));
    EXPECT_EQ(threads.turns.fieldBoundary, 1u);
    EXPECT_EQ(slot.resumePc, kAfterWait3) << "the frame-boundary exit is at the caller's return address";
    EXPECT_EQ(m.r32(kTaskResults + 8), 0u) << "nothing after the call has run";
    EXPECT_EQ(m.r32(vs::kLastVSyncField), 43u);
    EXPECT_EQ(m.r32(vs::kHsyncBaseline), 1500u);

    // The fourth switch runs on from the return address: v0 is the count taken at entry; VSync(0) then
    // ends the turn at once.
    m.w32(kHsyncCounter, 1520);
    ASSERT_TRUE(threads.change(handle));
    EXPECT_EQ(m.r32(kTaskResults), 10u);
    EXPECT_EQ(m.r32(kTaskResults + 8), 1u);
    EXPECT_EQ(threads.turns.fieldBoundary, 2u);
    EXPECT_EQ(slot.resumePc, kAfterWait0);
    ASSERT_TRUE(threads.change(handle));
    EXPECT_EQ(m.r32(kTaskResults + 4), 20u);
    EXPECT_EQ(m.r32(kTaskResults + 8), 2u);
    EXPECT_EQ(threads.current, 0);
}

TEST(VSyncOwner, CensusEvery64thFieldNamesHandlersOutsideTheImage) {
    VSyncMachine m;
    m.w32(vs::kSetInterruptTable + 0, kHandler);
    m.w32(vs::kSetInterruptTable + 12, 0x80005000); // class 3: in no code image
    m.w32(vs::kSetInterruptTable + 40, kHandler);
    zentrix::test::LogCapture log;
    vs::censusIrqTable(&m.core(), 129);
    EXPECT_TRUE(log.lines.empty());
    vs::censusIrqTable(&m.core(), 128);
    EXPECT_EQ(log.count("IRQ class 3 handler at [0x8011CBA4] is 0x80005000, which is in NO loaded code image (the "
                        "image is 0x80010000..0x8012F800). Delivering this class would fault. field 128"),
              1u);
    EXPECT_EQ(log.count("IRQ table census at field 128: scanned 11 of 11 classes, 3 populated, 1 outside every code "
                        "image (stride 64)"),
              1u);
}

// The VBLANK handler advances the counter (unless `advances` is false), leaves a mark in the first pad
// buffer (which the pad service must overwrite after it) and clobbers registers an interrupt must not
// leave behind.
void vblankHandler(VSyncMachine& m, bool advances) {
    m.code(kHandler, {lui(t1, 0x8012), lw(t0, -0x23B0, t1), nop(), addiu(t0, t0, advances ? 1 : 0), sw(t0, -0x23B0, t1),
                      lui(t2, 0x8016), lui(t3, 0x1234), sw(t3, 0x6d68, t2), addiu(v0, zero, 0x55),
                      addiu(s0, zero, 0x66), jr(ra), nop()});
    m.w32(vs::kSetInterruptTable, kHandler);
}

TEST(FieldDelivery, HandlerThenPadThenSoundThenOneCommit) {
    VSyncMachine m;
    vblankHandler(m, true);
    Game& game = m.game();
    m.runtime().padBuffers = {0x80166d68, 0x8012f46c, 0, 4};
    struct Tap : psx::game::TitleAudio {
        VSyncMachine* m = nullptr;
        std::uint64_t commitsAtSound = 0;
        std::uint32_t padAtSound = 0;
        int calls = 0;
        void fieldSamples(const std::int16_t*, int) override {
            ++calls;
            commitsAtSound = m->game().framePresenter.commitCount;
            padAtSound = m->r32(0x80166d68);
        }
    } tap;
    tap.m = &m;
    m.runtime().tap = &tap;
    m.core().regs.r[kRa] = 0x80099998;
    m.core().regs.r[kV0] = 0x11;
    const GuestRegisters before = m.core().regs;
    const std::uint64_t commits = game.framePresenter.commitCount;

    vs::deliverField(m.core());
    m.runtime().tap = nullptr;

    EXPECT_EQ(m.r32(vs::kVblankCounter), 41u);
    EXPECT_EQ(std::memcmp(&m.core().regs, &before, sizeof before), 0) << "the interrupted registers are kept";
    EXPECT_EQ(tap.calls, 1);
    EXPECT_EQ(tap.padAtSound, 0xFFFF4100u) << "the pads were delivered over the handler's mark before the sound";
    EXPECT_EQ(tap.commitsAtSound, commits) << "the commit comes after the sound";
    EXPECT_EQ(game.framePresenter.commitCount, commits + 1);
}

TEST(FieldDeliveryDeathTest, AFieldWithoutAnAdvancingHandlerIsRefused) {
    {
        VSyncMachine m;
        EXPECT_DEATH(vs::deliverField(m.core()),
                     "no class-0 handler registered at \\[0x8011CB98\\]; refusing a field with no interrupt to deliver "
                     "it \\(kVblankHandler 0x800E56FC was the boot registrant\\)");
    }
    VSyncMachine m;
    vblankHandler(m, false);
    EXPECT_DEATH(vs::deliverField(m.core()),
                 "IRQ-0 handler 0x80041000 failed to advance \\[0x8011DC50\\] \\(40 -> 40\\); refusing a wait that can "
                 "never complete");
}

} // namespace

namespace {

TEST(VSyncOwner, TheTitlesRegistrationPutsTheOwnerOverTheStockVSync) {
    zentrix::test::KrMachine m;
    Core& core = m.core();
    m.runtime().registerOverrides(m.game());
    core.mem_w32(vs::kGpuStatusPointer, kGpuStatus, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(vs::kHsyncCounterPointer, kHsyncCounter, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(kHsyncCounter, 1007, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(vs::kHsyncBaseline, 1000, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(vs::kVblankCounter, 321, psx::cpu::ExecutableWriteSource::debugger);
    constexpr std::uint32_t kCaller = 0x80020000;
    m.code(kCaller, {addiu(a0, zero, -1), jal(vs::kVSync), nop(), addu(s0, v0, zero), addiu(a0, zero, 1),
                     jal(vs::kVSync), nop(), break_(0)});
    const psx::cpu::ExecutionResult stop =
        psx::cpu::dispatchGuestUntilExit(core, kCaller, psx::cpu::ExecutionBudget{1u << 20, 1u << 20});
    EXPECT_EQ(stop.reason, psx::cpu::ExecutionExitReason::hostService) << stop.detail;
    EXPECT_EQ(core.regs.r[16], 321u) << "the query is the stock binding's field counter";
    EXPECT_EQ(core.regs.r[kV0], 7u) << "mode 1 is the owner's hsync count";
}

} // namespace
