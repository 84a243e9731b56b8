// The display initialisation and the GPU time-out alarm against their guest twins in the synthetic
// title's text: the same registers the contract covers, the same RAM and scratchpad (the stub routines'
// call log included, so the same guest calls with the same arguments and return addresses), the same
// instructions charged; and the refusals.
#include "render/display_init.h"
#include "render/gpu_timeout.h"

#include "kr_machine.h"
#include "synthetic_title.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "psx/core/core.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zentrix::test::synthetic {
namespace {

using psx::cpu::ExecutableWriteSource;

constexpr std::uint32_t kCallerSp = 0x801FFE00;
constexpr std::uint32_t kCallerRa = 0x80012000;
// The registers a routine must leave as the game's does: results and callee-saved.
constexpr std::uint32_t kContract[] = {mips::v0, mips::v1, mips::s0, mips::s1, mips::s2, mips::s3, mips::s4,
                                       mips::s5, mips::s6, mips::s7, mips::gp, mips::sp, mips::fp, mips::ra};

void prepare(KrMachine& m) {
    loadText(m.core());
    Core& core = m.core();
    for (std::uint32_t i = 0; i < 2 * 160; i += 4)
        core.mem_w32(0x80166c10 + i, 0xA0000000u + i, ExecutableWriteSource::debugger);
    core.mem_w32(0x8011dc50, 1000, ExecutableWriteSource::debugger);
    core.mem_w32(0x8011cb8c, 0x1234, ExecutableWriteSource::debugger);
    for (std::uint32_t r = 1; r < 32; ++r)
        core.regs.r[r] = 0x01010101u * r;
    core.regs.r[mips::a0] = 0x11;
    core.regs.r[mips::a1] = 0x22;
    core.regs.r[mips::sp] = kCallerSp;
    core.regs.r[mips::ra] = kCallerRa;
}

std::uint64_t run(KrMachine& m, std::uint32_t entry) {
    const std::uint64_t before = m.ticks();
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuest(m.core(), entry, psx::cpu::ExecutionBudget{1u << 20, 64}, "twin test");
    EXPECT_EQ(result.reason, psx::cpu::ExecutionExitReason::guestReturn) << result.detail;
    return m.ticks() - before;
}

void expectSameMachine(KrMachine& native, KrMachine& twin) {
    for (std::uint32_t r : kContract)
        EXPECT_EQ(native.reg(r), twin.reg(r)) << "r" << r;
    EXPECT_EQ(std::memcmp(native.core().ram, twin.core().ram, kRamSize), 0) << "main RAM differs";
    for (std::uint32_t i = 0; i < kScratchSize; i += 4)
        EXPECT_EQ(native.core().mem_r32(kScratchBase + i), twin.core().mem_r32(kScratchBase + i)) << i;
    EXPECT_EQ(callLog(native.core()), callLog(twin.core()));
}

TEST(KrDisplayInit, LeavesTheMachineAsItsGuestTwin) {
    KrMachine native;
    KrMachine twin;
    prepare(native);
    prepare(twin);
    kr::display_init::registerOverride(native.core());
    const std::uint64_t nativeTicks = run(native, kDisplayInit);
    const std::uint64_t twinTicks = run(twin, kDisplayInit);
    expectSameMachine(native, twin);
    EXPECT_EQ(nativeTicks, twinTicks);

    Core& core = native.core();
    EXPECT_EQ(native.reg(mips::v0), 1u);
    // The copies hold the buffers' first five words as they were before ResetGraph.
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(core.mem_r32(kr::display_init::kBuffer0Copy + 4 * i), 0xA0000000u + 4 * i) << i;
        EXPECT_EQ(core.mem_r32(kr::display_init::kBuffer1Copy + 4 * i), 0xA0000000u + 160 + 4 * i) << i;
    }
    for (std::uint32_t buffer : {kr::display_init::kBuffer0, kr::display_init::kBuffer1}) {
        EXPECT_EQ(core.mem_r8(buffer + 16), 0);
        EXPECT_EQ(core.mem_r8(buffer + 17), 1);
    }
    // The frame below the caller's sp: the saved registers, the rectangle and the fifth argument.
    EXPECT_EQ(core.mem_r32(kCallerSp - 4), kCallerRa);
    EXPECT_EQ(core.mem_r32(kCallerSp - 8), 0x01010101u * mips::s2);
    EXPECT_EQ(core.mem_r32(kCallerSp - 12), 0x01010101u * mips::s1);
    EXPECT_EQ(core.mem_r32(kCallerSp - 16), 0x01010101u * mips::s0);
    EXPECT_EQ(core.mem_r16(kCallerSp - 24), 0);
    EXPECT_EQ(core.mem_r16(kCallerSp - 22), 0);
    EXPECT_EQ(core.mem_r16(kCallerSp - 20), 480);
    EXPECT_EQ(core.mem_r16(kCallerSp - 18), 480);
    EXPECT_EQ(core.mem_r32(kCallerSp - 32), 0x22u);
    // The calls, in order, with their arguments and return addresses.
    const std::vector<LoggedCall> calls = callLog(core);
    const std::vector<LoggedCall> expected = {
        {kr::display_init::kResetGraph, 0x800186d4, 0, 0x22, calls[0].a2, calls[0].a3},
        {kr::display_init::kClearImage, 0x80018704, kCallerSp - 24, 0, 0, 0},
        {kr::display_init::kDrawSync, 0x8001870c, 0, 0, 0, 0},
        {kr::display_init::kSetDispMask, 0x80018714, 1, 0, 0, 0},
        {kr::display_init::kPutDrawEnv, 0x8001872c, kr::display_init::kBuffer0, 0, 0, 0x11},
        {kr::display_init::kPutDrawEnv, 0x80018748, kr::display_init::kBuffer1, 0, 240, 0x11},
    };
    EXPECT_EQ(calls, expected);
}

TEST(KrDisplayInit, AMissingStepAbortsNamingIt) {
    KrMachine m;
    prepare(m);
    const auto step = [](Core*) {};
    Core* core = &m.core();
    EXPECT_DEATH(kr::display_init::initialize(core, step, nullptr, step, step, step),
                 "\\[kr-display-init:error\\] display initialization is missing Core/Game or ClearImage body");
    EXPECT_DEATH(kr::display_init::initialize(nullptr, step, step, step, step, step), "or ResetGraph body");
    EXPECT_DEATH(kr::display_init::initialize(core, step, step, step, step, nullptr), "or PutDrawEnv body");
    // In the parent nothing ran: registers and the copies are as they were.
    EXPECT_EQ(m.reg(mips::sp), kCallerSp);
    EXPECT_EQ(m.core().mem_r32(kr::display_init::kBuffer0Copy), 0u);
}

TEST(KrGpuTimeout, SetsTheAlarm240FieldsAheadAsItsGuestTwin) {
    KrMachine native;
    KrMachine twin;
    prepare(native);
    prepare(twin);
    kr::gpu_timeout::registerOverride(native.core());
    const std::uint64_t nativeTicks = run(native, kGpuTimeoutAlarm);
    const std::uint64_t twinTicks = run(twin, kGpuTimeoutAlarm);
    expectSameMachine(native, twin);
    EXPECT_EQ(nativeTicks, twinTicks);
    EXPECT_EQ(native.reg(psx::cpu::kAt), twin.reg(psx::cpu::kAt));

    Core& core = native.core();
    EXPECT_EQ(core.mem_r32(kr::gpu_timeout::kDeadline), 1240u);
    EXPECT_EQ(core.mem_r32(kr::gpu_timeout::kCleared), 0u);
    EXPECT_EQ(native.reg(mips::v0), 1240u);
    EXPECT_EQ(native.reg(mips::v1), 0x1234u);
    EXPECT_EQ(native.reg(mips::s0), 0x01010101u * mips::s0);
    EXPECT_EQ(native.reg(mips::s1), 0x01010101u * mips::s1);
    EXPECT_EQ(native.reg(mips::sp), kCallerSp);
    EXPECT_EQ(native.reg(mips::ra), kCallerRa);
    EXPECT_DEATH(kr::gpu_timeout::setAlarm(nullptr), "\\[kr-gpu-timeout:error\\] set_alarm received a null Core");
}

} // namespace
} // namespace zentrix::test::synthetic
