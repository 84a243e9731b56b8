// The title's session on its Game: found through the machine, refused on a machine of another title, and
// the native CD services the CD overrides are handed.
#include "runtime/session.h"

#include "guest_fixture.h"
#include "kr_machine.h"

#include "psx/cd/stock_libcd.h"

#include <gtest/gtest.h>

namespace zentrix::test {
namespace {

using namespace mips;

TEST(KrSession, TheGameOfTheTitlesRuntimeHoldsItsSession) {
    KrMachine machine;
    kr::Session& session = kr::session(machine.core());
    const Core& constCore = machine.core();
    EXPECT_EQ(&kr::session(constCore), &session);
    EXPECT_EQ(machine.game().session.get(), &session);
    EXPECT_EQ(&session.libcd, &machine.runtime().libcd);
}

TEST(KrSession, AMachineWithoutTheSessionIsRefused) {
    GuestMachine other; // a Game over a runtime that makes no session
    EXPECT_DEATH(kr::session(other.core()), "\\[kr-runtime:error\\] kr::Session is absent from the Game");
    const Core& constCore = other.core();
    EXPECT_DEATH(kr::session(constCore), "kr::Session is absent from the Game");
    EXPECT_DEATH(kr::stockCdSync(&other.core()), "kr::Session is absent from the Game");
    EXPECT_DEATH(kr::stockCdControl(nullptr), "kr::Session is absent from the Game");
    other.game().core.game = nullptr;
    EXPECT_DEATH(kr::session(other.core()), "kr::Session is absent from the Game");
    other.game().core.game = &other.game();
}

TEST(KrSession, StockCdServicesAnswerThroughTheSessionsLibrary) {
    KrMachine machine;
    Core& core = machine.core();
    constexpr std::uint32_t kParam = 0x80100000, kResult = 0x80100010;
    // Setloc 00:02:16 (BCD) positions the drive at LBA 16 and answers 1.
    core.mem_w8(kParam, 0x00, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w8(kParam + 1, 0x02, psx::cpu::ExecutableWriteSource::debugger);
    core.mem_w8(kParam + 2, 0x16, psx::cpu::ExecutableWriteSource::debugger);
    core.regs.r[a0] = 0x02;
    core.regs.r[a1] = kParam;
    core.regs.r[a2] = kResult;
    kr::stockCdControl(&core);
    EXPECT_EQ(machine.reg(v0), 1u);
    EXPECT_EQ(machine.game().stockCd.position, 16);

    // CdSync publishes the current response at a1 and answers 2 (complete).
    machine.game().stockCd.response.bytes = {0x02, 1, 2, 3, 4, 5, 6, 7};
    core.regs.r[a1] = kResult;
    kr::stockCdSync(&core);
    EXPECT_EQ(machine.reg(v0), 2u);
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(core.mem_r8(kResult + i), machine.game().stockCd.response.bytes[i]) << i;
}

} // namespace
} // namespace zentrix::test
