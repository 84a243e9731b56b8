// The guest-word table of the console's results (cpu_semantics_cases.h) through the machine's executor:
// every case runs from its first word as a guest call and must end at its break with the console's
// registers and memory, under the default fallback limit: code that rewrites itself and a break in a delay
// slot are ordinary guest code, and a break's result names where execution goes on (for one in a delay
// slot, where its branch leads).
#include "cpu_semantics_cases.h"
#include "executor_fixture.h"

#include <cstring>
#include <string>

namespace zentrix::test {
namespace {

using cpu_semantics::Case;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

class ExecutorCpuSemantics : public ExecutorTest, public ::testing::WithParamInterface<Case> {
protected:
    void write32(std::uint32_t address, std::uint32_t value) {
        std::memcpy(core().ram + mainRamOffset(address), &value, 4);
    }
    std::uint32_t read32(std::uint32_t address) {
        std::uint32_t value = 0;
        std::memcpy(&value, core().ram + mainRamOffset(address), 4);
        return value;
    }
};

TEST_P(ExecutorCpuSemantics, EndsWithTheConsolesRegisters) {
    const Case& c = GetParam();
    for (const auto& [address, words] : c.code) {
        for (std::size_t i = 0; i < words.size(); ++i)
            write32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
        psx::cpu::notifyExecutableWrite(core(), {address, address + 4 * static_cast<std::uint32_t>(words.size())},
                                        psx::cpu::ExecutableWriteSource::debugger);
    }
    for (const auto& [reg, value] : c.regs)
        core().regs.r[reg] = value;
    for (const auto& [address, value] : c.memory)
        write32(address, value);

    const ExecutionResult result = call(cpu_semantics::kBase);
    if (c.undefined_word) {
        EXPECT_EQ(result.reason, ExecutionExitReason::fault) << result.detail;
        EXPECT_EQ(result.pc, c.end) << std::hex << result.pc;
        EXPECT_EQ(result.detail, "Recomp execution fault");
    } else {
        EXPECT_EQ(result.reason, ExecutionExitReason::hostService) << result.detail;
        EXPECT_EQ(result.detail, "break");
        EXPECT_EQ(result.pc, cpu_semantics::resumeOf(c)) << std::hex << result.pc;
        EXPECT_EQ(core().regs.pc, cpu_semantics::resumeOf(c)) << std::hex << core().regs.pc;
        EXPECT_EQ(executor().counters().faults, 0u);
    }
    for (const auto& [reg, value] : c.want)
        EXPECT_EQ(core().regs.r[reg], value) << "register " << reg << std::hex << ": 0x" << core().regs.r[reg]
                                             << ", want 0x" << value;
    for (const auto& [address, value] : c.want_memory)
        EXPECT_EQ(read32(address), value) << std::hex << "word at 0x" << address;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecutorCpuSemantics, ::testing::ValuesIn(cpu_semantics::cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zentrix::test
