// Co-op's controller over the synthetic title's player routines: joining from pad two's Start, the
// placement of a join and a return, the leash, the view and death counts, life, the camera follow and the
// contact tests, player two's sprite upload and remapped drawing, and its HUD placed through host packets.
#include "coop/coop.h"

#include "cvar_layer.h"
#include "kr_machine.h"
#include "log_capture.h"
#include "synthetic_title.h"
#include "temp_dir.h"

#include "cpu/native_dispatch.h"
#include "psx/debug/command_args.h"
#include "psx/game/game.h"
#include "runtime/session.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"
#include "render/vram_rect_queue.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <vector>

namespace kr::test::coop {
namespace {

using namespace zentrix::test::mips;
namespace synthetic = zentrix::test::synthetic;
using kr::coop::Coop;
using kr::coop::PlayerTwo;
using kr::coop::Seat;
using psx::gpu::HostPackets;

constexpr auto kDebug = psx::cpu::ExecutableWriteSource::debugger;
// The return address given to guest routines called from here. Tests compare it afterwards to see
// that a wrapped routine was run with, and came back to, its caller's address.
constexpr std::uint32_t kParkingRa = 0x8012f000;
// Player one's object in guest RAM. Its x and y are 16.16 fixed-point words at offsets 8 and 12,
// so the whole pixels are the halfwords at 10 and 14.
constexpr std::uint32_t kObject = 0x801418C8;
constexpr std::uint32_t kPlayerOneX = 1000;
constexpr std::uint32_t kPlayerOneY = 50;
// Not zero, so that a join which copied only whole pixels would show.
constexpr std::uint32_t kXFraction = 0x1234;
constexpr std::uint32_t kBodyBase = 0x801F0000;
constexpr std::uint32_t kBuffer = 0x80166c10;
constexpr std::uint32_t kArenaBase = 0x80158000;
// Offsets in PlayerTwo::body of the blocks after the player object.
constexpr std::uint32_t kBodyObjects16 = 456;
// The block before it holds 16 objects of 156 bytes, 2496 in all, so this one starts at 2952.
constexpr std::uint32_t kBodyObjects3 = kBodyObjects16 + 2496;
constexpr std::uint32_t kBodyObjects2 = kBodyObjects3 + 288;
constexpr std::uint32_t kBodyCharacter = 3576;
constexpr std::uint32_t kBodyPerPlayer = 3577;

// Arenas lie 0x1000 apart: arena 2 starts at 0x8015A000 and arena 3 at 0x8015B000, the addresses
// that the expected abort messages name.
constexpr std::uint32_t arenaStart(std::uint32_t arena) {
    return kArenaBase + 0x1000 * arena;
}

// Player one in free play on the stage whose palettes are on the disc, in view, meeting the join
// conditions, at x 1000 plus `xFraction`/65536; its resident data where the game keeps pointers to it.
void writeFreePlay(Core& core, std::uint32_t xFraction) {
    const auto w8 = [&](std::uint32_t a, std::uint8_t v) { core.mem_w8(a, v, kDebug); };
    const auto w32 = [&](std::uint32_t a, std::uint32_t v) { core.mem_w32(a, v, kDebug); };
    w8(0x801721C0, 6);
    w8(0x801721CC, synthetic::kCoopStage);
    w8(0x801721CD, synthetic::kCoopPart);
    w8(0x801721DF, 1);
    w8(kObject, 1);
    w8(kObject + 4, 1);
    w8(kObject + 5, 2);
    w8(kObject + 137, 0x08);
    w32(kObject + 8, kPlayerOneX << 16 | xFraction);
    w32(kObject + 12, kPlayerOneY << 16);
    core.mem_w16(0x801419BA, 900, kDebug);
    w32(0x1F800014, kBodyBase);
    std::uint32_t resident = 0x801F1000;
    // Each lent member gets its own 0x100 bytes, the first at 0x801F1000. Tests write to that
    // address directly when they need to tell player one's resident data from the counterpart's.
    for (const kr::coop::LentMember& m : kr::coop::kLentMembers) {
        w32(m.residentPointer, resident);
        resident += 0x100;
    }
}

// A machine with the synthetic disc open, co-op on and player one in free play, so that a single
// Start from pad two joins. Derived fixtures are suites of their own and inherit the suite set-up,
// so each builds its disc image anew in dir_ and deletes it at its end; the shared pointer works
// because suites run one after another.
class CoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zentrix::test::TempDir;
        zentrix::test::writeChd(*dir_ / "coop.chd", synthetic::syntheticDisc());
    }
    static void TearDownTestSuite() { delete dir_; }

    void SetUp() override {
        ASSERT_TRUE(machine.game().disc.openImage(*dir_ / "coop.chd"));
        synthetic::loadText(core());
        // Registered before any test dispatches a guest routine, so that the calls made through
        // call() reach the co-op controller.
        kr::coop::registerOverrides(core());
        freePlay();
    }

    Core& core() { return machine.core(); }
    Coop& coop() { return machine.session().coop; }
    void w8(std::uint32_t a, std::uint8_t v) { core().mem_w8(a, v, kDebug); }
    void w16(std::uint32_t a, std::uint16_t v) { core().mem_w16(a, v, kDebug); }
    void w32(std::uint32_t a, std::uint32_t v) { core().mem_w32(a, v, kDebug); }

    void freePlay() {
        writeFreePlay(core(), kXFraction);
        w16(0x801419BE, 0);
    }
    // Byte 5 of player one's object decides here whether a join may happen: 2 meets the conditions
    // and 0 breaks them, with the rest of the free-play state left as it is.
    void conditions(bool hold) { w8(kObject + 5, hold ? 2 : 0); }
    // The third of pad two's halfwords, which begin at 0x80166D50; 0x800 is Start.
    void pressStart(bool pressed) { w16(0x80166D54, pressed ? 0x800 : 0); }

    // Runs one guest routine to its return. The assertion fails when the budget runs out or the
    // routine stops in another way, but it leaves only this helper: the calling test goes on, with
    // the failure recorded.
    void call(std::uint32_t routine) {
        core().regs.r[ra] = kParkingRa;
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(core(), routine, psx::cpu::ExecutionBudget{1000000, 64}, "test");
        ASSERT_TRUE(result.returned()) << result.detail;
    }
    void tick() { call(0x80021158); }
    void ticks(std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i)
            tick();
    }
    // One tick is enough because SetUp has already met the join conditions. Start is cleared
    // afterwards, since a tick that still saw it would make the seated player leave again.
    void joinNow() {
        pressStart(true);
        tick();
        pressStart(false);
        ASSERT_EQ(coop().seat, Seat::playing);
    }
    void setBodyX(std::int32_t pixels) {
        // Stored low byte first with a zero fraction: 1010 is 0x3F2, so bytes 8 to 11 become 00 00
        // F2 03.
        const std::uint32_t word = static_cast<std::uint32_t>(pixels) << 16;
        for (int i = 0; i < 4; ++i)
            coop().two.body[8 + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    std::uint32_t bodyWord(std::uint32_t offset) const {
        const auto& b = const_cast<CoopTest*>(this)->coop().two.body;
        // The top byte is made unsigned before its shift, because 0x80 or more shifted by 24 would
        // reach the sign bit of an int.
        return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<std::uint32_t>(b[offset + 3]) << 24;
    }

    static zentrix::test::TempDir* dir_;
    // Declared before the machine, so co-op is already on while the machine is built and stays on
    // until it has been destroyed.
    zentrix::test::CvarLayer coopOn{"ZENTRIX_KR_COOP", "1"};
    zentrix::test::KrMachine machine;
};
zentrix::test::TempDir* CoopTest::dir_ = nullptr;

// One frame of a joining scenario: what pad two and player one do, then what must hold after the tick.
struct Frame {
    bool start = false;
    bool conditions = false;
    bool coopOff = false;
    // From here on the fields are expectations: whether a join is still waiting after the tick,
    // and the seat that results.
    bool requested = false;
    Seat seat = Seat::none;
    const char* line = nullptr; // a line the frame logs
};
struct JoinCase {
    const char* name;
    std::uint8_t character;
    std::vector<Frame> frames;
    int warnings = 0;
};
// Lets the test framework name the case in its messages instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const JoinCase& c) {
    return os << c.name;
}

class CoopJoin : public CoopTest, public ::testing::WithParamInterface<JoinCase> {};

// Plays a scenario frame by frame against one machine, so each frame starts from what the previous
// one left. The warnings are counted once at the end over the whole scenario, which is how a retry
// on a later frame would be noticed.
TEST_P(CoopJoin, PadTwosStartAndTheJoinConditions) {
    const JoinCase& c = GetParam();
    w8(0x80172203, c.character);
    zentrix::test::LogCapture logs;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        const Frame& f = c.frames[i];
        pressStart(f.start);
        conditions(f.conditions);
        {
            // Lies over the fixture's own setting for one tick only and is taken away at the end
            // of the block, before the checks.
            zentrix::test::CvarLayer off("ZENTRIX_KR_COOP", f.coopOff ? "0" : "1", tallow::cvar::Layer::runtime);
            tick();
        }
        EXPECT_EQ(coop().joinRequested, f.requested) << "frame " << i;
        EXPECT_EQ(coop().seat, f.seat) << "frame " << i;
        if (f.line != nullptr) {
            EXPECT_TRUE(logs.contains(f.line)) << "frame " << i << ": " << f.line;
        }
    }
    EXPECT_EQ(logs.count("[kr-coop:warn]"), static_cast<std::size_t>(c.warnings));
}

// Start without the join conditions leaves a request waiting, and a second Start takes it back, so
// the first scenario ends unseated although the conditions finally hold. A waiting request is met
// on the first frame that allows it, without Start being pressed again. In the last scenario the
// refusal uses the request up: two more good frames neither join nor warn again. The logged x of
// 1024 is player one's 1000 plus 24.
const JoinCase kJoinCases[] = {
    {"ArmedThenDisarmed", 0, {{true, false, false, true}, {true, false, false, false}, {false, true, false, false}}},
    {"JoinsOnTheFirstFrameTheConditionsHold",
     0,
     {{true, false, false, true},
      {false, false, false, true},
      {false, true, false, false, Seat::playing, "[kr-coop] player 2 joined at x=1024 y=50 as character 1"}}},
    {"SwitchedOffWhileRequested",
     0,
     {{true, false, false, true},
      {false, false, true, false, Seat::none, "[kr-coop] player 2 left: co-op was switched off"}}},
    {"StartWhileSeatedLeaves",
     1,
     {{true, true, false, false, Seat::playing, "as character 0"},
      {true, true, false, false, Seat::none, "[kr-coop] player 2 left: pad 2 pressed Start"}}},
    {"PlayerOneWithoutACounterpartIsNotRetried",
     2,
     {{true, true, false, false, Seat::none,
       "[kr-coop:warn] player 1 is character 2; only Vanta and Orrin have a counterpart"},
      {false, true, false, false, Seat::none},
      {false, true, false, false, Seat::none}},
     1},
};
INSTANTIATE_TEST_SUITE_P(Scenarios, CoopJoin, ::testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Marks the bytes that a spawn might disturb, joins, and then checks three things: what the spawn
// saw, what player two received, and that player one and the shared state are as before. The
// second half withdraws player two and lets it come back, which places it differently.
TEST_F(CoopTest, AJoinPlacesPlayerTwoBesidePlayerOneAndAReturnOnIt) {
    w8(0x80172206, 0x33);
    w8(0x80172205, 0x44);
    for (std::uint32_t i = 0; i < 16; ++i)
        w8(0x80172209 + i, static_cast<std::uint8_t>(0x60 + i));
    w8(0x801721DE, 0x77);
    const std::uint32_t spawnKept[] = {0x801419F4, 0x80141A48, 0x80141A9C};
    // Each address is marked with its own low byte (F4, 48, 9C), so that a mix-up between them
    // shows as well as a loss.
    for (std::uint32_t a : spawnKept)
        w8(a, static_cast<std::uint8_t>(a));
    joinNow();
    // The spawn's routines ran as the other character with 0x801721DE cleared; what they changed outside
    // player two's blocks is put back.
    EXPECT_EQ(core().mem_r8(synthetic::kTurnView + 8), 1);
    EXPECT_EQ(core().mem_r8(synthetic::kTurnView + 9), 0);
    EXPECT_EQ(core().mem_r8(0x801721DE), 0x77);
    for (std::uint32_t a : spawnKept)
        EXPECT_EQ(core().mem_r8(a), static_cast<std::uint8_t>(a)) << std::hex << a;
    // Player two's copy: player one's x + 24 pixels and its y, re-created by the game's initialisation,
    // as the other character, with player one's shared byte and 16-byte block.
    EXPECT_EQ(bodyWord(8), (kPlayerOneX + 24) << 16 | kXFraction);
    EXPECT_EQ(bodyWord(12), kPlayerOneY << 16);
    EXPECT_EQ(coop().two.body8(100), synthetic::kPlayerInitMarker);
    EXPECT_EQ(coop().two.body8(kBodyCharacter), 1);
    EXPECT_EQ(coop().two.body8(kBodyPerPlayer), 0x33);
    EXPECT_EQ(coop().two.body8(3576 + 2), 0x60);
    EXPECT_EQ(coop().two.body8(72), coop().two.body8(71)) << "its first turn uploaded the frame";
    EXPECT_EQ(synthetic::callsOf(core(), kr::vram_rect::kDecompressor).size(), 1u);
    EXPECT_FALSE(coop().refill);
    // Player one is as it was.
    EXPECT_EQ(core().mem_r32(kObject + 8), kPlayerOneX << 16 | kXFraction);
    EXPECT_EQ(core().mem_r8(kObject + 100), 0);
    EXPECT_EQ(core().mem_r8(0x80172203), 0);
    EXPECT_EQ(core().mem_r8(0x80172205), 0x44);
    EXPECT_FALSE(coop().projected);
    // The counterpart palette sits below player one's rows.
    const std::span<std::uint16_t> vram = core().gpuDevice().vram();
    // The palette has 2048 entries in rows of 256 from row 488 on. The samples are the ends of the
    // first row, the start of the second (256 is row 489, column 0) and the very last entry (row
    // 495, column 255).
    for (std::uint32_t i : {0u, 255u, 256u, 2047u}) {
        const std::uint16_t expected = static_cast<std::uint16_t>(synthetic::paletteByte(1, 2 * i) |
                                                                  synthetic::paletteByte(1, 2 * i + 1) << 8);
        EXPECT_EQ(vram[(488 + i / 256) * 1024 + i % 256], expected) << i;
    }

    coop().withdraw("test", false);
    // Sixty ticks are the wait before a return. The return uses player one's exact position,
    // without the 24 pixels that a join adds.
    ticks(60);
    ASSERT_EQ(coop().seat, Seat::playing);
    EXPECT_EQ(bodyWord(8), kPlayerOneX << 16 | kXFraction);
    EXPECT_EQ(bodyWord(12), kPlayerOneY << 16);
}

// Every spawn uploads the counterpart palette and forgets the HUD tiles; the archives are read again only
// for another character, stage or part, and a read that fails is one warning.
TEST_F(CoopTest, EachSpawnRenewsThePaletteAndTilesButReadsTheDiscOnlyForANewKey) {
    Coop& c = coop();
    const std::span<std::uint16_t> vram = core().gpuDevice().vram();
    const auto discPalette = static_cast<std::uint16_t>(synthetic::paletteByte(1, 0) | synthetic::paletteByte(1, 1) << 8);
    ASSERT_TRUE(c.loadCounterpart(core()));
    ASSERT_TRUE(c.counterpart.key);
    // The key is made of player one's character, the stage and the part; together they decide
    // which archives are read.
    EXPECT_EQ(*c.counterpart.key, (kr::coop::Counterpart::Key{0, synthetic::kCoopStage, synthetic::kCoopPart}));
    EXPECT_EQ(vram[488 * 1024], discPalette);

    // The same key: the host copy is reused, uploaded again, and the tiles are forgotten.
    c.counterpart.palette[0] = 0x34;
    c.counterpart.palette[1] = 0x12;
    c.hud.tiles.push_back({320, 176});
    ASSERT_TRUE(c.loadCounterpart(core()));
    // The altered bytes 0x34 and 0x12 arrive as 0x1234, which shows that the upload came from the
    // host copy and not from a new read.
    EXPECT_EQ(vram[488 * 1024], 0x1234);
    EXPECT_TRUE(c.hud.tiles.empty());

    // Another part, whose palette archive the disc lacks: the warning, no key, nothing else renewed.
    w8(0x801721CD, synthetic::kCoopPart + 1);
    c.hud.tiles.push_back({320, 176});
    {
        zentrix::test::LogCapture logs;
        EXPECT_FALSE(c.loadCounterpart(core()));
        EXPECT_EQ(logs.count("[kr-coop:warn] player 2 cannot join: ARC/COL03_1O.ARC is not readable on the disc"),
                  1u);
    }
    // The failed read drops the key, so the next call cannot take the host copy for current. The
    // tiles and the palette already in VRAM are left alone.
    EXPECT_FALSE(c.counterpart.key);
    EXPECT_EQ(c.hud.tiles.size(), 1u);
    EXPECT_EQ(vram[488 * 1024], 0x1234);

    // Back on the first part: read from the disc afresh.
    w8(0x801721CD, synthetic::kCoopPart);
    ASSERT_TRUE(c.loadCounterpart(core()));
    // The disc's value, not 0x1234, so the archive really was read again even though stage and
    // part are those of the first call.
    EXPECT_EQ(vram[488 * 1024], discPalette);
    EXPECT_TRUE(c.hud.tiles.empty());
}

// Player two's turn: the game's routines read pad two's words as pad one's, and pad one's words, the
// game-state block and the byte 0x80166BB0 are as before the turn.
TEST_F(CoopTest, PlayerTwosTurnReadsPadTwoAndPutsBackWhatTheGameChanged) {
    // Gives both pads, the shared bytes and the lent member different values, runs one turn, and
    // compares what the routines saw (kept at kTurnView) with what memory holds afterwards.
    joinNow();
    const std::uint16_t padOne[] = {0xAAAA, 0xBBBB, 0xCCCC};
    const std::uint16_t padTwo[] = {0x1111, 0x2222, 0x0044};
    for (std::uint32_t i = 0; i < 3; ++i) {
        w16(0x80166C08 + 2 * i, padOne[i]);
        w16(0x80166D50 + 2 * i, padTwo[i]);
    }
    w8(0x80166BB0, 0x5A);
    w8(0x801721E0, 0x11);
    // The counterpart's first lent member stands in for player one's resident copy during the turn.
    w8(0x801F1000, 0x42);
    const std::uint8_t lent = coop().counterpart.lent[0].at(0);
    // If the two copies agreed, the check of what the turn saw could not tell which one was in
    // place.
    ASSERT_NE(lent, 0x42);
    // Runs the turn alone, without the seat and view counting of a whole tick.
    coop().pass(core(), kParkingRa);
    EXPECT_EQ(core().mem_r8(synthetic::kTurnView + 10), lent);
    EXPECT_EQ(core().mem_r8(0x801F1000), 0x42);
    // The lent bytes must also survive on the host side, because the next turn lends them again.
    EXPECT_EQ(coop().counterpart.lent[0].at(0), lent);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(core().mem_r16(synthetic::kTurnView + 2 * i), padTwo[i]) << i;
        EXPECT_EQ(core().mem_r16(0x80166C08 + 2 * i), padOne[i]) << i;
        EXPECT_EQ(core().mem_r16(0x80166D50 + 2 * i), padTwo[i]) << i;
    }
    EXPECT_EQ(core().mem_r8(0x80166BB0), 0x5A);
    EXPECT_EQ(core().mem_r8(0x801721E0), 0x11);
    EXPECT_FALSE(coop().projected);
}

// Positions are relative to player one, and `to` is where player two must stand once the turn has
// moved it by `step`.
struct LeashCase {
    std::int32_t from; // player two's x relative to player one's before the turn
    std::int32_t step;
    std::int32_t to;
};

class CoopLeash : public CoopTest, public ::testing::WithParamInterface<LeashCase> {};

TEST_P(CoopLeash, AMoveTooFarAwayIsUndone) {
    const LeashCase& c = GetParam();
    // Sets the seat without a spawn, so that the test chooses the position itself.
    coop().enter(Seat::playing);
    setBodyX(static_cast<std::int32_t>(kPlayerOneX) + c.from);
    // The synthetic turn adds this word to x, so the step is given in whole pixels in the upper
    // half.
    w32(synthetic::kTurnStep, static_cast<std::uint32_t>(c.step) << 16);
    coop().pass(core(), kParkingRa);
    EXPECT_EQ(coop().two.x(), static_cast<std::int32_t>(kPlayerOneX) + c.to);
    EXPECT_EQ(core().mem_r16(kObject + 10), kPlayerOneX);
}

// The limit is 240 pixels on either side, and only moves away from player one are undone. 230 + 10
// reaches 240 and stands; 231 + 10 would be 241 and goes back to 231. 310 - 10 stands at 300
// although it is past the limit, because it comes nearer, and so does -250 + 5.
INSTANTIATE_TEST_SUITE_P(Moves, CoopLeash,
                         ::testing::Values(LeashCase{230, 10, 240}, LeashCase{231, 10, 231}, LeashCase{310, -10, 300},
                                           LeashCase{-231, -10, -231}, LeashCase{-250, 5, -245}));

// Runs the same turn with the channel off and then on, and expects exactly one line in the second
// case and none in the first.
TEST_F(CoopTest, EachTurnIsOneDebugLineWhileTheChannelIsEnabled) {
    coop().enter(Seat::playing);
    setBodyX(1010);
    PlayerTwo& two = coop().two;
    two.body[14] = 60;
    two.body[PlayerTwo::kState] = 1;
    two.body[PlayerTwo::kSubState] = 2;
    two.body[PlayerTwo::kDrawn] = 1;
    two.body[PlayerTwo::kAnimation] = 7;
    // Equal to the animation, as after an upload, so the turn has no frame to send and logs
    // nothing about one.
    two.body[72] = 7;
    // The line prints the whole byte, bit 7 included: 0x89 is 137, although the life proper is 9.
    two.body[PlayerTwo::kLife] = 0x89;
    const char* const line = "[kr-coop] player 2 x=1010 y=60 state=1/2 on-screen=1 animation=7 life=137";
    // The channel setting is global, so it is switched off again on every way out of the test.
    struct Restore {
        ~Restore() { tallow::enable_channel("kr-coop", false); }
    } restore;
    for (const bool enabled : {false, true}) {
        tallow::enable_channel("kr-coop", enabled);
        zentrix::test::LogCapture logs;
        coop().pass(core(), kParkingRa);
        EXPECT_EQ(logs.count(line), enabled ? 1u : 0u) << enabled;
        EXPECT_EQ(logs.count("[kr-coop]"), enabled ? 1u : 0u) << enabled;
    }
}

// The count must be of sixty frames in a row. 59 frames out on the right are forgotten by a single
// frame in view, after which the left side needs its own full sixty.
TEST_F(CoopTest, OutOfViewForSixtyFramesWithdraws) {
    joinNow();
    zentrix::test::LogCapture logs;
    setBodyX(2000);
    ticks(59);
    EXPECT_EQ(coop().seat, Seat::playing);
    setBodyX(1000);
    tick();
    EXPECT_EQ(coop().seatFrames, 0u);
    setBodyX(-200);
    ticks(59);
    EXPECT_EQ(coop().seat, Seat::playing);
    tick();
    EXPECT_EQ(coop().seat, Seat::withdrawn);
    // Leaving the view costs nothing, so unlike a death it asks for no refill on the return.
    EXPECT_FALSE(coop().refill);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 withdrawn: player 2 was out of view"));
}

TEST_F(CoopTest, DeathWithdrawsAfter120FramesAndReturnsSixtyLater) {
    w8(0x80172206, 0x21);
    joinNow();
    zentrix::test::LogCapture logs;
    EXPECT_EQ(coop().setLife(0), "player 2's life is 0");
    // Life is only looked at on the next tick, which starts the death sequence; the 120 frames are
    // counted after it.
    tick();
    EXPECT_EQ(coop().seat, Seat::dying);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 died at x=1024 y=50"));
    ticks(119);
    EXPECT_EQ(coop().seat, Seat::dying);
    tick();
    EXPECT_EQ(coop().seat, Seat::withdrawn);
    EXPECT_TRUE(coop().refill);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 withdrawn: player 2's death sequence ended"));
    // Cleared so that the refill is visible: on the return the byte must be 0x21 again, the value
    // set at 0x80172206 above.
    coop().two.body[kBodyPerPlayer] = 0;
    ticks(59);
    EXPECT_EQ(coop().seat, Seat::withdrawn);
    tick();
    EXPECT_EQ(coop().seat, Seat::playing);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 returned at x=1000 y=50"));
    EXPECT_TRUE(coop().two.alive());
    EXPECT_EQ(coop().two.body8(kBodyPerPlayer), 0x21) << "refilled";
    EXPECT_FALSE(coop().refill);
}

// Two causes that come from player one's side. The first is its initialisation routine being
// called outside player two's own spawn; the second is a state byte that ends free play and is
// noticed by the next tick.
TEST_F(CoopTest, PlayerOneLeavingFreePlayOrSpawnedAgainWithdraws) {
    joinNow();
    zentrix::test::LogCapture logs;
    call(0x80035240);
    EXPECT_EQ(coop().seat, Seat::withdrawn);
    EXPECT_TRUE(coop().refill);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 withdrawn: player 1 was spawned again"));
    // Seats player two again without a join, so that the second cause starts from a playing seat.
    coop().enter(Seat::playing);
    w8(0x801721C1, 1);
    tick();
    EXPECT_EQ(coop().seat, Seat::withdrawn);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 withdrawn: player 1 left free play"));
}

TEST(CoopPlayerTwo, LifeKeepsBitSevenAndAliveNeedsTheStateToo) {
    struct LifeCase {
        // Only the low seven bits take the new life. 200 is 0xC8: with bit 7 already set the byte
        // becomes 0xC8, and without it 0x48, which is 72. Setting 0 on 0x85 leaves 0x80.
        std::uint8_t before, value, after;
    } const lives[] = {{0x80, 200, 0xC8}, {0x00, 200, 72}, {0x85, 0, 0x80}, {0x00, 127, 127}};
    for (const LifeCase& c : lives) {
        PlayerTwo two;
        two.body[PlayerTwo::kLife] = c.before;
        two.setLife(c.value);
        EXPECT_EQ(two.body8(PlayerTwo::kLife), c.after) << int{c.before} << " " << int{c.value};
    }
    struct AliveCase {
        std::uint8_t active, life, state;
        // Alive takes an active object, a life that is not zero and a state that is not a dying
        // one. The last case has only bit 7 set in its life byte, which counts as no life.
        bool alive;
    } const states[] = {{1, 5, 1, true}, {1, 5, 2, false}, {1, 5, 7, false}, {0, 5, 1, false}, {1, 0x80, 1, false}};
    for (const AliveCase& c : states) {
        PlayerTwo two;
        two.body[PlayerTwo::kActive] = c.active;
        two.body[PlayerTwo::kLife] = c.life;
        two.body[PlayerTwo::kState] = c.state;
        EXPECT_EQ(two.alive(), c.alive) << int{c.active} << " " << int{c.life} << " " << int{c.state};
    }
}

// Refused while unseated and while dying. When accepted, the reply repeats the number asked for,
// while the byte keeps only its low seven bits, so 200 is stored as 72.
TEST_F(CoopTest, SetLifeOnlyWhilePlaying) {
    EXPECT_EQ(coop().setLife(5), "player 2 is not playing");
    coop().enter(Seat::dying);
    EXPECT_EQ(coop().setLife(5), "player 2 is not playing");
    coop().enter(Seat::playing);
    EXPECT_EQ(coop().setLife(200), "player 2's life is 200");
    EXPECT_EQ(coop().two.body8(PlayerTwo::kLife), 72);
}

// One axis of the camera's follow routine: `offset` is the whole-pixel halfword in the object, and
// `seen` is what the routine must return in v0.
struct FollowCase {
    std::uint32_t routine;
    std::uint32_t offset;
    std::int16_t one, two;
    Seat seat;
    std::int16_t seen;
    bool projected = false;
};

class CoopFollow : public CoopTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(CoopFollow, TheCameraFollowsTheMidpoint) {
    const FollowCase& c = GetParam();
    coop().enter(c.seat);
    coop().projected = c.projected;
    coop().two.body[PlayerTwo::kActive] = 1;
    coop().two.body[PlayerTwo::kState] = 1;
    coop().two.body[PlayerTwo::kLife] = 9;
    coop().two.body[c.offset] = static_cast<std::uint8_t>(c.two);
    // Goes through an unsigned halfword first, so that a negative position is split into its two
    // bytes without dragging sign bits along.
    coop().two.body[c.offset + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.two) >> 8);
    w16(kObject + c.offset, static_cast<std::uint16_t>(c.one));
    call(c.routine);
    EXPECT_EQ(static_cast<std::int32_t>(machine.reg(v0)), c.seen);
    // The midpoint is lent to the routine only for the call, so player one's own position must be
    // back afterwards.
    EXPECT_EQ(static_cast<std::int16_t>(core().mem_r16(kObject + c.offset)), c.one);
}

// The midpoint is rounded towards zero: (100 + 301) / 2 gives 200, (-3 + 0) / 2 gives -1 and (50 +
// 71) / 2 gives 60. The last two cases follow player one alone, one because player two is
// withdrawn and one because the call comes while player two is projected.
INSTANTIATE_TEST_SUITE_P(Axes, CoopFollow,
                         ::testing::Values(FollowCase{0x80027AAC, 10, 100, 301, Seat::playing, 200},
                                           FollowCase{0x80027AAC, 10, -3, 0, Seat::playing, -1},
                                           FollowCase{0x80027A5C, 14, 50, 71, Seat::playing, 60},
                                           FollowCase{0x80027AAC, 10, 100, 301, Seat::withdrawn, 100},
                                           FollowCase{0x80027A5C, 14, 50, 71, Seat::playing, 50, true}));

// The routine runs for player one first, and a hit there is the answer. Only on a miss, with
// player two playing and not projected, is it run again for player two, whose answer of 7 then
// comes back. Both runs must get the same argument and return address.
TEST_F(CoopTest, AContactTestRunsForPlayerTwoOnlyWhenPlayerOneWasNotHit) {
    struct Case {
        const char* what;
        std::uint8_t playerOne; // the stub answers the object's byte 199
        Seat seat;
        bool projected;
        std::uint32_t v0;
        std::size_t runs;
    } const cases[] = {
        {"player one hit", 3, Seat::playing, false, 3, 1},
        {"player one missed", 0, Seat::playing, false, 7, 2},
        {"no player two", 0, Seat::none, false, 0, 1},
        {"nested while projected", 0, Seat::playing, true, 0, 1},
    };
    // Player two is hit as itself, but with player one's resident members: the counterpart is not lent.
    coop().counterpart.lent[0] = {0x99};
    w8(0x801F1000, 0x42);
    for (std::uint32_t routine : {0x8002D9BCu, 0x8002DD04u}) {
        for (const Case& c : cases) {
            coop().enter(c.seat);
            coop().projected = c.projected;
            coop().two.body[PlayerTwo::kActive] = 1;
            coop().two.body[PlayerTwo::kState] = 1;
            coop().two.body[PlayerTwo::kLife] = 9;
            coop().two.body[199] = 7;
            w8(kObject + 199, c.playerOne);
            synthetic::clearCallLog(core());
            core().regs.r[a0] = 0x80150000;
            call(routine);
            EXPECT_EQ(machine.reg(v0), c.v0) << c.what;
            const auto runs = synthetic::callsOf(core(), routine);
            ASSERT_EQ(runs.size(), c.runs) << c.what;
            for (const auto& run : runs) {
                EXPECT_EQ(run.a0, 0x80150000u) << c.what;
                EXPECT_EQ(run.ra, kParkingRa) << c.what;
            }
            EXPECT_EQ(core().mem_r8(kObject + 199), c.playerOne) << c.what;
            // The resident byte as the last run saw it: 0x42 is player one's, where the
            // counterpart's would be 0x99.
            EXPECT_EQ(core().mem_r8(synthetic::kTurnView + 11), 0x42) << c.what;
            EXPECT_EQ(coop().projected, c.projected) << c.what;
            coop().projected = false;
        }
    }
    // A player initialisation while projected is player two's own: it withdraws no one.
    coop().enter(Seat::playing);
    coop().projected = true;
    // The same call withdraws player two when it is not projected, as an earlier test shows, so
    // the flag alone makes the difference here.
    call(0x80035240);
    EXPECT_EQ(coop().seat, Seat::playing);
    coop().projected = false;
}

// The guest's RAM and VRAM, whole.
struct Snapshot {
    std::vector<std::uint8_t> ram;
    std::vector<std::uint16_t> vram;
    bool operator==(const Snapshot&) const = default;
};
// The 0x200000 bytes are the console's whole 2 MiB of main RAM, read from its start.
Snapshot snapshot(Core& core) {
    Snapshot s{std::vector<std::uint8_t>(0x200000), {}};
    core.readBytes(0x80000000, s.ram);
    const std::span<std::uint16_t> vram = core.gpuDevice().vram();
    s.vram.assign(vram.begin(), vram.end());
    return s;
}

// Byte 71 is the animation wanted and byte 72 the one last uploaded. When they agree the call must
// return without touching RAM or VRAM, staging buffers included.
TEST_F(CoopTest, AnUploadedAnimationWritesNothing) {
    joinNow();
    w8(kObject + 71, 5);
    w8(kObject + 72, 5);
    const Snapshot before = snapshot(core());
    coop().uploadGraphics(core());
    EXPECT_TRUE(snapshot(core()) == before);
}

struct UploadCase {
    const char* what;
    // 0 is ambiguous, because an upload leaves the pointer at the body's start whichever table it
    // used; the stored table then decides.
    std::uint32_t current; // the object's body pointer less the resident body's address
    std::uint32_t storedTable;
    std::uint32_t table;   // the table resolved
    std::uint16_t width;   // 4 per band: table 0's frames have one, table 1's two
};
std::ostream& operator<<(std::ostream& os, const UploadCase& c) {
    return os << c.what;
}

class CoopUpload : public CoopTest, public ::testing::WithParamInterface<UploadCase> {};

// Fills the staging buffer with a counting pattern, which the synthetic decompressor leaves in
// place, and looks for that pattern in VRAM at x 320, y 32. The pattern over the body's first 64
// bytes shows that the table put there for the decompressor is removed again.
TEST_P(CoopUpload, TheFrameOfTheResolvedTableGoesToPlayerTwosSpriteArea) {
    const UploadCase& c = GetParam();
    joinNow();
    coop().bodyTable = c.storedTable;
    const std::uint32_t staging = kr::vram_rect::stagingBuffer(0);
    for (std::uint32_t i = 0; i < kr::vram_rect::kStagingHalfwords; ++i)
        w16(staging + 2 * i, static_cast<std::uint16_t>(0x1000 + i));
    for (std::uint32_t i = 0; i < 64; ++i)
        w8(kBodyBase + i, static_cast<std::uint8_t>(0xE0 + i));
    w8(kObject + 73, 0);
    w8(kObject + 71, 1);
    // Any number other than the animation would do; it makes the frame count as not yet uploaded.
    w8(kObject + 72, 0xFE);
    w32(kObject + 56, kBodyBase + c.current);
    synthetic::clearCallLog(core());
    core().regs.r[ra] = kParkingRa;
    coop().uploadGraphics(core());

    EXPECT_EQ(coop().bodyTable, c.table);
    const auto decompressions = synthetic::callsOf(core(), kr::vram_rect::kDecompressor);
    ASSERT_EQ(decompressions.size(), 1u);
    EXPECT_EQ(decompressions[0].a0, kBodyBase + 8) << "the one-entry table's frame follows its entries";
    EXPECT_EQ(core().mem_r8(kObject + 72), 1);
    // Whatever table was resolved, the pointer is back at the body's start, so the choice lives on
    // only in bodyTable.
    EXPECT_EQ(core().mem_r32(kObject + 56), kBodyBase);
    for (std::uint32_t i = 0; i < 64; ++i)
        ASSERT_EQ(core().mem_r8(kBodyBase + i), static_cast<std::uint8_t>(0xE0 + i)) << "the body data is put back";
    const std::span<std::uint16_t> vram = core().gpuDevice().vram();
    // A frame is 16 rows high, so rows 32 and 47 are its first and last. For width 4 the last row
    // starts at 0x1000 + 60, for width 8 at 0x1000 + 120. Columns past the width must not carry
    // the pattern on.
    for (std::uint16_t x = 0; x < 8; ++x) {
        const bool written = x < c.width;
        EXPECT_EQ(vram[32 * 1024 + 320 + x] == 0x1000 + x, written) << x;
        EXPECT_EQ(vram[47 * 1024 + 320 + x] == 0x1000 + 15 * c.width + x, written) << x;
    }
}

// An offset of 0 keeps the stored table, 0 or 1. An offset that names a table, 56 for table 1 and
// 8 for table 0, overrides a stored value that says otherwise.
INSTANTIATE_TEST_SUITE_P(Tables, CoopUpload,
                         ::testing::Values(UploadCase{"StoredTableZero", 0, 0, 0, 4},
                                           UploadCase{"StoredTableOne", 0, 1, 1, 8},
                                           UploadCase{"ResolvedTableOne", 56, 0, 1, 8},
                                           UploadCase{"ResolvedTableZero", 8, 1, 0, 4}),
                         [](const auto& info) { return std::string(info.param.what); });

// Each death check runs its call in a child process, so the machine here survives and the second
// refusal can be set up after the first.
TEST_F(CoopTest, UploadRefusalsAbort) {
    joinNow();
    w8(kObject + 71, 1);
    w8(kObject + 72, 0);
    w32(kObject + 56, kBodyBase + 12);
    EXPECT_DEATH(coop().uploadGraphics(core()),
                 "\\[kr-coop:error\\] player 2's blob 0x801F000C is no table of the body at 0x801F0000");
    w32(kObject + 56, kBodyBase);
    w8(kObject + 71, 40);
    EXPECT_DEATH(coop().uploadGraphics(core()), "player 2's animation 40 is outside body table 0");
}

// Body data that the game keeps at the very end of RAM: the one-entry table and its frame run on through
// RAM's mirror at 0x80200000, as the game's own stores would, and every byte is put back.
TEST_F(CoopTest, AFrameAtTheEndOfRamRunsOnThroughTheMirrorAndIsPutBack) {
    joinNow();
    // Eight bytes below the end of RAM: the one-entry table fills them exactly, and the frame
    // after it begins at 0x80200000, which is address 0x80000000 again.
    constexpr std::uint32_t base = 0x801FFFF8;
    w32(0x1F800014, base);
    w32(kObject + 56, base);
    coop().bodyTable = 0;
    const std::uint32_t staging = kr::vram_rect::stagingBuffer(0);
    for (std::uint32_t i = 0; i < kr::vram_rect::kStagingHalfwords; ++i)
        w16(staging + 2 * i, static_cast<std::uint16_t>(0x2000 + i));
    const auto guestAt = [&](std::uint32_t address) {
        std::vector<std::uint8_t> out(8);
        core().readBytes(address, out);
        return out;
    };
    // Different patterns on both sides of the wrap, so that bytes put back at the wrong end would
    // be noticed.
    for (std::uint32_t i = 0; i < 8; ++i) {
        w8(base + i, static_cast<std::uint8_t>(0xB0 + i));
        w8(0x80000000 + i, static_cast<std::uint8_t>(0xC0 + i));
    }
    const std::vector<std::uint8_t> end = guestAt(base);
    const std::vector<std::uint8_t> start = guestAt(0x80000000);
    w8(kObject + 73, 0);
    w8(kObject + 71, 1);
    w8(kObject + 72, 0xFE);
    synthetic::clearCallLog(core());
    core().regs.r[ra] = kParkingRa;
    coop().uploadGraphics(core());

    const auto decompressions = synthetic::callsOf(core(), kr::vram_rect::kDecompressor);
    ASSERT_EQ(decompressions.size(), 1u);
    EXPECT_EQ(decompressions[0].a0, 0x80200000u) << "the frame follows its entry, past the end of RAM";
    EXPECT_EQ(core().mem_r8(kObject + 72), 1);
    EXPECT_EQ(guestAt(base), end);
    EXPECT_EQ(guestAt(0x80000000), start);
    const std::span<std::uint16_t> vram = core().gpuDevice().vram();
    for (std::uint16_t x = 0; x < 4; ++x)
        EXPECT_EQ(vram[32 * 1024 + 320 + x], 0x2000 + x) << "the frame's one band, read from the mirror";
}

// The halfwords at 0x40 and 0x42 of an object, as they stand in memory and as the sprite builder
// must find them.
struct RemapCase {
    std::uint16_t texture, clut;
    std::uint16_t drawnTexture, drawnClut;
};

TEST_F(CoopTest, RemappedDrawsMovePlayerOnesSpriteAreaAndPalettes) {
    // Texture values from 0x500 to 0x51F move up by 0x20 and palettes from 0x7800 to 0x79FF by
    // 0x200; the neighbours on either side stay. In a CLUT word the row starts at bit 6, so 0x200
    // is eight rows: from row 480 to row 488, where the counterpart palette lies.
    const RemapCase cases[] = {
        {0x51F, 0x79FF, 0x53F, 0x7BFF}, {0x520, 0x7A00, 0x520, 0x7A00}, {0x4FF, 0x77FF, 0x4FF, 0x77FF},
        {0x500, 0x7800, 0x520, 0x7A00},
    };
    constexpr std::uint32_t object = 0x80150000;
    for (const RemapCase& c : cases) {
        w16(object + 0x40, c.texture);
        w16(object + 0x42, c.clut);
        synthetic::clearCallLog(core());
        coop().drawRemapped(core(), object, kParkingRa);
        const std::vector<std::uint32_t> seen = synthetic::objectWordsOfSpriteBuilds(core());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], std::uint32_t{c.drawnClut} << 16 | c.drawnTexture) << std::hex << c.texture << " " << c.clut;
        EXPECT_EQ(synthetic::callsOf(core(), 0x80024334)[0].a0, object);
        // The object holds the moved values only while the sprite is built.
        EXPECT_EQ(core().mem_r16(object + 0x40), c.texture);
        EXPECT_EQ(core().mem_r16(object + 0x42), c.clut);
    }
}

// Byte 3 of an object marks it to be drawn. Only the first and last of the larger blocks are
// marked, so the expected list also shows that unmarked objects between them are passed over.
TEST_F(CoopTest, PlayerTwosObjectsAreDrawnAfterTheOrderingTableReset) {
    PlayerTwo& two = coop().two;
    two.body[3] = 1;
    two.body[228 + 3] = 1;
    two.body[kBodyObjects16 + 3] = 1;
    two.body[kBodyObjects16 + 156 * 15 + 3] = 1;
    two.body[kBodyObjects3 + 3] = 1;
    two.body[kBodyObjects3 + 192 + 3] = 1;
    two.body[kBodyObjects2 + 3] = 1;
    two.body[kBodyObjects2 + 80 + 3] = 1;
    // The order matters as well as the set: the reset itself, the player, its shadow, then the
    // other blocks. The three-object block is walked from its end, so its last object comes before
    // its first.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> drawn = {
        {0x800241E8, 0},          {0x80024334, kObject},    {0x800257BC, kObject},    {0x80024334, 0x80175D58},
        {0x80024334, 0x8013E470}, {0x80024334, 0x8013E4C0}, {0x80024334, 0x80141B70}, {0x80024334, 0x80141AB0},
        {0x80024334, 0x801406F8}, {0x80024334, 0x801406F8 + 156 * 15},
    };
    struct Case {
        Seat seat;
        std::uint8_t byte2;
        std::size_t calls;
    } const cases[] = {{Seat::none, 0, 1}, {Seat::withdrawn, 0, 1}, {Seat::playing, 0, 10}, {Seat::dying, 1, 7}};
    for (const Case& c : cases) {
        coop().enter(c.seat);
        two.body[2] = c.byte2;
        synthetic::clearCallLog(core());
        core().regs.r[a0] = 0;
        call(0x800241E8);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
        // The reset's argument is not compared; it is entered as 0 to match the list above.
        for (const auto& logged : synthetic::callLog(core()))
            calls.emplace_back(logged.address, logged.address == 0x800241E8 ? 0 : logged.a0);
        ASSERT_EQ(calls.size(), c.calls) << static_cast<int>(c.seat);
        if (c.byte2 == 0) {
            // Compares only as many entries as were logged, so without a shown player two it is
            // just the reset that must match.
            EXPECT_TRUE(std::equal(calls.begin(), calls.end(), drawn.begin()));
        } else {
            // Byte 2 set: no shadow and no two-object block.
            EXPECT_EQ(calls[2], drawn[3]);
            EXPECT_EQ(calls[3], drawn[6]);
        }
        EXPECT_FALSE(coop().projected);
        EXPECT_EQ(machine.reg(ra), kParkingRa);
    }
}

// A sprite packet of the HUD: colour and command, y and x, CLUT and v and u.
struct HudSprite {
    std::uint32_t y, x, clut, v, u;
    std::uint32_t page; // the paired draw mode's texture-page bits
};

// Player two is seated, and the five arenas' write pointers, kept from 0x1F800100 on, stand at
// their starts. Tests add packets as the guest would and then have the HUD code work on what lies
// between start() and the current pointers. Sprites go to arena 2, their draw modes to arena 3 and
// polygons to arena 4.
class CoopHudTest : public CoopTest {
protected:
    void SetUp() override {
        CoopTest::SetUp();
        joinNow();
        w32(0x80142f80, kBuffer);
        for (std::uint32_t i = 0; i < 5; ++i)
            w32(0x1F800100 + 4 * i, arenaStart(i));
    }

    // Appends packets to an arena as the game's HUD routines would.
    std::uint32_t append(std::uint32_t arena, const std::vector<std::uint32_t>& words) {
        const std::uint32_t at = core().mem_r32(0x1F800100 + 4 * arena);
        w32(at, static_cast<std::uint32_t>(words.size()) << 24 | 0xFFFFFF);
        for (std::size_t i = 0; i < words.size(); ++i)
            w32(at + 4 + 4 * static_cast<std::uint32_t>(i), words[i]);
        w32(0x1F800100 + 4 * arena, at + 4 + 4 * static_cast<std::uint32_t>(words.size()));
        return at;
    }
    // Sprite and draw mode are paired only by their position in the two arenas, so both must be
    // added together.
    std::pair<std::uint32_t, std::uint32_t> sprite(const HudSprite& s) {
        const std::uint32_t p = append(2, {0x64808080, s.y << 16 | s.x, s.clut << 16 | s.v << 8 | s.u});
        const std::uint32_t d = append(3, {0xE1000000 | s.page});
        return {p, d};
    }
    // The words the walk sends in place of the packet; none when nothing replaces it.
    std::optional<std::vector<std::uint32_t>> replaced(std::uint32_t packet) {
        const HostPackets& packets = core().hostPackets();
        std::optional<std::vector<std::uint32_t>> out;
        for (const HostPackets::Packet& r : packets.replacements())
            if (r.node == HostPackets::ramOffset(packet))
                out = std::vector<std::uint32_t>(packets.words().begin() + r.offset,
                                                 packets.words().begin() + r.offset + r.count);
        return out;
    }
    kr::coop::HudArenas start() const { return {arenaStart(2), arenaStart(3), arenaStart(4)}; }
    std::uint16_t vramAt(int x, int y) { return core().gpuDevice().vram()[y * 1024 + x]; }
};

// Everything in the HUD moves down by 104 lines, so y 10 becomes 114. Palettes of player one's
// rows change to player two's, 0x7805 to 0x7A05, while 0x1234 stays. A sprite that samples the UI
// texture is pointed at a private copy of its tile: u 8 on page 6 is x 384 + 8 / 4 = 386, and the
// copy lies in slot 0 at u 0, v 64 of page 5.
TEST_F(CoopHudTest, SpritesMoveDownTakePlayerTwosPaletteAndTheirTiles) {
    // Page 5 (x 320): u 0, v 0 is no UI texel (y 0). Page 6 (x 384), v 176: the UI texture's tile
    // (384 + u / 4, 176).
    const auto [plain, plainMode] = sprite({10, 20, 0x7800, 0, 0, 5});
    const auto [first, firstMode] = sprite({30, 40, 0x7805, 176, 8, 6});
    const auto [second, secondMode] = sprite({31, 41, 0x1234, 176, 8, 6});
    const std::uint32_t polygon = append(4, {0x2C808080, 5 << 16 | 1, 0xAAAA0000, 6 << 16, 0xFFFF0007});
    const std::uint32_t lone = append(4, {0x2C000000});
    kr::coop::PlayerTwoHud& hud = coop().hud;
    hud.place(core(), coop().counterpart, start());

    EXPECT_EQ(replaced(plain), (std::vector<std::uint32_t>{0x64808080, 114u << 16 | 20, 0x7A00u << 16}));
    EXPECT_FALSE(replaced(plainMode)) << "a sprite with no UI texel keeps its page";
    ASSERT_EQ(hud.tiles.size(), 1u) << "two sprites of one tile share a slot";
    EXPECT_EQ(hud.tiles[0], (kr::coop::PlayerTwoHud::Tile{386, 176}));
    EXPECT_EQ(replaced(first), (std::vector<std::uint32_t>{0x64808080, 134u << 16 | 40, 0x7A05u << 16 | 64 << 8}));
    EXPECT_EQ(replaced(second), (std::vector<std::uint32_t>{0x64808080, 135u << 16 | 41, 0x1234u << 16 | 64 << 8}));
    EXPECT_EQ(replaced(firstMode), (std::vector<std::uint32_t>{0xE1000005}));
    EXPECT_EQ(replaced(secondMode), (std::vector<std::uint32_t>{0xE1000005}));
    // Each word after the first has 104 (0x68) added to its upper half, whatever it holds: 0xAAAA
    // becomes 0xAB12, and 0xFFFF wraps to 0x0067 without touching the lower half.
    EXPECT_EQ(replaced(polygon),
              (std::vector<std::uint32_t>{0x2C808080, 109u << 16 | 1, 0xAB120000, 110u << 16, 0x00670007}));
    EXPECT_EQ(replaced(lone), (std::vector<std::uint32_t>{0x2C000000}));
    EXPECT_EQ(core().mem_r32(first + 12), 0x78050000u | 176 << 8 | 8) << "the guest's packets stay";
    for (int r = 0; r < 16; ++r)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(vramAt(320 + j, 64 + r), *coop().counterpart.uiPixel(386 + j, 176 + r)) << r << " " << j;
}

TEST_F(CoopHudTest, SlotsFillSixteenARowAndRowsPastTheTextureReadZero) {
    kr::coop::PlayerTwoHud& hud = coop().hud;
    const kr::coop::Counterpart& counterpart = coop().counterpart;
    // Asks for 112 different tiles, which fills the area. The last one alone starts at y 248
    // instead of 176, so that half of it lies below the texture. Asking for the first tile again
    // must then find slot 0 and not take a new one.
    for (std::uint32_t n = 0; n < 112; ++n)
        EXPECT_EQ(hud.slot(core(), counterpart, {static_cast<std::int32_t>(320 + 4 * (n % 176)), 176 + (n == 111 ? 72 : 0)}),
                  n);
    EXPECT_EQ(hud.slot(core(), counterpart, {320, 176}), 0u);
    struct Case {
        std::uint32_t slot;
        int x, y;
    } const cases[] = {{0, 320, 64}, {16, 320, 80}, {17, 324, 80}, {111, 380, 160}};
    // Slots are 4 halfwords wide and 16 rows high, 16 to a row. Slot 111 is row 6, column 15: x
    // 320 + 60 = 380 and y 64 + 96 = 160.
    for (const Case& c : cases) {
        const kr::coop::PlayerTwoHud::Tile tile = hud.tiles[c.slot];
        for (int r = 0; r < 16; ++r)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(vramAt(c.x + j, c.y + r), counterpart.uiPixel(tile.x + j, tile.y + r).value_or(0))
                    << c.slot << ": " << r << " " << j;
    }
    // Slot 111's tile starts at y 248: its rows past y 255 are 0.
    EXPECT_NE(vramAt(380, 160 + 7), 0);
    EXPECT_EQ(vramAt(380, 160 + 8), 0);
    EXPECT_DEATH(hud.slot(core(), counterpart, {1000, 176}), "\\[kr-coop:error\\] player 2's HUD needs more than 112 tiles");

    // A sprite on slot 17 is pointed at u 16, v 80.
    hud.tiles.resize(17);
    // The tile at (384, 200) is not among the seventeen kept, so it takes slot 17. That is column
    // 1 of the second row: 4 halfwords of 4-bit texels make u 16.
    const auto [p, d] = sprite({0, 0, 0, 200, 0, 6});
    hud.place(core(), counterpart, start());
    ASSERT_EQ(hud.tiles.size(), 18u);
    EXPECT_EQ(replaced(p)->at(2), 80u << 8 | 16);
}

// Drawn only while player two is shown (playing or dying): a withdrawn player two has no HUD either.
TEST_F(CoopHudTest, TheHudPassDrawsPlayerTwosHudUnlessTheHudIsHidden) {
    // Makes the synthetic HUD routine leave one sprite and one draw mode, so each shown HUD adds
    // exactly one replacement.
    synthetic::setPacketScript(core(), synthetic::kCoopHudScript,
                               {{2, {0x64808080, 10 << 16 | 10, 0}}, {3, {0xE1000005}}});
    w8(0x80172204, 200);
    w8(0x80172206, 40);
    struct Case {
        std::uint8_t hudShown;
        Seat seat;
        std::size_t sprites;
        std::uint8_t byte2 = 0; // player two's object byte 2 (player one's stays 0)
        // The routine expected to draw the face; it changes with byte 2 of player two's object,
        // and player one's byte is held at 0 to show whose is read.
        std::uint32_t face = 0x80024F5C;
    } const cases[] = {{1, Seat::playing, 1},
                       {0, Seat::playing, 0},
                       {1, Seat::withdrawn, 0},
                       {1, Seat::dying, 1},
                       {1, Seat::playing, 1, 1, 0x8002509C}};
    w8(kObject + 2, 0);
    for (const Case& c : cases) {
        coop().two.body[2] = c.byte2;
        w8(0x801721DF, c.hudShown);
        coop().enter(c.seat);
        // Puts the arena pointers back, since the packets of the case before would otherwise lie
        // in front of this case's.
        w32(0x1F800108, arenaStart(2));
        w32(0x1F80010C, arenaStart(3));
        // Replacements pile up over the cases, so only the difference belongs to this one.
        const std::size_t before = core().hostPackets().replacements().size();
        synthetic::clearCallLog(core());
        core().regs.r[ra] = kParkingRa;
        coop().drawHud(core());
        EXPECT_EQ(core().hostPackets().replacements().size() - before, c.sprites) << int{c.hudShown};
        const auto calls = synthetic::callLog(core());
        if (c.sprites == 0) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].address, 0x800253F0u);
        EXPECT_EQ(calls[1].a0, 1u);
        // 200 + 59 is 259, which wraps to 3 in a byte; the next argument is (40 - 32) / 2 + 69 =
        // 73.
        EXPECT_EQ(calls[1].a1, (200u + 59) % 256);
        EXPECT_EQ(calls[2].a1, (40u - 32) / 2 + 69);
        EXPECT_EQ(calls[3].address, c.face);
        EXPECT_EQ(calls[3].a0, kObject);
        EXPECT_EQ(machine.reg(ra), kParkingRa);
    }
}

// Breaks the pairing in three ways in turn. First there are two sprites to one draw mode, so the
// counts differ before a single packet is looked at.
TEST_F(CoopHudTest, PacketsThatDoNotPairAbort) {
    const kr::coop::HudArenas before = start();
    sprite({0, 0, 0, 0, 0, 5});
    append(2, {0x64808080, 0, 0});
    EXPECT_DEATH(coop().hud.place(core(), coop().counterpart, before),
                 "player 2's HUD sprites and draw modes differ in count");
    append(3, {});
    // The empty packet moved the pointer by only 4 bytes. Setting it to 16 makes two draw modes of
    // 8 bytes, which matches the two sprites, so the check of the packet's own length is reached.
    w32(0x1F80010C, arenaStart(3) + 16);
    EXPECT_DEATH(coop().hud.place(core(), coop().counterpart, before),
                 "player 2's HUD draw mode at 0x8015B008 holds 0 words after its tag; it needs 1");
    w32(0x1F800108, arenaStart(2));
    w32(0x1F80010C, arenaStart(3));
    append(2, {0x64808080, 0});
    append(3, {0xE1000005});
    // The two-word packet is counted as a full 16-byte sprite against one draw mode, so again only
    // its length is wrong.
    w32(0x1F800108, arenaStart(2) + 16);
    EXPECT_DEATH(coop().hud.place(core(), coop().counterpart, before),
                 "player 2's HUD sprite at 0x8015A000 holds 2 words after its tag; it needs 3");
}

// The synthetic title booted from its disc with co-op on: pad two's scripted Start joins player two, its
// turns move it, "coop-life 0" from the debug menu kills it, and it is withdrawn and returns.
TEST(CoopRun, PlayerTwoJoinsPlaysDiesWithdrawsAndReturnsInAHeadlessRun) {
    // Set before the title is made, so that it boots with co-op on.
    zentrix::test::CvarLayer coopOn("ZENTRIX_KR_COOP", "1");
    std::optional<zentrix::test::LogCapture> quiet;
    if (std::getenv("ZTEST_SHOW_LOG") == nullptr) quiet.emplace();
    zentrix::test::LogCapture logs;
    synthetic::SyntheticTitle title;
    ASSERT_TRUE(title.boot());
    Core& core = title.core();
    // Player one in free play, and the game's frame calls on.
    writeFreePlay(core, 0);
    core.mem_w32(synthetic::kGameFrame, 1, kDebug);
    core.mem_w32(synthetic::kTurnStep, 1u << 16, kDebug);
    // One entry for each frame: Start comes on the third, which is why two frames pass unseated
    // before the join.
    synthetic::setPadTwoHeld(core, {0, 0, 0x800, 0});
    const kr::coop::Coop& coop = kr::session(core).coop;

    title.run(2);
    EXPECT_EQ(coop.seat, Seat::none);
    title.run(1);
    ASSERT_EQ(coop.seat, Seat::playing);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 joined at x=1024 y=50 as character 1"));
    title.run(10);
    EXPECT_EQ(coop.seat, Seat::playing);
    // Eleven steps of one pixel: one from the turn in the joining frame itself and ten from the
    // frames since.
    EXPECT_EQ(coop.two.x(), 1024 + 11) << "a step on each turn";
    EXPECT_EQ(core.mem_r16(kObject + 10), kPlayerOneX);
    EXPECT_FALSE(synthetic::callsOf(core, kr::vram_rect::kDecompressor).empty());
    // Drawn after each ordering-table reset (its shadow) and shown in each HUD pass.
    EXPECT_GE(synthetic::callsOf(core, 0x800257BC).size(), 10u);
    EXPECT_GE(synthetic::callsOf(core, 0x800253F0).size(), 10u);

    std::string reply;
    const psx::debug::CommandArgs life("coop-life 0");
    // Goes through the title's own debug menu, as the overlay's rows do, so the verb's
    // registration is covered too.
    ASSERT_TRUE(title.game().runtime.debugMenu()->run(core, life, reply));
    EXPECT_EQ(reply, "player 2's life is 0");
    title.run(1);
    EXPECT_EQ(coop.seat, Seat::dying);
    // The x is left open because player two has been walking since the join.
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 died at x="));
    title.run(120);
    EXPECT_EQ(coop.seat, Seat::withdrawn);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 withdrawn: player 2's death sequence ended"));
    title.run(59);
    EXPECT_EQ(coop.seat, Seat::withdrawn);
    title.run(1);
    EXPECT_EQ(coop.seat, Seat::playing);
    EXPECT_TRUE(logs.contains("[kr-coop] player 2 returned at x=1000 y=50"));
    // None of this may end the session: it must still be running after the last frame.
    EXPECT_EQ(title.session().endCode, psx::host::TitleSession::EndCode::running);
}

} // namespace
} // namespace kr::test::coop
