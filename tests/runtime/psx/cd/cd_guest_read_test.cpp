// A guest program built by the tests reads a file of an ISO 9660 test disc through the CD-ROM controller's
// registers alone: Setmode, Setloc, ReadN, one data-ready interrupt per sector, DMA channel 3 into RAM and
// Pause, under the recompiler's executor with the emulated clock serving the drive's deadlines.
#include "cd/chd_writer.h"
#include "cd/iso9660_writer.h"
#include "guest_fixture.h"
#include "temp_dir.h"

#include "cpu/recomp_executor.h"
#include "psx/cd/disc.h"
#include "psx/core/guest_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zentrix::test {
namespace {

constexpr std::uint32_t kDestination = 0x80100000;

std::vector<std::uint8_t> fileBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x2545F491;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

TEST(CdGuestRead, AGuestProgramReadsAFileIntoRam) {
    TempDir dir("cdguest");
    const std::vector<std::uint8_t> file = fileBytes(5 * 2048 - 300);
    Iso9660Writer iso;
    iso.addFile("DATA/TRACK.BIN", fileBytes(3000)); // sorted after MUSIC.BIN, it lies after it on the disc
    iso.addFile("DATA/MUSIC.BIN", file);
    writeChd(dir / "guest.chd", dataDiscImage(iso.build()));
    const Iso9660Writer::Placed placed = iso.placed.at("DATA\\MUSIC.BIN");
    const std::uint32_t sectors = (placed.length + 2047) / 2048;

    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(dir / "guest.chd"));
    GuestMachine machine;
    Core& core = machine.core();
    machine.game().cdController.disc = &disc;
    const psx::cpu::PsxExeLoadResult loaded = machine.loadExe(CD_READ_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;

    std::uint32_t pc = core.regs.pc;
    std::uint32_t request = 0;
    bool done = false;
    for (int exits = 0; exits < 10 && !done; ++exits) {
        const GuestStop stop = machine.runUntilExit(pc);
        const psx::cpu::ExecutionResult& r = stop.exit;
        ASSERT_TRUE(stop.atBreak())
            << psx::cpu::executionExitName(r.reason) << " at " << std::hex << r.pc << ": " << r.detail;
        const std::uint32_t code = stop.breakCode;
        pc = r.pc;
        if (code == 1) {
            request = core.regs.r[4];
            const std::uint32_t words[3] = {placed.lba, sectors, kDestination};
            for (int i = 0; i < 3; ++i)
                std::memcpy(core.ram + mainRamOffset(request + 4 * i), &words[i], 4);
        } else {
            done = code == 0;
        }
    }
    ASSERT_TRUE(done);
    ASSERT_NE(request, 0u);
    EXPECT_EQ(core.regs.r[2], 0u) << "the step of the program that failed";
    EXPECT_EQ(machine.ramWord(request + 12), sectors) << "one data-ready interrupt per sector";
    // Setmode and ReadN answer with the motor on; Pause completes with the read stopped.
    const std::uint32_t status = machine.ramWord(request + 16);
    EXPECT_EQ(status & 0x02, 0x02u);
    EXPECT_EQ((status >> 16) & 0x02, 0x02u);
    EXPECT_EQ((status >> 24) & 0x20, 0u) << "not reading after Pause";
    std::vector<std::uint8_t> ram(file.size());
    std::memcpy(ram.data(), core.ram + mainRamOffset(kDestination), ram.size());
    EXPECT_EQ(ram, file);
    EXPECT_EQ(machine.game().cdController.continuousRead, 0u);
    EXPECT_GT(machine.ticks(), 2 * sectors * psx::cd::kCdcDoublePeriod / 2) << "one sector per period";
}

} // namespace
} // namespace zentrix::test
