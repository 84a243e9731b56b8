// The override differential over a guest function called from guest code: overrides that are correct,
// wrong in v0 or s0, that make an extra device write, that do not return or that run past the journal
// bound, and originals that do not return or call the BIOS, each judged as expected with the machine left
// in the original's results; the sampling rule; calls inside a shadow run; the report at arming and after
// the runs with its failure texts and the closing summary, a bound reached after a mismatch, an unwritable
// report; which overrides a selector picks; an exception from an override; arming from the settings.
#include "executor_fixture.h"

#include "cpu/override_differential.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "temp_dir.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrix::test {
namespace override_differential_cases {

using namespace mips;
using psx::cpu::DifferentialKeyStats;
using psx::cpu::DifferentialVerdict;
using psx::cpu::ExecutionExitReason;
using psx::cpu::OverrideDifferential;

// The guest routines sit 0x100 bytes apart, which leaves 64 instruction words for each of the
// caller and the function at kAdd. The longest replacement for kAdd used below has ten words, so
// rewriting it cannot run into kInner.
constexpr std::uint32_t kCaller = 0x80010000;
constexpr std::uint32_t kAdd = 0x80010100; // v0 = a0 + a1, stored at [a2], after reading I_MASK
constexpr std::uint32_t kInner = 0x80010200;
constexpr std::uint32_t kSettle = 0x80011000;
constexpr std::uint32_t kIMask = 0x1F801074;
// A RAM word well away from the guest code, so storing the sum does not change any instruction.
constexpr std::uint32_t kResult = 0x80100000;

// Mirrors the guest original step by step: one device read, the sum in v0, then the store through
// a2. The read's value is dropped, but the access itself must happen, because the ordered log of
// device accesses is part of what is compared.
void readMaskAndAdd(Core* core) {
    core->mem_r32(kIMask);
    core->regs.r[v0] = core->regs.r[a0] + core->regs.r[a1];
    core->mem_w32(core->regs.r[a2], core->regs.r[v0], psx::cpu::ExecutableWriteSource::native);
}
void correct(Core* core) {
    readMaskAndAdd(core);
}
// The increment comes after the store, so RAM still receives the right sum and v0 is the one thing
// that differs.
void wrongV0(Core* core) {
    readMaskAndAdd(core);
    core->regs.r[v0] += 1;
}
// s0 is callee-saved under O32, so a caller may rely on it. callAdd puts 0x50 there, which makes
// 0xBAD show up as a difference.
void wrongS0(Core* core) {
    readMaskAndAdd(core);
    core->regs.r[s0] = 0xBAD;
}
// Writes 0 over the 0x5 that SetUp left in I_MASK, so the verdict test would notice if this write
// got through to the device.
void extraWrite(Core* core) {
    readMaskAndAdd(core);
    core->mem_w32(kIMask, 0, psx::cpu::ExecutableWriteSource::native);
}
// The work is complete and correct before the exit is requested, so the way the call ends is the
// one difference left to find.
void noReturn(Core* core) {
    readMaskAndAdd(core);
    psx::cpu::requestExecutionExit(*core, ExecutionExitReason::cooperativeYield);
}
// The loop condition is inclusive: with the bound at 1048576 it asks for 1048577 reads, one more
// than the journal takes. It also leaves v0 and the result word alone, so a 5 found there
// afterwards has to come from the original.
void pastTheBound(Core* core) {
    for (std::uint64_t i = 0; i <= psx::cpu::kMaxSideEffectsPerCall; ++i) core->mem_r32(kIMask);
}
// Throws after the read and the store, so the exception leaves in the middle of a shadow run that
// already has a journaled effect and a changed RAM word.
void throws(Core* core) {
    readMaskAndAdd(core);
    throw std::runtime_error("override failed");
}
// An override receives nothing but the Core, so the run counters live at namespace scope. SetUp
// sets them back to zero, as the tests share them.
int gOverrideRuns = 0;
void counted(Core* core) {
    ++gOverrideRuns;
    readMaskAndAdd(core);
}
// Wrong in s0 on its first run, past the journal bound on every later one.
void wrongThenPastTheBound(Core* core) {
    // The post-increment makes the first run see 0 and every later run see a larger number. This
    // lines up with call numbers because a sampled call runs the override once; the original path
    // runs the guest words instead.
    if (gOverrideRuns++ == 0) {
        wrongS0(core);
        return;
    }
    pastTheBound(core);
}
int gInnerCalls = 0;
void inner(Core* core) {
    ++gInnerCalls;
    core->regs.r[v0] = 1;
}
// Calls the inner function as the guest original does.
void callsInner(Core* core) {
    // ra is among the compared registers, so the value from entry is kept across the nested
    // dispatch and put back before returning. Without that the inner call's return address would
    // be reported as a difference.
    const std::uint32_t ra0 = core->regs.r[ra];
    core->regs.r[ra] = kAdd + 8;
    psx::cpu::dispatchGuest(*core, kInner, psx::cpu::ExecutionBudget::currentTurn(*core), "test");
    core->regs.r[ra] = ra0;
    readMaskAndAdd(core);
}

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// comparison in the test that reads it.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets up a guest caller, a guest original at kAdd and an inner function, and gives the tests the
// means to arm the differential, make a call and read the report. Overrides are installed by each
// test, not here.
class OverrideDifferentialTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        gInnerCalls = 0;
        gOverrideRuns = 0;
        machine.game().hle.workAreaInit();
        // The caller: s1 keeps ra around the call of kAdd.
        code(kCaller, {addu(s1, ra, zero), jal(kAdd), nop(), addu(ra, s1, zero), jr(ra), nop()});
        // The device address is built in two parts: lui puts 0x1F800000 in t0 and the load adds
        // 0x1074, giving 0x1F801074. The word after jr is its delay slot, which runs before
        // control reaches the caller.
        original({lui(t0, 0x1F80), lw(t1, 0x1074, t0), addu(v0, a0, a1), sw(v0, 0, a2), jr(ra), nop()});
        code(kInner, {addiu(v0, zero, 1), jr(ra), nop()});
        // A non-zero mask makes an unwanted write of 0 visible, and it is also the value that the
        // bound message quotes for the refused read.
        core().mem_w32(kIMask, 0x5, psx::cpu::ExecutableWriteSource::mapped_store);
        // Whatever work the fresh machine has pending is serviced before the differential is armed.
        code(kSettle, {jr(ra), nop()});
        core().regs.r[ra] = kParking;
        psx::cpu::dispatchGuest(core(), kSettle, budget(1000), "settle");
    }

    // Replaces the guest words at kAdd. Called again from a test, it overwrites the default
    // version from its first word on.
    void original(std::initializer_list<std::uint32_t> words) { code(kAdd, words); }

    // Arming writes a first report at once, before any call is made. The dispatcher takes
    // ownership of the differential, so the returned reference must not be used after disarm or
    // after another one is attached.
    OverrideDifferential& arm(std::string_view selectors, std::int64_t first = 16, std::int64_t every = 64) {
        auto owned = std::make_unique<OverrideDifferential>(
            core(), psx::cpu::overrideDifferentialConfigFrom(selectors, first, every, 8192, reportPath()));
        OverrideDifferential& differential = *owned;
        core().nativeDispatcher().attachDifferential(std::move(owned));
        return differential;
    }
    // Detaching ends the differential, and that is when the final report and the closing summary
    // are produced. Tests that check either must call this first.
    void disarm() { core().nativeDispatcher().attachDifferential(nullptr); }

    // One call of kAdd from guest code with a0 = 2, a1 = 3 and s0 = 0x50.
    psx::cpu::ExecutionResult callAdd() {
        core().regs.r[a0] = 2;
        core().regs.r[a1] = 3;
        core().regs.r[a2] = kResult;
        core().regs.r[s0] = 0x50;
        core().regs.r[ra] = kParking;
        // Starts at the caller, not at kAdd, so the override is reached through a guest jal as in
        // a running game. A normal end comes back to kParking and is reported as guestReturn.
        return psx::cpu::dispatchGuest(core(), kCaller, budget(1u << 26), "differential test");
    }

    std::string reportPath() const { return (dir / "report.json").string(); }
    std::string report() const { return readFile(dir / "report.json"); }

    TempDir dir{"override-differential"};
};

// One override paired with one form of the original, and the verdict the pair must get. At most
// one of the two flags is set in the table; with neither, the default original from SetUp stays in
// place.
struct VerdictCase {
    const char* name;
    psx::cpu::NativeFunction override;
    bool breakingOriginal; // the original stops at a `break`
    bool biosOriginal;     // the original calls strlen through the A0 vector
    DifferentialVerdict verdict;
    const char* text; // the first difference's what, or the incomparable reason's start
};

// The name becomes part of the test's full name, where googletest accepts letters and digits but
// no spaces, so the table uses joined words.
std::string verdictCaseName(const testing::TestParamInfo<VerdictCase>& info) {
    return info.param.name;
}

class OverrideDifferentialVerdictTest : public OverrideDifferentialTest,
                                        public testing::WithParamInterface<VerdictCase> {};

TEST_P(OverrideDifferentialVerdictTest, JudgesTheCallAndLeavesTheOriginalsResults) {
    const VerdictCase& c = GetParam();
    // The break is the third word, reached after the device read but before v0 and the result word
    // are set, so this original has no results to compare.
    if (c.breakingOriginal) original({lui(t0, 0x1F80), lw(t1, 0x1074, t0), break_(0), jr(ra), nop()});
    // t2 keeps the return address because the jal to the BIOS vector overwrites ra. The function
    // still ends with 5 in v0 and at [a2], the same as the override, so the verdict rests on the
    // BIOS call and not on differing results.
    if (c.biosOriginal)
        original({addu(t2, ra, zero), addiu(t1, zero, 0x1B), jal(0xA0), nop(), addu(ra, t2, zero),
                  addiu(v0, zero, 5), sw(v0, 0, a2), jr(ra), nop()});
    psx::cpu::installNativeOverride(core(), kAdd, "add", c.override);
    OverrideDifferential& differential = arm("add");
    // Clears the word so that the 5 expected later must have been stored by this call.
    core().mem_w32(kResult, 0, psx::cpu::ExecutableWriteSource::mapped_store);

    const psx::cpu::ExecutionResult result = callAdd();
    ASSERT_EQ(differential.keys().size(), 1u);
    const DifferentialKeyStats& stats = differential.keys()[0];
    EXPECT_EQ(stats.sampled, 1u);
    EXPECT_EQ(stats.lastVerdict, std::optional<DifferentialVerdict>(c.verdict));
    // The shadow run must be closed and its journal detached whatever the verdict, otherwise later
    // device accesses would still be treated as part of this call.
    EXPECT_FALSE(differential.busy());
    EXPECT_EQ(core().sideEffectJournal, nullptr);
    EXPECT_EQ(core().mem_r32(kIMask), 0x5u) << "no override write reached the device";

    // The original's exit passes through the guest caller to the host, so the call never returns
    // to kParking. The register and RAM checks further down do not apply, since the sum was never
    // computed.
    if (c.breakingOriginal) {
        EXPECT_EQ(result.reason, ExecutionExitReason::hostService);
        ASSERT_EQ(stats.incomparableByReason.size(), 1u);
        EXPECT_EQ(stats.incomparableByReason.begin()->first.rfind(c.text, 0), 0u)
            << stats.incomparableByReason.begin()->first;
        return;
    }
    // This holds for the override that asks for a cooperative yield too: its exit belongs to the
    // shadow run and must not end the real call.
    ASSERT_EQ(result.reason, ExecutionExitReason::guestReturn) << result.detail;
    // 2 + 3 from the original. The override that leaves v0 at 6 and the one that never sets it
    // must both end here with 5.
    EXPECT_EQ(core().regs.r[v0], 5u);
    EXPECT_EQ(machine.ramWord(kResult), 5u);
    EXPECT_EQ(core().regs.r[s0], 0x50u);
    if (c.verdict == DifferentialVerdict::incomparable) {
        ASSERT_EQ(stats.incomparableByReason.size(), 1u);
        // rfind with position 0 tests for a prefix, so the table can leave out the address that
        // ends the reason.
        EXPECT_EQ(stats.incomparableByReason.begin()->first.rfind(c.text, 0), 0u)
            << stats.incomparableByReason.begin()->first;
    } else if (c.verdict == DifferentialVerdict::mismatch && stats.journalBoundFaults == 0) {
        // A call stopped at the bound is counted as a mismatch too but has no first difference,
        // which is why the condition above leaves it out.
        ASSERT_TRUE(stats.firstMismatch);
        ASSERT_TRUE(stats.firstMismatch->outcome.firstDifference);
        EXPECT_EQ(stats.firstMismatch->outcome.firstDifference->what, c.text);
        EXPECT_EQ(stats.firstMismatch->call, 1u);
    }
}

// Effects are numbered from 0. In the extra-write case both logs begin with the I_MASK read as #0,
// so the first difference is #1, present in the native log alone. The text is not checked for a
// match or for the bound case, hence the empty strings.
const VerdictCase kVerdictCases[] = {
    {"Correct", correct, false, false, DifferentialVerdict::match, ""},
    {"WrongV0", wrongV0, false, false, DifferentialVerdict::mismatch, "register v0"},
    {"WrongS0", wrongS0, false, false, DifferentialVerdict::mismatch, "register s0"},
    {"ExtraDeviceWrite", extraWrite, false, false, DifferentialVerdict::mismatch,
     "side effect #1 (logs of 1 and 2 effects)"},
    {"DoesNotReturn", noReturn, false, false, DifferentialVerdict::mismatch, "exit"},
    {"PastTheBound", pastTheBound, false, false, DifferentialVerdict::mismatch, ""},
    {"OriginalDoesNotReturn", correct, true, false, DifferentialVerdict::incomparable,
     "original did not return: host-service at 0x"},
    {"OriginalCallsTheBios", correct, false, true, DifferentialVerdict::incomparable,
     "original path performed bios-call @0x"},
};

INSTANTIATE_TEST_SUITE_P(Overrides, OverrideDifferentialVerdictTest, testing::ValuesIn(kVerdictCases),
                         verdictCaseName);

TEST_F(OverrideDifferentialTest, ABoundFaultIsCountedAndKeepsItsCall) {
    psx::cpu::installNativeOverride(core(), kAdd, "add", pastTheBound);
    OverrideDifferential& differential = arm("add");
    callAdd();
    const DifferentialKeyStats& stats = differential.keys()[0];
    EXPECT_EQ(stats.journalBoundFaults, 1u);
    ASSERT_TRUE(stats.firstJournalBound);
    EXPECT_EQ(stats.firstJournalBound->call, 1u);
    EXPECT_TRUE(stats.firstJournalBound->violation.stopped);
    EXPECT_EQ(stats.firstJournalBound->violation.path, psx::cpu::SideEffectMode::native);
    EXPECT_EQ(stats.mismatch, 1u);
    EXPECT_EQ(core().regs.r[v0], 5u);
    // The first mismatch was the bound outcome, which has no first difference to show.
    ASSERT_TRUE(stats.firstMismatch);
    EXPECT_FALSE(stats.firstMismatch->outcome.firstDifference);
    // The differential is still attached here, so the report on disk must have been rewritten
    // during the run and not just at the end.
    const std::string text = report();
    EXPECT_NE(text.find("\"first_journal_bound\": {\"call\": 1, \"path\": \"native\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"first_mismatch\": null}"), std::string::npos) << text;
}

TEST_F(OverrideDifferentialTest, SamplingFollowsFirstAndEvery) {
    struct Case {
        std::int64_t first, every;
        int calls;
        std::uint64_t sampled;
    };
    // With 16/64, the 200 calls give 16 + 3 = 19 samples: calls 1 to 16, then the multiples 64,
    // 128 and 192. Counting each 64 from call 16 would give 80 and 144, so 18. An interval of 1
    // samples every call, and an interval of 0 samples nothing after the first ones.
    const Case cases[] = {{16, 64, 200, 19}, {0, 1, 10, 10}, {5, 0, 10, 5}};
    psx::cpu::installNativeOverride(core(), kAdd, "add", correct);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "/" << c.every);
        OverrideDifferential& differential = arm("add", c.first, c.every);
        const psx::cpu::NativeKey key{image, kAdd};
        for (int i = 0; i < c.calls; ++i) {
            core().regs.r[a0] = 2;
            core().regs.r[a1] = 3;
            core().regs.r[a2] = kResult;
            core().regs.r[ra] = kParking;
            // Calls the override by its key without the guest caller, so the arguments and ra have
            // to be set by hand. The assertion checks that the dispatcher did find and run
            // something for the key.
            ASSERT_TRUE(core().nativeDispatcher().invoke(key));
        }
        ASSERT_EQ(differential.keys().size(), 1u);
        // A call that is not sampled still counts as seen, but it gets no verdict, so matches
        // equal samples here and not calls.
        EXPECT_EQ(differential.keys()[0].callsSeen, static_cast<std::uint64_t>(c.calls));
        EXPECT_EQ(differential.keys()[0].sampled, c.sampled);
        EXPECT_EQ(differential.keys()[0].match, c.sampled);
        // The next case needs fresh counters, and they belong to the differential. The installed
        // override stays in the dispatcher and is used again.
        disarm();
    }
}

TEST_F(OverrideDifferentialTest, CallsInsideAShadowRunAreNotCounted) {
    // The original calls the inner function, which has an override of its own; both are selected.
    original({addu(t2, ra, zero), jal(kInner), nop(), addu(ra, t2, zero), lui(t0, 0x1F80), lw(t1, 0x1074, t0),
              addu(v0, a0, a1), sw(v0, 0, a2), jr(ra), nop()});
    psx::cpu::installNativeOverride(core(), kAdd, "add", callsInner);
    psx::cpu::installNativeOverride(core(), kInner, "inner", inner);
    // First 1 and interval 0 sample just the first counted call of each key.
    OverrideDifferential& differential = arm("add inner", 1, 0);
    callAdd();
    ASSERT_EQ(differential.keys().size(), 1u) << "the inner calls were made during the shadow run";
    EXPECT_EQ(differential.keys()[0].match, 1u) << psx::cpu::outcomeDetail(differential.keys()[0].firstMismatch
                                                                             ? differential.keys()[0].firstMismatch->outcome
                                                                             : psx::cpu::DifferentialOutcome{});
    // The original path runs the guest words of kAdd, but its jal to kInner still lands in the
    // installed override. That is one count there and one from callsInner.
    EXPECT_EQ(gInnerCalls, 2) << "once in each path";

    // The same function called outside a shadow run gets its own entry. Its call count of 1 shows
    // that the two nested calls were not added later.
    core().regs.r[ra] = kParking;
    psx::cpu::dispatchGuest(core(), kInner, budget(1000), "test");
    ASSERT_EQ(differential.keys().size(), 2u);
    EXPECT_EQ(differential.keys()[1].name, "inner");
    EXPECT_EQ(differential.keys()[1].callsSeen, 1u);
}

TEST_F(OverrideDifferentialTest, AnExceptionFromAnOverrideLeavesTheShadowRunAndReachesTheCaller) {
    psx::cpu::installNativeOverride(core(), kAdd, "add", throws);
    OverrideDifferential& differential = arm("add");
    // The exception passes through the shadow run and the guest dispatch to the test. The checks
    // after it confirm that the journal was detached on the way out, without which the next call
    // would start in a run already marked busy.
    EXPECT_THROW(callAdd(), std::runtime_error);
    EXPECT_FALSE(differential.busy());
    EXPECT_EQ(core().sideEffectJournal, nullptr);
    EXPECT_EQ(differential.keys()[0].sampled, 1u);
    // The differential goes on working afterwards.
    core().nativeDispatcher().remove({image, kAdd});
    psx::cpu::installNativeOverride(core(), kAdd, "add", correct);
    EXPECT_EQ(callAdd().reason, ExecutionExitReason::guestReturn);
    // The new override has the same image and address, so its call goes to the existing entry
    // instead of opening a second one.
    EXPECT_EQ(differential.keys()[0].match, 1u);
}

// The report before any call. Each selector is already listed as a failure for having sampled
// nothing, so a run that stops early leaves a report that cannot pass for a good one.
std::string goldenAtArming() {
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    return R"json({
  "schema": "zentrix.override-differential/1",
  "complete": false,
  "compared": "MIPS O32 results and callee-saved registers (v0 v1 s0-s7 gp sp s8 ra; v0 v1 not for an override registered as NativeReturn::Void), the continuation pc, COP0 status, all 64 GTE registers, every main-RAM and scratchpad byte outside the dead-stack window below the entry sp, and the ordered log of device accesses and host services made through Core's memory API and guest dispatch",
  "not_observed": "device or host state that a native override changes by calling a device model directly instead of through Core's memory interface, and the caller-saved registers (at, a0-a3, t0-t9, k0, k1, hi and lo)",
  "config": {"first_calls": 16, "every_kth": 64, "dead_stack_bytes": 8192},
  "selectors": [
    {"selector": "add", "address": null, "keys_matched": 0, "sampled": 0},
    {"selector": "0x80010200", "address": "0x80010200", "keys_matched": 0, "sampled": 0}
  ],
  "keys": [],
  "failures": [
    "selector 'add' sampled 0 calls (0 installed override(s) matched it and were called)",
    "selector '0x80010200' sampled 0 calls (0 installed override(s) matched it and were called)"
  ]
}
)json";
}

// Follows one differential from arming to detaching, with a selector by name and one by address,
// and compares the report as whole text. Any change to a field, its order or the spacing therefore
// needs both expected texts updated.
TEST_F(OverrideDifferentialTest, ReportsAtArmingAndAfterTheRuns) {
    LogCapture log;
    psx::cpu::installNativeOverride(core(), kAdd, "add", wrongS0);
    psx::cpu::installNativeOverride(core(), kInner, "inner", inner);
    // The inner original breaks, so every sampled call of it is incomparable.
    code(kInner, {break_(0), jr(ra), nop()});
    arm("add 0x80010200");
    EXPECT_EQ(report(), goldenAtArming());
    EXPECT_TRUE(log.contains("ARMED for 2 selector(s) [add, 0x80010200]: sampling the first 16 call(s) of each "
                             "override and every 64th after; report " + reportPath()));

    // The first call moves the verdict from none to mismatch and logs a line. The second repeats
    // the verdict, so it adds to the counts without logging another.
    callAdd();
    callAdd();
    EXPECT_EQ(log.count("add @0x80010100 call 1 (sample 1): verdict none -> mismatch — first difference register "
                        "s0: original 0x00000050 native 0x00000BAD (1 register(s), 0 memory range(s) / 0 byte(s) "
                        "differ)"),
              1u);
    EXPECT_EQ(log.count("verdict mismatch -> mismatch"), 0u) << "the same verdict logs no second info line";
    core().regs.r[ra] = kParking;
    psx::cpu::dispatchGuest(core(), kInner, budget(1000), "test");
    disarm();

    // The image number and generation come from the fixture, so they are spliced into the expected
    // text at run time.
    const std::string img = std::to_string(image.image);
    const std::string gen = std::to_string(image.generation);
    // Each sampled add call journals one effect, the I_MASK read; the store to RAM is compared as
    // memory and is not in the log. Both calls tie at 1 and the first one keeps the place, hence
    // call number 1. The inner original breaks before any access, so its largest stays 0.
    const std::string expected = std::string(R"json({
  "schema": "zentrix.override-differential/1",
  "complete": true,
  "compared": "MIPS O32 results and callee-saved registers (v0 v1 s0-s7 gp sp s8 ra; v0 v1 not for an override registered as NativeReturn::Void), the continuation pc, COP0 status, all 64 GTE registers, every main-RAM and scratchpad byte outside the dead-stack window below the entry sp, and the ordered log of device accesses and host services made through Core's memory API and guest dispatch",
  "not_observed": "device or host state that a native override changes by calling a device model directly instead of through Core's memory interface, and the caller-saved registers (at, a0-a3, t0-t9, k0, k1, hi and lo)",
  "config": {"first_calls": 16, "every_kth": 64, "dead_stack_bytes": 8192},
  "selectors": [
    {"selector": "add", "address": null, "keys_matched": 1, "sampled": 2},
    {"selector": "0x80010200", "address": "0x80010200", "keys_matched": 1, "sampled": 1}
  ],
  "keys": [
    {"name": "add", "address": "0x80010100", "image_id": )json") + img + R"json(, "image_generation": )json" + gen +
                                 R"json(, "calls_seen": 2, "sampled": 2, "match": 0, "mismatch": 2, "incomparable": 0, "incomparable_by_reason": {}, "dead_stack_bytes_ignored": 0, "restored_ranges": 1, "largest_sampled_call_effects": 1, "largest_sampled_call_number": 1, "effects_bound": 1048576, "journal_bound_faults": 0, "first_journal_bound": null, "first_mismatch": {"call": 1, "what": "register s0", "original": "0x00000050", "native": "0x00000BAD", "registers_differing": 1, "memory_ranges_differing": 0, "memory_bytes_differing": 0}},
    {"name": "inner", "address": "0x80010200", "image_id": )json" + img + R"json(, "image_generation": )json" + gen +
                                 R"json(, "calls_seen": 1, "sampled": 1, "match": 0, "mismatch": 0, "incomparable": 1, "incomparable_by_reason": {"original did not return: host-service at 0x80010204": 1}, "dead_stack_bytes_ignored": 0, "restored_ranges": 0, "largest_sampled_call_effects": 0, "largest_sampled_call_number": 0, "effects_bound": 1048576, "journal_bound_faults": 0, "first_journal_bound": null, "first_mismatch": null}
  ],
  "failures": [
    "selector '0x80010200' sampled 1 call(s) and every one was incomparable",
    "add @0x80010100: 2 of 2 sampled call(s) mismatched"
  ]
}
)json";
    EXPECT_EQ(report(), expected);
    const std::string summary[] = {
        "summary add @0x80010100: 2 call(s) seen, 2 sampled: 0 match, 2 mismatch, 0 incomparable",
        "summary add @0x80010100: largest sampled call journaled 1 effect(s) (call 1 of 2 sampled) against the "
        "1048576-effect per-call bound; 0 call(s) reached the bound",
        "summary inner @0x80010200: 1 call(s) seen, 1 sampled: 0 match, 0 mismatch, 1 incomparable — original did "
        "not return: host-service at 0x80010204 x1",
        "FAILED: selector '0x80010200' sampled 1 call(s) and every one was incomparable",
        "FAILED: add @0x80010100: 2 of 2 sampled call(s) mismatched",
        "summary: 2 selector(s), 2 override key(s) called, 2 failure(s); report " + std::string(reportPath()),
    };
    // Checks that each line is present, not the order in which they were logged.
    for (const std::string& line : summary) EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(OverrideDifferentialTest, AnUnwritableReportIsLoggedAndAKeyWithNothingSampledIsNotMeasured) {
    // The report's directory would have to be made inside a plain file.
    { std::ofstream(dir / "file") << "x"; }
    LogCapture log;
    psx::cpu::installNativeOverride(core(), kAdd, "add", correct);
    // Built by hand because arm fixes the report path. First 0 with interval 2 would sample calls
    // 2, 4 and so on, so the single call made here is seen but not compared.
    auto owned = std::make_unique<OverrideDifferential>(
        core(), psx::cpu::overrideDifferentialConfigFrom("add", 0, 2, 8192, (dir / "file" / "report.json").string()));
    OverrideDifferential& differential = *owned;
    core().nativeDispatcher().attachDifferential(std::move(owned));
    const std::string writeError =
        "could not write the report: cannot create the directory for '" + (dir / "file" / "report.json").string() + "'";
    EXPECT_EQ(log.count(writeError), 1u);
    // Call 1 is not sampled (first 0, every 2); the game goes on.
    EXPECT_EQ(callAdd().reason, ExecutionExitReason::guestReturn);
    EXPECT_EQ(core().regs.r[v0], 5u);
    EXPECT_EQ(differential.keys()[0].sampled, 0u);
    disarm();
    // One failed write at arming and one at detaching. A report that cannot be written stops
    // neither the game nor the closing summary.
    EXPECT_EQ(log.count(writeError), 2u);
    EXPECT_TRUE(log.contains("summary add @0x80010100: largest sampled call journaled 0 effect(s) (call 0 of 0 "
                             "sampled) against the 1048576-effect per-call bound; 0 call(s) reached the bound — NOT "
                             "MEASURED, 0 call(s) were sampled"));
    // The selector did match an installed override that was called, yet it still fails, because
    // nothing was sampled.
    EXPECT_TRUE(log.contains("FAILED: selector 'add' sampled 0 calls (1 installed override(s) matched it and were "
                             "called)"));
}

TEST(OverrideDifferentialSelectors, AnAddressMatchesInEveryImageAndANameOnlyWhole) {
    const psx::cpu::OverrideDifferentialConfig config =
        psx::cpu::overrideDifferentialConfigFrom("0x80010100 add", 16, 64, 8192, "report.json");
    // Selectors are split at the space and keep the order of the text, so index 0 is the address
    // and index 1 the name.
    ASSERT_EQ(config.selectors.size(), 2u);
    const psx::cpu::DifferentialSelector& addressSelector = config.selectors[0];
    const psx::cpu::DifferentialSelector& nameSelector = config.selectors[1];
    struct Case {
        psx::cpu::NativeKey key;
        const char* name;
        bool byAddress, byName;
    };
    // The last three rows use another address, so a match could come from the name alone: a longer
    // name, a shorter one and one in other case must all be refused.
    const Case cases[] = {
        {{{1, 1}, kAdd}, "add", true, true},
        {{{7, 3}, kAdd}, "other", true, false},   // another image, another name
        {{{1, 1}, kAdd + 4}, "add", false, true}, // the name selector ignores the address
        {{{1, 1}, kInner}, "add2", false, false},
        {{{1, 1}, kInner}, "ad", false, false},
        {{{1, 1}, kInner}, "ADD", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " @" << std::hex << c.key.address << " image " << c.key.image.image);
        EXPECT_EQ(psx::cpu::selectorMatches(addressSelector, c.key, c.name), c.byAddress);
        EXPECT_EQ(psx::cpu::selectorMatches(nameSelector, c.key, c.name), c.byName);
    }
}

TEST_F(OverrideDifferentialTest, AnAddressSelectorIsListedInUpperCaseWhateverItsText) {
    // No override is installed; the report written at arming is enough. The selector keeps the
    // text as typed, while the address is printed from the parsed number.
    arm("0x8001abcd");
    EXPECT_NE(report().find(R"({"selector": "0x8001abcd", "address": "0x8001ABCD", "keys_matched": 0, "sampled": 0})"),
              std::string::npos)
        << report();
}

TEST_F(OverrideDifferentialTest, AnOriginalThatExitsAnswersItsResultUnchangedAndTheOverrideDoesNotRun) {
    original({lui(t0, 0x1F80), lw(t1, 0x1074, t0), break_(0), jr(ra), nop()});
    const psx::cpu::NativeKey key = psx::cpu::installNativeOverride(core(), kAdd, "add", counted);
    OverrideDifferential& differential = arm("add");
    core().regs.r[ra] = kParking;
    // Invoking the key directly gives the test the dispatcher's own result, without the guest
    // caller in between.
    const std::optional<psx::cpu::ExecutionResult> result = core().nativeDispatcher().invoke(key);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, ExecutionExitReason::hostService);
    // The break is the third word, at kAdd + 8, and the reported pc is the one after it:
    // 0x8001010C.
    EXPECT_EQ(result->pc, kAdd + 12);
    EXPECT_NE(result->cycles, 0u) << "the exit's cycles are kept";
    // The original runs first, and once it has failed to return there is nothing to compare, so
    // the override is left out.
    EXPECT_EQ(gOverrideRuns, 0);
    EXPECT_EQ(differential.keys()[0].incomparable, 1u);
}

TEST_F(OverrideDifferentialTest, ALaterCallAtTheBoundIsReportedWithItsOwnCallNumber) {
    psx::cpu::installNativeOverride(core(), kAdd, "add", wrongThenPastTheBound);
    arm("add");
    callAdd();
    callAdd(); // a mismatch again: the report is next written at the end
    disarm();
    // The override asks for 1048577 reads: 1048576 are journaled and the last is refused, which
    // gives the one further effect in the text. The value 0x00000005 is the mask set in SetUp.
    const std::string bound =
        "native path reached the 1048576-effect per-call side-effect journal bound at device-read 32-bit "
        "@0x1F801074 = 0x00000005 after 1048576 journaled effect(s); 1 further effect(s) were refused and are NOT "
        "in the log; the call was stopped and the run continues from the original. A call that reaches this "
        "bound is a gate failure, not a comparison";
    const std::string text = report();
    EXPECT_NE(text.find("\"first_journal_bound\": {\"call\": 2, \"path\": \"native\", \"bound\": 1048576, "
                        "\"effects_journaled\": 1048576, \"effects_refused\": 1, \"stopped_call\": true, "
                        "\"offending\": \"device-read 32-bit @0x1F801074 = 0x00000005\"}"),
              std::string::npos)
        << text;
    // Call 1 keeps its place as the first mismatch, although call 2 at the bound counts as a
    // mismatch as well.
    EXPECT_NE(text.find("\"first_mismatch\": {\"call\": 1, \"what\": \"register s0\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"add @0x80010100: 1 of 2 sampled call(s) reached the 1048576-effect per-call journal bound; "
                        "first at call 2: " + bound + "\""),
              std::string::npos)
        << text;
}

TEST_F(OverrideDifferentialTest, TheCoreArmsFromTheSettings) {
    struct Case {
        const char* selectors;
        const char* first;
        const char* line; // null: nothing logged on the channel
        bool armed;
    };
    const std::string path = reportPath();
    // Text starting with 0x is taken as an address, so a bad one is refused and not tried as a
    // name. An empty selector list means the feature is off, which must pass without a log line.
    const Case cases[] = {
        {"add", "16", "ARMED for 1 selector(s) [add]", true},
        {"0xzz", "16", "REFUSED, not armed: selector '0xzz' starts with 0x but is not a 32-bit hex address", false},
        {"", "16", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selectors);
        CvarOverride selectors("ZENTRIX_OVERRIDE_DIFF", c.selectors);
        CvarOverride first("ZENTRIX_OVERRIDE_DIFF_FIRST", c.first);
        // Sends the report into the test's own directory, since the machine built below writes one
        // as soon as it is armed.
        CvarOverride report("ZENTRIX_OVERRIDE_DIFF_REPORT", path);
        LogCapture log;
        // The settings are read while the machine is constructed, so the overrides and the log
        // capture must exist before it. Leaving the scope destroys the machine first, while the
        // report path setting and the capture are still in force.
        GuestMachine armed;
        EXPECT_EQ(armed.core().nativeDispatcher().differential() != nullptr, c.armed);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line));
        } else {
            EXPECT_FALSE(log.contains("override-diff"));
        }
    }
}

} // namespace override_differential_cases
} // namespace zentrix::test
