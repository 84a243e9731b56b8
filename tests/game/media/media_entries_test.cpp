// The media overrides as the title registers them, on a machine over the title's own runtime: each entry
// reaches its state through the session and its guest calls through the title's guest-call service, save
// the CdSync entry, which runs the game's own CdSync past its override.
#include "kr_machine.h"

#include "media/movie_cleanup.h"
#include "media/music_cd.h"
#include "media/music_stream.h"
#include "media/startup_cd.h"
#include "media/stream_startup.h"

#include "execution/guest_execution.h"

#include <gtest/gtest.h>

namespace zentrix::test {
namespace {

using namespace mips;

constexpr std::uint32_t kEntriesCaller = 0x80012000;

class MediaEntriesTest : public ::testing::Test {
protected:
    void SetUp() override { machine.runtime().registerOverrides(machine.game()); }
    Core& core() { return machine.core(); }
    std::uint32_t word(std::uint32_t address) { return core().mem_r32(address); }
    void callGuest(std::uint32_t entry) {
        core().regs.r[ra] = kEntriesCaller;
        kr::guest::callWithoutKnownReturn(&core(), entry);
    }
    KrMachine machine;
};

TEST_F(MediaEntriesTest, TheCdStartUpCallsTheGamesRoutinesAndStartsTheController) {
    // Each leaf of the start-up marks the byte 0x80100000 + its position and answers 0x33 (five words: two
    // of the leaves lie six words apart).
    const std::uint32_t leaves[] = {0x800EDC74, 0x800EDCCC, 0x800E4F94, 0x800E4FC4, 0x800E7398,
                                    0x800E5D60, 0x800E5D78, 0x800E8004, 0x80016334};
    for (std::uint32_t i = 0; i < std::size(leaves); ++i)
        machine.code(leaves[i], {lui(t0, 0x8010), addiu(t1, zero, 1), sb(t1, static_cast<std::int32_t>(i), t0), jr(ra),
                                 addiu(v0, zero, 0x33)});
    machine.game().cdController.irqEnable = 0x1F;
    const std::uint32_t sp0 = machine.reg(sp);
    callGuest(kr::startup_cd::kEntry);
    for (std::uint32_t i = 0; i < std::size(leaves); ++i) EXPECT_EQ(core().mem_r8(0x80100000 + i), 1) << i;
    EXPECT_EQ(machine.game().cdController.mode, 0xA0);
    EXPECT_EQ(machine.game().cdController.irqEnable, 0x07);
    EXPECT_EQ(machine.reg(sp), sp0);
    EXPECT_EQ(machine.reg(v0), 0x33u);
}

TEST_F(MediaEntriesTest, TheMusicCdSyncServesItsStepsAndRunsTheGamesOwnOtherwise) {
    // The runtime's registration installed the CdSync entry with the other CD entries.
    machine.code(kr::music_cd::kCdSyncEntry, {addiu(v0, zero, 0x44), jr(ra), nop()});
    machine.game().stockCd.response.bytes = {0x22, 0, 0, 0, 0, 0, 0, 0};
    // A call from the state-1 handler's edge, then one from elsewhere, through a guest caller at each edge.
    machine.code(0x80016B74, {jal(kr::music_cd::kCdSyncEntry), nop(), jr(s0), nop()});
    machine.code(0x80013000, {jal(kr::music_cd::kCdSyncEntry), nop(), jr(s0), nop()});
    struct Case {
        std::uint32_t caller, v0;
        std::uint8_t status;
    };
    for (const Case c : {Case{0x80016B74, 2, 0x22}, Case{0x80013000, 0x44, 0}}) {
        core().mem_w8(kr::music_cd::kResultBuffer, 0, psx::cpu::ExecutableWriteSource::debugger);
        core().regs.r[a0] = 1;
        core().regs.r[a1] = kr::music_cd::kResultBuffer;
        core().regs.r[s0] = kEntriesCaller;
        callGuest(c.caller);
        EXPECT_EQ(machine.reg(v0), c.v0) << std::hex << c.caller;
        EXPECT_EQ(core().mem_r8(kr::music_cd::kResultBuffer), c.status);
    }
}

TEST_F(MediaEntriesTest, TheStateSevenTransactionRunsThroughTheSessionsMusicStream) {
    // The dispatcher stand-in calls the state-7 handler. Its Setmode is one the CdControl boundary keeps: the
    // controller takes it, and the CdControl stand-in written here never runs.
    machine.code(kr::music_stream::kDispatcherEntry,
                 {addiu(sp, sp, -24), sw(ra, 20, sp), jal(kr::music_stream::kHandlerEntry), nop(), lw(ra, 20, sp),
                  addiu(sp, sp, 24), jr(ra), nop()});
    machine.code(kr::music_cd::kCommandEntry, {addiu(v0, zero, 1), jr(ra), nop()});
    core().mem_w32(kr::music_cd::kMusicActive, 2, psx::cpu::ExecutableWriteSource::debugger);
    core().mem_w32(kr::music_cd::kMachineState, 7, psx::cpu::ExecutableWriteSource::debugger);
    kr::music_stream::State& stream = machine.session().musicStream;
    int fields = 0;
    for (bool done = false; !done && fields < 8; ++fields) {
        core().regs.r[ra] = 0x800120C8;
        done = stream.dispatchBeforeObjectsB(kr::guest::callWithoutKnownReturn);
    }
    EXPECT_EQ(fields, 4);
    EXPECT_FALSE(stream.pending());
    EXPECT_EQ(word(kr::music_cd::kMachineState), 6u);
    EXPECT_EQ(machine.reg(v0), 1u);
}

TEST_F(MediaEntriesTest, TheMovieEntriesSpendTheirFieldsOnTheGuestThread) {
    // The game's routines before the first field wait answer at once; the wait itself belongs to a task.
    for (std::uint32_t leaf : {0x800192F8u, 0x800E5FF4u, 0x800190F0u, 0x800ECDE0u, 0x800ED084u, 0x800E5A9Cu,
                               0x800E8278u, 0x80018FD0u, 0x800E61BCu})
        machine.code(leaf, {jr(ra), addiu(v0, zero, 1)});
    const kr::movie_cleanup::State& movie = machine.session().movieCleanup;
    EXPECT_FALSE(movie.ownsPicture());
    EXPECT_DEATH(callGuest(kr::movie_cleanup::kEntry), "title field yield ran outside a retail task fiber");
    EXPECT_DEATH(callGuest(kr::stream_startup::kEntry), "title field yield ran outside a retail task fiber");
    EXPECT_DEATH(kr::movie_cleanup::run(nullptr), "movie cleanup transaction refused: Core is null");
    EXPECT_DEATH(kr::stream_startup::run(nullptr), "STR startup received a null Core");
}

} // namespace
} // namespace zentrix::test
