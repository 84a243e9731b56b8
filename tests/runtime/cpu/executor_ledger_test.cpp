// The executor ledger, the store observer's statistics and summary, and the DMA callback registry.
#include "executor_fixture.h"

#include "cpu/executor_ledger.h"
#include "cpu/recomp_executor_impl.h"
#include "psx/platform/dma_callbacks.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;

// Runs short guest routines and hand-filled counters through the executor and compares what it
// counts, logs and reports with fixed text and numbers. Counters are turned into five text lines,
// and an executor logs lines of the same layout when it is destroyed. The store observer is armed
// from a setting or by a direct call, hears a watched store before and after it runs, and keeps
// its statistics once disarmed. Steps within a test share one machine, so their order matters;
// tests of shutdown output build further machines in inner scopes, with a log capture already
// open. The last test covers the DMA callback registry by itself.
TEST(ExecutorLedger, FreshLedgerIsAllZeroAndListsEverySource) {
    const std::vector<std::string> lines = psx::cpu::ledgerLines(psx::cpu::ExecutorCounters{});
    const std::vector<std::string> expected = {
        "guest: calls=0 translated_blocks=0 executed_blocks=0 executed_instructions=0 host_dispatches=0 "
        "cache_hits=0 "
        "cache_misses=0 memory_callbacks=0 device_clock_commits=0 device_clock_commit_instructions=0 "
        "invalidations=0 "
        "faults=0",
        "invalidations_by_source: cpu=0 mapped_store=0 dma=0 module_load=0 debugger=0 savestate=0 native=0",
        "invalidation_work: recomp_calls=0 words_examined=0 guarded_calls=0 walks=0 block_scans=0 "
        "revoked_blocks=0",
        "budget_exit: exits=0 pc_in_code_image=0 pc_outside_code_image=0",
        "fallback: max_blocks_per_execution=0 calls=0 instructions=0 refused_calls=0 compilation_failed=0 "
        "self_modifying_code=0 unsupported_block=0 load_delay_hazard=0 unsafe_instruction_fetch=0 "
        "refused_compilation_failed=0 refused_self_modifying_code=0 refused_unsupported_block=0 "
        "refused_load_delay_hazard=0 refused_unsafe_instruction_fetch=0",
    };
    EXPECT_EQ(lines, expected);
}

// Numbers the counters one after another, so that two fields swapped in the text show up as wrong
// values. The order of the lists below sets the numbers, not the place in the output:
// memoryCallbacks gets 22 but is printed on the first line, between 7 and 23. A counter added in
// the middle of a list shifts every expected number after it.
TEST(ExecutorLedger, EveryCounterLandsInItsPlace) {
    psx::cpu::ExecutorCounters c;
    std::uint64_t next = 1;
    for (std::uint64_t* field : {&c.calls, &c.translatedBlocks, &c.executedBlocks, &c.executedInstructions,
                                 &c.hostDispatches, &c.cacheHits, &c.cacheMisses, &c.invalidations})
        *field = next++;
    // The seven sources take 9 to 15, so faults carries on at 16.
    for (std::uint64_t& source : c.invalidationsBySource)
        source = next++;
    for (std::uint64_t* field : {&c.faults,
                                 &c.invalidationRecompCalls,
                                 &c.invalidationWordsExamined,
                                 &c.invalidationGuardedCalls,
                                 &c.invalidationBlockScans,
                                 &c.invalidationRevokedBlocks,
                                 &c.memoryCallbacks,
                                 &c.deviceClockCommits,
                                 &c.deviceClockCommitInstructions,
                                 &c.budgetExits,
                                 &c.budgetExitsInCodeImage,
                                 &c.budgetExitsOutsideCodeImage,
                                 &c.fallbackCalls,
                                 &c.fallbackInstructions,
                                 &c.fallbackRefusedCalls,
                                 &c.compilationFailed,
                                 &c.selfModifyingCode,
                                 &c.unsupportedBlock,
                                 &c.loadDelayHazard,
                                 &c.unsafeInstructionFetch,
                                 &c.refusedCompilationFailed,
                                 &c.refusedSelfModifyingCode,
                                 &c.refusedUnsupportedBlock,
                                 &c.refusedLoadDelayHazard,
                                 &c.refusedUnsafeInstructionFetch})
        *field = next++;
    // The printed walks value has no field of its own: it is the recompiler calls less the guarded
    // ones, here 17 - 5 = 12. The loop above left 19 in this field, which is more than 17 and
    // would make the unsigned difference wrap.
    c.invalidationGuardedCalls = 5;
    // A negative value shows that this limit is printed as a signed number.
    c.maxBlocksPerExecution = -5;
    const std::vector<std::string> lines = psx::cpu::ledgerLines(c);
    EXPECT_EQ(
        lines[0],
        "guest: calls=1 translated_blocks=2 executed_blocks=3 executed_instructions=4 host_dispatches=5 "
        "cache_hits=6 cache_misses=7 memory_callbacks=22 device_clock_commits=23 "
        "device_clock_commit_instructions=24 invalidations=8 faults=16");
    EXPECT_EQ(lines[1],
              "invalidations_by_source: cpu=9 mapped_store=10 dma=11 module_load=12 debugger=13 savestate=14 "
              "native=15");
    EXPECT_EQ(lines[2],
              "invalidation_work: recomp_calls=17 words_examined=18 guarded_calls=5 walks=12 block_scans=20 "
              "revoked_blocks=21");
    EXPECT_EQ(lines[3], "budget_exit: exits=25 pc_in_code_image=26 pc_outside_code_image=27");
    EXPECT_EQ(
        lines[4],
        "fallback: max_blocks_per_execution=-5 calls=28 instructions=29 refused_calls=30 "
        "compilation_failed=31 self_modifying_code=32 unsupported_block=33 load_delay_hazard=34 "
        "unsafe_instruction_fetch=35 refused_compilation_failed=36 refused_self_modifying_code=37 "
        "refused_unsupported_block=38 refused_load_delay_hazard=39 refused_unsafe_instruction_fetch=40");

    LogCapture log;
    // The caller's label and the level tag go in front of each line, while the order stays that of
    // ledgerLines, so index 3 is still the budget_exit line.
    psx::cpu::logLedger(c, "check", tallow::Level::warn);
    ASSERT_EQ(log.lines.size(), 5u);
    EXPECT_NE(log.lines[3].find("[guest:warn] check: budget_exit: exits=25"), std::string::npos)
        << log.lines[3];
}

// Checks after each run, because counters that held only the latest run would pass the first time.
// The routine is three instructions long, counting the nop in the delay slot of jr, so the totals
// go 3, 6, 9.
TEST_F(ExecutorTest, MirroredCountersAreTotalsSinceTheStateWasCreated) {
    code(0x80010000, {addiu(v0, zero, 7), jr(ra), nop()});
    for (int run = 1; run <= 3; ++run) {
        ASSERT_TRUE(call(0x80010000).returned());
        EXPECT_EQ(executor().counters().executedInstructions, 3u * run);
        EXPECT_EQ(executor().counters().calls, static_cast<std::uint64_t>(run));
    }
}

TEST_F(ExecutorTest, DestructionLogsTheLedgerAtInfoUnlessTheInterpreterWasUsedOrRefused) {
    // Opened before either machine exists and closed at the end of the test body. The fixture's
    // own machine is destroyed after that, so its ledger does not add to the counts below.
    LogCapture log;
    {
        GuestMachine other;
        // No guest code runs on this machine. One refused fallback call in the counters is enough
        // to move the shutdown ledger from info to warn, which is why both ledgers below start
        // with calls=0.
        other.core().recompExecutor().implementation().counters.fallbackRefusedCalls = 1;
    }
    { GuestMachine other; }
    EXPECT_EQ(log.count("[guest:warn] shutdown: guest: calls=0"), 1u);
    EXPECT_EQ(log.count("[guest] shutdown: guest: calls=0"), 1u);
    // Five lines each, all at the level of their first; other devices say "at shutdown" on channels of
    // their own.
    EXPECT_EQ(log.count("[guest:warn] shutdown: "), 5u);
    EXPECT_EQ(log.count("[guest] shutdown: "), 5u);
}

// --- Store observer ----------------------------------------------------------------------------------------

class StoreObserverTest : public ExecutorTest {
protected:
    // Fills the report inside the executor directly, with no client callback and none of the
    // checks that configureStoreObserver makes on the list. There is no bounds check on records
    // either, so pass no more than the 8 PCs the observer accepts.
    void arm(std::initializer_list<std::uint32_t> pcs) {
        auto& report = executor().implementation().observerReport;
        // Starts from an empty report, so that statistics of an earlier arming do not leak into
        // the new counts.
        report = psx::cpu::StoreObserverReport{};
        report.count = pcs.size();
        std::size_t i = 0;
        for (std::uint32_t pc : pcs)
            report.records[i++].pc = pc;
        report.armed = true;
    }
    // One execution of the SW at pc (sw t1, disp(t0)), before and after.
    void observe(std::uint32_t pc, std::uint32_t base, std::uint32_t value) {
        registers.gpr[t0] = base;
        registers.gpr[t1] = value;
        // Calls the executor's callback by hand with a register file of the test's own, so no
        // guest code is executed and the instruction totals stay 0. The registers are the same in
        // both phases; only the phase and the cycle, 10 and then 12, differ.
        psx::cpu::executor_callbacks::storeObserved(&registers, pc, RECOMP_STORE_OBSERVER_BEFORE, 10,
                                                    &executor().implementation());
        psx::cpu::executor_callbacks::storeObserved(&registers, pc, RECOMP_STORE_OBSERVER_AFTER, 12,
                                                    &executor().implementation());
    }
    recomp_registers registers{};
};

// The third armed PC is never observed, which gives the report its "never executed" line. The
// first store keeps one address while its value changes; the second moves twice.
TEST_F(StoreObserverTest, CountsWritesAndAddressChanges) {
    code(0x80010000, {sw(t1, 8, t0), sw(t1, -4, t0)});
    arm({0x80010000, 0x80010004, 0x80010008});
    observe(0x80010000, 0x80020000, 1);
    observe(0x80010000, 0x80020000, 2);
    observe(0x80010004, 0x80020000, 3);
    observe(0x80010004, 0x80020100, 4);
    observe(0x80010004, 0x80020200, 5);
    observe(0x80010010, 0x80020000, 6); // not armed
    const psx::cpu::StoreObserverReport report = executor().storeObserverReport();
    EXPECT_EQ(report.records[0].beforeCount, 2u);
    EXPECT_EQ(report.records[0].afterCount, 2u);
    EXPECT_EQ(report.records[0].addressChanges, 0u);
    EXPECT_EQ(report.records[0].last.address, 0x80020008u);
    // previous holds the write before the last one: the two values were 1 and 2, so last has 2 and
    // previous has 1.
    EXPECT_EQ(report.records[0].previous.value, 1u);
    EXPECT_EQ(report.records[1].addressChanges, 2u);
    // The displacement is signed: 0x80020000 - 4 = 0x8001FFFC. The later bases 0x80020100 and
    // 0x80020200 each move the address, which makes two changes and ends at 0x800201FC.
    EXPECT_EQ(report.records[1].first.address, 0x8001FFFCu);
    EXPECT_EQ(report.records[1].last.address, 0x800201FCu);
    EXPECT_EQ(report.records[1].last.displacement, -4);
    // Five executions of armed stores with two phases each make 10. The sixth, at a PC that is not
    // armed, goes to unmatched with its two phases and is left out of this total.
    EXPECT_EQ(report.observations, 10u);
    EXPECT_EQ(report.unmatched, 2u);

    LogCapture log;
    psx::cpu::reportStoreObserver(report);
    // The "first write" line and the count of address changes appear just for the store that
    // moved; record 0 has neither. Adjacent literals join into one string, so this list has seven
    // entries, one for each logged line.
    const std::vector<std::string> expected = {
        "report: armed=yes store_pcs=3 jit_instructions=0 fallback_instructions=0 observations=10",
        "  [0] store PC 0x80010000 executed 2 time(s)",
        "      last write: address=0x80020008 value=0x00000002 (base $r8, disp +8, from $r9)",
        "  [1] store PC 0x80010004 executed 3 time(s)",
        "      last write: address=0x800201FC value=0x00000005 (base $r8, disp -4, from $r9); 2 further "
        "address "
        "change(s)",
        "      first write: address=0x8001FFFC value=0x00000003 (the store moved)",
        "  [2] store PC 0x80010008 never executed in 0 JIT instruction(s)",
    };
    ASSERT_EQ(log.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(log.lines[i].find("[store-observe] " + expected[i]), std::string::npos) << log.lines[i];
}

// The lines of channel "store-observe" (level tag included), without their time stamps.
std::vector<std::string> storeObserveLines(const LogCapture& log) {
    std::vector<std::string> out;
    // The search text leaves out the closing bracket so that "[store-observe:error]" matches as
    // well as the plain tag.
    for (const std::string& line : log.lines)
        if (const std::size_t at = line.find("[store-observe"); at != std::string::npos) out.push_back(line.substr(at));
    return out;
}

TEST_F(StoreObserverTest, ArmingFromTheSetting) {
    struct Case {
        const char* setting;
        std::vector<std::string> lines;
        bool armed;
    };
    // The cases run in order on one machine, and each starts from the state the last one left. A
    // valid PC comes before each refusal and before the empty setting, so that armed == false
    // proves the observer was disarmed and not merely never armed.
    const Case cases[] = {
        {"0x80010000 0x80010008",
         {"[store-observe] watching 2 store-instruction PC(s)", "[store-observe]   [0] store PC 0x80010000",
          "[store-observe]   [1] store PC 0x80010008"},
         true},
        // Each refusal below also takes back what the case before it armed.
        {"0x80010000 0x80010004 0x80010008 0x8001000C 0x80010010 0x80010014 0x80010018 0x8001001C 0x80010020",
         {"[store-observe:error] refusing ZENTRIX_STORE_OBSERVE: more than 8 store PCs"},
         false},
        {"0x80010000", {"[store-observe] watching 1 store-instruction PC(s)", "[store-observe]   [0] store PC 0x80010000"},
         true},
        {"not-a-pc", {"[store-observe:error] refusing ZENTRIX_STORE_OBSERVE: not a list of hex store PCs"}, false},
        {"0x80010000", {"[store-observe] watching 1 store-instruction PC(s)", "[store-observe]   [0] store PC 0x80010000"},
         true},
        {"0x80010000 0x80010002", {"[store-observe:error] could not arm the store observer (status 1)"}, false},
        {"0x80010000", {"[store-observe] watching 1 store-instruction PC(s)", "[store-observe]   [0] store PC 0x80010000"},
         true},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // Must be in place before configureStoreObserver reads the setting, and lasts for one pass
        // of the loop.
        CvarOverride setting("ZENTRIX_STORE_OBSERVE", c.setting);
        LogCapture log;
        psx::cpu::configureStoreObserver(core());
        EXPECT_EQ(storeObserveLines(log), c.lines);
        EXPECT_EQ(executor().storeObserverReport().armed, c.armed);
    }
    // An empty list asks for disarming only when callback and user pointer are both null. With
    // either of them set the request contradicts itself and gets status 1, the same as a bad list.
    EXPECT_EQ(executor().configureStoreObserver(
                  {}, [](const psx::cpu::StoreObservation&, void*) {}, nullptr),
              1);
    int user = 0;
    EXPECT_EQ(executor().configureStoreObserver({}, nullptr, &user), 1);
}

TEST_F(StoreObserverTest, StatusTellsWhyTheObserverWasNotArmed) {
    // Busy: a change asked for while the recompiler executes, from the client callback itself.
    code(0x80010000, {lui(t0, 0x8002), sw(t1, 0, t0), jr(ra), nop()});
    // Travels through the user pointer, since a callback passed as a plain function pointer cannot
    // capture the executor or the list of statuses.
    struct Probe {
        psx::cpu::RecompExecutor* executor;
        std::vector<int> statuses;
    } probe{&executor(), {}};
    const auto callback = [](const psx::cpu::StoreObservation&, void* user) {
        auto& p = *static_cast<Probe*>(user);
        const std::array<std::uint32_t, 1> other = {0x80010000};
        p.statuses.push_back(
            p.executor->configureStoreObserver(other, [](const psx::cpu::StoreObservation&, void*) {}, nullptr));
        p.statuses.push_back(p.executor->configureStoreObserver({}, nullptr, nullptr));
    };
    const std::array<std::uint32_t, 1> pcs = {0x80010004};
    ASSERT_EQ(executor().configureStoreObserver(pcs, callback, &probe), 0);
    ASSERT_TRUE(call(0x80010000).returned());
    // The store runs once and the callback is called before and after it, each time asking first
    // to arm another PC and then to disarm: 2 x 2 = 4 refusals, each with status 2. The checks
    // below show that the original arming survived them.
    EXPECT_EQ(probe.statuses, (std::vector<int>{2, 2, 2, 2}));
    EXPECT_TRUE(executor().storeObserverReport().armed);
    EXPECT_EQ(executor().storeObserverReport().records[0].beforeCount, 1u);

    // Not available: the recompiler's initialisation failed (and is not tried again).
    GuestMachine other;
    // Marks initialisation as already tried on a machine where it never succeeded, which the
    // executor takes for a failure. The callback would dereference its null user pointer, but no
    // guest code runs here to call it.
    other.core().recompExecutor().implementation().initAttempted = true;
    EXPECT_EQ(other.core().recompExecutor().configureStoreObserver(pcs, callback, nullptr), 3);
    EXPECT_FALSE(other.core().recompExecutor().storeObserverReport().armed);
}

TEST_F(StoreObserverTest, EachObservationIsADebugLineWithTheGuestRegisters) {
    code(0x80010000, {lui(t0, 0x8002), addiu(t1, zero, 0x55), sw(t1, 4, t0), jr(ra), nop()});
    CvarOverride setting("ZENTRIX_STORE_OBSERVE", "0x80010008");
    psx::cpu::configureStoreObserver(core());
    // Set from outside the routine, which never touches a0, so finding it in the line shows that
    // the whole guest register state is reported and not just the two registers of the store.
    core().regs.r[a0] = 0x1234;
    // The channel is switched back however the test ends.
    struct Channel {
        // The member initialiser runs before the constructor body, so this reads the state from
        // before the channel is enabled.
        bool wasOn = tallow::channel_on("store-observe");
        Channel() { tallow::enable_channel("store-observe", true); }
        ~Channel() { tallow::enable_channel("store-observe", wasOn); }
    } const channel;
    std::vector<std::string> lines;
    std::vector<tallow::Level> levels;
    {
        // Opened after arming, so the "watching" lines are not captured and the two phases of the
        // one store are what remains. Lines and levels are copied out because the capture ends
        // with this scope.
        LogCapture log;
        const psx::cpu::ExecutionResult result = call(0x80010000);
        EXPECT_TRUE(result.returned());
        for (std::size_t i = 0; i < log.lines.size(); ++i)
            if (log.lines[i].find("[store-observe") != std::string::npos) levels.push_back(log.levels[i]);
        lines = storeObserveLines(log);
    }
    ASSERT_EQ(lines.size(), 2u);
    const char* const phases[] = {"before", "after"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(phases[i]);
        // rfind with position 0 matches at the start of the line alone. The text stops at "cycle="
        // because the cycle number is not fixed by this test.
        EXPECT_EQ(lines[i].rfind(std::string("[store-observe] guest_pc=0x80010008 phase=") + phases[i] + " cycle=", 0),
                  0u)
            << lines[i];
        EXPECT_NE(lines[i].find(" a0=0x00001234 t0=0x80020000 t1=0x00000055 sp=0x801FFF00 ra=0x8003FF00"),
                  std::string::npos)
            << lines[i];
    }
    EXPECT_EQ(levels, (std::vector<tallow::Level>{tallow::Level::debug, tallow::Level::debug}));
}

TEST_F(StoreObserverTest, ReportIsLoggedOnceWhenTheExecutorGoesAwayAndOnlyIfEverArmed) {
    LogCapture log;
    std::size_t armedAt = 0;
    {
        GuestMachine armed;
        // The mask drops the segment bits, because the catalog takes physical ranges: 0x80010000
        // becomes 0x00010000.
        armed.core().imageCatalog().activate("test image", {kImageBegin & 0x1FFFFFFF, kImageEnd & 0x1FFFFFFF}, 1);
        const std::array<std::uint32_t, 1> pcs = {0x80010000};
        ASSERT_EQ(armed.core().recompExecutor().configureStoreObserver(
                      pcs, [](const psx::cpu::StoreObservation&, void*) {}, nullptr),
                  0);
        // Everything logged from this index on comes from destroying the machines, so the searches
        // below cannot hit lines from construction or arming.
        armedAt = log.lines.size();
    }
    { GuestMachine never; }
    const std::vector<std::string> lines = storeObserveLines(log);
    const std::vector<std::string> expected = {
        "[store-observe] report: armed=yes store_pcs=1 jit_instructions=0 fallback_instructions=0 observations=0",
        "[store-observe]   [0] store PC 0x80010000 never executed in 0 JIT instruction(s)",
    };
    EXPECT_EQ(lines, expected);
    // After the ledger, which the executor logs first.
    const auto ledger = std::find_if(log.lines.begin() + static_cast<std::ptrdiff_t>(armedAt), log.lines.end(),
                                     [](const std::string& l) { return l.find("shutdown: fallback:") != l.npos; });
    const auto report = std::find_if(log.lines.begin() + static_cast<std::ptrdiff_t>(armedAt), log.lines.end(),
                                     [](const std::string& l) { return l.find("report: armed=yes") != l.npos; });
    // The fallback line is the last of the five ledger lines, so the whole ledger comes before the
    // report. A missing ledger line would leave its iterator at the end and fail here; a missing
    // report is caught by the comparison of lines above.
    EXPECT_LT(ledger, report);

    LogCapture quiet;
    psx::cpu::reportStoreObserver(psx::cpu::StoreObserverReport{});
    EXPECT_TRUE(quiet.lines.empty());
}

// The lists break one rule each: an address that is not a multiple of 4, the same PC twice, and
// nine PCs where 8 are allowed.
TEST_F(StoreObserverTest, InvalidListsAreRefusedAndLeaveTheObserverDisarmed) {
    const auto callback = [](const psx::cpu::StoreObservation&, void*) {};
    struct Case {
        std::vector<std::uint32_t> pcs;
        std::uint8_t status;
    };
    const Case cases[] = {
        {{0x80010002}, 1},
        {{0x80010000, 0x80010000}, 1},
        {{0x80010000, 0x80010004, 0x80010008, 0x8001000C, 0x80010010, 0x80010014, 0x80010018, 0x8001001C,
          0x80010020},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pcs.size());
        EXPECT_EQ(executor().configureStoreObserver(c.pcs, callback, nullptr), c.status);
        EXPECT_FALSE(executor().storeObserverReport().armed);
    }
}

TEST_F(StoreObserverTest, ObservesACompiledStoreBeforeAndAfter) {
    // A loop that stores twice to the same word.
    code(0x80010000, {lui(t0, 0x8002), addiu(t2, zero, 2), addiu(t1, t1, 1), sw(t1, 16, t0),
                      addiu(t2, t2, -1), bne(t2, zero, -4), nop(), jr(ra), nop()});
    // Static so that the callback below can reach it without a capture, which a lambda needs to
    // convert to a function pointer. It therefore outlives the test body and has to be cleared for
    // a repeated run.
    static std::vector<psx::cpu::StoreObservation> seen;
    seen.clear();
    const std::array<std::uint32_t, 1> pcs = {0x8001000C};
    ASSERT_EQ(executor().configureStoreObserver(
                  pcs, [](const psx::cpu::StoreObservation& o, void*) { seen.push_back(o); }, nullptr),
              0);
    // The executor's counter is a total since its creation while the observer counts from arming,
    // so only the difference can be compared.
    const std::uint64_t instructionsBefore = executor().counters().executedInstructions;
    core().regs.r[t1] = 0x100;
    ASSERT_TRUE(call(0x80010000).returned());
    // Two passes of the loop with two phases each, in the order before, after, before, after. t1
    // is raised ahead of the store, so from 0x100 the passes store 0x101 and 0x102, at 0x80020000
    // + 16.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen[0].after);
    EXPECT_TRUE(seen[1].after);
    EXPECT_EQ(seen[0].address, 0x80020010u);
    EXPECT_EQ(seen[0].value, 0x101u);
    EXPECT_EQ(seen[2].value, 0x102u);
    EXPECT_EQ(machine.ramWord(0x80020010), 0x102u);
    const psx::cpu::StoreObserverReport report = executor().storeObserverReport();
    EXPECT_EQ(report.records[0].beforeCount, 2u);
    EXPECT_EQ(report.records[0].addressChanges, 0u);
    EXPECT_EQ(report.jitInstructions + report.fallbackInstructions,
              executor().counters().executedInstructions - instructionsBefore);

    LogCapture log;
    psx::cpu::reportStoreObserver(report);
    EXPECT_FALSE(log.contains("first write"));

    // Disarmed, the store runs unobserved.
    EXPECT_EQ(executor().configureStoreObserver({}, nullptr, nullptr), 0);
    EXPECT_FALSE(executor().storeObserverReport().armed);
    // t1 still holds 0x102 from the first run, so this one stores 0x103 and 0x104. The word in RAM
    // proves that the store ran, although no new observation arrived.
    ASSERT_TRUE(call(0x80010000).returned());
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(machine.ramWord(0x80020010), 0x104u);
    // Disarming freezes the statistics instead of clearing them, so they can still be read and
    // reported later.
    EXPECT_EQ(executor().storeObserverReport().observations, 4u);
    EXPECT_EQ(executor().storeObserverReport().jitInstructions, report.jitInstructions);
}

// exchange returns the address it replaces, and 0 stands for no callback. Setting one channel
// leaves the others alone.
TEST(DmaCallbackRegistry, ExchangeKeepsOneAddressPerChannel) {
    DmaCallbackRegistry registry;
    for (psx::dma::DmaChannel channel = 0; channel < psx::dma::kChannelCount; ++channel)
        EXPECT_EQ(registry.current(channel), 0u);
    EXPECT_EQ(registry.exchange(psx::dma::kSpu, 0x80012000), 0u);
    EXPECT_EQ(registry.exchange(psx::dma::kSpu, 0x80013000), 0x80012000u);
    EXPECT_EQ(registry.current(psx::dma::kSpu), 0x80013000u);
    EXPECT_EQ(registry.current(psx::dma::kGpu), 0u);
    // The console's DMA channels are 0 to 6. For 7 the address is dropped: exchange returns 0, and
    // so does the read after it.
    EXPECT_EQ(registry.exchange(7, 0x80014000), 0u);
    EXPECT_EQ(registry.current(7), 0u);
}

} // namespace
} // namespace zentrix::test
