// The title's start: the game's start-up code performed natively at the identity's entry, then the boot
// prefix of gameMain that hands over to the frame driver, and the refusal of start-up code the native crt0 does not recognise.
#include "runtime/runtime.h"

#include "kr_machine.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrix::test {
namespace {

// The game's start-up code in the shape the native crt0 recognises, at the title's entry: .bss
// [0x80020000, 0x80021000), memory size at 0x80018000 less 16, stack size at 0x80018004, gp 0x80028000,
// heap from 0x80030000, then the call of the initialiser at 0x80012000.
std::vector<std::uint32_t> startUpCode() {
    using namespace mips;
    return {
        lui(t0, 0x8002), addiu(t0, t0, 0), lui(t1, 0x8002), addiu(t1, t1, 0x1000),
        sw(zero, 0, t0), addiu(t0, t0, 4), sltu(t8, t0, t1), bne(t8, zero, -4), nop(),
        lui(t2, 0x8002), lw(t2, -0x8000, t2), addiu(t2, t2, -16), lui(t3, 0x8000), or_(sp, t2, t3),
        or_(fp, sp, zero), lui(gp, 0x8003), addiu(gp, gp, -0x8000), lui(t4, 0x8003), addiu(t4, t4, 0),
        sll(t4, t4, 3), srl(t4, t4, 3), lui(t5, 0x8002), lw(t5, -0x8000, t5), lui(t6, 0x8002),
        lw(t6, -0x7FFC, t6), subu(t5, t5, t6), subu(a1, t5, t4), lui(t7, 0x8002), sw(a1, -0x7FF8, t7),
        lui(t7, 0x8002), sw(t4, -0x7FF4, t7), jal(0x80012000), addiu(a0, t4, 4),
    };
}

TEST(KrRuntime, StartProgramRunsTheStartUpCodeAtTheTitlesEntryThenHandsOver) {
    KrMachine machine;
    Core& core = machine.core();
    const std::vector<std::uint32_t> words = startUpCode();
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(0x800dae8c + 4 * static_cast<std::uint32_t>(i), words[i], psx::cpu::ExecutableWriteSource::debugger);
    machine.code(0x80012000, {mips::jr(mips::ra), mips::nop()});
    // The boot prefix's two calls of gameMain: the first (two words, just below the entry) leaves a mark in
    // t9, the second marks a byte.
    machine.code(0x800dae84, {mips::jr(mips::ra), mips::addiu(mips::t9, mips::zero, 0x55)});
    machine.code(0x8001213c, {mips::lui(mips::t0, 0x8010), mips::addiu(mips::t1, mips::zero, 1), mips::jr(mips::ra),
                              mips::sb(mips::t1, 1, mips::t0)});
    core.mem_w32(0x80018000, 0x200000, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(0x80018004, 0x8000, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w32(0x80020010, 0xFFFFFFFF, psx::cpu::ExecutableWriteSource::debugger);

    LogCapture log;
    machine.runtime().startProgram(core);
    // The boot prefix keeps gameMain's frame (32 bytes) and leaves s1/s0 at the buffer index and pass counter.
    EXPECT_EQ(machine.reg(mips::sp), 0x801FFFF0u - 32);
    EXPECT_EQ(machine.reg(mips::gp), 0x80028000u);
    EXPECT_EQ(core.mem_r32(0x80020010), 0u);
    EXPECT_EQ(machine.reg(mips::t9), 0x55u);
    EXPECT_EQ(core.mem_r8(0x80100001), 1);
    EXPECT_TRUE(log.contains("[boot] executing the finite prefix of gameMain 0x80012024; "
                             "kr::frame::FrameDriver owns repetition"));
}

TEST(KrRuntime, StartProgramWithoutRecognisableStartUpCodeEndsTheProcess) {
    KrMachine machine;
    EXPECT_EXIT(machine.runtime().startProgram(machine.core()), ::testing::ExitedWithCode(1),
                "\\[crt0:error\\] boot aborted at crt0 0x800DAE8C; no guest state was modified");
}

} // namespace
} // namespace zentrix::test
