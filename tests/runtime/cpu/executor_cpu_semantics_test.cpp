// The guest-word table of the console's results (cpu_semantics_cases.h) through the machine's executor, in
// each of its ways of running guest code (the default fallback limit, no fallback block admitted, every
// access through the callbacks with the hook seeing every block entry, vertex places tracked so that the
// store watch sees the words): every case runs from its first word as a guest call and must end with the
// console's registers and memory, at its break unless it ends as below. Code that rewrites itself and a break
// in a delay slot are ordinary guest code, and a break's result names where execution goes on (for one in a
// delay slot, where its branch leads). A system call is served in the console's exception frame (EPC and
// Cause.BD naming the branch of a delay slot) and the run goes on where the branch leads (or after the call,
// outside a slot), to a break; an undefined word ends the run with a fault at its own pc.
#include "cpu_semantics_cases.h"
#include "executor_fixture.h"

#include "cpu/recomp_executor_impl.h"
#include "psx/core/core.h"
#include "psx/hle/kernel_syscall.h"

#include <cstring>
#include <memory>
#include <string>
#include <tuple>

namespace zentrix::test {
namespace {

using cpu_semantics::Case;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

// How the executor runs the case.
enum class Way { standard, noFallbackBlocks, callbacksOnly, placesTracked };

const char* wayName(Way way) {
    switch (way) {
    case Way::standard:
        return "Standard";
    case Way::noFallbackBlocks:
        return "NoFallbackBlocks";
    case Way::callbacksOnly:
        return "CallbacksOnly";
    default:
        return "PlacesTracked";
    }
}

class ExecutorCpuSemantics : public ExecutorTest, public ::testing::WithParamInterface<std::tuple<Case, Way>> {
protected:
    // Sets the executor up for `way` before its first run; the setting lives as long as the fixture.
    void runAs(Way way) {
        psx::cpu::RecompExecutor::Impl& impl = executor().implementation();
        switch (way) {
        case Way::noFallbackBlocks:
            limit_ = std::make_unique<CvarOverride>("ZENTRIX_RECOMP_FALLBACK_BLOCK_LIMIT", "0");
            break;
        case Way::callbacksOnly:
            impl.ops.inline_access = nullptr;
            impl.repeatableEntries = false;
            impl.ops.unlinked_exits = true;
            break;
        case Way::placesTracked:
            core().vertexPlaces.track(true);
            break;
        default:
            break;
        }
    }

    void write32(std::uint32_t address, std::uint32_t value) {
        std::memcpy(core().ram + mainRamOffset(address), &value, 4);
    }
    std::uint32_t read32(std::uint32_t address) {
        std::uint32_t value = 0;
        std::memcpy(&value, core().ram + mainRamOffset(address), 4);
        return value;
    }

private:
    std::unique_ptr<CvarOverride> limit_;
};

TEST_P(ExecutorCpuSemantics, EndsWithTheConsolesRegisters) {
    const Case& c = std::get<0>(GetParam());
    runAs(std::get<1>(GetParam()));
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
    const bool inSlot = c.delay_slot_branch != 0;
    // Cause.BD as the opposite of what the system call leaves: the frame sets or clears it.
    core().cop0[psx::syscall_exception::kCause] = inSlot ? 0u : psx::syscall_exception::kCauseBranchDelay;

    const ExecutionResult result = call(cpu_semantics::kBase);
    if (c.undefined_word) {
        EXPECT_EQ(result.reason, ExecutionExitReason::fault) << result.detail;
        EXPECT_EQ(result.pc, c.end) << std::hex << result.pc;
        EXPECT_EQ(result.detail, "Recomp execution fault");
    } else if (c.syscall) {
        EXPECT_EQ(core().cop0[psx::syscall_exception::kEpc], inSlot ? c.delay_slot_branch : c.end)
            << std::hex << core().cop0[psx::syscall_exception::kEpc];
        EXPECT_EQ(core().cop0[psx::syscall_exception::kCause],
                  0x20u | (inSlot ? psx::syscall_exception::kCauseBranchDelay : 0u))
            << std::hex << core().cop0[psx::syscall_exception::kCause];
        // Served, the run goes on where the branch leads (or after the call), to the break there.
        EXPECT_EQ(result.reason, ExecutionExitReason::hostService) << result.detail;
        EXPECT_EQ(result.detail, "break");
        EXPECT_EQ(result.pc, cpu_semantics::resumeOf(c) + 4) << std::hex << result.pc;
        EXPECT_EQ(executor().counters().faults, 0u);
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

INSTANTIATE_TEST_SUITE_P(Cases, ExecutorCpuSemantics,
                         ::testing::Combine(::testing::ValuesIn(cpu_semantics::cases()),
                                            ::testing::Values(Way::standard, Way::noFallbackBlocks,
                                                              Way::callbacksOnly, Way::placesTracked)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Way>>& info) {
                             return std::string(std::get<0>(info.param).name) + wayName(std::get<1>(info.param));
                         });

} // namespace
} // namespace zentrix::test
