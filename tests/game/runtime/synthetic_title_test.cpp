// The synthetic title as the product runs it: its stub executable admitted by digest and header, booted
// through the title session with the synthetic disc in its drive (crt0, the boot line, the boot prefix),
// then run headless field after field with one frame commit each and the main loop's calls in the call log.
#include "synthetic_title.h"

#include "log_capture.h"

#include "frame/frame_driver.h"
#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/host/title_selection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace zentrix::test::synthetic {
namespace {

TEST(KrSyntheticTitle, TheStubExecutableIsAdmittedOnlyWhole) {
    const std::vector<std::uint8_t> good = stubExecutable();
    ASSERT_EQ(good.size(), kExecutableBytes);
    const std::span<const psx::host::TitleIdentity> titles{&testIdentity(), 1};
    EXPECT_TRUE(psx::host::selectExecutable("DISC_001.01", good, titles).ok());

    // One changed byte of text: only the digest tells.
    std::vector<std::uint8_t> changed = good;
    changed[0x800 + (kEntry - kTextAddress) + 0x40] ^= 1;
    const psx::host::SelectionResult byDigest = psx::host::selectExecutable("DISC_001.01", changed, titles);
    EXPECT_EQ(byDigest.kind, psx::host::SelectionKind::mismatch);
    EXPECT_NE(byDigest.text.find("SHA-256 expected " + stubDigest()), std::string::npos) << byDigest.text;

    struct Case {
        std::size_t offset;
        const char* field;
    } const cases[] = {{0x10, "entry"},         {0x14, "global pointer"}, {0x18, "text address"},
                       {0x30, "stack address"}, {0x34, "stack offset"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::vector<std::uint8_t> bytes = good;
        bytes[c.offset] ^= 4;
        const psx::host::SelectionResult result = psx::host::selectExecutable("DISC_001.01", bytes, titles);
        EXPECT_EQ(result.kind, psx::host::SelectionKind::mismatch);
        EXPECT_NE(result.text.find(c.field), std::string::npos) << result.text;
    }
    // A text size shorter than the file's passes the PS-X EXE parser and is refused by the header
    // comparison; one longer than the file holds, as the table's flip would give, the parser refuses first.
    std::vector<std::uint8_t> shorterText = good;
    shorterText[0x1D] ^= 8;
    EXPECT_FALSE(psx::host::selectExecutable("DISC_001.01", shorterText, titles).ok());
}

TEST(KrSyntheticTitle, StubsLieApartInsideTheTextAndAreFoundByTheirAddress) {
    std::map<std::uint32_t, const char*> seen;
    for (const Stub& s : stubTable()) {
        EXPECT_GE(s.address, kTextAddress) << s.name;
        EXPECT_LE(s.address + 8, kTextAddress + kTextBytes) << s.name;
        const auto next = seen.lower_bound(s.address);
        if (next != seen.end()) {
            EXPECT_GE(next->first, s.address + 8) << s.name << " and " << next->second;
        }
        if (next != seen.begin()) {
            EXPECT_LE(std::prev(next)->first + 8, s.address) << s.name;
        }
        seen.emplace(s.address, s.name);
    }
    EXPECT_NE(findStub(0x80012600), nullptr);
    EXPECT_EQ(findStub(0x80012604), nullptr);
}

// The main-loop calls of an ordinary field as the call log shows them: the routines the title replaces
// natively (the VRAM queue's clear and upload) do not appear.
std::vector<std::uint32_t> ordinaryField() {
    return {kVblankHandler, 0x800eaad8, 0x800ea880, 0x800ea80c, 0x800ea714, 0x800168d8, 0x800169d8,
            0x80012328,     0x80012600, 0x80014780, 0x800ea20c, 0x80016004, 0x800ea20c, 0x80012454};
}

TEST(KrSyntheticTitle, BootsWithItsDiscAndRunsThreeHundredFieldsHeadless) {
    SyntheticTitle title;
    std::optional<LogCapture> log;
    if (std::getenv("ZTEST_SHOW_LOG") == nullptr) log.emplace();
    ASSERT_TRUE(title.boot());
    Core& core = title.core();
    if (log) {
        EXPECT_TRUE(log->contains("[boot] executing the finite prefix of gameMain 0x80012024; "
                                 "kr::frame::FrameDriver owns repetition"));
    }
    if (log) {
        EXPECT_TRUE(log->contains("Kestrava (DISC_001.01) booted"));
    }
    // The start-up code ran natively up to the initialiser; the boot prefix made its two calls.
    const std::vector<LoggedCall> boot = callLog(core);
    ASSERT_EQ(boot.size(), 4u);
    EXPECT_EQ(boot[0].address, kLibcInit);
    EXPECT_EQ(boot[0].a0, kHeapBase + 4);
    EXPECT_EQ(boot[0].a1, 0x1FFFF0u - 0x8000 - (kHeapBase & 0x1FFFFFFF));
    EXPECT_EQ(boot[1].address, 0x800dae84u);
    EXPECT_EQ(boot[1].ra, 0x80012038u);
    // The projection goes through the title's override to the game's own SetGeomOffset.
    EXPECT_EQ(boot[2].address, 0x800e90c8u);
    EXPECT_EQ(boot[2].a1, 120u);
    EXPECT_EQ(boot[3].address, 0x8001213cu);
    EXPECT_EQ(boot[3].ra, 0x80012040u);
    EXPECT_EQ(core.regs.r[psx::cpu::kGp], kGlobalPointer);
    EXPECT_EQ(core.regs.r[psx::cpu::kSp], 0x801FFFF0u - 32);
    EXPECT_EQ(core.mem_r32(kr::frame::kCurrentBuffer), kr::frame::kBuffer0);
    ASSERT_TRUE(title.game().disc.isOpen());

    Game& game = title.game();
    const std::vector<std::uint32_t> expected = ordinaryField();
    for (std::uint32_t field = 1; field <= 300; ++field) {
        clearCallLog(core);
        const std::uint64_t commits = game.framePresenter.commitCount;
        title.run(1);
        ASSERT_EQ(title.session().endCode, psx::host::TitleSession::EndCode::running) << "field " << field;
        ASSERT_EQ(game.framePresenter.commitCount, commits + 1) << "field " << field;
        std::vector<std::uint32_t> calls;
        for (const LoggedCall& c : callLog(core))
            calls.push_back(c.address);
        ASSERT_EQ(calls, expected) << "field " << field;
        ASSERT_EQ(core.mem_r32(kr::frame::kPassCounter), field);
        ASSERT_EQ(core.mem_r32(kr::frame::kCurrentBuffer), kr::frame::kBuffer0 + kr::frame::kBufferBytes * (field & 1));
    }
    EXPECT_EQ(title.session().steps, 300u);
    EXPECT_EQ(core.mem_r32(0x8011dc50), 300u); // the VBLANK handler counted every field
}

} // namespace
} // namespace zentrix::test::synthetic
