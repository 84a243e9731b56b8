// The executor's exits that end a run at a fault or outside the code images, one case each: what the
// run returns, what it logs and which counter it moves.
#include "executor_fixture.h"

#include "cpu/recomp_executor_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

class ExecutorFaultExits;

struct FaultCase {
    const char* name;
    // Writes the guest code and arms whatever the case needs; the run starts at 0x80010000 unless the
    // case returns another entry.
    std::function<std::uint32_t(ExecutorFaultExits&)> arrange;
    ExecutionExitReason reason;
    std::uint32_t pc; // the result's pc
    const char* detail;
    const char* logged;  // a line the run logs, or null
    bool countsFault;    // the ledger's fault counter moves
    bool outsideImages;  // the ledger counts a budget exit outside every code image
    std::uint64_t hostDispatches = 64; // the run's host-dispatch budget
};

class ExecutorFaultExits : public ExecutorTest, public ::testing::WithParamInterface<FaultCase> {
public:
    using ExecutorTest::code;
    using ExecutorTest::core;
    using ExecutorTest::executor;
};

void ignoreObservation(const psx::cpu::StoreObservation&, void*) {}

TEST_P(ExecutorFaultExits, EndTheRunAsTheyShould) {
    const FaultCase& c = GetParam();
    const std::uint32_t entry = c.arrange(*this);
    LogCapture log;
    const std::uint64_t faultsBefore = executor().counters().faults;
    const ExecutionResult result = call(entry, budget(200, c.hostDispatches));
    Game* game = &machine.game();
    core().game = game; // a case may have taken the game context away for the run
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.pc, c.pc);
    EXPECT_EQ(result.detail, c.detail);
    if (c.logged != nullptr) {
        EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
    }
    EXPECT_EQ(executor().counters().faults - faultsBefore, c.countsFault ? 1u : 0u);
    EXPECT_EQ(executor().counters().budgetExitsOutsideCodeImage, c.outsideImages ? 1u : 0u);
}

constexpr std::uint32_t kOutside = 0x80050000; // no code image covers it

const FaultCase kCases[] = {
    // A jump out of the image hands the target to the host; with no host dispatch left the run ends there,
    // at a resume pc no code image covers.
    {"BudgetExitOutsideEveryCodeImage",
     [](ExecutorFaultExits& t) {
         t.code(0x80010000, {j(kOutside), nop()});
         return 0x80010000u;
     },
     ExecutionExitReason::budgetExhausted, kOutside, "host dispatch budget exhausted",
     "budget exit reported resume pc 0x80050000, which is NOT in any loaded code image", false, true, 0},
    {"ExecutionFault",
     [](ExecutorFaultExits& t) {
         t.code(0x80010000, {addiu(t0, zero, 1), 0xFC000000u /* no R3000 opcode */});
         return 0x80010000u;
     },
     ExecutionExitReason::fault, 0x80010004, "Recomp execution fault", nullptr, true, false},
    {"ObserverRefusesAPcThatIsNoStore",
     [](ExecutorFaultExits& t) {
         t.code(0x80010000, {addiu(v0, zero, 1), jr(ra), nop()});
         const std::uint32_t pcs[] = {0x80010000};
         EXPECT_EQ(t.executor().configureStoreObserver(pcs, ignoreObservation, nullptr), 0);
         return 0x80010000u;
     },
     ExecutionExitReason::fault, 0x80010000, "Recomp selected-store observer rejected unsupported translated PC",
     nullptr, true, false},
    {"SyscallWithoutGameContext",
     [](ExecutorFaultExits& t) {
         t.code(0x80010000, {syscall_(), jr(ra), nop()});
         t.core().game = nullptr;
         return 0x80010000u;
     },
     ExecutionExitReason::fault, 0x80010000, "syscall without game context", nullptr, true, false},
    {"UnclassifiedBoundaryStop",
     [](ExecutorFaultExits& t) {
         t.code(0x80010000, {addiu(v0, zero, 1), jr(ra), nop()});
         // A block-boundary answer that stops without saying why; the executor's own never does.
         t.executor().implementation().ops.block_boundary = [](recomp_state*, std::uint32_t, std::uint32_t*,
                                                               void*) { return 1; };
         return 0x80010000u;
     },
     ExecutionExitReason::fault, 0x80010000, "unclassified Recomp boundary stop", nullptr, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExecutorFaultExits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

} // namespace
} // namespace zentrix::test
