// A guest program built by the tests reads a file of a test disc through its CD library's entry points,
// answered natively: CdSearchFile, then two CdReads whose data-ready completions are owed by the drive and
// reach the program's ready callback later, inside an emulated interrupt, under the recompiler's executor.
#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "guest_fixture.h"
#include "temp_dir.h"

#include "cpu/recomp_executor.h"
#include "psx/cd/disc.h"
#include "psx/cd/read_completion.h"
#include "psx/core/guest_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zentrix::test {
namespace {

constexpr std::uint32_t kDestination = 0x80100000;

// The generator restarts from the same seed on each call, so a shorter file is a prefix of a
// longer one: FIRST.BIN holds the same bytes as the first 3000 of MUSIC.BIN.
std::vector<std::uint8_t> fileBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x9E3779B9;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is kept because the low bits of a generator that wraps at a power of two
        // repeat after short periods.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

TEST(CdGuestLibrary, OwedCompletionsReachTheReadyCallbackInsideAnInterrupt) {
    TempDir dir("cdlib");
    // A whole number of sectors, 12288 bytes, so the division by 2048 below gives exactly 6 with
    // no partial sector.
    const std::vector<std::uint8_t> file = fileBytes(6 * 2048);
    Iso9660Writer iso;
    iso.addFile("DATA/FIRST.BIN", fileBytes(3000));
    iso.addFile("DATA/MUSIC.BIN", file);
    writeChd(dir / "libcd.chd", dataDiscImage(iso.build()));
    const Iso9660Writer::Placed placed = iso.placed.at("DATA\\MUSIC.BIN");
    const std::uint32_t sectors = placed.length / 2048;

    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(dir / "libcd.chd"));
    psx::cd::GuestInterruptLibcd libcd;
    GuestMachine machine;
    Core& core = machine.core();
    // The controller holds a plain pointer; disc is declared before machine, so it is destroyed
    // after it.
    machine.game().cdController.disc = &disc;
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(CD_LIBCD_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;

    std::uint32_t pc = core.regs.pc;
    std::uint32_t request = 0;
    bool done = false;
    // The bound of ten exits makes a program that never reports completion fail the test instead
    // of looping forever.
    for (int exits = 0; exits < 10 && !done; ++exits) {
        const GuestStop stop = machine.runUntilExit(pc);
        const psx::cpu::ExecutionResult& r = stop.exit;
        ASSERT_TRUE(stop.atBreak())
            << psx::cpu::executionExitName(r.reason) << " at " << std::hex << r.pc << ": " << r.detail;
        const std::uint32_t code = stop.breakCode;
        pc = r.pc;
        // Break 1 hands over a request block whose address is in r4. Its first three words give
        // the addresses to bind, known only once the guest is running.
        if (code == 1) {
            request = core.regs.r[4];
            libcd.readEntry = machine.ramWord(request);
            libcd.searchFileEntry = machine.ramWord(request + 4);
            libcd.readyCallbackSlot = machine.ramWord(request + 8);
            libcd.oweOnLanding = 1;
            libcd.readyCode = 1;
            libcd.bind(machine.game());
            const std::uint32_t words[2] = {kDestination, sectors};
            // The destination goes to offset 12 and the sector count to offset 16, before the next
            // pass resumes the guest.
            std::memcpy(core.ram + mainRamOffset(request + 12), words, sizeof words);
        } else {
            // Only break 0 ends the run; other codes resume the guest and use up an exit.
            done = code == 0;
        }
    }
    ASSERT_TRUE(done);
    // Zero here means break 1 never came, so the result words below would have no block to be read
    // from.
    ASSERT_NE(request, 0u);
    EXPECT_EQ(core.regs.r[2], 0u) << "the step of the program that failed";
    EXPECT_EQ(machine.ramWord(request + 20), 2u) << "one callback per read";
    EXPECT_EQ(machine.ramWord(request + 24), 1u) << "the data-ready code";
    EXPECT_EQ(machine.ramWord(request + 28), placed.length);
    EXPECT_GT(machine.ramWord(request + 32), 0u) << "the first completion came after the drive time, not at once";
    std::vector<std::uint8_t> ram(file.size());
    std::memcpy(ram.data(), core.ram + mainRamOffset(kDestination), ram.size());
    EXPECT_EQ(ram, file);
    const psx::cd::CdController& cd = machine.game().cdController;
    EXPECT_EQ(cd.owedCount, 0);
    EXPECT_TRUE(cd.queueEmpty()) << "each completion was acknowledged for the guest";
    EXPECT_EQ(machine.game().stockCd.completionsDelivered, 2u);
    // With 6 sectors the clock must pass more than 3 double-speed periods.
    EXPECT_GT(machine.ticks(), (sectors / 2) * psx::cd::kCdcDoublePeriod);
}

} // namespace
} // namespace zentrix::test
