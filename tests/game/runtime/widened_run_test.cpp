// The synthetic title run headless with a widened picture while one of its main-loop calls reaches the
// activity windows, the background layers, the HUD pass and a layer object every field, and the pad
// routine reads Start held in the briefing: the title keeps running, every layer's margins are handed
// over within the field they were drawn in, and the briefing skip counts every one of those reads.
#include "synthetic_title.h"

#include "frame/frame_driver.h"
#include "input/sequence_skip.h"
#include "render/background_tiles.h"
#include "runtime/session.h"
#include "widescreen/activity_window.h"

#include "log_capture.h"
#include "mips_asm.h"

#include "psx/core/core.h"
#include "psx/game/game.h"
#include "psx/gpu/host_packets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zentrix::test::synthetic {
namespace {

using namespace mips;
namespace bg = kr::background;

constexpr auto kDebug = psx::cpu::ExecutableWriteSource::debugger;
constexpr std::uint32_t kLoopCall = 0x80016004; // a main-loop call of the game that stands for its frame work
constexpr std::uint32_t kFrameWork = 0x80092000;
constexpr std::uint32_t kObject = 0x801c0000;
constexpr std::uint32_t kFrames = 0x801c0100;
constexpr std::uint32_t kBlockMapAt = 0x801c1000;
constexpr std::uint32_t kBlockDataAt = 0x801c2000;
constexpr std::uint32_t kDescriptorsAt = 0x801c4000;
constexpr std::uint32_t kArenas = 0x801d0000;

constexpr std::uint32_t hiOf(std::uint32_t address) {
    return (address + 0x8000) >> 16;
}
constexpr std::int32_t loOf(std::uint32_t address) {
    return static_cast<std::int16_t>(address & 0xFFFF);
}

std::vector<std::uint32_t> frameWork() {
    std::vector<std::uint32_t> w = {addiu(sp, sp, -24), sw(ra, 20, sp), jal(kr::activity::kStripScan), nop(),
                                    jal(kr::activity::kViewScan), nop()};
    for (std::int32_t layer = 0; layer < 3; ++layer)
        w.insert(w.end(), {jal(0x80026aa0), addiu(a0, zero, layer), jal(0x80026894), addiu(a0, zero, layer)});
    w.insert(w.end(), {jal(0x80024e70), nop(), lui(a0, hiOf(kObject)), jal(0x80024334), addiu(a0, a0, loOf(kObject)),
                       lui(a0, hiOf(kObject)), jal(kr::activity::kOutsideLoose), addiu(a0, a0, loOf(kObject)),
                       lw(ra, 20, sp), jr(ra), addiu(sp, sp, 24)});
    return w;
}

TEST(KrSyntheticTitle, RunsWidenedThroughTheWidenedPictureRows) {
    SyntheticTitle title;
    std::optional<LogCapture> log;
    if (std::getenv("ZTEST_SHOW_LOG") == nullptr) log.emplace();
    ASSERT_TRUE(title.boot());
    Core& core = title.core();
    const auto w32 = [&](std::uint32_t a, std::uint32_t v) { core.mem_w32(a, v, kDebug); };

    // A 16:9 picture: 54 more columns each side.
    kr::Session& session = kr::session(core);
    session.widescreen.planLatch = [](Core&, psx::present::GuestProjectionGeometry) {
        psx::present::GuestProjectionPlan plan;
        plan.nativeWidth = 320;
        plan.nativeHeight = 240;
        plan.presentationWidth = 428;
        plan.presentationHeight = 240;
        plan.margin = 54;
        plan.draw = 320;
        return plan;
    };

    // The frame work, reached from a main-loop call.
    std::uint32_t at = kFrameWork;
    for (std::uint32_t word : frameWork()) {
        w32(at, word);
        at += 4;
    }
    w32(kLoopCall, j(kFrameWork));
    w32(kLoopCall + 4, nop());

    // The game's data: both buffers' ordering tables cleared, a tile map with a tile in every cell of
    // every layer, buckets 0 to 7 in both groups, the camera stepping right, an object on layer 1.
    for (std::uint32_t buffer = 0; buffer < 2; ++buffer)
        for (std::uint32_t slot = 0; slot < 12; ++slot) {
            const std::uint32_t e = kr::frame::kBuffer0 + kr::frame::kBufferBytes * buffer + 112 + 4 * slot;
            w32(e, slot == 0 ? 0x00FFFFFF : ((e - 4) & 0xFFFFFF));
        }
    w32(bg::kBlockMap, kBlockMapAt);
    w32(bg::kBlockData, kBlockDataAt);
    w32(bg::kDescriptors, kDescriptorsAt);
    core.mem_w8(bg::kBlocksPerRow, 2, kDebug);
    core.mem_w16(bg::kLayerMapBytes, 16, kDebug);
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
        core.mem_w8(kBlockMapAt + 16 * layer, 0, kDebug);
        core.mem_w8(kBlockMapAt + 16 * layer + 1, 1, kDebug);
        const std::uint32_t record = bg::kLayerRecords + 84 * layer;
        core.mem_w8(record + bg::kFirstSlot, static_cast<std::uint8_t>(2 * layer + 1), kDebug);
        core.mem_w8(record + bg::kSecondSlot, static_cast<std::uint8_t>(2 * layer + 2), kDebug);
        core.mem_w8(record + bg::kLastBlockColumn, 1, kDebug);
        core.mem_w16(record + bg::kScrollX, static_cast<std::uint16_t>(100 + 7 * layer), kDebug);
    }
    for (std::uint32_t i = 0; i < 512; ++i)
        core.mem_w16(kBlockDataAt + 2 * i, static_cast<std::uint16_t>((1 + i % 16) | (i & 1) << 15), kDebug);
    for (std::uint32_t tile = 1; tile <= 16; ++tile)
        w32(kDescriptorsAt + 4 * tile, (tile % 8) << 24);
    for (std::uint32_t i = 0; i < 5; ++i)
        w32(0x1f800100 + 4 * i, kArenas + 0x4000 * i);
    core.mem_w16(kr::activity::kCameraX, 100, kDebug);
    core.mem_w16(kr::activity::kPreviousX, 90, kDebug);
    core.mem_w8(kObject + 20, 1, kDebug);
    w32(kObject + 60, kFrames);
    core.mem_w16(kFrames, 1, kDebug);
    setPacketScript(core, kHudScript, {{1, {0x64000000, 0x00000005, 0, 0x00080008}}});
    setPacketScript(core, kObjectScript, {{0, std::vector<std::uint32_t>(9, 0x2C000000)}});
    // The briefing, with Start held.
    core.mem_w8(kr::sequence_skip::kMode, 3, kDebug);
    core.mem_w8(kr::sequence_skip::kSubMode, 9, kDebug);
    setPadHeld(core, {0x0800});

    Game& game = title.game();
    std::uint32_t padReads = 0, injected = 0;
    for (std::uint32_t field = 1; field <= 60; ++field) {
        clearCallLog(core);
        const std::uint64_t commits = game.framePresenter.commitCount;
        title.run(1);
        ASSERT_EQ(title.session().endCode, psx::host::TitleSession::EndCode::running) << "field " << field;
        ASSERT_EQ(game.framePresenter.commitCount, commits + 1) << "field " << field;
        ASSERT_EQ(session.widescreen.windows(core)[1].left, 54) << "field " << field;
        ASSERT_EQ(callsOf(core, 0x80026aa0).size(), 3u) << "field " << field;
        ASSERT_EQ(callsOf(core, 0x80026894).size(), 3u) << "field " << field;
        ASSERT_EQ(callsOf(core, kr::activity::kPlaceInBox).size(), 2u) << "the strip and the view box";
        ASSERT_EQ(callsOf(core, 0x80024e70).size(), 1u);
        ASSERT_EQ(callsOf(core, 0x80024334).size(), 1u);
        ASSERT_EQ(session.margins.layer, -1) << "every layer spliced within its field";
        ASSERT_FALSE(core.hostPackets().packets().empty()) << "field " << field;
        const std::size_t reads = callsOf(core, 0x80012328).size();
        for (std::size_t i = 0; i < reads; ++i)
            if (padReads++ % 4 == 0) ++injected;
    }
    EXPECT_GT(padReads, 0u);
    EXPECT_EQ(session.sequenceSkip.heldCount, static_cast<std::int32_t>(padReads));
    EXPECT_GT(injected, 0u);
    // Registrations of a buffer's table are dropped before the game builds into it again: nothing piles up.
    EXPECT_LT(core.hostPackets().packets().size(), 2 * 3 * 16 + 8u);
}

} // namespace
} // namespace zentrix::test::synthetic
