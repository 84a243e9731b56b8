// The music stream's state-7 transaction: the XA/BGM dispatcher run in a coroutine across four fields, the
// handler's Setmode through the CdControl boundary, and its refusals.
#include "media_fixture.h"

#include "media/cd_control_boundary.h"
#include "media/cd_controller.h"
#include "media/music_cd.h"
#include "media/music_stream.h"
#include "execution/bios_threads.h"
#include "media/movie_cleanup.h"
#include "runtime/title_state.h"
#include "widescreen/widescreen_controller.h"

#include "psx/platform/blob_codec.h"

#include "cpu/native_dispatch.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace zentrix::test::media {
namespace {

using namespace psx::cpu;
using StreamState = kr::music_stream::State;
namespace music_cd = kr::music_cd;

// The return address the frame driver's call leaves in ra. A finished transaction must show it
// again, although the handler and the dispatcher changed ra in between.
constexpr std::uint32_t kDispatcherReturn = 0x800120C8;

// The override and the yield service are plain function pointers and cannot carry a state, so they
// find the fixture's stream here. The fixture owns it; this pointer must be cleared when the
// stream goes.
StreamState* g_stream = nullptr;
// When nonzero, replaces ra just before the yield, so that a test can present a wait from the
// wrong call edge.
std::uint32_t g_forcedYieldRa = 0;
int g_guestDispatches = 0;

unsigned streamSuperMustNotRun(Core*) {
    ADD_FAILURE() << "the game's own CdControl ran";
    return 0;
}
void streamPolicyMustNotRun(Core*, kr::cd_control_boundary::Super, bool) {
    ADD_FAILURE() << "the policy behind the boundary ran";
}
// The game's CdControl as its override routes the handler's Setmode.
void boundaryControl(Core* core) {
    kr::cd_control_boundary::control(core, streamSuperMustNotRun, streamPolicyMustNotRun, kr::cd_controller::setMode);
}
// Reached from inside the handler. The call suspends the transaction, and control comes back here
// when a later field resumes it.
void yieldThroughState(Core* core) {
    if (g_forcedYieldRa != 0) core->regs.r[kRa] = g_forcedYieldRa;
    g_stream->yieldFields();
}
void yieldMustNotRun(Core*) {
    ADD_FAILURE() << "the handler waited for fields";
}
// Takes the place of guest code at the handler's entry: the stock library answers CdSync, the
// boundary takes the Setmode, and the wait goes to the stream.
void stateSevenHandler(Core* core) {
    kr::music_stream::setMode(core, stockSync, boundaryControl, yieldThroughState);
}
// The frame driver's guest call of the XA/BGM dispatcher.
void runGuestRoutine(Core* core, unsigned entry) {
    // A field that resumes a waiting transaction does not come through here, so the count stays at
    // 1 across the four fields of one transaction.
    ++g_guestDispatches;
    core->regs.r[kRa] = kDispatcherReturn;
    dispatchGuestToReturn(*core, entry, ExecutionBudget{1u << 30, 1u << 30}, "music stream test dispatcher");
}

class MusicStreamTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        using namespace mips;
        // The XA/BGM dispatcher stand-in calls the state-7 handler.
        code(kr::music_stream::kDispatcherEntry,
             {addiu(sp, sp, -24), sw(ra, 20, sp), jal(kr::music_stream::kHandlerEntry), nop(), lw(ra, 20, sp),
              addiu(sp, sp, 24), jr(ra), nop()});
        installNativeOverride(core(), kr::music_stream::kHandlerEntry, "music_stream::setMode", stateSevenHandler);
        stream = std::make_unique<StreamState>(core());
        g_stream = stream.get();
        g_forcedYieldRa = 0;
        g_guestDispatches = 0;
    }
    void TearDown() override {
        // The stream goes before the base fixture tears down, and g_stream is cleared so that no
        // callback can follow it afterwards.
        stream.reset();
        g_stream = nullptr;
        MediaTest::TearDown();
    }
    void machineState(std::uint32_t musicActive, std::uint32_t state) {
        setWord(music_cd::kMusicActive, musicActive);
        setWord(music_cd::kMachineState, state);
    }

    // Held by pointer so that a test can destroy the stream while a transaction still waits.
    std::unique_ptr<StreamState> stream;
};

TEST_F(MusicStreamTest, WithoutStreamingMusicTheDispatcherRunsDirectly) {
    // The game's dispatcher reaches no handler in these states: a stand-in that only returns.
    code(kr::music_stream::kDispatcherEntry, {mips::jr(mips::ra), mips::nop()});
    struct Case {
        std::uint32_t musicActive, state;
    };
    // A transaction needs both values, music active 2 and state 7. The first two rows each miss
    // one of them, and the last misses both.
    for (const Case c : {Case{1, 7}, Case{2, 5}, Case{0, 0}}) {
        SCOPED_TRACE(c.state);
        machineState(c.musicActive, c.state);
        g_guestDispatches = 0;
        EXPECT_TRUE(stream->dispatchBeforeObjectsB(runGuestRoutine));
        EXPECT_EQ(g_guestDispatches, 1);
        EXPECT_FALSE(stream->pending());
    }
}

TEST_F(MusicStreamTest, TheHandlerReachedOutsideATransactionIsRefusedAtItsWait) {
    machineState(1, 7);
    EXPECT_DEATH(stream->dispatchBeforeObjectsB(runGuestRoutine),
                 "XA/BGM field transaction refused: field yield ran outside the state-7 transaction");
}

TEST_F(MusicStreamTest, StateSevenSpansFourFieldsAndEndsInStateSix) {
    machineState(2, 7);
    game().cdController.mode = 0xA0;
    // Nonzero bytes, so that the zeros read after the first field prove the buffer was written
    // before the wait.
    for (std::uint32_t i = 0; i < 8; ++i) setByte(music_cd::kResultBuffer + i, 0x40 + i);
    const std::uint32_t mainSp = core().regs.r[kSp];

    // False means the transaction still waits and true means the dispatcher has returned. The
    // first call starts it, two more leave it waiting, and the fourth lets the handler finish and
    // store state 6.
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_TRUE(stream->pending());
    EXPECT_EQ(game().cdController.mode, 0xC8) << "the Setmode happens in the first field";
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(byteAt(music_cd::kResultBuffer + i), 0) << i;
    EXPECT_EQ(wordAt(music_cd::kMachineState), 7u);
    for (int field = 2; field <= 3; ++field) {
        EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine)) << field;
        EXPECT_TRUE(stream->pending());
        EXPECT_EQ(wordAt(music_cd::kMachineState), 7u);
    }
    EXPECT_TRUE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_FALSE(stream->pending());
    EXPECT_EQ(g_guestDispatches, 1);
    EXPECT_EQ(wordAt(music_cd::kMachineState), 6u);
    EXPECT_EQ(wordAt(music_cd::kError), 0u);
    EXPECT_EQ(reg(kV0), 1u);
    EXPECT_EQ(reg(kSp), mainSp);
    EXPECT_EQ(reg(kRa), kDispatcherReturn);

    // The next field finds state 6 and runs the dispatcher directly (a stand-in now that reaches no handler).
    code(kr::music_stream::kDispatcherEntry, {mips::jr(mips::ra), mips::nop()});
    EXPECT_TRUE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_EQ(g_guestDispatches, 2);
}

TEST_F(MusicStreamTest, WhileTheTransactionWaitsTheMainSideIsInsideNoNativeEntry) {
    machineState(2, 7);
    // The handler suspends while its native override is still active. If that mark stayed in the
    // core, the main side would go on as if it were inside the handler, so it must read 0 after
    // each switch.
    core().activeHostEntry = 0;
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_EQ(core().activeHostEntry, 0u) << "the handler's override stays on the transaction's side";
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_EQ(core().activeHostEntry, 0u);
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_TRUE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_EQ(core().activeHostEntry, 0u);
    EXPECT_EQ(wordAt(music_cd::kMachineState), 6u);
}

TEST_F(MusicStreamTest, AStatusWithTheErrorBitPublishedDuringTheWaitSetsTheStickyError) {
    machineState(2, 7);
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    // Written after the handler has cleared the buffer and while it waits. The error is found
    // because the handler reads the status again after its fields.
    setByte(music_cd::kResultBuffer, 0x10);
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_TRUE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    EXPECT_EQ(byteAt(music_cd::kError), 1);
    // The error is recorded beside the advance and does not hold it back: the state still goes
    // from 7 to 6.
    EXPECT_EQ(wordAt(music_cd::kMachineState), 6u);
}

TEST_F(MusicStreamTest, DestroyingTheStateWhileItWaitsDropsTheRestOfTheHandler) {
    // The cancel abandons the coroutine's frames without their destructors; none of them owns anything,
    // so the leak check at the end of the program finds nothing.
    machineState(2, 7);
    ASSERT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    stream.reset();
    g_stream = nullptr;
    // The store of state 6 comes after the wait, so a dropped transaction leaves 7 in place.
    EXPECT_EQ(wordAt(music_cd::kMachineState), 7u);
}

TEST_F(MusicStreamTest, NoStateIsSavedWhileTheTransactionWaitsAndARestoreEndsIt) {
    machineState(2, 7);
    kr::bios_threads::Service threads(core());
    kr::WidescreenController widescreen;
    kr::movie_cleanup::State movie(core(), [](Core&) {});
    kr::TitleState section(&threads, &widescreen, stream.get(), &movie);
    const std::uint32_t mainSp = core().regs.r[kSp];
    const std::uint32_t mainS0 = core().regs.r[kS0];
    ASSERT_FALSE(stream->dispatchBeforeObjectsB(runGuestRoutine));
    ASSERT_TRUE(stream->pending());
    // What a state captured now would hold: the machine's registers are the handler's, inside the
    // dispatcher's and the handler's frames, and only the rest of the transaction unwinds them. Restored
    // without the transaction, main would run on with this sp, s0 and ra for good.
    EXPECT_EQ(core().regs.r[kSp], mainSp - 24 - 32);
    // This is the return address of the handler's call to the field wait, the one edge at which
    // the stream accepts a yield.
    EXPECT_EQ(core().regs.r[kRa], 0x80016ED4u);
    EXPECT_EQ(core().regs.r[kS0], 0x80139554u);
    // Guards the check above it: had main's s0 held the same value already, the comparison would
    // prove nothing.
    EXPECT_NE(mainS0, 0x80139554u);

    psx::platform::BlobWriter writer;
    std::string error;
    // The refused save must write nothing. The same writer is used again for the save that
    // succeeds once the transaction is gone.
    EXPECT_FALSE(section.save(writer, error));
    EXPECT_EQ(error, "the music stream's switch to XA is still waiting for its fields");
    EXPECT_TRUE(writer.take().empty());

    // A restored state replaces the run: the rest of the handler never runs, and saving is possible again.
    section.restored(core());
    EXPECT_FALSE(stream->pending());
    EXPECT_EQ(wordAt(music_cd::kMachineState), 7u);
    error.clear();
    EXPECT_TRUE(section.save(writer, error)) << error;
}

TEST_F(MusicStreamTest, TheHandlerStopsAtARefusedSyncOrSetmode) {
    struct Case {
        const char* what;
        kr::music_stream::SyncService sync;
        kr::music_stream::ControlService control;
        std::uint32_t v0;
        std::uint64_t charged;
    };
    // In both rows the handler returns before its wait, so it can be called directly, without a
    // transaction. The later refusal costs more, 23 ticks against 14, because the handler has gone
    // on past CdSync to the Setmode.
    const Case cases[] = {
        {"CdSync not complete", syncAnsweringReady, boundaryControl, 0xC8, 14},
        {"Setmode refused", stockSync, controlRefusing, 0, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machineState(2, 7);
        core().regs.r[kRa] = kCallerReturn;
        // A marker in s0, which the handler uses for itself. It must be restored on the early
        // returns too, along with ra and sp.
        core().regs.r[kS0] = 0x5050;
        const std::uint64_t before = machine.ticks();
        kr::music_stream::setMode(&core(), c.sync, c.control, yieldMustNotRun);
        EXPECT_EQ(reg(kV0), c.v0);
        EXPECT_EQ(machine.ticks() - before, c.charged);
        EXPECT_EQ(wordAt(music_cd::kMachineState), 7u);
        EXPECT_EQ(reg(kRa), kCallerReturn);
        EXPECT_EQ(reg(kS0), 0x5050u);
        EXPECT_EQ(reg(kSp), kStackTop);
    }
}

TEST_F(MusicStreamTest, RefusesAYieldAtAnotherEdgeAndMissingServices) {
    machineState(2, 7);
    // One instruction before the accepted edge of 0x80016ED4, which shows that the address must
    // match exactly.
    g_forcedYieldRa = 0x80016ED0;
    EXPECT_DEATH(stream->dispatchBeforeObjectsB(runGuestRoutine),
                 "field yield return address is not the binary-authenticated 0x80016ED4 call edge");
    // The refused dispatch ran in a child process, so the parent's stream is still idle. Clearing
    // the forced address leaves the null dispatcher as the fault in the next check.
    g_forcedYieldRa = 0;
    EXPECT_DEATH(stream->dispatchBeforeObjectsB(nullptr), "XA/BGM field transaction refused: retained dispatcher is absent");
    // Each of these calls leaves out one thing and supplies the rest, so each message belongs to
    // the check it names.
    EXPECT_DEATH(kr::music_stream::setMode(nullptr, stockSync, boundaryControl, yieldMustNotRun),
                 "XA/BGM field transaction refused: Core is null");
    EXPECT_DEATH(kr::music_stream::setMode(&core(), stockSync, boundaryControl, nullptr),
                 "host field-yield owner is absent");
    EXPECT_DEATH(kr::music_stream::setMode(&core(), nullptr, boundaryControl, yieldMustNotRun),
                 "XA/BGM state 7 is missing retained CdSync body");
    EXPECT_DEATH(kr::music_stream::setMode(&core(), stockSync, nullptr, yieldMustNotRun),
                 "XA/BGM state 7 is missing retained CdControl body");
}

} // namespace
} // namespace zentrix::test::media
