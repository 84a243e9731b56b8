// The title's runtime object and catalog: the identity that admits an executable of the game's size, header
// and start-up code (judged as the native start judges it; no digest is pinned yet), the stock bindings made
// at registration, the projection entry over the game's own body, the pad delivery and pad-port count, and
// the slots the runtime keeps.
#include "runtime/catalog.h"
#include "runtime/runtime.h"
#include "runtime/session.h"
#include "execution/guest_execution.h"
#include "execution/native_overrides.h"

#include "cvar_layer.h"
#include "kr_machine.h"
#include "log_capture.h"
#include "synthetic_title.h"

#include "psx/host/title_selection.h"
#include "psx/input/pad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zentrix::test {
namespace {

// A PS-X EXE of the size and header the title's identity names (text left 0).
std::vector<std::uint8_t> titleExecutable() {
    std::vector<std::uint8_t> bytes(0x120000, 0);
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    const auto put = [&](std::size_t offset, std::uint32_t value) { std::memcpy(&bytes[offset], &value, 4); };
    put(0x10, 0x800dae8c);
    put(0x14, 0);
    put(0x18, 0x80010000);
    put(0x1C, 0x11f800);
    put(0x30, 0x801ffff0);
    put(0x34, 0);
    return bytes;
}

TEST(KrCatalog, OneTitleWhoseIdentityAdmitsAnyExecutableOfTheGamesSizeHeaderAndStartUpCode) {
    const auto catalog = kr::createCatalog();
    EXPECT_EQ(catalog->productName(), "Kestrava");
    EXPECT_EQ(catalog->provisioningRoot(), "scratch/bin");
    ASSERT_EQ(catalog->titles().size(), 1u);
    EXPECT_EQ(&catalog->titles()[0], &kr::kTitleIdentity);
    EXPECT_NE(dynamic_cast<kr::Runtime*>(&catalog->runtime(0)), nullptr);
    EXPECT_STREQ(kr::kTitleIdentity.discEnvVar, "ZENTRIX_KR_DISC");
    EXPECT_EQ(kr::kTitleIdentity.discBootFile, "DISC_001.01");
    EXPECT_EQ(kr::kTitleIdentity.userDataSlug, "kestrava");

    // The stand-in's start-up code is one the title's native start performs; the game's own would be too.
    const std::vector<std::uint8_t> good = synthetic::stubExecutable();
    EXPECT_TRUE(psx::host::selectExecutable("DISC_001.01", good, catalog->titles()).ok());
    // No digest is pinned until the game's executable is measured: bytes beyond the header and the
    // start-up code do not decide.
    std::vector<std::uint8_t> otherBytes = good;
    otherBytes.back() ^= 0xFF;
    otherBytes[0x800 + 0x1000] ^= 0xFF;
    EXPECT_TRUE(psx::host::selectExecutable("DISC_001.01", otherBytes, catalog->titles()).ok());

    // The size and header alone do not admit an executable: its start-up code is judged as the start
    // would judge it, so that no disc is accepted that cannot start.
    std::vector<std::uint8_t> noStartUp = good;
    const std::ptrdiff_t entry = 0x800 + (0x800dae8c - 0x80010000);
    std::fill(noStartUp.begin() + entry, noStartUp.begin() + entry + 16, std::uint8_t{0xFF});
    for (const std::vector<std::uint8_t>& bytes : {titleExecutable(), noStartUp}) {
        const psx::host::SelectionResult result = psx::host::selectExecutable("DISC_001.01", bytes, catalog->titles());
        EXPECT_EQ(result.kind, psx::host::SelectionKind::mismatch);
        EXPECT_EQ(result.text, "DISC_001.01 identity mismatch: its start-up code is not one this program can start");
    }

    // A text size past the file's end is refused by the PS-X EXE parser before the header is compared, so the
    // table leaves it out; a shorter one is refused as a header mismatch.
    struct Case {
        std::size_t offset;
        const char* field;
    } const cases[] = {{0x10, "entry"},         {0x14, "global pointer"}, {0x18, "text address"},
                       {0x30, "stack address"}, {0x34, "stack offset"}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        bytes[c.offset] ^= 4;
        const psx::host::SelectionResult result = psx::host::selectExecutable("DISC_001.01", bytes, catalog->titles());
        EXPECT_EQ(result.kind, psx::host::SelectionKind::mismatch) << c.field;
        EXPECT_NE(result.text.find(c.field), std::string::npos) << result.text;
    }
    std::vector<std::uint8_t> shorterText = good;
    shorterText[0x1D] ^= 8;
    EXPECT_FALSE(psx::host::selectExecutable("DISC_001.01", shorterText, catalog->titles()).ok());
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_EQ(psx::host::selectExecutable("DISC_001.01", longer, catalog->titles()).kind,
              psx::host::SelectionKind::mismatch);
}

TEST(KrRuntime, RegistrationBindsTheGamesVSyncDmaTableAndCdLibrary) {
    KrMachine machine;
    Game& game = machine.game();
    const kr::Runtime& runtime = machine.runtime();
    machine.runtime().registerOverrides(game);
    EXPECT_EQ(game.platformHle.vsyncAddress(), 0x800e4db0u);
    EXPECT_EQ(game.platformHle.boundVSync(), &runtime.vsync);
    EXPECT_EQ(runtime.vsync.fieldCounter, 0x8011dc50u);
    EXPECT_EQ(game.stockDmaCallbacks, &runtime.dmaCallbacks);
    EXPECT_EQ(runtime.dmaCallbacks.table, 0x8011dc5cu);
    // The CD library is recorded but binds no routine and delivers nothing on interrupts.
    EXPECT_EQ(game.stockCd.libcd, &runtime.libcd);
    EXPECT_FALSE(game.cdController.stockDelivers);
    // Besides the VSync, only the game's three thread calls are stock services.
    EXPECT_EQ(game.platformHle.count(), 4);
    EXPECT_NE(game.platformHle.lookup(0x800edd9c), nullptr);
    EXPECT_NE(game.platformHle.lookup(0x800eddac), nullptr);
    EXPECT_NE(game.platformHle.lookup(0x800eddbc), nullptr);
}

TEST(KrRuntime, TheSetGeomOffsetEntryRunsTheGamesOwnBodyAndTheRuntimeMakesAFrameDriver) {
    KrMachine machine;
    Core& core = machine.core();
    machine.runtime().registerOverrides(machine.game());
    // The game's SetGeomOffset stand-in records its first argument and answers 7; the override runs it
    // after latching the projection, so presentation may run afterwards.
    machine.code(kr::native_overrides::kSetGeomOffset,
                 {mips::lui(mips::t0, 0x8010), mips::sw(mips::a0, 0, mips::t0), mips::jr(mips::ra),
                  mips::addiu(mips::v0, mips::zero, 7)});
    core.mem_w32(0x80100000, 0xDEADBEEF, psx::cpu::ExecutableWriteSource::debugger);
    core.regs.r[mips::a0] = 0xDEADBEEF;
    core.regs.r[mips::ra] = 0x80012000;
    kr::guest::callWithoutKnownReturn(&core, kr::native_overrides::kSetGeomOffset);
    EXPECT_EQ(machine.reg(mips::v0), 7u);
    EXPECT_NE(core.mem_r32(0x80100000), 0xDEADBEEFu);
    kr::session(core).widescreen.synchronizePresentation(core);
    EXPECT_NE(machine.runtime().createFrameDriver(machine.game()), nullptr);
}

TEST(KrRuntime, PadsGoToTheGamesFixedBuffersAndPortsFollowCoop) {
    KrMachine machine;
    Core& core = machine.core();
    core.mem_w32(0x8012f46c, 0x11223344, psx::cpu::ExecutableWriteSource::debugger);
    const psx::input::PadDelivery delivery = psx::input::PadDelivery::of(0xFFF7, 0xFFFF, false);
    machine.runtime().deliverPad(core, delivery);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(core.mem_r8(0x80166d68 + i), delivery.bytes[i]) << i;
    EXPECT_EQ(core.mem_r8(0x80166d69), 0x41);
    EXPECT_EQ(core.mem_r32(0x8012f46c), 0x112233FFu);

    const kr::Runtime& runtime = machine.runtime();
    EXPECT_EQ(runtime.padPorts(), 1);
    {
        CvarLayer coop("ZENTRIX_KR_COOP", "1");
        EXPECT_EQ(runtime.padPorts(), 2);
        CvarLayer off("ZENTRIX_KR_COOP", "0", tallow::cvar::Layer::runtime);
        EXPECT_EQ(runtime.padPorts(), 1);
    }
    EXPECT_EQ(runtime.padPorts(), 1);
}

TEST(KrRuntime, HostIdentitySettingsAndKeptSlots) {
    KrMachine machine;
    const kr::Runtime& runtime = machine.runtime();
    ASSERT_NE(runtime.hostIdentity(), nullptr);
    EXPECT_STREQ(runtime.hostIdentity()->memoryCardPath, "scratch/saves/kestrava.mcr");
    EXPECT_STREQ(runtime.hostIdentity()->userDataSlug, "kestrava");
    ASSERT_EQ(runtime.titleIntSettings().size(), 1u);
    EXPECT_STREQ(runtime.titleIntSettings()[0].key, "coop");
    EXPECT_EQ(machine.game().mods.titleSettings.data(), runtime.titleIntSettings().data());
    EXPECT_NE(runtime.debugMenu(), nullptr);
    EXPECT_FALSE(runtime.interpolates());
    EXPECT_EQ(runtime.inputPhase(machine.core()), ~std::uint64_t{0});
    EXPECT_EQ(runtime.displayHeight(), 0);

    LogCapture log;
    runtime.reportRun(machine.core());
    EXPECT_TRUE(log.contains("[kr-vram-rect] run-end (run end): "));
    EXPECT_TRUE(log.contains("[kr-thread] task-turn census (run end): 0 task turn(s) dispatched"));
    EXPECT_TRUE(log.contains("[kr-thread] fiber-switch census: 0 task resume(s) scanned"));
}

} // namespace
} // namespace zentrix::test
