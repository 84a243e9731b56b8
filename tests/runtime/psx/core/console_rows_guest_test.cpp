// A guest program repeats the cases whose results were recorded on a real console (GPUSTAT around drawing
// the CPU writes and around the texture-disable bit, the OTC channel's control register, the MDEC fed by the
// CPU, a gouraud triangle read back from VRAM) and leaves what it read in RAM. Each result word is checked
// against the console's value under the bits the console case pins down.
#include "guest/console_rows.h"
#include "guest_fixture.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

using zentrix::test::GuestMachine;
using zentrix::test::GuestStop;

struct Row {
    const char* name;
    std::uint32_t index;
    std::uint32_t mask;
    std::uint32_t console;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// What the console shows, under the bits each case is about.
const Row kRows[] = {
    {"GPUSTAT bit 28 right after a CPU-written rectangle", CR_STAT_AT_ONCE, 1u << 28, 1u << 28},
    {"GPUSTAT bits 26 and 28 after a busy loop", CR_STAT_LATER, 0x14000000, 0x14000000},
    {"a wait for GPUSTAT bits 26 and 28 ends", CR_STAT_WAIT_ENDED, ~0u, 1},
    {"E1 bit 11 while allowed sets GPUSTAT bit 15", CR_STAT_DISABLED, 1u << 15, 1u << 15},
    {"E1 while not allowed writes 0 to GPUSTAT bit 15", CR_STAT_E1_CLEARS, 1u << 15, 0},
    {"page attribute 0xFFFF not allowed", CR_STAT_QUAD_PAGE_FFFF, ~0u, 0x01FF},
    {"E1 0xFFF and page attribute 0 allowed", CR_STAT_QUAD_PAGE_0, ~0u, 0x0600},
    {"OTC CHCR 0x70770703 reads back", CR_OTC_CHCR_70770703, ~0u, 0x50000002},
    {"OTC CHCR 0 reads back", CR_OTC_CHCR_0, ~0u, 0x00000002},
    {"OTC CHCR 0x8E88F8FC reads back", CR_OTC_CHCR_8E88F8FC, ~0u, 0x00000002},
    {"OTC CHCR right after a manual start", CR_OTC_RUN_CHCR, ~0u, 0x00000002},
    {"a wait for OTC bits 24 and 28 ends", CR_OTC_RUN_WAIT_ENDED, ~0u, 1},
    {"OTC CHCR right after a start with chopping bits", CR_OTC_CHOP_CHCR, ~0u, 0x00000002},
    {"a wait for OTC bits 24 and 28 ends with chopping bits", CR_OTC_CHOP_WAIT_ENDED, ~0u, 1},
    {"MDEC status bit 29 after CPU-written quantisation tables", CR_MDEC_QUANT_STATUS, 1u << 29, 0},
    {"a wait for MDEC bit 29 after the tables ends", CR_MDEC_QUANT_WAIT_ENDED, ~0u, 1},
    {"MDEC status bit 29 after a CPU-written IDCT matrix", CR_MDEC_IDCT_STATUS, 1u << 29, 0},
    {"a wait for MDEC bit 29 after the matrix ends", CR_MDEC_IDCT_WAIT_ENDED, ~0u, 1},
    {"gouraud VRAM (160, 23) and (161, 23)", CR_GOURAUD_160, ~0u, 0x78007800},
    {"gouraud VRAM (163, 23)", CR_GOURAUD_162, 0xFFFF0000, 0x78200000},
};

// One run of the program serves every row.
class ConsoleRows : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        machine_ = new GuestMachine();
        const psx::cpu::PsxExeLoadResult loaded = machine_->loadExe(CONSOLE_ROWS_EXE);
        ASSERT_TRUE(loaded.identity) << loaded.error;
        const GuestStop stop = machine_->runUntilExit(machine_->core().regs.pc);
        ASSERT_TRUE(stop.atBreak()) << stop.exit.detail;
        ASSERT_EQ(machine_->reg(2), 0u);
    }
    static void TearDownTestSuite() {
        delete machine_;
        machine_ = nullptr;
    }
    static GuestMachine* machine_;
};

GuestMachine* ConsoleRows::machine_ = nullptr;

TEST_P(ConsoleRows, ReadsWhatTheConsoleRead) {
    const Row& row = GetParam();
    const std::uint32_t value = machine_->ramWord(CR_RESULTS + 4 * row.index);
    EXPECT_EQ(value & row.mask, row.console)
        << std::hex << "read 0x" << value << " under mask 0x" << row.mask;
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleRows, testing::ValuesIn(kRows));

TEST_F(ConsoleRows, BothStartsClearTheWholeTable) {
    for (const std::uint32_t start : {CR_OT_PLAIN, CR_OT_CHOPPED}) {
        SCOPED_TRACE(testing::Message() << std::hex << "table at 0x" << start);
        EXPECT_EQ(machine_->ramWord(start), 0xFFFFFFu);
        for (std::uint32_t i = 1; i < CR_OT_ENTRIES; ++i) {
            const std::uint32_t at = start + 4 * i;
            ASSERT_EQ(machine_->ramWord(at), (at - 4) & 0xFFFFFFu) << "entry " << std::dec << i;
        }
    }
}

TEST_F(ConsoleRows, TheCpuWrittenQuantisationTablesAreLoaded) {
    ASSERT_NE(mdec_cur, nullptr);
    for (std::uint32_t i = 0; i < 128; ++i)
        ASSERT_EQ(mdec_cur->QMatrix[i / 64][i % 64], CR_QUANT_BYTE(i)) << "byte " << i;
}

} // namespace
