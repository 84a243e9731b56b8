// Guest programs built by the test, run through the executor: BIOS calls of the three tables from C, a
// chain load with LoadExec, a boot through the native crt0, interrupts and events, and a save to the card.
#include "executor_fixture.h"
#include "guest_fixture.h"
#include "temp_dir.h"

#include "cpu/execution.h"
#include "cpu/native_dispatch.h"
#include "cpu/recomp_executor.h"
#include "psx/game/crt0_boot.h"
#include "psx/game/game.h"
#include "psx/hle/bios_libc_leaf.h"
#include "psx/platform/fs_util.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#if HLE_WITH_DISC
#include "cd/iso9660_writer.h"
#include "psx/cd/disc.h"
#include "psx/cd/disc_file_reader.h"
#include "runtime/psx/cd/disc_fixture.h"
#endif

#include <cstring>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::cpu::ExecutionBudget;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

// Each test loads a guest executable into a GuestMachine, runs it through the executor, and
// compares the words the program left from this address on, as well as the exit reason and the
// log. The address must equal RESULTS in bios.h, because nothing else ties the two sides together.
// Programs write 0x600DF00D as a late marker, so a run that stopped early can be told from one
// with wrong answers.
constexpr std::uint32_t kResults = 0x80180000;
// Bounds a program that would otherwise loop for ever. Only the interrupt test resumes after an
// exhausted budget; elsewhere it fails the check of the exit reason.
constexpr ExecutionBudget kBudget{1u << 24, 1u << 20};

// The index counts words, so index n is RESULTS[n] of the guest program.
std::uint32_t result(GuestMachine& machine, std::uint32_t index) {
    return machine.ramWord(kResults + 4 * index);
}

// ASSERT macros need a function returning void, so a failed read is recorded with EXPECT and the
// caller goes on with an empty vector.
std::vector<std::uint8_t> readExe(const char* path) {
    std::string error;
    std::optional<std::vector<std::uint8_t>> bytes = Fs::readFile(path, error);
    EXPECT_TRUE(bytes) << error;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(HleGuest, ServedCallsAnswerAndAnUnservedOneEndsTheRun) {
    GuestMachine machine;
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(BIOS_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;
    LogCapture log;
    // Text printed by the guest is looked for on this channel below. It is switched off again
    // after the run so that later tests do not inherit it.
    tallow::enable_channel("guest", true);
    const ExecutionResult r = machine.core().recompExecutor().executeUntilExit(machine.core().regs.pc, kBudget);
    tallow::enable_channel("guest", false);

    EXPECT_EQ(r.reason, ExecutionExitReason::fault);
    EXPECT_EQ(r.detail, "unimplemented BIOS service");
    EXPECT_TRUE(log.contains("[native-dispatch:error] unimplemented BIOS C0:0x1D"));
    // Slot 10 is written just before the unserved call and slot 11 just after it, so the pair
    // shows exactly where the run ended.
    EXPECT_EQ(result(machine, 10), 0x600DF00Du) << "the calls before it were served";
    EXPECT_EQ(result(machine, 11), 0u) << "nothing ran after the unserved call";

    EXPECT_EQ(result(machine, 0), 8u);                                  // strlen
    EXPECT_EQ(result(machine, 1), 6u);                                  // strlen by jal 0xA0, t1 = 0x11B
    EXPECT_EQ(result(machine, 2), 1u);                                  // strcpy
    EXPECT_EQ(result(machine, 3), static_cast<std::uint32_t>(-42));     // atoi
    // The classic C generator: seed = seed * 1103515245 + 12345, answering bits 16 to 30. From 1
    // the seed becomes 0x41C67EA6, hence 0x41C6.
    EXPECT_EQ(result(machine, 4), 0x41C6u);                             // rand after srand(1)
    EXPECT_EQ(result(machine, 5), 0x167Eu);
    // A request for 10 bytes takes 16, and the first block starts right at the heap base, as the
    // next result shows.
    EXPECT_EQ(result(machine, 6), 16u);                                 // malloc(10), malloc(10)
    EXPECT_EQ(result(machine, 7), 0u);                                  // free, then malloc(8) reuses the first
    EXPECT_EQ(result(machine, 8), 0u);                                  // calloc zeroes
    EXPECT_EQ(result(machine, 9), 0xFF000000u);                         // OpenTh
    // The format is "%s=%d %x %5d|%8s|%c|%.1f|%d %d". The width applies to the number but not to
    // the string, and %.1f is printed as it stands while still using up its argument 7, so the
    // last two conversions get 8 and 9.
    EXPECT_TRUE(log.contains("[guest] five=5 beef    42|pad|k|%.1f|8 9"));
    EXPECT_TRUE(log.contains("[guest] line from the guest"));
}

TEST(HleGuest, LoadExecChainLoadsTheChild) {
    GuestMachine machine;
    Core& core = machine.core();
    ASSERT_TRUE(machine.loadExe(PARENT_EXE).identity);
    const std::vector<std::uint8_t> child = readExe(CHILD_EXE);
    std::vector<std::string> paths;
    // The path arrives without its "cdrom:" prefix. Returning false makes LoadExec answer -1 to
    // the parent; the recorded paths show that each file was asked for once and in order. `paths`
    // and `child` are captured by reference and must outlive the run.
    machine.game().hle.loadExecReader = [&](const std::string& path, std::vector<std::uint8_t>& bytes) {
        paths.emplace_back(path);
        if (path != "\\CHILD.EXE;1") return false;
        bytes = child;
        return true;
    };
    LogCapture log;
    const ExecutionResult r = core.recompExecutor().executeUntilExit(core.regs.pc, kBudget);
    EXPECT_EQ(r.reason, ExecutionExitReason::hostService) << r.detail; // the child's closing break
    EXPECT_EQ(paths, (std::vector<std::string>{"\\MISSING.EXE;1", "\\CHILD.EXE;1"}));
    EXPECT_EQ(result(machine, 0), 0xFFFFFFFFu) << "the refused load returned -1";
    EXPECT_EQ(result(machine, 1), 0u) << "the successful load did not return";
    EXPECT_EQ(result(machine, 2), 0xC41Du) << "the child ran";
    // The return value of the child's main is still in v0 when its closing break ends the run.
    EXPECT_EQ(core.regs.r[psx::cpu::kV0], 0xC41Du);
    EXPECT_TRUE(log.contains("LoadExec refused: 'cdrom:\\MISSING.EXE;1' is not readable from the disc as "
                             "\\MISSING.EXE;1"));
    EXPECT_TRUE(log.contains("[hle] LoadExec 'cdrom:\\CHILD.EXE;1': loaded at 0x80010000, entry 0x80010000"));
    // The stack base and offset the parent passed, 0x801FFF00 + 0xF0.
    EXPECT_TRUE(log.contains("sp 0x801FFFF0"));
}

#if HLE_WITH_DISC
// The same chain load with the disc's own reader over a test image that holds the child.
TEST(HleGuest, LoadExecReadsTheChildFromTheDisc) {
    TempDir dir;
    Iso9660Writer iso;
    // Filler content: the parent asks only for MISSING.EXE and CHILD.EXE.
    iso.addFile("SYSTEM.CNF;1", std::vector<std::uint8_t>(40, 'x'));
    iso.addFile("CHILD.EXE;1", readExe(CHILD_EXE));
    writeChd(dir / "disc.chd", dataDiscImage(iso.build()));
    // Declared before the machine and therefore destroyed after it, since the machine holds a
    // reader made from this disc.
    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(dir / "disc.chd"));

    GuestMachine machine;
    Core& core = machine.core();
    ASSERT_TRUE(machine.loadExe(PARENT_EXE).identity);
    machine.game().hle.loadExecReader = psx::hle::discFileReader(disc);
    LogCapture log;
    const ExecutionResult r = core.recompExecutor().executeUntilExit(core.regs.pc, kBudget);
    EXPECT_EQ(r.reason, ExecutionExitReason::hostService) << r.detail;
    EXPECT_EQ(result(machine, 0), 0xFFFFFFFFu);
    EXPECT_EQ(result(machine, 1), 0u);
    EXPECT_EQ(result(machine, 2), 0xC41Du);
    EXPECT_TRUE(log.contains("[hle] LoadExec 'cdrom:\\CHILD.EXE;1': loaded at 0x80010000"));
}
#endif

TEST(HleGuest, BootsThroughTheNativeCrt0) {
    GuestMachine machine;
    Core& core = machine.core();
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(CRT0_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;
    const std::uint32_t entry = loaded.image.entryPc;

    // Poison the .bss, which the packer wrote as zeros, so that the native clear shows.
    const psx::game::Crt0Scan scan =
        psx::game::scanCrt0([&](std::uint32_t address) { return core.mem_r32(address); }, entry);
    ASSERT_EQ(scan.unresolved(), "");
    ASSERT_LT(scan.bssZeroLo, scan.bssZeroHi);
    std::memset(core.ram + mainRamOffset(scan.bssZeroLo), 0xCD, scan.bssZeroHi - scan.bssZeroLo);
    // Dropping the top three bits and setting bit 31 gives the KSEG0 address, whichever segment
    // the scan reported.
    const std::uint32_t heapBase = (scan.heapBase & 0x1FFFFFFFu) | 0x80000000u;

    LogCapture log;
    psx::game::Crt0Boot(entry).run(core);
    EXPECT_TRUE(log.contains("InitHeap thunk yes, a1 live yes"));
    EXPECT_TRUE(log.contains(tallow::format("[hle] InitHeap(base=0x{:08X}", heapBase + 4)));
    for (std::uint32_t at = scan.bssZeroLo; at < scan.bssZeroHi; at += 4)
        ASSERT_EQ(machine.ramWord(at), 0u) << std::hex << at;
    EXPECT_EQ(core.regs.r[psx::cpu::kSp], 0x801FFFF0u);
    EXPECT_EQ(core.regs.r[psx::cpu::kFp], 0x801FFFF0u);
    EXPECT_EQ(core.regs.r[psx::cpu::kGp], scan.gp);
    // The memory word 0x200000 less the bias of 16, the stack size 0x8000 and the physical heap
    // base. The same number is expected in the program's own variable and in the heap that
    // InitHeap set up.
    const std::uint32_t heapSize = 0x200000u - 16 - 0x8000 - (heapBase & 0x1FFFFFFFu);
    EXPECT_EQ(machine.ramWord(scan.heapSizeStore), heapSize);
    EXPECT_EQ(machine.ramWord(scan.heapBaseStore), heapBase);
    // The initialiser received base + 4 as its first argument, while the word stored for the
    // program keeps the base itself.
    EXPECT_EQ(machine.game().hle.heapBase, heapBase + 4);
    EXPECT_EQ(machine.game().hle.heapSize, heapSize);

    // main runs on what the start-up left.
    core.regs.r[psx::cpu::kRa] = 0xDEAD0000;
    // scan.instructions includes the initialiser's jal, so entry + 4 * instructions is its delay
    // slot and the next word is the call of main. With 32 instructions that is entry + 0x84. A jal
    // takes its top four address bits from its own delay slot, hence the + 8.
    const std::uint32_t mainEntry = [&] {
        // The start-up code calls main right after the InitHeap call's delay slot.
        const std::uint32_t jal = core.mem_r32(entry + 4 * scan.instructions + 4);
        EXPECT_EQ(jal >> 26, 3u);
        return ((entry + 4 * scan.instructions + 8) & 0xF0000000u) | ((jal & 0x03FFFFFFu) << 2);
    }();
    // The return address placed in ra is also the one given here, so the jump back from main ends
    // the run as guestReturn.
    const ExecutionResult r = core.recompExecutor().executeFunction(mainEntry, 0xDEAD0000, kBudget);
    EXPECT_EQ(r.reason, ExecutionExitReason::guestReturn) << r.detail;
    EXPECT_EQ(core.regs.r[psx::cpu::kV0], 7u);
    EXPECT_EQ(result(machine, 0), 0u) << "the .bss was cleared";
    EXPECT_EQ(result(machine, 1), heapBase + 4);
    // The second block follows the first by exactly 64 bytes, so no header lies between them.
    EXPECT_EQ(result(machine, 2), heapBase + 4 + 64);
}

// A program interrupted for real: the CD-ROM drive's answers reach its interrupt element (verifier, then
// handler), a critical section holds them, a DMA completion runs its callback, its own events run their
// handler, and its custom exception exit leaves through ReturnFromException.
TEST(HleGuest, InterruptsAndEventsReachTheProgram) {
    GuestMachine machine;
    Core& core = machine.core();
    ASSERT_TRUE(machine.loadExe(IRQ_EXE).identity);
    LogCapture log;
    std::uint32_t pc = core.regs.pc;
    int breaks = 0;
    ExecutionResult r;
    // The program may outlast one budget, so it is resumed at r.pc up to 200 times. The count of
    // breaks rises only on a hostService exit: the first is the program's own request in the
    // middle, the second its end. Any other reason leaves the loop and fails the assertion after
    // it.
    for (int runs = 0; runs < 200; ++runs) {
        r = core.recompExecutor().executeUntilExit(pc, kBudget);
        pc = r.pc;
        if (r.reason == ExecutionExitReason::budgetExhausted) continue;
        if (r.reason != ExecutionExitReason::hostService || ++breaks == 2) break;
        // Reached only at the first break, right after the program stored the address of dma_done
        // in slot 20 and before it starts the transfer, so the callback is bound in time.
        machine.game().dmaCallbacks.exchange(psx::dma::kOtc, result(machine, 20));
    }
    ASSERT_EQ(r.reason, ExecutionExitReason::hostService) << r.detail;
    EXPECT_EQ(result(machine, 16), 0x600DF00Du) << "the program ran to its end";
    EXPECT_EQ(result(machine, 0), 1u) << "SysEnqIntRP answers the element";
    EXPECT_EQ(result(machine, 1), 1u);
    EXPECT_EQ(result(machine, 2), 1u) << "the verifier ran";
    EXPECT_EQ(result(machine, 3), 0x55u) << "the handler got the verifier's answer";
    EXPECT_EQ(result(machine, 4), 1u) << "interrupts were enabled";
    // The drive was asked a second time inside the critical section, yet the count is still that
    // of the first answer.
    EXPECT_EQ(result(machine, 5), 1u) << "held by the critical section";
    EXPECT_EQ(result(machine, 6), 2u) << "taken once it ended";
    EXPECT_EQ(result(machine, 7), 1u) << "the DMA callback ran";
    // The transfer starts at ot[15] and moves down 16 words, so ot[0] is the last one written and
    // holds the end marker of the list.
    EXPECT_EQ(result(machine, 8), 0x00FFFFFFu) << "the ordering table was cleared";
    EXPECT_EQ(result(machine, 9), 1u) << "the callback event ran its handler";
    // The same event tested twice: the first test consumes the delivery, so the second answers 0.
    EXPECT_EQ(result(machine, 10), 1u);
    EXPECT_EQ(result(machine, 11), 0u);
    EXPECT_EQ(result(machine, 12), 1u);
    EXPECT_EQ(result(machine, 13), 0xF1000000u);
    // A lower bound, because the exit stays installed and may be taken more than once before the
    // program ends.
    EXPECT_GE(result(machine, 14), 1u) << "the custom exit ran";
    EXPECT_GE(result(machine, 15), 3u);
    // Back at 0 after the handlers and the exit through ReturnFromException, so no callback is
    // left counted as running.
    EXPECT_EQ(machine.game().hle.inGuestCallback, 0u);
    EXPECT_TRUE(log.contains("[irq] registered interrupt element"));
}

// A save and a load through the BIOS file calls, with the card file in a temporary directory.
TEST(HleGuest, SavesAndLoadsThroughTheCardCalls) {
    TempDir dir;
    // Set before the machine is built, so that the card calls work on the temporary file.
    CvarOverride cardPath("ZENTRIX_CARD", (dir / "card.mcr").string());
    GuestMachine machine;
    Core& core = machine.core();
    ASSERT_TRUE(machine.loadExe(CARD_EXE).identity);
    LogCapture log;
    const ExecutionResult r = core.recompExecutor().executeUntilExit(core.regs.pc, kBudget);
    EXPECT_EQ(r.reason, ExecutionExitReason::hostService) << r.detail;
    EXPECT_EQ(result(machine, 16), 0x600DF00Du) << "the program ran to its end";
    EXPECT_EQ(result(machine, 0), 3u) << "the first card descriptor";
    // The write answers 0, not 384: the outcome is reported by the completion event, which the
    // next slot tests.
    EXPECT_EQ(result(machine, 1), 0u);
    EXPECT_EQ(result(machine, 2), 1u) << "the write completed";
    EXPECT_EQ(result(machine, 3), 3u);
    EXPECT_EQ(result(machine, 4), 128u);
    EXPECT_EQ(result(machine, 5), 0u);
    EXPECT_EQ(result(machine, 6), 1u) << "the read completed";
    // Written through bu00 and read through bu10, in two parts with the later one first, so both
    // names reach the same data and the seek positions are honoured.
    EXPECT_EQ(result(machine, 7), 1u) << "the load gave back the save";
    EXPECT_EQ(result(machine, 8), 1u);
    EXPECT_EQ(result(machine, 9), 1u) << "the first directory block";
    // 8192 - 128, although the program wrote 384 bytes: the entry does not report the length
    // written.
    EXPECT_EQ(result(machine, 10), 8064u);
    // The name has 20 characters and the field 20 bytes, so the last character gives way to the
    // terminating zero.
    EXPECT_EQ(result(machine, 11), 1u) << "the name cut to 19 characters";
    EXPECT_EQ(result(machine, 12), 1u);
    EXPECT_EQ(result(machine, 13), 1u);
    EXPECT_EQ(result(machine, 14), 1u) << "erased";
    EXPECT_EQ(result(machine, 15), 0u) << "no transfer failed";
    // The size of a whole card, 16 blocks of 8192 bytes, however little was saved.
    EXPECT_EQ(std::filesystem::file_size(dir / "card.mcr"), 131072u);
    EXPECT_EQ(machine.game().memcard.syscallLog().unhandledTotal(), 0u);
}

} // namespace
} // namespace zentrix::test
