// The CD start-up, the controller operations and the CdControl boundary.
#include "media_fixture.h"

#include "media/cd_control_boundary.h"
#include "media/cd_controller.h"
#include "media/startup_cd.h"

#include "psx/cd/cd_controller.h"

#include <array>
#include <memory>

namespace zentrix::test::media {
namespace {

using namespace psx::cpu;

// Checks three layers of the disc code on a machine whose state the tests set and read directly.
// The controller operations run against the live controller, XA and stock library objects. The
// boundary functions take their services as function pointers, so spies counting into one global
// show which service a guest call reached. The start-up takes a recorder for its guest calls and a
// controller service built from the real reset and mode operations, and is judged by the recorded
// calls and by the state seen during them.
class CdControllerTest : public MediaTest {};

// The fields are made busy first, so a zero afterwards can only come from the reset. The tick
// source and its context are saved beforehand, because reads started after the reset still need
// them for their pacing.
TEST_F(CdControllerTest, ResetKeepsTheStreamLinkAndClockAndStopsEveryRead) {
    psx::cd::CdController& cd = game().cdController;
    ASSERT_TRUE(cd.tickSourceBound());
    const auto ticks = cd.tickSource();
    void* const context = cd.tickContext();
    cd.irqEnable = 0x1F;
    cd.mode = 0x48;
    cd.beginRead(100);
    game().xa.active = true;
    game().stockCd.reading = 1;
    game().stockCd.finiteReadActive = 1;
    game().stockCd.streamActive = 1;

    kr::cd_controller::reset(core());
    EXPECT_EQ(cd.irqEnable, 0x07);
    EXPECT_EQ(cd.mode, 0);
    EXPECT_EQ(cd.continuousRead, 0u);
    EXPECT_FALSE(game().xa.active);
    EXPECT_EQ(game().stockCd.reading, 0u) << "the read the library drives is ended";
    EXPECT_EQ(game().stockCd.finiteReadActive, 1u) << "the running driver's re-entry guard is its own";
    EXPECT_EQ(game().stockCd.streamActive, 0u);
    EXPECT_EQ(cd.xa, &game().xa);
    EXPECT_EQ(cd.tickSource(), ticks);
    EXPECT_EQ(cd.tickContext(), context);

    // A read after the reset is still paced by the machine's clock, and a Setmode re-arms it at the new speed.
    cd.beginRead(16);
    EXPECT_TRUE(cd.sectorEventArmed);
    EXPECT_EQ(cd.sectorDeadline, machine.ticks() + psx::cd::kCdcSinglePeriod);
    // Moving the clock separates the two deadlines: the new one must count from the moment of the
    // mode change, not from the earlier start of the read.
    machine.advanceClock(1000);
    kr::cd_controller::setMode(core(), 0xA0);
    EXPECT_EQ(cd.mode, 0xA0);
    EXPECT_EQ(cd.sectorDeadline, machine.ticks() + psx::cd::kCdcDoublePeriod);
}

TEST_F(CdControllerTest, ClearCommandStateZeroesExactlyTheLibrarysCommandFields) {
    // Fills ten words, from 0x8011DD18 up to but not including 0x8011DD40. The checks below cover
    // all ten: four words become zero, five keep the pattern, and in the word at 0x8011DD3C just
    // the first two bytes are cleared.
    for (std::uint32_t a = 0x8011DD18; a < 0x8011DD40; a += 4) setWord(a, 0xA5A5A5A5);
    kr::cd_controller::clearCommandState(core());
    EXPECT_EQ(byteAt(0x8011DD3C), 0);
    EXPECT_EQ(byteAt(0x8011DD3D), 0);
    EXPECT_EQ(byteAt(0x8011DD3E), 0xA5);
    EXPECT_EQ(byteAt(0x8011DD3F), 0xA5);
    for (std::uint32_t a : {0x8011DD1Cu, 0x8011DD20u, 0x8011DD2Cu, 0x8011DD30u}) EXPECT_EQ(wordAt(a), 0u) << std::hex << a;
    for (std::uint32_t a : {0x8011DD18u, 0x8011DD24u, 0x8011DD28u, 0x8011DD34u, 0x8011DD38u})
        EXPECT_EQ(wordAt(a), 0xA5A5A5A5u) << std::hex << a;
}

TEST(CdControllerDeathTest, OperationsRefuseACoreWithoutAGame) {
    TestRuntime runtime;
    // A core built straight from a runtime belongs to no game. EXPECT_DEATH runs its statement in
    // a child process, so this same core can serve both checks.
    auto core = std::make_unique<Core>(runtime);
    EXPECT_DEATH(kr::cd_controller::reset(*core), "native controller reset requires a bound Game");
    EXPECT_DEATH(kr::cd_controller::setMode(*core, 0x80), "native controller mode publication requires a bound Game");
}

// What the boundary handed each of its services.
struct BoundarySpy {
    int super = 0;
    int stock = 0;
    int policy = 0;
    bool blocking = false;
    kr::cd_control_boundary::Super policySuper = nullptr;
    int setmodes = 0;
    unsigned char mode = 0;
};
// The boundary takes plain function pointers, which carry no state of their own, so the spies
// record here. It outlives a test and must be reset before each case.
BoundarySpy g_spy;

unsigned spySuper(Core*) {
    ++g_spy.super;
    return 0;
}
void spyStock(Core* core) {
    ++g_spy.stock;
    // 0x51 here, 0x52 in the policy spy and 0xDEAD beforehand let v0 show which service answered.
    core->regs.r[kV0] = 0x51;
}
void spyPolicy(Core* core, kr::cd_control_boundary::Super super, bool blocking) {
    ++g_spy.policy;
    g_spy.blocking = blocking;
    g_spy.policySuper = super;
    core->regs.r[kV0] = 0x52;
}
void spySetmode(Core&, unsigned char mode) {
    ++g_spy.setmodes;
    g_spy.mode = mode;
}

class CdControlBoundaryTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        g_spy = {};
    }
    void arguments(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t ra) {
        core().regs.r[kA0] = a0;
        core().regs.r[kA1] = a1;
        core().regs.r[kA2] = a2;
        core().regs.r[kRa] = ra;
        core().regs.r[kV0] = 0xDEAD;
    }
};

TEST_F(CdControlBoundaryTest, BlockingPauseGoesToTheNativeLibraryAndTheRestToThePolicy) {
    struct Case {
        std::uint32_t a0;
        bool stock;
    };
    // 0x109 goes the same way as 9, so bits above the low byte of a0 do not hide the command:
    // 0x109 & 0xFF = 9.
    for (const Case c : {Case{9, true}, Case{0x109, true}, Case{1, false}, Case{0x0E, false}}) {
        SCOPED_TRACE(c.a0);
        g_spy = {};
        arguments(c.a0, 0, 0x80100000, 0x80013000);
        kr::cd_control_boundary::blocking(&core(), spySuper, spyStock, spyPolicy);
        EXPECT_EQ(g_spy.stock, c.stock ? 1 : 0);
        EXPECT_EQ(g_spy.policy, c.stock ? 0 : 1);
        EXPECT_EQ(g_spy.super, 0);
        if (!c.stock) {
            EXPECT_TRUE(g_spy.blocking);
            EXPECT_EQ(g_spy.policySuper, &spySuper);
        }
        EXPECT_EQ(reg(kV0), c.stock ? 0x51u : 0x52u);
    }
}

TEST_F(CdControlBoundaryTest, OnlyTheTwoOwnedSetmodesReachTheController) {
    struct Case {
        const char* what;
        std::uint32_t a0, a1, a2, ra;
        bool owned;
    };
    const std::uint32_t param = 0x801FFE10;
    // Ownership needs both the command 0x0E and one of two return addresses. The last three rows
    // each break one half: the right command from another caller, then the right callers with
    // another command.
    const Case cases[] = {
        {"movie cleanup", 0x0E, param, 0, 0x80018ECC, true},
        {"music stream", 0x0E, param, 0x80139554, 0x80016EC4, true},
        {"a fast-wait setup's Setmode", 0x0E, param, 0, 0x80013A00, false},
        {"Setloc from the movie cleanup's edge", 0x02, param, 0, 0x80018ECC, false},
        {"Pause from the music stream's edge", 0x09, 0, 0x80139554, 0x80016EC4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_spy = {};
        for (std::uint32_t i = 0; i < 8; ++i) setByte(0x80139554 + i, 0x30 + i);
        setByte(param, 0xC8);
        arguments(c.a0, c.a1, c.a2, c.ra);
        kr::cd_control_boundary::control(&core(), spySuper, spyPolicy, spySetmode);
        EXPECT_EQ(g_spy.setmodes, c.owned ? 1 : 0);
        EXPECT_EQ(g_spy.policy, c.owned ? 0 : 1);
        EXPECT_EQ(g_spy.super, 0);
        EXPECT_EQ(reg(kV0), c.owned ? 1u : 0x52u);
        if (c.owned) {
            EXPECT_EQ(g_spy.mode, 0xC8);
        }
        if (!c.owned) {
            EXPECT_FALSE(g_spy.blocking);
            EXPECT_EQ(g_spy.policySuper, &spySuper);
        }
        // Of the two owned calls only the music stream passes a result address, and the eight
        // bytes there are zeroed; the movie cleanup passes 0, so the buffer keeps its pattern.
        const bool cleared = c.owned && c.ra == 0x80016EC4;
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(byteAt(0x80139554 + i), cleared ? 0 : 0x30 + i) << i;
    }
}

TEST_F(CdControlBoundaryTest, RefusesAnOwnedSetmodeWithOtherArgumentsAndMissingServices) {
    // Each owned return address has its fixed arguments: this one needs the result buffer in a2,
    // while 0x80018ECC needs a2 to be 0 and a parameter that is not null.
    arguments(0x0E, 0x801FFE10, 0, 0x80016EC4);
    EXPECT_DEATH(kr::cd_control_boundary::control(&core(), spySuper, spyPolicy, spySetmode),
                 "owned Setmode ABI differs from retained caller: ra=0x80016EC4 param=0x801FFE10 result=0x00000000");
    arguments(0x0E, 0, 0, 0x80018ECC);
    EXPECT_DEATH(kr::cd_control_boundary::control(&core(), spySuper, spyPolicy, spySetmode),
                 "ra=0x80018ECC param=0x00000000 result=0x00000000");
    arguments(0x0E, 0x801FFE10, 0x80139554, 0x80018ECC);
    EXPECT_DEATH(kr::cd_control_boundary::control(&core(), spySuper, spyPolicy, spySetmode),
                 "ra=0x80018ECC param=0x801FFE10 result=0x80139554");
    // The registers still hold the refused arguments from above, yet the message is the one about
    // services, so the services are checked before the arguments.
    EXPECT_DEATH(kr::cd_control_boundary::control(&core(), spySuper, spyPolicy, nullptr),
                 "CdControl boundary requires core, super, existing policy, and Setmode owner");
    EXPECT_DEATH(kr::cd_control_boundary::blocking(&core(), spySuper, nullptr, spyPolicy),
                 "CdControlB boundary requires core, super, and both native policies");
}

// The start-up's controller service as the override binds it.
void resetAndPublish(Core& core, unsigned char mode) {
    // The reset must come first, because it sets the mode to 0 and would wipe out a mode published
    // before it.
    kr::cd_controller::reset(core);
    kr::cd_controller::setMode(core, mode);
}

class StartupCdTest : public MediaTest {};

TEST_F(StartupCdTest, MakesTheLibraryCallsInOrderAroundTheNativeControllerStart) {
    constexpr std::array<std::uint32_t, 7> kCleared = {0x80137CE4, 0x801406AC, 0x8013BD40, 0x801374B8,
                                                       0x801374B4, 0x80137CF0, 0x80137CF4};
    for (std::uint32_t a : kCleared) setByte(a, 0x77);
    game().cdController.irqEnable = 0x1F;
    game().xa.active = true;
    game().stockCd.reading = 1;
    game().stockCd.streamActive = 1;
    auto& calls = recorder().calls;
    // The second call leaves a0 and a1 changed, as a guest routine may; the third sees them as left.
    recorder().behaviour[0x800EDCCC] = [](Core& c) {
        c.regs.r[kA0] = 0x1234;
        c.regs.r[kA1] = 0x5678;
        // Dirties a word that clearing the command state zeroes, so the third call can tell
        // whether the clearing has happened by then.
        c.mem_w32(0x8011DD20, 0x800E80B0, ExecutableWriteSource::debugger);
    };
    std::uint32_t callbackAtThirdCall = 1;
    recorder().behaviour[0x800E4F94] = [&](Core& c) { callbackAtThirdCall = c.mem_r32(0x8011DD20); };
    std::uint8_t modeAtLastCall = 0;
    std::uint32_t clearedAtLastCall = 0;
    recorder().behaviour[0x80016334] = [&](Core& c) {
        modeAtLastCall = c.game->cdController.mode;
        // Sums the bytes: a single one still at 0x77 would leave 119 here, and unsigned additions
        // of this size cannot cancel out.
        for (std::uint32_t a : kCleared) clearedAtLastCall += c.mem_r8(a);
        c.regs.r[kV0] = 0x99;
    };

    kr::startup_cd::run(core(), recordCall, resetAndPublish);

    struct Expected {
        std::uint32_t a0, a1, ra, callee;
    };
    const Expected expected[] = {
        {0x80011BF4, 0, 0x800E74F4, 0x800EDC74}, {0x80011C00, 0x8011DFFC, 0x800E750C, 0x800EDCCC},
        {0x1234, 0x5678, 0x800E7544, 0x800E4F94}, {2, 0x800E7944, 0x800E7554, 0x800E4FC4},
        {2, 0x800E7944, 0x800E5C60, 0x800E7398},  {0x800E5B5C, 0x800E7944, 0x800E5B00, 0x800E5D60},
        {0x800E5B84, 0x800E7944, 0x800E5B10, 0x800E5D78}, {0x800E5BAC, 0x800E7944, 0x800E5B20, 0x800E8004},
    };
    ASSERT_EQ(calls.size(), std::size(expected) + 1);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(calls[i].callee, expected[i].callee);
        EXPECT_EQ(calls[i].ra, expected[i].ra);
        EXPECT_EQ(calls[i].a0, expected[i].a0);
        if (i != 0) {
            EXPECT_EQ(calls[i].a1, expected[i].a1);
        }
    }
    EXPECT_EQ(calls.back().callee, 0x80016334u);
    EXPECT_EQ(calls.back().ra, 0x80013604u);
    EXPECT_EQ(callbackAtThirdCall, 0u) << "the command state is cleared between the second and third calls";
    EXPECT_EQ(modeAtLastCall, 0xA0);
    EXPECT_EQ(clearedAtLastCall, 0u);

    EXPECT_EQ(game().cdController.irqEnable, 0x07);
    EXPECT_EQ(game().cdController.mode, 0xA0);
    EXPECT_FALSE(game().xa.active);
    EXPECT_EQ(game().stockCd.reading, 0u);
    EXPECT_EQ(game().stockCd.streamActive, 0u);
    EXPECT_EQ(reg(kSp), kStackTop);
    EXPECT_EQ(reg(kRa), kCallerReturn);
    EXPECT_EQ(reg(kV0), 0x99u);
    // The frame is 32 bytes, with the return address saved at offset 24 and the mode byte at 16.
    // Both stay readable below the restored stack pointer.
    EXPECT_EQ(wordAt(kStackTop - 32 + 24), kCallerReturn);
    EXPECT_EQ(byteAt(kStackTop - 32 + 16), 0xA0);
}

TEST_F(StartupCdTest, RefusesMissingServices) {
    EXPECT_DEATH(kr::startup_cd::run(core(), recordCall, nullptr),
                 "func_80013588 requires finite dispatch and controller services");
    EXPECT_DEATH(kr::startup_cd::run(core(), nullptr, resetAndPublish),
                 "func_80013588 requires finite dispatch and controller services");
}

} // namespace
} // namespace zentrix::test::media
