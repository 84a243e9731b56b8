// Guest code's own accesses to device registers, run both as translated code and in the interpreter: what a
// byte, halfword or word store leaves in a register (the CPU drives all 32 data lines, so a narrow store
// writes the source register's other bytes too), and a read of the MDEC's data port right after a block is
// written, without a status poll.
#include "guest_fixture.h"
#include "mips_asm.h"

#include "cpu/execution.h"
#include "cpu/recomp_executor.h"
#include "psx/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace zentrix::test::mips;
using psx::cpu::ExecutionExitReason;
using zentrix::test::GuestMachine;

constexpr std::uint32_t kImageBegin = 0x80010000;
constexpr std::uint32_t kImageEnd = 0x80020000;
constexpr std::uint32_t kParking = 0x8001FF00;
constexpr std::uint32_t kValue = 0x12345678;

enum Width : std::uint32_t { kByte = 1, kHalf = 2, kWord = 4 };

const char* widthName(std::uint32_t width) {
    return width == kByte ? "sb" : width == kHalf ? "sh" : "sw";
}

std::uint32_t store(std::uint32_t width, std::uint32_t rt, std::uint32_t base) {
    return width == kByte ? sb(rt, 0, base) : width == kHalf ? sh(rt, 0, base) : sw(rt, 0, base);
}

// A machine with a code image over the routine's words; `run` calls the routine and checks that it ran
// translated (false) or in the interpreter (true), as asked.
class GuestIo : public testing::Test {
protected:
    void SetUp() override {
        core().imageCatalog().activate("guest io", {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
        core().regs.r[sp] = 0x801FFF00;
    }

    Core& core() { return machine.core(); }

    // Writes the routine at kImageBegin. In the interpreter's form a store after the routine's words writes
    // the word it already holds over the delay slot of its return: a block with a store whose address, known
    // when the block is built, lies in its own code is never translated, and the interpreter runs it through
    // to that store.
    void routine(std::vector<std::uint32_t> words, bool interpreted) {
        words_ = static_cast<std::uint32_t>(words.size());
        const std::uint32_t slot = kImageBegin + 4 * (words_ + 3);
        std::vector<std::uint32_t> all{lui(t7, slot >> 16)};
        all.insert(all.end(), words.begin(), words.end());
        all.insert(all.end(), {interpreted ? sw(zero, slot & 0xFFFF, t7) : nop(), jr(ra), nop()});
        std::memcpy(core().ram + mainRamOffset(kImageBegin), all.data(), 4 * all.size());
        psx::cpu::notifyExecutableWrite(core(),
                                        {kImageBegin, kImageBegin + 4 * static_cast<std::uint32_t>(all.size())},
                                        psx::cpu::ExecutableWriteSource::debugger);
    }

    // Runs the routine; checks that it returned and that its words ran in the form asked for.
    void run(bool interpreted) {
        const std::uint64_t before = core().recompExecutor().counters().fallbackInstructions;
        core().regs.r[ra] = kParking;
        const psx::cpu::ExecutionResult result =
            core().recompExecutor().executeFunction(kImageBegin, kParking, psx::cpu::ExecutionBudget{100000, 64});
        ASSERT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
        const std::uint64_t interpretedWords = core().recompExecutor().counters().fallbackInstructions - before;
        if (interpreted)
            EXPECT_GE(interpretedWords, words_ + 2u) << "the routine's words ran in the interpreter";
        else
            EXPECT_EQ(interpretedWords, 0u) << "the routine ran translated";
    }

    // t0 = address, t1 = value.
    static std::vector<std::uint32_t> loadOperands(std::uint32_t address, std::uint32_t value) {
        return {lui(t0, address >> 16), ori(t0, t0, address & 0xFFFF), lui(t1, value >> 16),
                ori(t1, t1, value & 0xFFFF)};
    }

    GuestMachine machine;

private:
    std::uint32_t words_ = 0;
};

// What the console reads back, as a word, after 0x12345678 is stored at a register's address by each width
// the row allows; a halfword and a byte read give the word's low 16 and 8 bits.
struct ReadBackRow {
    const char* name;
    std::uint32_t address;
    std::uint32_t widths; // the widths it is stored with, OR-ed (kByte | kHalf | kWord)
    std::uint32_t word;
};

const ReadBackRow kReadBack[] = {
    {"DMA0 MADR (24 bits)", 0x1F801080, kByte | kHalf | kWord, 0x00345678},
    {"DPCR", 0x1F8010F0, kByte | kHalf | kWord, 0x12345678},
    {"DICR (its writable bits; flag bits written 1 acknowledge)", 0x1F8010F4, kByte | kHalf | kWord, 0x00340038},
    {"JOY_MODE (bits 0-5 and 8)", 0x1F801048, kByte | kHalf | kWord, 0x38},
    // The interrupt controller's mask sits on the same bus: all eleven bits come from the register.
    {"I_MASK (11 bits)", 0x1F801074, kByte | kHalf | kWord, 0x678},
    // A 16-bit SPU register latches the 16 lines it has: the register's low halfword, whatever the width.
    {"SPU main volume left (16 bits)", 0x1F801D80, kByte | kHalf, 0x5678},
};

TEST_F(GuestIo, NarrowStoresWriteTheWholeSourceRegister) {
    for (const bool interpreted : {false, true}) {
        for (const ReadBackRow& row : kReadBack) {
            for (const std::uint32_t width : {kByte, kHalf, kWord}) {
                if ((row.widths & width) == 0) continue;
                SCOPED_TRACE(testing::Message() << row.name << ", " << widthName(width) << ", "
                                                << (interpreted ? "interpreter" : "translated"));
                std::vector<std::uint32_t> words = loadOperands(row.address, kValue);
                words.insert(words.end(),
                             {store(width, t1, t0), lw(v0, 0, t0), lhu(v1, 0, t0), lbu(a0, 0, t0)});
                routine(words, interpreted);
                for (const std::uint32_t r : {v0, v1, a0})
                    core().regs.r[r] = 0xDEADBEEF;
                run(interpreted);
                EXPECT_EQ(core().regs.r[v0], row.word) << std::hex << "word read";
                EXPECT_EQ(core().regs.r[v1], row.word & 0xFFFF) << std::hex << "halfword read";
                EXPECT_EQ(core().regs.r[a0], row.word & 0xFF) << std::hex << "byte read";
            }
        }
    }
}

// The GPU's ports are 32 bits wide: a narrow store hands over the whole command word.
TEST_F(GuestIo, NarrowStoresToTheGpuPortsCarryTheWholeCommand) {
    struct Row {
        const char* name;
        std::uint32_t address;
        std::uint32_t value;
        std::function<bool(GuestMachine&)> took;
    };
    const Row rows[] = {
        {"GP1 display mode: PAL", 0x1F801814, 0x08000009,
         [](GuestMachine& m) { return m.core().gpuDevice().displayArea().pal; }},
        {"GP0 draw mode: texture page x 3", 0x1F801810, 0xE1000123,
         [](GuestMachine& m) { return m.core().gpuDevice().drawState().pageX == 3 * 64; }},
    };
    for (const bool interpreted : {false, true}) {
        for (const Row& row : rows) {
            for (const std::uint32_t width : {kByte, kHalf, kWord}) {
                SCOPED_TRACE(testing::Message() << row.name << ", " << widthName(width) << ", "
                                                << (interpreted ? "interpreter" : "translated"));
                core().gpuDevice().gp1(0, 0); // reset: NTSC, texture page 0
                ASSERT_FALSE(row.took(machine));
                std::vector<std::uint32_t> words = loadOperands(row.address, row.value);
                words.push_back(store(width, t1, t0));
                routine(words, interpreted);
                run(interpreted);
                EXPECT_TRUE(row.took(machine));
            }
        }
    }
}

// A program that writes a block to the MDEC and reads the data port at once, without polling the status,
// gets the block's pixels: the read waits for the block's decode. The powered decoder's matrix is 0, so an
// 8-bit block of DC 0 is 16 words of 0x80 bytes.
TEST_F(GuestIo, ADataReadRightAfterABlockReturnsTheBlock) {
    for (const bool interpreted : {false, true}) {
        SCOPED_TRACE(interpreted ? "interpreter" : "translated");
        std::vector<std::uint32_t> words = loadOperands(0x1F801820, 0x28000001); // 8 bit, one word
        words.insert(words.end(), {lui(t2, 0x8000), sw(t2, 4, t0), sw(t1, 0, t0), lui(t1, 0xFE00),
                                   sw(t1, 0, t0), lw(v0, 0, t0)});
        for (int i = 0; i < 14; ++i)
            words.push_back(lw(a0, 0, t0));
        words.insert(words.end(), {lw(v1, 0, t0), lw(a1, 4, t0)});
        routine(words, interpreted);
        run(interpreted);
        EXPECT_EQ(core().regs.r[v0], 0x80808080u) << std::hex << "the block's first word";
        EXPECT_EQ(core().regs.r[v1], 0x80808080u) << std::hex << "its last word";
        EXPECT_EQ(core().regs.r[a1] & 0xA000FFFFu, 0x8000FFFFu) << std::hex << "output drained, command over";
    }
}

} // namespace
