// Native overrides and host dispatch: registration and its refusals, the classification of addresses and
// its cache, host services as guest leaves, calling the original body under an override, the frames each
// runner pushes, the journal and differential hooks.
#include "executor_fixture.h"

#include "cpu/override_differential.h"
#include "cpu/side_effect_journal.h"
#include "temp_dir.h"
#include "psx/game/game.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace zentrix::test {
namespace {

using namespace mips;
using psx::cpu::AddressClass;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;
using psx::cpu::NativeKey;

int gCalls = 0;
std::vector<std::uint32_t> gSeenHostEntries;

void countAndSetV0To42(Core* core) {
    ++gCalls;
    gSeenHostEntries.push_back(core->activeHostEntry);
    core->regs.r[v0] = 42;
}

void recordEntry(Core* core) {
    ++gCalls;
    gSeenHostEntries.push_back(core->activeHostEntry);
}

class NativeDispatchTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        gCalls = 0;
        gSeenHostEntries.clear();
        // f: v0 = 1; return.
        code(0x80010100, {addiu(v0, zero, 1), jr(ra), nop()});
    }
    psx::cpu::NativeDispatcher& dispatcher() { return core().nativeDispatcher(); }
};

TEST_F(NativeDispatchTest, DuplicateAndIncompleteRegistrationsAreRefused) {
    LogCapture log;
    const NativeKey key = psx::cpu::installNativeOverride(core(), 0x80010100, "first", countAndSetV0To42);
    EXPECT_EQ(key.image, image);
    EXPECT_FALSE(psx::cpu::tryInstallNativeOverride(core(), 0x80010100, "second", recordEntry));
    EXPECT_TRUE(log.contains(
        "refused duplicate override 'second' at image 1:1 address 0x80010100; owned by 'first'"));
    EXPECT_EQ(dispatcher().find(key)->name, "first");

    struct Case {
        NativeKey key;
        const char* name;
        psx::cpu::NativeFunction function;
    };
    const Case cases[] = {
        {{{0, 1}, 0x80010200}, "no image", countAndSetV0To42},
        {{{1, 0}, 0x80010200}, "no generation", countAndSetV0To42},
        {{image, 0x80010200}, "no function", nullptr},
        {{image, 0x80010200}, "", countAndSetV0To42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(dispatcher().install({c.key, c.name, c.function, psx::cpu::NativeReturn::Values}));
    }
    EXPECT_EQ(log.count("refused incomplete native override registration"), 4u);
    EXPECT_EQ(dispatcher().size(), 1u);
}

TEST_F(NativeDispatchTest, InstallingWhereNoImageOwnsTheAddressIsRefused) {
    LogCapture log;
    EXPECT_FALSE(psx::cpu::tryInstallNativeOverride(core(), 0x80100000, "stray", countAndSetV0To42));
    EXPECT_TRUE(
        log.contains("cannot install 'stray' at 0x80100000: no active image owns that address, so it cannot "
                     "be attributed to whichever module happens to be resident"));
    EXPECT_FALSE(psx::cpu::tryInstallNativeOverride(core(), 0x80010100, "hollow", nullptr));
    EXPECT_TRUE(log.contains("cannot install 'hollow' at 0x80010100: it has no native implementation"));
    EXPECT_DEATH(psx::cpu::installNativeOverride(core(), 0x80100000, "stray", countAndSetV0To42), "");
}

TEST_F(NativeDispatchTest, InstallAndRemoveBumpTheEpochAndInvalidateTheEntryWord) {
    const std::uint64_t epoch = core().dispatchEpoch.value();
    psx::cpu::installNativeOverride(core(), 0x80010100, "f", countAndSetV0To42);
    EXPECT_EQ(core().dispatchEpoch.value(), epoch + 1);
    EXPECT_TRUE(psx::cpu::removeNativeOverride(core(), 0x80010100));
    EXPECT_EQ(core().dispatchEpoch.value(), epoch + 2);
    EXPECT_EQ(executor().counters().invalidationsBySource[6], 2u);

    LogCapture log;
    EXPECT_FALSE(psx::cpu::removeNativeOverride(core(), 0x80010100));
    EXPECT_TRUE(
        log.contains("cannot remove the override at 0x80010100: image 1:1 has no native owner there"));
    EXPECT_FALSE(psx::cpu::removeNativeOverride(core(), 0x80100000));
    EXPECT_TRUE(
        log.contains("cannot remove the override at 0x80100000: no active image owns that address, so there "
                     "is no key to remove"));
}

TEST_F(NativeDispatchTest, CallOriginalRunsTheGuestBodyThenTheOverrideInterceptsAgain) {
    const NativeKey key = psx::cpu::installNativeOverride(core(), 0x80010100, "f", countAndSetV0To42);
    core().regs.r[ra] = kParking;
    const ExecutionResult original = psx::cpu::callOriginal(core(), key, budget(1000));
    EXPECT_EQ(original.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 1u);
    EXPECT_EQ(gCalls, 0);
    EXPECT_FALSE(dispatcher().suppressed(key));

    // A guest call of f after the original returned meets the override.
    code(0x80010200, {addu(s0, ra, zero), jal(0x80010100), nop(), jr(s0), nop()});
    EXPECT_EQ(call(0x80010200).reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 42u);
    EXPECT_EQ(gCalls, 1);

    // By address, and with no image owning the address.
    core().regs.r[ra] = kParking;
    EXPECT_EQ(psx::cpu::callOriginal(core(), 0x80010100u, budget(1000)).reason,
              ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 1u);
    const ExecutionResult stray = psx::cpu::callOriginal(core(), 0x80100000u, budget(1000));
    EXPECT_EQ(stray.reason, ExecutionExitReason::fault);
    EXPECT_EQ(stray.detail, "ambiguous code-image identity");
}

TEST_F(NativeDispatchTest, HostServicesAtVectorsAndEntries) {
    platformHle().insert(0x80010300, recordEntry);
    machine.game().hle.workAreaInit(); // the pad work area's two entries are host services from now on
    core().mem_w32(psx::hle::kPadFlagWord, 1, psx::cpu::ExecutableWriteSource::cpu);
    struct Case {
        std::uint32_t target;
        std::uint32_t t1;
        ExecutionExitReason reason;
        const char* detail;
        std::uint32_t v0; // as left by the service
    };
    constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
    const Case cases[] = {
        {0x00000000, 0, ExecutionExitReason::guestReturn, "", kUntouched}, // a null function pointer
        {0x80000000, 0, ExecutionExitReason::guestReturn, "", kUntouched},
        {0x000000B0, 0x10E, ExecutionExitReason::guestReturn, "", 0xFF000000}, // OpenTh
        {0xA00000A0, 0x12, ExecutionExitReason::fault, "unimplemented BIOS service", kUntouched},
        {0x80010300, 0, ExecutionExitReason::guestReturn, "", kUntouched},
        {0x8000E894, 0, ExecutionExitReason::guestReturn, "", kUntouched},
        {0x80010100, 0, ExecutionExitReason::fault, "guest address has no host service", kUntouched},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        core().regs.r[ra] = 0x80010400;
        core().regs.r[t1] = c.t1;
        core().regs.r[v0] = kUntouched;
        core().regs.pc = 0x80010010;
        const ExecutionResult result = psx::cpu::dispatchGuestHostService(core(), c.target);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(core().activeHostEntry, 0u);
        EXPECT_EQ(core().regs.r[v0], c.v0);
        if (result.returned()) {
            EXPECT_EQ(result.pc, 0x80010400u);
            EXPECT_EQ(core().regs.pc, 0x80010400u);
        }
    }
    EXPECT_TRUE(log.contains("unimplemented BIOS A0:0x12"));
    EXPECT_EQ(gSeenHostEntries, std::vector<std::uint32_t>{0x80010300});
    EXPECT_EQ(machine.ramWord(psx::hle::kPadFlagWord), 0u) << "the entry at 0xE894 cleared the pad flag";
}

TEST_F(NativeDispatchTest, GuestJumpToTheNullAddressReturnsAtOnce) {
    code(0x80010200, {addu(s0, ra, zero), jalr(zero), nop(), addiu(v0, zero, 5), jr(s0), nop()});
    const ExecutionResult result = call(0x80010200);
    EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 5u);
}

TEST_F(NativeDispatchTest, ClassificationIsCachedExceptAtPadWorkAreaEntries) {
    platformHle().insert(0x80010300, recordEntry);
    machine.game().hle.workAreaInit();
    EXPECT_EQ(dispatcher().classify(0x80010300), AddressClass::hostService);
    EXPECT_EQ(dispatcher().classify(0x8000E884), AddressClass::hostService);
    EXPECT_EQ(dispatcher().classify(0x80100000), AddressClass::unowned);
    EXPECT_EQ(dispatcher().classify(0x80010100), AddressClass::guestCode);

    // The guest overwrites the work area's marker word, which switches the entries off.
    core().mem_w32(0x8000F16C, 0, psx::cpu::ExecutableWriteSource::cpu);
    EXPECT_EQ(dispatcher().classify(0x8000E884), AddressClass::unowned); // never cached

    // Binding a service bumps the dispatch epoch, so the cached guest-code answer is recomputed.
    platformHle().insert(0x80010100, recordEntry);
    EXPECT_EQ(dispatcher().classify(0x80010100), AddressClass::hostService);
}

TEST_F(NativeDispatchTest, NestedHostServiceKeepsTheOuterPc) {
    static std::vector<std::uint32_t> pcs;
    pcs.clear();
    platformHle().insert(0x80010300, [](Core* c) { pcs.push_back(c->regs.pc); });
    platformHle().insert(0x80010340, [](Core* c) {
        pcs.push_back(c->regs.pc);
        c->regs.r[ra] = 0x80010500;
        psx::cpu::dispatchGuestHostService(*c, 0x80010300);
        pcs.push_back(c->regs.pc);
        pcs.push_back(c->activeHostEntry);
    });
    core().regs.r[ra] = 0x80010400;
    const ExecutionResult result = psx::cpu::dispatchGuestHostService(core(), 0x80010340);
    EXPECT_EQ(result.pc, 0x80010400u);
    EXPECT_EQ(pcs, (std::vector<std::uint32_t>{0x80010340, 0x80010300, 0x80010340, 0x80010340}));
    EXPECT_EQ(core().regs.pc, 0x80010400u);
}

TEST_F(NativeDispatchTest, DispatchGuestOfAStrayAddressNamesItsCaller) {
    LogCapture log;
    core().regs.r[ra] = kParking;
    const ExecutionResult result = psx::cpu::dispatchGuest(core(), 0x80100000, budget(100), "the test");
    EXPECT_EQ(result.reason, ExecutionExitReason::fault);
    EXPECT_TRUE(
        log.contains("dispatchGuest was handed 0x80100000, which is in no loaded code image, via the entry "
                     "classify path (not a host-dispatch boundary); caller: the test"));
}

TEST_F(NativeDispatchTest, JournalThatRefusesAHostServiceReturnsToRaWithoutRunningIt) {
    using psx::cpu::SideEffect;
    using K = psx::cpu::SideEffectKind;
    psx::cpu::installNativeOverride(core(), 0x80010100, "f", countAndSetV0To42);
    platformHle().insert(0x80010300, recordEntry);
    machine.game().hle.workAreaInit();
    // A native run against an empty original log: the nested override was never made there, and every other
    // service is refused.
    psx::cpu::SideEffectJournal journal(psx::cpu::SideEffectMode::native);
    {
        psx::cpu::SideEffectJournal::Scope installed(core(), journal);
        core().regs.r[v0] = 7;
        for (std::uint32_t target : {0x80010100u, 0x80010300u, 0xB0u, 0xA0u, 0x8000E884u}) {
            core().regs.r[t1] = target == 0xA0u ? 0x1B : 0x0E; // strlen, a leaf; OpenTh
            core().regs.r[ra] = 0x80010400;
            const ExecutionResult result = psx::cpu::dispatchGuestHostService(core(), target);
            EXPECT_EQ(result.reason, ExecutionExitReason::guestReturn);
            EXPECT_EQ(core().regs.pc, 0x80010400u);
        }
    }
    EXPECT_EQ(core().sideEffectJournal, nullptr);
    const std::vector<SideEffect> expected = {{K::nestedOverride, 0x80010100, 0, 0},
                                              {K::platformService, 0x80010300, 0, 0},
                                              {K::biosCall, 0xB0, 0, 0x0E},
                                              {K::biosCall, 0xA0, 0, 0x1B},
                                              {K::padWorkArea, 0x8000E884, 0, 0}};
    EXPECT_EQ(journal.effects(), expected);
    EXPECT_EQ(journal.unreplayable().value_or(""), "native path performed platform-service @0x80010300");
    EXPECT_EQ(gCalls, 0);
    EXPECT_EQ(core().regs.r[v0], 7u); // neither OpenTh nor strlen ran
    EXPECT_EQ(machine.ramWord(psx::hle::kPadFlagWord), 0u) << "the pad entry did not run";
}

TEST_F(NativeDispatchTest, DispatchTellsTheJournalWhichServicesKeepHostState) {
    // A discarded run lets a service that leaves host state alone run and stops at one that changes it.
    platformHle().insert(0x80010300, recordEntry);
    machine.game().hle.workAreaInit();
    const char text[] = "abc";
    std::memcpy(core().ram + 0x1000, text, sizeof text);
    struct Case {
        std::uint32_t target;
        std::uint32_t number;
        bool stops;
    };
    const Case cases[] = {{0x80010300u, 0, false}, {0xA0u, 0x1B, false}, {0xB0u, 0x0E, true}, {0x8000E884u, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        psx::cpu::SideEffectJournal journal(psx::cpu::SideEffectMode::discarded);
        psx::cpu::SideEffectJournal::Scope installed(core(), journal);
        core().regs.r[t1] = c.number;
        core().regs.r[a0] = 0x80001000;
        core().regs.r[ra] = 0x80010400;
        if (c.stops) {
            EXPECT_THROW(psx::cpu::dispatchGuestHostService(core(), c.target), psx::cpu::DiscardedRunTouchedDevice);
            EXPECT_TRUE(journal.discardStop());
        } else {
            EXPECT_EQ(psx::cpu::dispatchGuestHostService(core(), c.target).reason, ExecutionExitReason::guestReturn);
            EXPECT_FALSE(journal.discardStop());
        }
    }
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(core().regs.r[v0], 3u) << "strlen ran";
}

TEST_F(NativeDispatchTest, DifferentialAnswersForASampledCall) {
    TempDir dir("native-dispatch");
    const psx::cpu::OverrideDifferentialConfig config =
        psx::cpu::overrideDifferentialConfigFrom("f", 1, 0, 8192, (dir / "report.json").string());
    // The original: v0 = 42.
    code(0x80010100, {addiu(v0, zero, 42), jr(ra), nop()});
    const NativeKey key = psx::cpu::installNativeOverride(core(), 0x80010100, "f", countAndSetV0To42);
    auto owned = std::make_unique<psx::cpu::OverrideDifferential>(core(), config);
    psx::cpu::OverrideDifferential& differential = *owned;
    dispatcher().attachDifferential(std::move(owned));

    // Sampled: the original and the override both run, and the call's answer is the original's.
    core().regs.r[ra] = 0x80010400;
    EXPECT_EQ(dispatcher().invoke(key)->pc, 0x80010400u);
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(core().regs.r[v0], 42u);
    // Not sampled: the dispatcher runs the override itself.
    core().regs.r[ra] = 0x80010500;
    EXPECT_EQ(dispatcher().invoke(key)->pc, 0x80010500u);
    EXPECT_EQ(gCalls, 2);
    ASSERT_EQ(differential.keys().size(), 1u);
    EXPECT_EQ(differential.keys()[0].callsSeen, 2u);
    EXPECT_EQ(differential.keys()[0].match, 1u);

    dispatcher().pushSuppression(key);
    EXPECT_FALSE(dispatcher().invoke(key));
    dispatcher().popSuppression();
}

TEST_F(NativeDispatchTest, RunnersForHostCode) {
    // g: calls a service that yields, then v0 = 3.
    code(0x80010200, {addu(s0, ra, zero), jal(0x80010300), nop(), addiu(v0, zero, 3), jr(s0), nop()});
    platformHle().insert(0x80010300, [](Core* c) {
        psx::cpu::requestExecutionExit(*c, ExecutionExitReason::cooperativeYield);
    });
    psx::cpu::installNativeOverride(core(), 0x80010100, "f", countAndSetV0To42);
    core().regs.r[ra] = kParking;

    EXPECT_TRUE(psx::cpu::callOriginalOrPropagate(core(), 0x80010100));
    EXPECT_EQ(core().regs.r[v0], 1u);
    EXPECT_TRUE(psx::cpu::dispatchGuestOrPropagate(core(), 0x80010100, "test"));
    EXPECT_EQ(core().regs.r[v0], 42u);
    psx::cpu::callOriginalToReturn(core(), 0x80010100, budget(100), "test");
    EXPECT_EQ(core().regs.r[v0], 1u);

    EXPECT_FALSE(psx::cpu::dispatchGuestOrPropagate(core(), 0x80010200, "test"));
    ASSERT_NE(core().executionControl().pending(), nullptr);
    EXPECT_EQ(core().executionControl().pending()->reason, ExecutionExitReason::cooperativeYield);
    core().executionControl().consume(0, 0);
    EXPECT_DEATH(psx::cpu::dispatchGuestToReturn(core(), 0x80010200, budget(100), "the runner"),
                 "the runner required a completed guest call");

    // Until exit: the break at the parking address ends it.
    code(kParking, {break_()});
    const ExecutionResult untilExit = psx::cpu::dispatchGuestUntilExit(core(), 0x80010100 + 4, budget(100));
    EXPECT_EQ(untilExit.reason, ExecutionExitReason::hostService);
    EXPECT_EQ(untilExit.pc, kParking + 4);

    // A host function run as if the guest had called it at pc.
    gSeenHostEntries.clear();
    core().regs.r[ra] = 0x80010400;
    const ExecutionResult invoked = psx::cpu::invokeNativeFunction(core(), 0x80010500, recordEntry);
    EXPECT_EQ(invoked.pc, 0x80010400u);
    EXPECT_EQ(gSeenHostEntries, std::vector<std::uint32_t>{0x80010500});
}

// What a host service reached from guest code sees of the frames the runner that started the guest pushed:
// the dispatched-entry stack and the writer latch's call at the depth the latch had before the runner.
struct RunnerFrames {
    std::uint32_t entryDepth = 0;
    std::uint32_t entryTop = 0;
    bool latchPushed = false;
    psx::cpu::GuestWriterLatch::Call latchCall;
};
std::uint64_t gLatchBase = 0;
std::vector<RunnerFrames> gFrames;

void recordFrames(Core* core) {
    const psx::cpu::GuestWriterLatch& latch = core->guestWriterLatch;
    gFrames.push_back(
        {core->guestCallAttribution.depth(), core->guestCallAttribution.top(), latch.depth() > gLatchBase,
         latch.depth() > gLatchBase ? latch.entry(gLatchBase) : psx::cpu::GuestWriterLatch::Call{}});
}

TEST_F(NativeDispatchTest, EachRunnerPushesItsFramesAndRestoresThem) {
    // b and g each call a service that records the frames; g is overridden, so its body runs only as the
    // original. h is an override that records them itself. callOriginal pushes no entry, and the override
    // no latch call.
    constexpr std::uint32_t b = 0x80010200, g = 0x80010240, h = 0x80010180, service = 0x80010300,
                            site = 0x80010280;
    for (const std::uint32_t body : {b, g})
        code(body, {addu(s1, ra, zero), jal(service), nop(), jr(s1), nop()});
    code(h, {jr(ra), nop()});
    code(kParking, {break_()});
    platformHle().insert(service, recordFrames);
    const NativeKey gKey = psx::cpu::installNativeOverride(core(), g, "g", countAndSetV0To42);
    psx::cpu::installNativeOverride(core(), h, "h", recordFrames);
    using Run = std::function<ExecutionResult(Core&)>;
    struct Case {
        const char* name;
        Run run;
    };
    const Case cases[] = {
        {"dispatchGuest", [&](Core& c) { return psx::cpu::dispatchGuest(c, b, budget(1000), "t"); }},
        {"dispatchGuestUntilExit",
         [&](Core& c) { return psx::cpu::dispatchGuestUntilExit(c, b, budget(1000)); }},
        {"callOriginal", [&](Core& c) { return psx::cpu::callOriginal(c, gKey, budget(1000)); }},
        {"resumeOriginal",
         [&](Core& c) { return psx::cpu::resumeOriginal(c, gKey, g, kParking, budget(1000)); }},
        {"resumeGuestToReturn",
         [&](Core& c) {
             return psx::cpu::resumeGuestToReturn(c, {site, kParking}, b, budget(1000));
         }},
        {"override", [&](Core& c) { return psx::cpu::dispatchGuest(c, h, budget(1000), "t"); }},
    };
    const RunnerFrames expected[] = {
        {1, b, true, {b, kParking}},       {1, b, true, {b, 0}},
        {0, 0, true, {g, kParking}},       {1, g, true, {g, kParking}},
        {1, site, true, {site, kParking}}, {1, h, false, {}},
    };
    static_assert(std::size(cases) == std::size(expected));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        for (const std::uint32_t outerHostEntry : {0u, 0x80010044u}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (outerHostEntry != 0 ? " inside a host service" : ""));
            gFrames.clear();
            gCalls = 0;
            gLatchBase = core().guestWriterLatch.depth();
            core().regs.r[ra] = kParking;
            core().regs.pc = 0x80010040;
            core().activeHostEntry = outerHostEntry;
            const ExecutionResult result = c.run(core());
            core().activeHostEntry = 0;
            EXPECT_TRUE(result.reason == ExecutionExitReason::guestReturn ||
                        result.reason == ExecutionExitReason::hostService)
                << result.detail;
            ASSERT_EQ(gFrames.size(), 1u);
            EXPECT_EQ(gFrames[0].entryDepth, expected[i].entryDepth);
            EXPECT_EQ(gFrames[0].entryTop, expected[i].entryTop);
            EXPECT_EQ(gFrames[0].latchPushed, expected[i].latchPushed);
            EXPECT_EQ(gFrames[0].latchCall.entry, expected[i].latchCall.entry);
            EXPECT_EQ(gFrames[0].latchCall.returnAddress, expected[i].latchCall.returnAddress);
            EXPECT_EQ(gCalls, 0) << "g's override stays out of its own original body";
            EXPECT_EQ(core().guestCallAttribution.depth(), 0u);
            EXPECT_EQ(core().guestWriterLatch.depth(), gLatchBase);
            EXPECT_FALSE(dispatcher().suppressed(gKey));
            // A runner started by a host service leaves pc where that service had it.
            EXPECT_EQ(core().regs.pc, outerHostEntry != 0 ? 0x80010040u : result.pc);
        }
    }
}

TEST_F(NativeDispatchTest, KeyHashFollowsItsFormula) {
    const NativeKey key{{0x100000002ull, 0x300000004ull}, 0x80010100};
    const std::uint64_t w0 = 0x100000002ull;
    const std::uint64_t w1 = 0x300000004ull;
    const std::uint64_t expected =
        w0 ^ (w0 >> 32) ^ (std::uint64_t{0x80010100} << 2) ^ ((w1 ^ (w1 >> 32)) << 1);
    EXPECT_EQ(psx::cpu::NativeDispatcher::NativeKeyHash{}(key), expected);
}

TEST_F(NativeDispatchTest, TakePendingInterruptsPollsWithNoHostEntryActive) {
    // The poll declines while a host service runs; a handler that runs shows it was lifted for the poll.
    int handled = 0;
    Hle& hle = machine.game().hle;
    machine.interruptElement(0x80100000, machine.hostRoutine([&](Core& c) {
        ++handled;
        c.game->hle.I_STAT = 0;
        c.regs.pc = 0x80000080;
    }));
    hle.irqEnq(0, 0x80100000);
    hle.I_MASK = 1;
    core().activeHostEntry = 0x80010100;
    core().regs.pc = 0x80010100;
    psx::cpu::takePendingInterrupts(core());
    EXPECT_EQ(handled, 0);

    core().raiseInterrupt(kIrqVblank);
    psx::cpu::takePendingInterrupts(core());
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(core().activeHostEntry, 0x80010100u);
    EXPECT_EQ(core().regs.pc, 0x80010100u);
    EXPECT_EQ(core().pendingWorkWord() & psx::cpu::kPendingInterrupt, 0u);
    core().activeHostEntry = 0;
}

TEST(GuestCallAttribution, PushesBeyondTheCapacityOnlyCount) {
    psx::cpu::GuestCallAttribution stack;
    for (std::uint32_t i = 1; i <= 300; ++i)
        stack.push(i);
    EXPECT_EQ(stack.depth(), 300u);
    EXPECT_EQ(stack.top(), 256u);
    for (int i = 0; i < 50; ++i)
        stack.pop();
    EXPECT_EQ(stack.top(), 250u);
    for (int i = 0; i < 300; ++i)
        stack.pop();
    EXPECT_EQ(stack.depth(), 0u);
    EXPECT_EQ(stack.top(), 0u);
}

} // namespace
} // namespace zentrix::test
